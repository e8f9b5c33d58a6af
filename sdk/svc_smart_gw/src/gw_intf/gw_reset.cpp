// Reset and unactivation of the gateway and of one sub-device.
//
// A gateway reset stores the work state the next start needs, tells the
// host, publishes "dev.reset" and asks the platform to reboot. The work
// state is changed on a copy that becomes the gateway's only once it is
// stored: a reset that fails to store leaves the running gateway as it was.
// Where the platform's reboot does nothing (Linux), the library keeps
// running in the state the reset stored.
#include <stdint.h>
#include <string.h>

#include "base_event.h"
#include "gw_cntl_priv.h"
#include "gw_dev_cntl.h"
#include "group_scene.h"
#include "group_scene_serve.h"
#include "iot_httpc.h"
#include "iot_httpc_catalogue.h"
#include "lan_sockets.h"
#include "mem_pool.h"
#include "mqc_app.h"
#include "mqc_pending.h"
#include "sys_timer.h"
#include "timer_task.h"
#include "uni_log.h"
#include "uni_module.h"
#include "uni_work_queue.h"
#include "vexo_hal.h"
#include "ws_db_dev.h"
#include "ws_db_subdev.h"

namespace
{

constexpr u8 kLocal = 0;
constexpr u8 kCloud = 1;
constexpr u32 kNwStatRestartMs = 1000;
constexpr u8 kCloudConnected = 2;
constexpr char kResetEvent[] = "dev.reset";

// How the next pairing type is chosen, from the start mode.
enum ResetKind : u8 { kSmartFirst = 0, kApFirst = 1, kAlternate = 2, kConcurrent = 3 };

gw_cntl_s &gw()
{
    return *get_gw_cntl();
}

// Both alternate modes map to one kind; which type comes first is settled later from start_mode in
// nc_tp_of and md_of.
u8 reset_kind(u8 start_mode)
{
    switch (start_mode) {
        case GW_WF_START_AP:
            return kApFirst;
        case GW_WF_START_AP_ALTERNATE:
        case GW_WF_START_SMART_ALTERNATE:
            return kAlternate;
        case GW_WF_START_SMART_AP:
            return kConcurrent;
        default:
            return kSmartFirst;
    }
}

// For these two methods the reset rereads the stored record in __wf_reset, and a local reset keeps
// the station's ssid, passwd and token.
bool keeps_station(u8 mthd)
{
    return mthd == GW_CFG_MTHD_2 || mthd == GW_CFG_MTHD_5;
}

void restart_nw_stat()
{
    tm_msg_s *tm = gw().tm_nw_stat;
    if (tm != nullptr) {
        (void)cmmod_start_tm_msg(tm, kNwStatRestartMs, TIMER_CYCLE);
    }
}

bool nw_stat_running()
{
    const tm_msg_s *tm = gw().tm_nw_stat;
    return tm != nullptr && IsThisSysTimerRun(tm->timer) == 1;
}

void stop_nw_stat()
{
    tm_msg_s *tm = gw().tm_nw_stat;
    if (tm != nullptr) {
        (void)cmmod_stop_tm_msg(tm);
    }
}

// The pairing type a fresh pairing of this kind starts with.
u8 nc_tp_of(u8 kind, u8 cur_nc_tp, u8 start_mode)
{
    switch (kind) {
        case kSmartFirst:
            return GW_NC_TP_SMART;
        case kApFirst:
            return GW_NC_TP_AP;
        case kConcurrent:
            return GW_NC_TP_CONCURRENT;
        default:
            break;
    }
    // Alternation flips SMART to AP and sends other values to SMART. The exception is
    // GW_WF_START_AP_ALTERNATE, where a type of 3 or more starts again at AP: a current value of 5
    // gives AP.
    const bool to_ap = cur_nc_tp == GW_NC_TP_SMART || (start_mode == GW_WF_START_AP_ALTERNATE && cur_nc_tp >= 3);
    return to_ap ? GW_NC_TP_AP : GW_NC_TP_SMART;
}

// The pairing mode the next start opens while the closed window's type stays.
u8 md_of(u8 kind, u8 cur_md, u8 start_mode)
{
    switch (kind) {
        case kSmartFirst:
            return GW_CFG_MD_SMART;
        case kApFirst:
            return GW_CFG_MD_AP;
        case kConcurrent:
            return GW_CFG_MD_SMART_AP;
        default:
            break;
    }
    // Same flip as in nc_tp_of, but on the mode, where 0 rather than 3 and above is the value that
    // starts at AP under GW_WF_START_AP_ALTERNATE.
    const bool to_ap = cur_md == GW_CFG_MD_SMART || (start_mode == GW_WF_START_AP_ALTERNATE && cur_md == 0);
    return to_ap ? GW_CFG_MD_AP : GW_CFG_MD_SMART;
}

void log_choice(const gw_wsm_s &wsm, u8 kind, u8 start_mode)
{
    PR_DEBUG("<__wf_reset> nc_tp:%d, rst_tp:%d, wifi_start_mode:%d", wsm.nc_tp, kind, start_mode);
}

// Chooses the next pairing type on wsm (a copy: nothing else is changed).
i32 __wf_reset(u8 kind, u8 by_cloud, u8 mthd, u8 start_mode, gw_wsm_s *wsm)
{
    // The monitor stays stopped when this function succeeds, while both error returns start it
    // again.
    stop_nw_stat();
    if (mthd > GW_CFG_MTHD_5) {
        restart_nw_stat();
        return OPRT_COM_ERROR;
    }
    // The plain case picks a new nc_tp and leaves md as it is. The station fields are not touched
    // here; callers clear them afterwards.
    if (!keeps_station(mthd)) {
        wsm->nc_tp = nc_tp_of(kind, wsm->nc_tp, start_mode);
        log_choice(*wsm, kind, start_mode);
        return 0;
    }
    gw_wsm_s stored = {};
    const i32 rc = wd_gw_wsm_read(&stored);
    if (rc != 0) {
        restart_nw_stat();
        return rc;
    }
    // stat comes from the store, not from the caller's copy. It survives only if the caller does
    // not run clear_station afterwards, which overwrites it.
    wsm->stat = stored.stat;
    // Only a stored type from 3 to 9 replaces the one in the copy: a stored 7 is taken over, a
    // stored 2 or 10 is ignored.
    if (stored.nc_tp >= 3 && stored.nc_tp <= 9) {
        wsm->nc_tp = stored.nc_tp;
        PR_DEBUG("<__wf_reset> after netcfg, nc_tp:%d", wsm->nc_tp);
    }
    // Either nc_tp is chosen anew and md is cleared, or nc_tp is kept and md carries the next
    // mode. gw_fast_get_nc_type relies on this by preferring md whenever it is set. A reset from
    // the cloud always takes the first way.
    if (wsm->nc_tp < 3 || wsm->nc_tp == GW_NC_TP_CONCURRENT || by_cloud != 0) {
        // The idle type has no predecessor to flip from, so the start mode names the first type
        // directly.
        if (kind == kAlternate && wsm->nc_tp == GW_NC_TP_IDLE) {
            wsm->nc_tp = start_mode == GW_WF_START_AP_ALTERNATE ? GW_NC_TP_AP : GW_NC_TP_SMART;
        } else {
            wsm->nc_tp = nc_tp_of(kind, wsm->nc_tp, start_mode);
        }
        log_choice(*wsm, kind, start_mode);
        wsm->md = GW_CFG_MD_NONE;
    } else {
        wsm->md = md_of(kind, wsm->md, start_mode);
    }
    return 0;
}

// Leaves nc_tp and md alone, because __wf_reset has just chosen them for the next start.
void clear_station(gw_wsm_s *wsm, u8 stat)
{
    memset(wsm->ssid, 0, sizeof(wsm->ssid));
    memset(wsm->passwd, 0, sizeof(wsm->passwd));
    memset(wsm->token, 0, sizeof(wsm->token));
    memset(wsm->region, 0, sizeof(wsm->region));
    memset(wsm->reg_key, 0, sizeof(wsm->reg_key));
    wsm->random = 0;
    wsm->stat = stat;
}

// Stores the reset's work state and what goes with it. Nothing of the
// running gateway's work state changes unless the store took the new one;
// the network-status monitor the reset stopped runs again then.
i32 __gw_reset(u8 req, u8 new_stat, bool monitor_was_running)
{
    PR_DEBUG("gw reset called. tp:%d stat:%d", req, new_stat);
    vexo::gw::pairing_retry_end();
    iot_cbs_intf_s cbs;
    gw_cntl_copy_cbs(&cbs);
    // The host hears of the reset before anything is stored, so this state does not yet mean that
    // the reset succeeded.
    if (cbs.gw_state_cb != nullptr) {
        cbs.gw_state_cb(GW_STATE_RESET);
    }
    const u8 mthd = gw().mthd;
    const u8 start_mode = gw().wf_start_md;
    gw_wsm_s wsm;
    gw_cntl_copy_wsm(&wsm);
    // Only a local request on a connected gateway gets here. Methods that keep the station just
    // drop the MQTT and LAN connections; the others report the reset over HTTP. A failure there is
    // logged and the reset goes on, so it does not depend on the cloud answering.
    if (wsm.nc_tp != GW_NC_TP_WECHAT && get_gw_nw_status() == kCloudConnected && req == kLocal) {
        if (keeps_station(mthd)) {
            PR_DEBUG("under special mode, dev offline when reset.");
            (void)mqc_app_quit();
            (void)lan_disconnect_all_sockets();
        } else {
            const i32 rc = http_gw_reset();
            if (rc != 0) {
                PR_DEBUG("gw_reset_by_gwid error:%d", rc);
            }
        }
    }
    // Must run before clear_station: it may load the stored stat into wsm, which new_stat then has
    // to replace.
    i32 rc = __wf_reset(reset_kind(start_mode), req == kCloud ? 1 : 0, mthd, start_mode, &wsm);
    if (rc != 0) {
        PR_ERR("__wf_reset error:%d", rc);
        return rc;
    }
    // Only a local reset under a station-keeping method skips the clearing. In that case new_stat
    // is not written to the record, and the stored stat stays.
    if (!(keeps_station(mthd) && req == kLocal)) {
        clear_station(&wsm, new_stat);
    }
    rc = wd_gw_wsm_write(&wsm);
    if (rc != 0) {
        PR_ERR("wd_gw_wsm_write err:%d", rc);
        if (monitor_was_running) {
            restart_nw_stat();
        }
        return rc;
    }
    // From here on the reset is stored, so the results of the remaining cleanup steps are ignored
    // and the function returns 0.
    gw_cntl_set_wsm(&wsm);
    if (gw_cntl_get_flag(GW_FLAG_STRIDE) == 1) {
        (void)gw_cntl_set_flag(GW_FLAG_STRIDE, 0);
        (void)gw_ctrl_write_stride();
    }
    (void)__gw_write_wf_start_mode(start_mode);
    // Unregistering also drops sub-devices, groups, scenes and schemas. Unactivation passes
    // GW_WSM_REGISTERED and keeps them.
    if (new_stat == GW_WSM_UNREGISTERED) {
        gw_dev_schema_delete_all();
        (void)wd_dev_if_delete_all();
        (void)wd_dev_grp_delete_all();
        (void)wd_dev_sce_delete_all();
        (void)group_scene_clear_save_data();
    }
    (void)vexo_svc_timer_task_reset();
    return 0;
}

// The end of every gateway reset: the event, then the platform's reboot.
void announce_and_reboot(u8 reset_type)
{
    (void)vx_publish_event(kResetEvent, reinterpret_cast<void *>(static_cast<uintptr_t>(reset_type)));
    vexo_hal_system_reset();
}

// Owns req and frees it on both paths. If __gw_reset fails, the host gets no gw_reset_cb, no event
// is published and no reboot is requested.
void finish(u8 *req, u8 new_stat, bool monitor_was_running, u8 cloud_type, u8 local_type)
{
    // The origin byte is read up front because it is needed for both the reset and the choice of
    // the reported type. Any value other than kCloud is reported as local.
    const u8 origin = *req;
    if (__gw_reset(origin, new_stat, monitor_was_running) != 0) {
        Free(req);
        return;
    }
    const u8 type = origin == kCloud ? cloud_type : local_type;
    iot_cbs_intf_s cbs;
    gw_cntl_copy_cbs(&cbs);
    if (cbs.gw_reset_cb != nullptr) {
        cbs.gw_reset_cb(type);
    }
    Free(req);
    announce_and_reboot(type);
}

void __gw_unregister_work(void *data)
{
    // nw_stat_running is evaluated as an argument, before finish reaches the code that stops the
    // monitor.
    finish(static_cast<u8 *>(data), GW_WSM_UNREGISTERED, nw_stat_running(), GW_RESET_TYPE_CLOUD_FACTORY,
           GW_RESET_TYPE_LOCAL_FACTORY);
}

void __gw_unactive_work(void *data)
{
    PR_DEBUG("unactive Reset");
    // Sampled before the stop below; read afterwards it would no longer show that the monitor had
    // been running, and a failed store would leave it off.
    const bool monitor_was_running = nw_stat_running();
    stop_nw_stat();
    finish(static_cast<u8 *>(data), GW_WSM_REGISTERED, monitor_was_running, GW_RESET_TYPE_CLOUD_UNACTIVE,
           GW_RESET_TYPE_LOCAL_UNACTIVE);
}

// Moves the request from the message handler to the work queue. At least one byte is needed
// because the work reads the origin from it. Until the queue accepts the work the message still
// owns the data, so each earlier exit releases it here.
void queue_work(msg_entry_s *msg, work_cb work)
{
    if (msg == nullptr || msg->pMsgData == nullptr || msg->msgDataLen < 1) {
        vexo::gw::release_msg_data(msg);
        return;
    }
    const i32 rc = vx_work_queue_add(work, msg->pMsgData);
    if (rc != 0) {
        PR_ERR("work queue add err:%d", rc);
        vexo::gw::release_msg_data(msg);
        return;
    }
    msg->pMsgData = nullptr;  // the work releases it
}

}  // namespace

