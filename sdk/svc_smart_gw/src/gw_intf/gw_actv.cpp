// Registration and activation: endpoints, registration, activation, the
// PSK text, the version push and the start of an activated gateway.
//
// Every cloud call of this road runs on the work-queue worker, the PSK
// fetch included, so that "cmmod" keeps delivering messages while an HTTPS
// exchange waits. The attempt counters belong to the worker (endpoints,
// activation, PSK, version push) and are touched by nothing else.
#include <cjson/cJSON.h>
#include <string.h>

#include <atomic>
#include <initializer_list>
#include <memory>

#include "ap_netcfg.h"
#include "atomic_wide.h"
#include "gw_cloud_cfg.h"
#include "gw_cntl_priv.h"
#include "gw_dev_priv.h"
#include "iot_httpc.h"
#include "lan_dev_base.h"
#include "lan_linkage.h"
#include "log_seq.h"
#include "mem_pool.h"
#include "mqc_app.h"
#include "mqc_pending.h"
#include "netcfg_module.h"
#include "online_log.h"
#include "scene_linkage.h"
#include "settings.h"
#include "svc_upgrade.h"
#include "timer_task.h"
#include "uni_log.h"
#include "uni_module.h"
#include "uni_time.h"
#include "uni_work_queue.h"
#include "vexo_hal.h"
#include "vexo_tls.h"
#include "wf_basic_intf.h"
#include "ws_db_dev.h"