void __gw_unregister_cb(msg_entry_s *msg)
{
    queue_work(msg, __gw_unregister_work);
}

void __gw_unactive_cb(msg_entry_s *msg)
{
    queue_work(msg, __gw_unactive_work);
}

// The request has no effect beyond releasing its data.
void __gw_upload_log_cb(msg_entry_s *msg)
{
    vexo::gw::release_msg_data(msg);
}

void __dev_unregister_cb(msg_entry_s *msg)
{
    if (msg == nullptr || msg->pMsgData == nullptr || msg->msgDataLen < GW_DEV_RESET_REQ_LEN) {
        vexo::gw::release_msg_data(msg);
        return;
    }
    char id[GW_DEV_RESET_REQ_LEN] = {};
    // Byte 0 of the request is skipped and the id starts at byte 1. Two bytes fewer than the
    // zeroed buffer holds are copied, so the id is always terminated: a length of 27 would copy 25
    // bytes and leave two zeros.
    memcpy(id, static_cast<const u8 *>(msg->pMsgData) + 1, GW_DEV_RESET_REQ_LEN - 2);
    // The id now lives in the local buffer, so the message data can go before the longer steps
    // start.
    vexo::gw::release_msg_data(msg);
    PR_DEBUG("begin to reset sub device:%s", id);
    dev_cntl_s *dev = get_dev_cntl(id);
    if (dev == nullptr) {
        PR_ERR("not found.");
        return;
    }
    iot_cbs_intf_s cbs;
    gw_cntl_copy_cbs(&cbs);
    if (cbs.dev_reset_cb != nullptr) {
        cbs.dev_reset_cb(id, 0);
    }
    // A failure here or in the unbinding is only logged, so that a leftover group or scene entry
    // does not keep the device bound. Both paths reach put_dev_cntl, which pairs with get_dev_cntl
    // above.
    i32 rc = group_scene_del_store_by_dev(id);
    if (rc != 0) {
        PR_ERR("group_scene_del_store_by_dev err:%d", rc);
    }
    rc = gw_unbind_device_inner(dev);
    if (rc != 0) {
        PR_ERR("gw_unbind_device_inner err:%d", rc);
    }
    put_dev_cntl(dev);
}