namespace
{

using vexo::gw::copy_text;

constexpr u32 kRetryMs = 1000;
constexpr u32 kStepMs = 10;
constexpr u8 kStationGiveUp = 15;
constexpr u8 kOfflineGiveUp = 120;
constexpr u8 kUrlFailLimit = 10;
constexpr u8 kActvFailLimit = 20;
constexpr u8 kPskFailLimit = 20;
constexpr i32 kBackoffStep = 2;
constexpr i32 kBackoffMax = 50;
constexpr i32 kActvRefused = -4374;
// The cloud API's verdict on an answer that lacks a member the caller
// needs: the answer is unusable, and asking again gives the same.
constexpr i32 kAnswerUnusable = -9;
constexpr size_t kPskTextMax = 64;
// The longest pause of the slow pairing retries a setting may ask for.
constexpr i64 kSlowPauseMaxS = 86400;

constexpr u8 kErrOnline = 100;
constexpr u8 kErrActvFailed = 1;

u8 s_offline_cnt = 0;
u8 s_url_fail_cnt = 0;
u8 s_actv_fail_cnt = 0;
u8 s_psk_fail_cnt = 0;
i32 s_sync_backoff = 1;

// The slow retries of one pairing step (endpoints, activation) once its
// quick attempts are spent: the step's timer looks in every second, and
// the step runs again when the pause is over, or at once when the network
// came back after an outage. Changed by the worker; the test seam and the
// requests below come from other threads.
struct SlowRetry {
    std::atomic<bool> on{false};
    vexo::AtomicU64 due_ms{0};
    std::atomic<bool> saw_offline{false};
};
SlowRetry s_url_slow;
SlowRetry s_actv_slow;
// A new token: quick attempts again. A reset: no more retries.
std::atomic<bool> s_retry_fresh{false};
std::atomic<bool> s_retry_end{false};

struct JsonDelete {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonDelete>;

gw_cntl_s &gw()
{
    return *get_gw_cntl();
}


void wipe(void *p, size_t n)
{
    volatile unsigned char *b = static_cast<volatile unsigned char *>(p);
    while (n-- > 0) {
        *b++ = 0;
    }
}

const char *text_of(const cJSON *obj, const char *name)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, name);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

i32 start_once(tm_msg_s *tm, u32 ms)
{
    return cmmod_start_tm_msg(tm, ms, TIMER_ONCE);
}

void set_err_code(u8 code)
{
    vexo::gw::DataLock lock;
    gw().nw_cfg_err_code = code;
}

bool offline()
{
    return get_gw_nw_status() == 0;
}

bool token_held()
{
    gw_wsm_s wsm;
    gw_cntl_copy_wsm(&wsm);
    const bool held = wsm.token[0] != '\0';
    wipe(&wsm, sizeof(wsm));
    return held;
}

u64 now_ms()
{
    return vexo_hal_get_systemtickcount() * vexo_hal_get_tickratems();
}

u32 slow_pause_s()
{
    const i64 s = vexo::settings::num(vexo::settings::Key::GwActvRetryS);
    return static_cast<u32>(s < 1 ? 1 : (s > kSlowPauseMaxS ? kSlowPauseMaxS : s));
}

// A new token restarts the counts of quick attempts of every step.
void take_fresh_request()
{
    if (!s_retry_fresh.exchange(false)) {
        return;
    }
    s_url_fail_cnt = 0;
    s_actv_fail_cnt = 0;
    s_offline_cnt = 0;
    s_url_slow.on = false;
    s_actv_slow.on = false;
}

// The quick attempts of a step are spent: it waits for its next try with
// the timer looking in every second, as long as the gateway holds a token.
void enter_slow(SlowRetry &slow, tm_msg_s *tm, const char *step)
{
    if (s_retry_end.load() || !token_held()) {
        slow.on = false;
        return;
    }
    const u32 pause = slow_pause_s();
    slow.due_ms = now_ms() + static_cast<u64>(pause) * 1000;
    slow.saw_offline = offline();
    slow.on = true;
    PR_NOTICE("%s: quick attempts spent, next in %u s or when the network is back", step, pause);
    (void)start_once(tm, kRetryMs);
}

enum class Pace { kGo, kWait, kStop };

// Whether a step that fired runs now; a waiting step's timer is armed again.
Pace slow_pace(SlowRetry &slow, tm_msg_s *tm)
{
    take_fresh_request();
    if (!slow.on) {
        return Pace::kGo;
    }
    if (s_retry_end.load() || !token_held()) {
        slow.on = false;
        PR_NOTICE("pairing retries end");
        return Pace::kStop;
    }
    bool go = false;
    if (offline()) {
        slow.saw_offline = true;
    } else if (slow.saw_offline.exchange(false)) {
        go = true;
    } else {
        go = now_ms() >= slow.due_ms.load();
    }
    if (!go) {
        (void)start_once(tm, kRetryMs);
        return Pace::kWait;
    }
    return Pace::kGo;
}

// The pairing error an offline endpoint attempt gives up with, or 0.
u8 offline_verdict(u8 attempts, u8 station)
{
    if (attempts == kStationGiveUp && station == WSS_PASSWD_WRONG) {
        return 3;
    }
    if (attempts != kOfflineGiveUp) {
        return 0;
    }
    switch (station) {
        case WSS_CONN_SUCCESS:
            return 5;
        case WSS_NO_AP_FOUND:
            return 2;
        case WSS_CONN_FAIL:
        case WSS_IDLE:
            return 4;
        default:
            return 0;
    }
}

void __tmm_get_url_cfg_work(void *data)
{
    tm_msg_s *tm = static_cast<tm_msg_s *>(data);
    if (slow_pace(s_url_slow, tm) != Pace::kGo) {
        return;
    }
    if (offline()) {
        PR_ERR("network unavailable");
        ++s_offline_cnt;
        u8 station = 0;
        (void)wf_station_stat_get(&station);
        PR_DEBUG("station stat: %d, err_count:%d", station, s_offline_cnt);
        const u8 code = offline_verdict(s_offline_cnt, station);
        if (code != 0) {
            set_err_code(code);
            __gw_rept_netcfg_type(code);
            enter_slow(s_url_slow, tm, "endpoints");
            return;
        }
        (void)start_once(tm, kRetryMs);
        return;
    }
    set_err_code(kErrOnline);
    gw_wsm_s wsm;
    gw_cntl_copy_wsm(&wsm);
    const bool token = wsm.token[0] != '\0';
    wipe(wsm.passwd, sizeof(wsm.passwd));
    PR_DEBUG("pairing token %s", token ? "present" : "absent");
    if (!token) {
        return;
    }
    if (wsm.nc_tp == GW_NC_TP_WECHAT) {
        (void)wechat_gw_set_cloud_url();
    } else {
        const i32 rc = http_iot_dns_get_cloud_url();
        if (rc != OPRT_OK) {
            PR_ERR("get cloud url err:%d", rc);
            if (!s_url_slow.on && ++s_url_fail_cnt < kUrlFailLimit) {
                (void)start_once(tm, kRetryMs);
            } else {
                s_url_fail_cnt = 0;
                enter_slow(s_url_slow, tm, "endpoints");
            }
            return;
        }
        s_url_fail_cnt = 0;
    }
    s_url_slow.on = false;
    const gw_cntl_s &g = gw();
    const u8 stat = gw_cntl_get_wsm_stat();
    i32 rc = OPRT_OK;
    switch (stat) {
        case GW_WSM_UNREGISTERED:
            rc = start_once(g.tm_gw_register, kStepMs);
            break;
        case GW_WSM_REGISTERED:
            rc = start_once(g.tm_gw_actv, kStepMs);
            break;
        default:
            rc = cmmod_post_msg(g.msg_actived, nullptr, 0);
            break;
    }
    if (rc != OPRT_OK) {
        PR_ERR("start tm err:%d, stat:%d", rc, stat);
    }
}

// The answer's "resetFactory": the cloud reset the gateway while a local
// registration was under way; the host hears of it, activation goes on.
void cloud_reset_check(const cJSON *answer)
{
    const cJSON *reset = cJSON_GetObjectItemCaseSensitive(answer, "resetFactory");
    if (reset == nullptr) {
        return;
    }
    const bool cloud_reset = cJSON_IsTrue(reset);
    const u8 stat = gw_cntl_get_wsm_stat();
    PR_DEBUG("cloud_reset:%d local_reset:%d", cloud_reset ? 1 : 0, stat);
    if (cloud_reset && stat != GW_WSM_UNREGISTERED) {
        iot_cbs_intf_s cbs;
        gw_cntl_copy_cbs(&cbs);
        if (cbs.gw_reset_cb != nullptr) {
            cbs.gw_reset_cb(4);
        }
    }
}

bool complete_answer(const cJSON *answer)
{
    for (const char *name : {"secKey", "localKey", "devId", "schemaId", "schema"}) {
        if (text_of(answer, name) == nullptr) {
            return false;
        }
    }
    return true;
}

// The product and firmware keys of a pending stride become the gateway's
// own; the stride ends with every activation.
void adopt_stride()
{
    const char *block = gw_get_new_pid_key();
    if (gw_cntl_get_flag(GW_FLAG_STRIDE) == 1 && block != nullptr) {
        PR_DEBUG("<__tmm_gw_actv_work> after active, update product_key:%s, firmware_key:%s", block, block + 17);
        {
            vexo::gw::DataLock lock;
            copy_text(gw().gw_if.product_key, block);
            copy_text(gw().gw_if.firmware_key, block + 17);
        }
        gw_set_new_pid_key(nullptr, nullptr);
    }
    PR_DEBUG("__tmm_gw_actv_work: reset stride flag.");
    gw_cntl_set_flag(GW_FLAG_STRIDE, 0);
    (void)gw_ctrl_write_stride();
}

// The gateway with DPs of its own is a device of the registry too.
i32 bind_self(const gw_desc_if_s &di, const char *schema)
{
    i32 rc = wd_dev_schema_write(di.s_id, schema);
    if (rc != OPRT_OK) {
        PR_ERR("write schema err:%d", rc);
        return rc;
    }
    auto *desc = static_cast<dev_desc_if_s *>(Malloc(sizeof(dev_desc_if_s)));
    if (desc == nullptr) {
        PR_ERR("malloc err");
        return OPRT_MALLOC_FAILED;
    }
    memset(desc, 0, sizeof(*desc));
    copy_text(desc->id, di.id);
    copy_text(desc->sw_ver, di.sw_ver);
    copy_text(desc->s_id, di.s_id);
    copy_text(desc->pk, di.product_key);
    copy_text(desc->fk, di.firmware_key);
    desc->tp = di.tp;
    desc->bind = 1;
    rc = __gw_lc_bind_device(desc, schema, 1);
    Free(desc);
    if (rc != OPRT_OK) {
        PR_ERR("lc_bind_device err:%d", rc);
    }
    return rc;
}

// Keys, time zone, summer time and capability of the answer into the
// activation record; the stored copy is written by the caller.
void take_activation(const cJSON *answer, gw_actv_if_s *out)
{
    vexo::gw::DataLock lock;
    gw_actv_if_s &ai = gw().gw_ai;
    copy_text(ai.key, text_of(answer, "secKey"));
    copy_text(ai.lckey, text_of(answer, "localKey"));
    const char *tz = text_of(answer, "stdTimeZone");
    if (tz != nullptr) {
        copy_text(ai.time_z, tz);
    }
    memset(ai.s_time_z, 0, sizeof(ai.s_time_z));
    char *dst = gw_summer_table_text(cJSON_GetObjectItemCaseSensitive(answer, "dstIntervals"));
    copy_text(ai.s_time_z, dst);
    cJSON_free(dst);
    const cJSON *cap = cJSON_GetObjectItemCaseSensitive(answer, "capability");
    if (cJSON_IsNumber(cap)) {
        ai.cloud_cap = cap->valueint;
    }
    *out = ai;
}

// What activation does with a complete answer; false when a step failed
// and the road stops.
bool store_activation(Json answer)
{
    const cJSON *a = answer.get();
    const bool with_dps = get_gw_ability() < GW_ABI_PURE_GW;
    if (with_dps) {
        vexo::gw::DataLock lock;
        copy_text(gw().gw_if.s_id, text_of(a, "schemaId"));
    }
    adopt_stride();
    gw_desc_if_s di;
    {
        vexo::gw::DataLock lock;
        copy_text(gw().gw_if.id, text_of(a, "devId"));
        di = gw().gw_if;
    }
    i32 rc = wd_gw_desc_if_write(&di);
    if (rc != OPRT_OK) {
        PR_ERR("write desc err:%d", rc);
        return false;
    }
    if (with_dps && bind_self(di, text_of(a, "schema")) != OPRT_OK) {
        return false;
    }
    gw_actv_if_s ai;
    take_activation(a, &ai);
    answer.reset();
    rc = wd_gw_actv_if_write(&ai);
    wipe(&ai, sizeof(ai));
    if (rc != OPRT_OK) {
        (void)lan_ap_nw_cfg_error_report("act_write", rc);
        PR_ERR("actv write err:%d", rc);
        return false;
    }
    set_gw_active(GW_WSM_ACTIVATED);
    if (netcfg_module_uninit() != OPRT_OK) {
        PR_ERR("netcfg uninit err");
    }
    rc = cmmod_post_msg(gw().msg_actived, nullptr, 0);
    if (rc != OPRT_OK) {
        PR_ERR("post msg err:%d", rc);
    }
    return true;
}

// WeChat pairing: the answer names the WeChat app and device.
bool take_wechat_ids(cJSON *answer)
{
    const char *app = text_of(answer, "wxAppId");
    const char *uuid = text_of(answer, "devId");
    if (app == nullptr || uuid == nullptr) {
        const i32 rc = __vx_httpc_err_proc(answer);
        PR_ERR("httpc_err_proc err:%d", rc);
        return false;
    }
    {
        vexo::gw::DataLock lock;
        copy_text(gw().gw_ai.wx_app_id, app);
        copy_text(gw().gw_ai.wx_uuid, uuid);
    }
    if (cJSON_GetObjectItemCaseSensitive(answer, "schemaId") == nullptr) {
        cJSON_AddStringToObject(answer, "schemaId", "wx_no_s_id");
    }
    return true;
}

void actv_failed(i32 rc, tm_msg_s *tm)
{
    PR_ERR("gw_active err:%d", rc);
    if (s_actv_slow.on && rc != kActvRefused && rc != kAnswerUnusable) {
        enter_slow(s_actv_slow, tm, "activation");
        return;
    }
    s_actv_slow.on = false;
    if (++s_actv_fail_cnt >= kActvFailLimit) {
        s_actv_fail_cnt = 0;
        set_err_code(kErrActvFailed);
        enter_slow(s_actv_slow, tm, "activation");
        return;
    }
    if (rc == kActvRefused) {
        // The envelope's table of named errors has no name for this code
        // yet, so it does not come through today; kept for when it does.
        set_gw_ext_stat(GW_EXT_STAT_ACTV_REFUSED);
        return;
    }
    if (rc == kAnswerUnusable) {
        PR_ERR("activation answer unusable, not asked again");
        return;
    }
    (void)start_once(tm, kRetryMs);
}

void __tmm_gw_actv_work(void *data)
{
    tm_msg_s *tm = static_cast<tm_msg_s *>(data);
    if (slow_pace(s_actv_slow, tm) != Pace::kGo) {
        return;
    }
    if (offline()) {
        (void)start_once(tm, kRetryMs);
        return;
    }
    cJSON *raw = nullptr;
    const i32 rc = http_gw_active_v41(&raw);
    Json answer(raw);
    if (rc != OPRT_OK) {
        actv_failed(rc, tm);
        return;
    }
    s_actv_fail_cnt = 0;
    s_actv_slow.on = false;
    if (answer == nullptr) {
        PR_ERR("gw_active err:%d", kAnswerUnusable);
        return;
    }
    gw_wsm_s wsm;
    gw_cntl_copy_wsm(&wsm);
    wipe(wsm.passwd, sizeof(wsm.passwd));
    if (wsm.nc_tp == GW_NC_TP_WECHAT && !take_wechat_ids(answer.get())) {
        return;
    }
    cloud_reset_check(answer.get());
    if (!complete_answer(answer.get())) {
        const i32 err = __vx_httpc_err_proc(answer.get());
        PR_ERR("httpc_err_proc error:%d", err);
        return;
    }
    (void)store_activation(std::move(answer));
}

void __tmm_gw_pskkey_get_work(void *data)
{
    tm_msg_s *tm = static_cast<tm_msg_s *>(data);
    cJSON *raw = nullptr;
    const i32 rc = http_pskkey_get(&raw);
    Json answer(raw);
    if (rc != OPRT_OK && rc != kAnswerUnusable) {
        PR_ERR("gw_pskkey_get err:%d", rc);
        if (++s_psk_fail_cnt < kPskFailLimit) {
            (void)start_once(tm, kRetryMs);
        } else {
            s_psk_fail_cnt = 0;
        }
        return;
    }
    s_psk_fail_cnt = 0;
    const char *psk = text_of(answer.get(), "pskKey");
    if (psk == nullptr) {
        const i32 err = answer != nullptr ? __vx_httpc_err_proc(answer.get()) : kAnswerUnusable;
        PR_ERR("httpc_err_proc err:%d", err);
        return;
    }
    const size_t len = strlen(psk);
    if (len > kPskTextMax) {
        PR_ERR("pskKey too long:%d", static_cast<int>(len));
        return;
    }
    gw_base_if_s bi;
    {
        vexo::gw::DataLock lock;
        memset(gw().gw_bi.psk_key, 0, sizeof(gw().gw_bi.psk_key));
        copy_text(gw().gw_bi.psk_key, psk);
        bi = gw().gw_bi;
    }
    answer.reset();
    const i32 wrc = wd_gw_base_if_write(&bi);
    if (wrc != OPRT_OK) {
        PR_ERR("base write err:%d", wrc);
    } else {
        vexo_tls_register_constant(bi.uuid, bi.auth_key, bi.psk_key);
    }
    wipe(&bi, sizeof(bi));
}

void __tmm_gw_if_sync_work(void *data)
{
    tm_msg_s *tm = static_cast<tm_msg_s *>(data);
    if (get_gw_nw_status() != 2) {
        (void)start_once(tm, kRetryMs);
        return;
    }
    const i32 rc = http_gw_update_version_v41();
    if (rc == OPRT_OK) {
        gw_desc_if_s di;
        {
            vexo::gw::DataLock lock;
            gw().gw_if.sync = 0;
            di = gw().gw_if;
        }
        const i32 wrc = wd_gw_desc_if_write(&di);
        if (wrc != OPRT_OK) {
            PR_ERR("desc write err:%d", wrc);
        }
        return;
    }
    s_sync_backoff = s_sync_backoff + kBackoffStep > kBackoffMax ? kBackoffMax : s_sync_backoff + kBackoffStep;
    const u32 r = vexo_hal_get_random_data(static_cast<u32>(s_sync_backoff)) % static_cast<u32>(s_sync_backoff);
    const u32 wait = kRetryMs + kRetryMs * r;
    PR_ERR("update ver err:%d next:%d %d", rc, static_cast<int>(wait), s_sync_backoff);
    (void)start_once(tm, wait);
}

// A timer message whose work is an HTTPS exchange hands it to the worker.
void queue_work(work_cb work, tm_msg_s *tm)
{
    const i32 rc = vx_work_queue_add(work, tm);
    if (rc != OPRT_OK) {
        PR_ERR("add work err:%d", rc);
    }
}

// The services of the activated gateway that register handlers or make
// threads start once for the life of the process; a later network connect
// starts only what has not started yet.
struct OnceStep {
    bool done;
};
OnceStep s_lan_base{false};
OnceStep s_linkage{false};
OnceStep s_timer_task{false};
OnceStep s_upgrade{false};
OnceStep s_online_log{false};

template <typename Start>
bool run_once(OnceStep &step, const char *failure, Start start)
{
    if (step.done) {
        return true;
    }
    const i32 rc = start();
    if (rc != OPRT_OK) {
        PR_ERR(failure, rc);
        return false;
    }
    step.done = true;
    return true;
}

// The LAN services (the LAN device network and LAN linkage on it) need
// fixed ports that another program on the router may hold: their failure
// keeps the cloud session going, and their start is tried again on "cmmod"
// (where every other start of theirs runs) until it succeeds.
constexpr u32 kLanRetryMs = 10000;
tm_msg_s *s_lan_retry = nullptr;

bool start_lan_services(const char *dev_id)
{
    return run_once(s_lan_base, "init fail:%d", [&] { return lan_dev_base_module_init(dev_id); }) &&
           run_once(s_linkage, "lan link init fail:%d", [&] {
               (void)scene_linkage_module_init();
               return lan_scene_linkage_init(dev_id);
           });
}

void arm_lan_retry();

void __lan_retry_cb(tm_msg_s *)
{
    gw_desc_if_s di;
    gw_cntl_copy_desc_if(&di);
    if (start_lan_services(di.id)) {
        PR_NOTICE("LAN services started");
        return;
    }
    arm_lan_retry();
}

void arm_lan_retry()
{
    if (s_lan_retry == nullptr && cmmod_cr_tm_msg_hand(__lan_retry_cb, nullptr, &s_lan_retry) != OPRT_OK) {
        PR_ERR("LAN services not started, no retry timer");
        s_lan_retry = nullptr;
        return;
    }
    PR_WARN("LAN services not started, retry in %u s", unsigned(kLanRetryMs / 1000));
    const i32 rc = cmmod_start_tm_msg(s_lan_retry, kLanRetryMs, TIMER_ONCE);
    if (rc != OPRT_OK) {
        PR_ERR("start tm err:%d", rc);
    }
}

bool start_services(const char *dev_id, const gw_desc_if_s &di)
{
    if (!start_lan_services(dev_id)) {
        arm_lan_retry();
    }
    // Starting an MQTT session that runs already changes nothing, so a
    // session that was quit comes back with the next connect.
    const i32 flag = strcmp(di.pv, "2.2") == 0 && strcmp(di.lpv, "3.2") == 0 ? 1 : 0;
    const i32 rc = mqc_app_start(flag);
    if (rc != OPRT_OK) {
        PR_ERR("mqc_app_start err:%d %d", rc, flag);
        return false;
    }
    return run_once(s_timer_task, "timer task init fail:%d", [] { return vexo_svc_timer_task_init(10); }) &&
           run_once(s_upgrade, "upgrade act fail:%d", [] { return vexo_svc_upgrade_active(); }) &&
           run_once(s_online_log, "online_log_active fail:%d", [] { return online_log_active(); });
}

bool arm_timers(const gw_cntl_s &g, const gw_desc_if_s &di)
{
    i32 rc = OPRT_OK;
    if (di.sync == 1 && (rc = start_once(g.tm_gw_if_sync, kRetryMs)) != OPRT_OK) {
        PR_ERR("start tm err:%d", rc);
        return false;
    }
    if (di.abi != GW_ABI_SINGLE_DEV) {
        if ((rc = start_once(g.tm_get_dev_list, 2000)) != OPRT_OK) {
            PR_ERR("tm_msg start timerID[%d] err", rc);
            return false;
        }
        if ((rc = start_once(g.tm_dev_bind, 2000)) != OPRT_OK) {
            PR_ERR("start_tm_msg err:%d", rc);
            return false;
        }
    }
    gw_actv_if_s ai;
    gw_cntl_copy_actv_if(&ai);
    rc = uni_set_time_zone(ai.time_z);
    if (rc != OPRT_OK) {
        PR_ERR("uni_set_time_zone err:%d zone:%s", rc, ai.time_z);
    }
    (void)gw_load_sum_time_zone_tbl(ai.s_time_z);
    const bool psk21 = ai.psk21_key[0] != '\0';
    wipe(&ai, sizeof(ai));
    if ((gw_upload_rst_log_get() == 1 && (rc = start_once(g.tm_rst_log, 10000)) != OPRT_OK) ||
        (rc = start_once(g.tm_ug_cfg, 10000)) != OPRT_OK) {
        PR_ERR("tm_msg start TIMEID[%d] err", rc);
        return false;
    }
    gw_base_if_s bi;
    gw_cntl_copy_base_if(&bi);
    const bool psk = bi.psk_key[0] != '\0';
    wipe(&bi, sizeof(bi));
    if (!psk && !psk21) {
        rc = start_once(g.tm_pskkey_get, 3000);
        if (rc != OPRT_OK) {
            PR_ERR("start tm err:%d", rc);
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" {

VEXO_API void set_gw_active(u8 stat)
{
    if (stat != GW_WSM_ACTIVATED) {
        return;
    }
    gw_wsm_s wsm;
    {
        vexo::gw::DataLock lock;
        gw_cntl_s &g = gw();
        if (g.mthd == GW_CFG_MTHD_2 || g.mthd == GW_CFG_MTHD_4 || g.mthd == GW_CFG_MTHD_5) {
            g.gw_wsm.md = GW_CFG_MD_NONE;
        }
    }
    gw_cntl_set_wsm_stat(GW_WSM_ACTIVATED);
    gw_cntl_copy_wsm(&wsm);
    const i32 rc = wd_gw_wsm_write(&wsm);
    wipe(&wsm, sizeof(wsm));
    if (rc != OPRT_OK) {
        PR_ERR("write wsm err:%d", rc);
        return;
    }
    iot_cbs_intf_s cbs;
    gw_cntl_copy_cbs(&cbs);
    if (cbs.gw_state_cb != nullptr) {
        cbs.gw_state_cb(GW_STATE_ACTV_STORED);
    }
}

}  // extern "C"

i32 __vx_httpc_err_proc(cJSON *answer)
{
    // The answer may carry the keys of a half-usable activation; the log
    // shows its shape without them.
    Json copy(cJSON_Duplicate(answer, 1));
    for (const char *secret : {"secKey", "localKey", "pskKey"}) {
        cJSON_DeleteItemFromObjectCaseSensitive(copy.get(), secret);
    }
    char *text = copy != nullptr ? cJSON_PrintUnformatted(copy.get()) : nullptr;
    if (text == nullptr) {
        PR_ERR("json print err");
        return OPRT_MALLOC_FAILED;
    }
    PR_ERR("data format err:%s", text);
    cJSON_free(text);
    return OPRT_COM_ERROR;
}

void __gw_rept_netcfg_type(u8 code)
{
    (void)log_seq_insert_error_log("netcfg", 10, LOG_SEQ_TYPE_INT, log_seq_int(code));
    const char *kind = nullptr;
    switch (get_gw_cntl()->cur_netcfg_type) {
        case 0x10001:
        case 0x10010:
            kind = "ez";
            break;
        case 0x10002:
        case 0x10020:
            kind = "ap";
            break;
        case 0x10004:
            kind = "bt";
            break;
        default:
            break;
    }
    if (kind != nullptr) {
        (void)log_seq_insert_log("netcfg", 9, LOG_SEQ_TYPE_STR, log_seq_text(kind));
    }
}

void __gw_actived_cb(msg_entry_s *msg)
{
    vexo::gw::release_msg_data(msg);
    iot_cbs_intf_s cbs;
    gw_cntl_copy_cbs(&cbs);
    if (cbs.gw_state_cb != nullptr) {
        cbs.gw_state_cb(GW_STATE_ACTIVATED);
    }
    const gw_cntl_s &g = gw();
    const i32 rc = cmmod_post_msg(g.msg_nw_cfg_stop, nullptr, 0);
    if (rc != OPRT_OK) {
        PR_ERR("pst msg err:%d", rc);
        return;
    }
    gw_desc_if_s di;
    gw_cntl_copy_desc_if(&di);
    if (!start_services(di.id, di)) {
        return;
    }
    (void)arm_timers(g, di);
}

void __tmm_get_url_cfg_cb(tm_msg_s *tm)
{
    queue_work(__tmm_get_url_cfg_work, tm);
}

void __tmm_gw_register_cb(tm_msg_s *tm)
{
    if (offline()) {
        (void)start_once(tm, kRetryMs);
        return;
    }
    (void)http_gw_register_V41(nullptr);
    gw_cntl_set_wsm_stat(GW_WSM_REGISTERED);
    // Period 0 keeps the timer's earlier period, and fires at once when it
    // never ran.
    const i32 rc = start_once(gw().tm_gw_actv, 0);
    if (rc != OPRT_OK) {
        PR_ERR("start tm err:%d", rc);
    }
}

void __tmm_gw_actv_cb(tm_msg_s *tm)
{
    queue_work(__tmm_gw_actv_work, tm);
}

void __tmm_gw_pskkey_get_cb(tm_msg_s *tm)
{
    queue_work(__tmm_gw_pskkey_get_work, tm);
}

void __tmm_gw_if_sync_cb(tm_msg_s *tm)
{
    queue_work(__tmm_gw_if_sync_work, tm);
}

namespace vexo::gw
{

void pairing_retry_fresh()
{
    s_retry_end = false;
    s_retry_fresh = true;
}

void pairing_retry_end()
{
    s_retry_end = true;
}

void actv_reset_for_test()
{
    s_retry_fresh = false;
    s_retry_end = false;
    s_url_slow.on = false;
    s_actv_slow.on = false;
    s_offline_cnt = 0;
    s_url_fail_cnt = 0;
    s_actv_fail_cnt = 0;
    s_psk_fail_cnt = 0;
    s_sync_backoff = 1;
    if (s_lan_retry != nullptr) {
        (void)cmmod_stop_tm_msg(s_lan_retry);
    }
    for (OnceStep *step : {&s_lan_base, &s_linkage, &s_timer_task, &s_upgrade, &s_online_log}) {
        step->done = false;
    }
}

}  // namespace vexo::gw