extern "C" {

// Does the work of an unactivation on the stored record instead of the running gateway's state, so
// it can be called before the gateway is started. Each step runs only while rc is 0, which leaves
// a single place to free the buffer. Any failure is returned as OPRT_COM_ERROR; the precise code
// appears only in the log.
VEXO_API i32 gw_fast_unactive(u8 mthd, u8 start_mode)
{
    PR_DEBUG("gw reset called. tp:%d stat:%d", 0, 1);
    const u8 kind = reset_kind(start_mode);
    auto *wsm = static_cast<gw_wsm_s *>(Malloc(sizeof(gw_wsm_s)));
    i32 rc = OPRT_MALLOC_FAILED;
    if (wsm != nullptr) {
        memset(wsm, 0, sizeof(*wsm));
        rc = wd_gw_wsm_read(wsm);
        if (rc != 0) {
            PR_ERR("wd_gw_wsm_read error:%d", rc);
        }
    }
    if (rc == 0) {
        rc = __wf_reset(kind, 0, mthd, start_mode, wsm);
        if (rc != 0) {
            PR_ERR("__wf_reset error:%d", rc);
        }
    }
    if (rc == 0) {
        // The request counts as local here, so the method alone decides whether the station data
        // is kept.
        if (!keeps_station(mthd)) {
            clear_station(wsm, GW_WSM_REGISTERED);
        }
        rc = wd_gw_wsm_write(wsm);
        if (rc != 0) {
            PR_ERR("wd_gw_wsm_write error:%d", rc);
        }
    }
    if (wsm != nullptr) {
        // Wiped before it is freed because the record holds the network password and token.
        memset(wsm, 0, sizeof(*wsm));
        Free(wsm);
    }
    if (rc != 0) {
        PR_ERR("__gw_reset error:%d", rc);
        return OPRT_COM_ERROR;
    }
    // The start mode the caller declares: the record holds none before the
    // gateway was started, and the next start compares the two.
    (void)__gw_write_wf_start_mode(start_mode);
    (void)vexo_svc_timer_task_reset();
    announce_and_reboot(GW_RESET_TYPE_LOCAL_FACTORY);
    return 0;
}

// Reads the type from the store, not from the running gateway. A set md wins over nc_tp, matching
// how __wf_reset leaves the two. On failure *out is not written.
VEXO_API i32 gw_fast_get_nc_type(u8 *out)
{
    if (out == nullptr) {
        return OPRT_INVALID_PARM;
    }
    auto *wsm = static_cast<gw_wsm_s *>(Malloc(sizeof(gw_wsm_s)));
    if (wsm == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    memset(wsm, 0, sizeof(*wsm));
    const i32 rc = wd_gw_wsm_read(wsm);
    if (rc == 0) {
        *out = wsm->md != GW_CFG_MD_NONE ? wsm->md : wsm->nc_tp;
    }
    memset(wsm, 0, sizeof(*wsm));
    Free(wsm);
    return rc;
}

VEXO_API i32 dev_unregister(const u8 *req)
{
    if (req == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // The length is fixed, so req must point to at least GW_DEV_RESET_REQ_LEN readable bytes. A
    // return of 0 means the request was posted, not that the device has been reset.
    return cmmod_post_msg_malloc(gw().msg_dev_unregister, req, GW_DEV_RESET_REQ_LEN);
}

VEXO_API i32 gw_reset_device(dev_cntl_s *dev)
{
    if (dev == nullptr) {
        return OPRT_INVALID_PARM;
    }
    char id[sizeof(dev->dev_if.id)];
    // The id and bind state are copied under the lock so that it is not held during the HTTP
    // request.
    gw_dev_lock();
    memcpy(id, dev->dev_if.id, sizeof(id));
    id[sizeof(id) - 1] = '\0';
    const bool cloud_bound = dev->dev_if.bind == 1;
    gw_dev_unlock();
    i32 rc = 0;
    // A bound device is reset in the cloud first. If that fails the local unbinding is skipped, so
    // the device stays known here and the call can be repeated. With any bind value other than 1
    // the cloud is not asked.
    if (cloud_bound) {
        rc = http_device_reset_v10(id);
        if (rc != 0) {
            PR_ERR("http_device_reset_v10 err:%d", rc);
            return rc;
        }
    }
    rc = gw_unbind_device_inner(dev);
    if (rc != 0) {
        PR_ERR("gw_unbind_device_inner err:%d", rc);
    }
    return rc;
}

}  // extern "C"
