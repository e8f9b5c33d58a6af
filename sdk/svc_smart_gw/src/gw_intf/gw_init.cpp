// The gateway's start: the control record filled from the stored records,
// checked against what the host declares now, a factory reset when they no
// longer fit, stored sub-devices back in the registry, and the gateway's
// messages and timer messages registered on "cmmod".
//
// Only records that are absent or unreadable as records lead to a factory
// reset; a store that fails to read (-18, -3) fails the start with its code
// so that the next start can try again with the data still in place.
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <initializer_list>

#include "com_protocol.h"
#include "devos_health.h"
#include "gw_cloud_cfg.h"
#include "gw_cntl_priv.h"
#include "gw_dev_priv.h"
#include "group_scene_serve.h"
#include "iot_httpc.h"
#include "mem_pool.h"
#include "netcfg_module.h"
#include "timer_task.h"
#include "uni_base.h"
#include "uni_dns_cache.h"
#include "uni_hashmap.h"
#include "uni_log.h"
#include "uni_module.h"
#include "vexo_hal.h"
#include "vexo_tls.h"
#include "vexo_ws_db.h"
#include "wf_country.h"
#include "ws_db_dev.h"
#include "ws_db_subdev.h"

namespace
{

using vexo::gw::copy_text;

// Brings the gateway's control record from stored data to a running state. gw_cntl_init checks its
// arguments, clears the shared record, loads the identity and asks validate for a verdict: go on,
// reset to factory, or fail with a code. A good verdict and a completed reset both lead to finish,
// which registers messages and timers, posts the first ones and then marks the gateway as
// initialised. The helpers share the one record behind get_gw_cntl(), so order matters: later
// checks read what earlier steps loaded or migrated. The stride functions decide whether changed
// product or firmware keys count as an upgrade instead of a reason to reset.
constexpr char kPv[] = "2.2";
constexpr char kBv[] = "40.00";
constexpr char kLpv[] = "3.3";
constexpr char kCadv[] = "1.0.3";
constexpr char kCdv[] = "1.0.0";
constexpr char kStartModeKey[] = "wf_start_md";
constexpr char kStrideKey[] = "is_stride";
constexpr i32 kNoIdentity = -6914;
constexpr i32 kRecordAbsent = -6;
constexpr i32 kStoreFailure = -18;
constexpr msg_id kNoMsg = 0xFFFF;
constexpr u32 kHealthWatchdogS = 60;
constexpr u32 kHealthDetectS = 600;
constexpr u32 kShortWindowMs = 10000;
constexpr u32 kLowpowerWindowMs = 180000;
constexpr u32 kPidKeyLen = 17;

// Set through gw_set_custom_mode and read when the start mode is written. Any non-zero value ends
// up as the single bit 0x80 in the stored number.
std::atomic<i32> m_bcustom_mode{0};
// Both keys share one allocation, the second starting at offset 17. It is null until
// gw_set_new_pid_key stores a product key.
char *stride_block = nullptr;  // new product key [17], new firmware key [17]

gw_cntl_s &gw()
{
    return *get_gw_cntl();
}

bool same_ci(const char *a, const char *b)
{
    return strcasecmp(a, b) == 0;
}

bool given(const char *text)
{
    return text != nullptr && text[0] != '\0';
}

// A read failure that says nothing about the record itself.
bool store_failed(i32 rc)
{
    return rc == kStoreFailure || rc == OPRT_MALLOC_FAILED;
}

// The stored decimal number under key; false when it cannot be read.
bool read_number(const char *key, i32 *out, i32 *rc_out)
{
    // The raw store code goes to rc_out even on success, so a caller can tell a failed read from a
    // record that came back without data.
    u8 *data = nullptr;
    u32 len = 0;
    const i32 rc = wd_common_read(key, &data, &len);
    if (rc_out != nullptr) {
        *rc_out = rc;
    }
    if (rc != 0 || data == nullptr) {
        return false;
    }
    // Eleven characters hold any i32, "-2147483648" being the longest, and the zeroed twelfth byte
    // ends the text even if the stored data has no terminator. Text without digits reads as 0 and
    // still counts as a success.
    char text[12] = {};
    memcpy(text, data, len < sizeof(text) - 1 ? len : sizeof(text) - 1);
    wd_common_free_data(data);
    *out = static_cast<i32>(strtol(text, nullptr, 10));
    return true;
}

i32 write_number(const char *key, i32 value)
{
    char text[12];
    const int n = snprintf(text, sizeof(text), "%d", value);
    // The terminator is stored too, so the number 131 takes four bytes.
    return wd_common_write(key, reinterpret_cast<const u8 *>(text), n + 1);
}

void __gw_upd_nc_type()
{
    gw_wsm_s &wsm = gw().gw_wsm;
    // A changed start mode matters only while one of the three pairing types is set; other types
    // are left alone.
    if (wsm.nc_tp != GW_NC_TP_SMART && wsm.nc_tp != GW_NC_TP_AP && wsm.nc_tp != GW_NC_TP_CONCURRENT) {
        return;
    }
    i32 stored = 0;
    i32 rc = 0;
    i32 old_mode = 0;
    if (read_number(kStartModeKey, &stored, &rc)) {
        // Bit 7 is the custom flag and the low seven bits are the mode: a stored 131 is 0x83, so
        // custom is 1 and the old mode is 3.
        const i32 custom = (stored & 0x80) != 0 ? 1 : 0;
        old_mode = stored & 0x7F;
        PR_DEBUG("<__gw_upd_nc_type> bcustom_mode:%d, old_wf_start_mode: %d", custom, old_mode);
        const u8 now = gw().wf_start_md;
        // The pairing type is kept when the mode is unchanged, or when the stored flag is custom
        // and the mode is now 2 or 3. An unreadable number skips this test and the type is set
        // again.
        if (old_mode == now || (custom != 0 && (now == 2 || now == 3))) {
            return;
        }
    } else {
        PR_ERR("read wf start mode err:%d", rc);
    }
    PR_NOTICE("<__gw_upd_nc_type> wf start mode change:%d, %d->%d", rc, old_mode, gw().wf_start_md);
    rst_nc_tp(gw().wf_start_md, &wsm.nc_tp);
}

// The gateway's stored description rewritten as the host declares it now.
void __gw_cntl_desc_init(const gw_init_info_s &info, const char *product_key, const char *firmware_key,
                         const char *sw_ver, const char *dev_sw_ver, u8 tp, const gw_attr_s *attrs,
                         u32 attr_num)
{
    gw_desc_if_s &d = gw().gw_if;
    // Clearing first drops everything the host does not declare. Without a firmware key the field
    // stays empty, which is what desc_fits and gw_ctrl_init_stride compare a null key with on a
    // later start.
    memset(&d, 0, sizeof(d));
    copy_text(d.product_key, product_key);
    if (given(firmware_key)) {
        copy_text(d.firmware_key, firmware_key);
    }
    copy_text(d.pv, kPv);
    copy_text(d.lpv, kLpv);
    copy_text(d.bv, kBv);
    copy_text(d.cadv, kCadv);
    copy_text(d.cdv, kCdv);
    copy_text(d.sw_ver, sw_ver);
    d.abi = info.abi;
    if (info.abi < GW_ABI_PURE_GW) {
        if (dev_sw_ver != nullptr) {
            copy_text(d.dev_sw_ver, dev_sw_ver);
        }
        d.tp = tp;
    }
    if (info.abi != GW_ABI_SINGLE_DEV) {
        for (u32 i = 0; i < attr_num; ++i) {
            // The index stays in range because gw_cntl_init refuses an attr_num above
            // GW_ATTR_NUM_MAX for these kinds of gateway.
            d.attr[i] = attrs[i];
        }
        d.attr_num = static_cast<u8>(attr_num);
    }
    // A failed write is logged and the reset goes on; the record in memory already holds the new
    // description.
    const i32 rc = wd_gw_desc_if_write(&d);
    if (rc != 0) {
        PR_ERR("desc write err:%d", rc);
    }
}

i32 __gw_flash_reset_fac(u8 mthd)
{
    gw_wsm_s wsm = {};
    // These are the methods for which wsm_fits refuses an nc_tp of 0, so the type is derived from
    // the start mode here. For the other methods the zeroed value stays.
    if (mthd == 0 || mthd == 3 || mthd == 4 || mthd == 5) {
        rst_nc_tp(gw().wf_start_md, &wsm.nc_tp);
        PR_DEBUG("nc_tp:%d, wifi_start_mode:%d", wsm.nc_tp, gw().wf_start_md);
    }
    gw_cntl_set_wsm(&wsm);
    i32 rc = wd_gw_wsm_write(&wsm);
    if (rc != 0) {
        return rc;
    }
    gw_actv_if_s *scratch = static_cast<gw_actv_if_s *>(Malloc(sizeof(gw_actv_if_s)));
    if (scratch == nullptr) {
        PR_ERR("Malloc err");
        return OPRT_MALLOC_FAILED;
    }
    // The read is only a probe and its contents are dropped. A blank record is written when none
    // exists, so that validate finds one on the next start; an existing record is left as it is.
    rc = wd_gw_actv_if_read(scratch);
    if (rc == kRecordAbsent) {
        memset(scratch, 0, sizeof(*scratch));
        if (wd_gw_actv_if_write(scratch) != 0) {
            Free(scratch);
            PR_ERR("actv write err:%d", kRecordAbsent);
            return kRecordAbsent;
        }
    }
    Free(scratch);
    gw().gw_ai.dy_tls_m = 4;

    gw_dev_schema_delete_all();
    // The deletions run in this order and the first non-zero code ends the reset, leaving the
    // remaining steps undone.
    for (i32 (*del)() : {wd_dev_if_delete_all, wd_dev_sce_delete_all, wd_dev_grp_delete_all, wd_encrypt_delete_all}) {
        rc = del();
        if (rc != 0) {
            return rc;
        }
    }
    (void)group_scene_clear_save_data();
    (void)vexo_svc_timer_task_reset();
    return 0;
}

// Releases what the registration made; ids not registered are 0xFFFF.
void undo_registration()
{
    gw_cntl_s &g = gw();
    const auto *msgs = vexo::gw::msg_table();
    for (size_t i = 0; i < vexo::gw::kMsgRows; ++i) {
        // Each table row names a member of the record by pointer-to-member, so this walk and the
        // registration loops cover the same slots. Slots are put back to their unregistered value,
        // which makes a second call do nothing.
        msg_id &id = g.*(msgs[i].id);
        if (id != kNoMsg) {
            (void)cmmod_unreg_msgcb(id);
            id = kNoMsg;
        }
    }
    const auto *tms = vexo::gw::tm_msg_table();
    for (size_t i = 0; i < vexo::gw::kTmMsgRows; ++i) {
        tm_msg_s *&tm = g.*(tms[i].handle);
        if (tm != nullptr) {
            (void)cmmod_release_tm_msg(tm);
            tm = nullptr;
        }
    }
}

i32 post_u32(msg_id id, u32 value)
{
    return cmmod_post_msg_malloc(id, &value, sizeof(value));
}

i32 post_smart(gw_cntl_s &g, u32 smart, bool concurrent)
{
    // The messages are chained: the first failed post ends the sequence and its code is returned.
    // Concurrent pairing puts the AP message first and ends with 1 in msg_nw_cfg, plain smart
    // pairing with 0.
    if (concurrent) {
        i32 rc = post_u32(g.msg_ap_cfg, 0x10020);
        if (rc == 0) {
            rc = post_u32(g.msg_smt_cfg, smart);
        }
        return rc == 0 ? post_u32(g.msg_nw_cfg, 1) : rc;
    }
    const i32 rc = post_u32(g.msg_smt_cfg, smart);
    return rc == 0 ? post_u32(g.msg_nw_cfg, 0) : rc;
}

i32 post_ap(gw_cntl_s &g)
{
    const i32 rc = post_u32(g.msg_ap_cfg, 0x10002);
    return rc == 0 ? post_u32(g.msg_nw_cfg, 0) : rc;
}

// The pairing type a stored mode starts (set before its messages run, which
// read it on "cmmod").
void set_start_nc_tp(gw_wsm_s &w, u8 nc_tp)
{
    // Both copies must change: the caller goes on to read w, while the handlers on "cmmod" read
    // the shared record, which is why that write takes the lock.
    w.nc_tp = nc_tp;
    vexo::gw::DataLock lock;
    gw().gw_wsm.nc_tp = nc_tp;
}

// w: the start's copy of the work state, whose nc_tp follows the change.
i32 post_first_pairing(gw_cntl_s &g, gw_wsm_s &w)
{
    // A stored type wins over md. With nc_tp at GW_NC_TP_AP and md at GW_CFG_MD_SMART only the AP
    // messages are posted; md is looked at when nc_tp is none of these four.
    switch (w.nc_tp) {
        case GW_NC_TP_IDLE:
            return cmmod_post_msg(g.msg_lowpower, nullptr, 0);
        case GW_NC_TP_SMART:
            return post_smart(g, 0x10001, false);
        case GW_NC_TP_CONCURRENT:
            return post_smart(g, 0x10010, true);
        case GW_NC_TP_AP:
            return post_ap(g);
        default:
            break;
    }
    i32 rc = 0;
    switch (w.md) {
        case GW_CFG_MD_NONE:
            return cmmod_post_msg(g.msg_net_conn, nullptr, 0);
        case GW_CFG_MD_SMART:
            set_start_nc_tp(w, GW_NC_TP_SMART);
            rc = post_smart(g, 0x10001, false);
            break;
        case GW_CFG_MD_AP:
            set_start_nc_tp(w, GW_NC_TP_AP);
            rc = post_ap(g);
            break;
        case GW_CFG_MD_SMART_AP:
            set_start_nc_tp(w, GW_NC_TP_CONCURRENT);
            rc = post_u32(g.msg_smt_cfg, 0x10010);
            if (rc == 0) {
                rc = post_u32(g.msg_ap_cfg, 0x10020);
            }
            if (rc == 0) {
                rc = post_u32(g.msg_nw_cfg, 1);
            }
            break;
        default:
            // An md outside the known modes posts nothing and counts as success.
            return 0;
    }
    PR_DEBUG("nc_tp:%d, stat:%d", w.nc_tp, w.stat);
    return rc;
}

bool pairing_type(u8 nc_tp)
{
    return nc_tp == GW_NC_TP_SMART || nc_tp == GW_NC_TP_AP || nc_tp == GW_NC_TP_CONCURRENT;
}

i32 __gw_cntl_init_success_proc()
{
    gw_cntl_s &g = gw();
    i32 rc = gw_register_mqc_cb();
    if (rc != 0) {
        return rc;
    }
    const auto *msgs = vexo::gw::msg_table();
    // The loop stops at the first failure and marks that slot as unregistered, so
    // undo_registration takes back only the rows that succeeded.
    for (size_t i = 0; i < vexo::gw::kMsgRows && rc == 0; ++i) {
        rc = cmmod_reg_msgcb(msgs[i].cb, &(g.*(msgs[i].id)));
        if (rc != 0) {
            g.*(msgs[i].id) = kNoMsg;
        }
    }
    const auto *tms = vexo::gw::tm_msg_table();
    for (size_t i = 0; i < vexo::gw::kTmMsgRows && rc == 0; ++i) {
        rc = cmmod_cr_tm_msg_hand(tms[i].cb, nullptr, &(g.*(tms[i].handle)));
    }
    if (rc != 0) {
        undo_registration();
        return rc;
    }
    // A copy: the messages posted below run at once on "cmmod" and change
    // the work state there.
    gw_wsm_s w;
    gw_cntl_copy_wsm(&w);
    // The network configuration module is needed only if pairing may run: a pairing type is
    // stored, or md is 1 to 3.
    if (pairing_type(w.nc_tp) || (w.md >= 1 && w.md <= 3)) {
        char user_ssid[sizeof(g.gw_bi.ap_ssid)] = {};
        char user_pass[sizeof(g.gw_bi.ap_passwd)] = {};
        const char *ssid = nullptr;
        const char *pass = nullptr;
        // Access point credentials supplied by the user come first, then those in the base record.
        // With neither, both pointers stay null.
        if (get_user_def_ap_if(user_ssid, user_pass) == 0) {
            ssid = user_ssid;
            pass = user_pass;
        } else if (g.gw_bi.ap_ssid[0] != '\0') {
            ssid = g.gw_bi.ap_ssid;
            pass = g.gw_bi.ap_passwd;
        }
        const i32 ap = (w.nc_tp == GW_NC_TP_AP || w.md == GW_CFG_MD_AP) ? 1 : 0;
        (void)netcfg_module_init(g.wf_start_md, ssid, pass, ap);
        memset(user_pass, 0, sizeof(user_pass));
    }
    PR_DEBUG("nc_tp:%d, md:%d", w.nc_tp, w.md);
    // The window timers run before the first messages are posted: an
    // activated start stops the pairing and its timers on "cmmod", which
    // must not come before they are started. The window does not depend on
    // the type the first pairing sets (that happens only for a mode md).
    const bool window = (w.md != 0 || pairing_type(w.nc_tp)) &&
                        (g.mthd == 1 || g.mthd == 2 || g.mthd == 4 || g.mthd == 5);
    if (window) {
        // The short timer is left out for method 4, and for method 5 without a stored ssid. It
        // therefore runs for methods 1 and 2, and for method 5 once an ssid is known; the long
        // timer runs in all of these cases.
        if (!(g.mthd == 4 || (g.mthd == 5 && w.ssid[0] == '\0'))) {
            rc = cmmod_start_tm_msg(g.tm_short, kShortWindowMs, TIMER_ONCE);
        }
        if (rc == 0) {
            const u32 window_ms = vexo::gw::wf_cfg_window_ms();
            if (window_ms != kLowpowerWindowMs) {
                PR_DEBUG("lowpower timeout has been set to %u ms.", window_ms);
            }
            rc = cmmod_start_tm_msg(g.tm_long, window_ms, TIMER_ONCE);
        }
        if (rc != 0) {
            undo_registration();
            return rc;
        }
    }
    const bool activated = gw_cntl_get_wsm_stat() >= GW_WSM_ACTIVATED;
    if (!activated) {
        rc = post_first_pairing(g, w);
        if (rc != 0) {
            PR_ERR("malloc fail");
            undo_registration();
            return rc;
        }
    }
    // w.nc_tp is read after post_first_pairing, which may have changed it. An activated start
    // skips pairing and gets the connect message whatever the type.
    if (w.nc_tp < 3 || activated) {
        rc = cmmod_post_msg(g.msg_net_conn, nullptr, 0);
        if (rc != 0) {
            undo_registration();
            return rc;
        }
    }
    return 0;
}

i32 __subdev_init_bind(dev_desc_if_s *dev, void *)
{
    PR_DEBUG("devId:%s", dev->id);
    const i32 rc = __gw_lc_bind_device_pk_init(dev, dev->bind);
    if (rc != 0) {
        // One record that no longer binds must not cost every other device.
        PR_ERR("lc_bind_device_pk_init err:%d", rc);
    }
    return 0;
}

i32 __gw_single_dev_bind(const char *dev_sw_ver)
{
    gw_cntl_s &g = gw();
    // The device is bound as if it were a sub-device whose id is the gateway's own. dev_sw_ver is
    // not null here, because gw_cntl_init demands it for every abi that reaches this call.
    dev_desc_if_s *d = static_cast<dev_desc_if_s *>(Malloc(sizeof(dev_desc_if_s)));
    if (d == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    // Malloc does not clear memory, and the fields not set below must be zero.
    memset(d, 0, sizeof(*d));
    copy_text(d->id, g.gw_if.id);
    copy_text(d->sw_ver, dev_sw_ver);
    copy_text(d->s_id, g.gw_if.s_id);
    copy_text(d->pk, g.gw_if.product_key);
    copy_text(d->fk, g.gw_if.firmware_key);
    d->tp = g.gw_if.tp;
    d->bind = 1;
    d->sync = 0;
    const i32 rc = gw_lc_bind_device_pk(d, gw_cntl_get_wsm_stat() != GW_WSM_REGISTERED ? 1 : 0);
    Free(d);
    return rc;
}

i32 map_type(u8 *tp)
{
    // The types are changed in place and the mapping is not repeatable: 5 becomes 1, and a second
    // pass would turn that 1 into 9.
    switch (*tp) {
        case 1:
            *tp = 9;
            return 0;
        case 2:
            *tp = 3;
            return 0;
        case 5:
            *tp = 1;
            return 0;
        default:
            return -1;
    }
}

i32 migrate_dev(dev_desc_if_s *dev, void *)
{
    // An unknown type returns 0 without writing, so the record stays as stored and is not reported
    // as an error. The same holds for attributes: if the second is unknown, the first has changed
    // only in memory.
    if (map_type(&dev->tp) != 0) {
        PR_ERR("unknown old sub-dev type %d", dev->tp);
        return 0;
    }
    for (u32 i = 0; i < dev->attr_num && i < GW_ATTR_NUM_MAX; ++i) {
        if (map_type(&dev->attr[i].tp) != 0) {
            PR_ERR("unknown old sub-dev attach type %d", dev->attr[i].tp);
            return 0;
        }
    }
    const i32 rc = wd_dev_if_write(dev);
    if (rc != 0) {
        PR_ERR("ver_102_to_103 fail:%d", rc);
    }
    return rc;
}

i32 __cad_ver_update(u8 tp, const gw_attr_s *attrs, u32 attr_num)
{
    gw_desc_if_s &d = gw().gw_if;
    // Only records at "1.0.2" or lower are migrated: "1.0.1" goes on, "1.0.3" returns at once.
    // This is a text comparison, not a numeric one.
    if (strcasecmp(d.cadv, "1.0.2") > 0 || strcasecmp(kCadv, "1.0.3") < 0) {
        return 0;
    }
    // The declared types replace the old numbering, so desc_fits does not take the renumbering for
    // a different device. If the attribute counts differ, the attribute types stay as they are.
    d.tp = tp;
    if (attr_num == d.attr_num) {
        for (u32 i = 0; i < attr_num && i < GW_ATTR_NUM_MAX; ++i) {
            d.attr[i].tp = attrs[i].tp;
        }
    }
    const i32 rc = wd_dev_if_traversal_all(migrate_dev, nullptr);
    // A store without sub-device records has nothing to migrate and is not an error.
    if (rc != 0 && rc != kRecordAbsent) {
        PR_ERR("ver_102_to_103 fail:%d", rc);
        return rc;
    }
    return 0;
}

enum class Next { kSuccess, kReset, kFail };

// code is used only with kFail, where gw_cntl_init returns it; a reset goes ahead whatever it
// holds.
struct Verdict {
    Next next;
    i32 code;
};

// Borrows the host's arguments, so it must not outlive the gw_cntl_init call. firmware_key may be
// null, and so may attrs when attr_num is 0.
struct Declared {
    const gw_init_info_s &info;
    const char *product_key;
    const char *firmware_key;
    const char *sw_ver;
    const char *dev_sw_ver;
    u8 tp;
    const gw_attr_s *attrs;
    u32 attr_num;
};

bool wsm_fits(const gw_wsm_s &w, u8 mthd)
{
    const bool m013 = mthd == 0 || mthd == 1 || mthd == 3;
    // For methods 0, 1 and 3, types 3 to 9 are accepted only with a stored ssid or token.
    if (m013 && w.nc_tp >= 3 && w.nc_tp <= 9 && w.ssid[0] == '\0' && w.token[0] == '\0') {
        PR_NOTICE("token invalid");
        return false;
    }
    // Two separate rules: methods 0, 3, 4 and 5 need a pairing type, and methods 0, 1 and 3 refuse
    // a non-zero md. Method 1 with both at 0 fits; with md 2 it does not.
    if (((mthd == 0 || mthd == 3 || mthd == 4 || mthd == 5) && w.nc_tp == 0) || (w.md != 0 && m013)) {
        PR_NOTICE("wifi config method not fit");
        return false;
    }
    return true;
}

bool desc_fits(const Declared &in, bool stride)
{
    const gw_desc_if_s &d = gw().gw_if;
    PR_NOTICE("gw_cntl.gw_if.abi:%d input:%d", d.abi, in.info.abi);
    PR_NOTICE("gw_cntl.gw_if.product_key:%s, input:%s", d.product_key, in.product_key);
    PR_NOTICE("gw_cntl.gw_if.tp:%d, input:%d", d.tp, in.tp);
    if (in.firmware_key != nullptr) {
        PR_NOTICE("gw_cntl.gw_if.firmware_key:%s, input:%s", d.firmware_key, in.firmware_key);
    }
    // During a stride upgrade the keys are expected to differ, so only abi, type and attributes
    // are compared. Otherwise a changed firmware key, or one that is no longer given, means a
    // reset.
    if (!stride) {
        if (in.firmware_key != nullptr && !same_ci(in.firmware_key, d.firmware_key)) {
            PR_NOTICE("firmware key:%s->%s. Reset Factory", d.firmware_key, in.firmware_key);
            return false;
        }
        if (in.firmware_key == nullptr && d.firmware_key[0] != '\0') {
            PR_NOTICE("firmware_key change:%s, Reset Factory", d.firmware_key);
            return false;
        }
    }
    if (in.info.abi != d.abi || (!stride && !same_ci(in.product_key, d.product_key)) || in.tp != d.tp) {
        PR_NOTICE("abi/pid/tp invalid");
        return false;
    }
    if (d.abi != 0) {
        if (in.attr_num != d.attr_num) {
            PR_NOTICE("attr_num change:%d -> %d", d.attr_num, static_cast<int>(in.attr_num));
            return false;
        }
        for (u32 i = 0; i < in.attr_num; ++i) {
            // Only the types have to match; changed attribute versions are taken over later in
            // validate.
            if (in.attrs[i].tp != d.attr[i].tp) {
                PR_NOTICE("attr[%u] tp change: %d->%d", i, d.attr[i].tp, in.attrs[i].tp);
                return false;
            }
        }
    }
    return true;
}

void update_versions(const Declared &in, bool activated)
{
    gw_desc_if_s &d = gw().gw_if;
    // If one text differs, all four are rewritten in memory. sync is raised only on an activated
    // device and otherwise keeps its value.
    if (!same_ci(d.pv, kPv) || !same_ci(d.bv, kBv) || !same_ci(d.sw_ver, in.sw_ver) || !same_ci(d.lpv, kLpv)) {
        copy_text(d.pv, kPv);
        copy_text(d.bv, kBv);
        copy_text(d.sw_ver, in.sw_ver);
        copy_text(d.lpv, kLpv);
        d.sync = activated ? 1 : d.sync;
    }
}

// Steps from the work state to the rebind; the record's identity is read.
Verdict validate(const Declared &in)
{
    gw_cntl_s &g = gw();
    // Read first because the state and pairing type loaded here steer the checks that follow.
    i32 rc = wd_gw_wsm_read(&g.gw_wsm);
    if (rc != 0) {
        PR_ERR("wsm read err:%d", rc);
        return store_failed(rc) ? Verdict{Next::kFail, rc} : Verdict{Next::kReset, rc};
    }
    PR_NOTICE("gw_cntl.gw_wsm.stat:%d", g.gw_wsm.stat);
    // Must come before wsm_fits, since a new start mode can replace the nc_tp that it judges.
    __gw_upd_nc_type();
    PR_NOTICE("gw_cntl.gw_wsm.nc_tp:%d", g.gw_wsm.nc_tp);
    PR_NOTICE("gw_cntl.gw_wsm.md:%d", g.gw_wsm.md);
    if (!wsm_fits(g.gw_wsm, g.mthd)) {
        return {Next::kReset, 0};
    }
    (void)unm_set_dns_cache_priority(g.gw_wsm.dns_prio);

    rc = wd_gw_desc_if_read(&g.gw_if);
    if (rc != 0) {
        PR_ERR("desc read err:%d", rc);
        return store_failed(rc) ? Verdict{Next::kFail, rc} : Verdict{Next::kReset, rc};
    }
    // The migration has to precede desc_fits, which compares the types it renumbers.
    if (!same_ci(g.gw_if.cadv, kCadv)) {
        PR_DEBUG("cad ver update:%s->%s", g.gw_if.cadv, kCadv);
        rc = __cad_ver_update(in.tp, in.attrs, in.attr_num);
        if (rc != 0) {
            PR_ERR("ver_update fail:%d", rc);
            return {Next::kFail, rc};
        }
        copy_text(g.gw_if.cadv, kCadv);
        g.gw_if.sync = 1;
    }
    // Needs the description just read, must set the flag before desc_fits uses it, and must run
    // before update_versions overwrites the versions it compares.
    gw_ctrl_init_stride(in.sw_ver, in.dev_sw_ver, in.product_key, in.firmware_key);
    const bool stride = gw_cntl_get_flag(GW_FLAG_STRIDE) == 1;
    if (stride) {
        // The new keys are kept aside while the record still holds the old ones.
        gw_set_new_pid_key(in.product_key, in.firmware_key);
    }
    if (!desc_fits(in, stride)) {
        return {Next::kReset, 0};
    }

    rc = wd_gw_actv_if_read(&g.gw_ai);
    if (rc != 0) {
        if (store_failed(rc)) {
            PR_ERR("actv read err:%d", rc);
            return {Next::kFail, rc};
        }
        // A record that is absent or unreadable is replaced by a blank one. Absence then means a
        // reset; any other code goes on with zeros, which an activated device fails on its empty
        // key below.
        memset(&g.gw_ai, 0, sizeof(g.gw_ai));
        const i32 wrc = wd_gw_actv_if_write(&g.gw_ai);
        if (wrc != 0) {
            PR_ERR("actv write err:%d", wrc);
            return {Next::kFail, rc};
        }
        if (rc == kRecordAbsent) {
            PR_NOTICE("device do't find");
            return {Next::kReset, rc};
        }
    }
    g.gw_ai.dy_tls_m = 4;
    (void)http_iot_dns_cache_cloud_url();
    const bool activated = gw_cntl_get_wsm_stat() >= GW_WSM_ACTIVATED;
    // An activated gateway needs both keys, both server addresses and the time zone; one empty
    // field is enough for a reset.
    if (activated && (g.gw_ai.key[0] == '\0' || g.gw_ai.lckey[0] == '\0' || g.gw_ai.h_url.addr[0] == '\0' ||
                      g.gw_ai.mq_url.addr[0] == '\0' || g.gw_ai.time_z[0] == '\0')) {
        PR_NOTICE("key/url invalid");
        return {Next::kReset, 0};
    }
    if (g.gw_ai.psk21_key[0] != '\0') {
        // Registers the TLS values again, this time with the key from the activation record
        // instead of the base record's key used in gw_cntl_init.
        vexo_tls_register_constant(g.gw_bi.uuid, g.gw_bi.auth_key, g.gw_ai.psk21_key);
    }
    update_versions(in, activated);
    if (in.info.abi < GW_ABI_PURE_GW) {
        // A gateway that is itself a device cannot go on unbound, so failure means a reset,
        // whereas a failed sub-device in __subdev_init_bind is only logged.
        if (activated && __gw_single_dev_bind(in.dev_sw_ver) != 0) {
            return {Next::kReset, 0};
        }
        gw_desc_if_s &d = g.gw_if;
        if (!same_ci(d.dev_sw_ver, in.dev_sw_ver) || !same_ci(d.cadv, kCadv) || !same_ci(d.cdv, kCdv)) {
            copy_text(d.dev_sw_ver, in.dev_sw_ver);
            copy_text(d.cadv, kCadv);
            copy_text(d.cdv, kCdv);
            d.sync = activated ? 1 : d.sync;
        }
        // A single device ends here: it has neither attributes to update nor sub-devices to bind.
        if (in.info.abi == GW_ABI_SINGLE_DEV) {
            return {Next::kSuccess, 0};
        }
    }
    for (u32 i = 0; i < g.gw_if.attr_num && i < in.attr_num; ++i) {
        if (strcmp(g.gw_if.attr[i].ver, in.attrs[i].ver) != 0) {
            copy_text(g.gw_if.attr[i].ver, in.attrs[i].ver);
            g.gw_if.sync = activated ? 1 : g.gw_if.sync;
        }
    }
    if (gw_cntl_get_wsm_stat() != GW_WSM_UNREGISTERED) {
        (void)wd_dev_if_traversal_all(__subdev_init_bind, nullptr);
    }
    return {Next::kSuccess, 0};
}

i32 error_exit(i32 code, bool made_map)
{
    PR_ERR("ERR_EXIT is Jumped!");
    gw_cntl_s &g = gw();
    // The map is freed only if this start made it and no device has been added, because a
    // non-empty registry still uses it.
    if (made_map && g.dev_map != nullptr && g.dev_num == 0) {
        hashmap_free(g.dev_map);
        g.dev_map = nullptr;
    }
    return code;
}

i32 finish(bool made_map)
{
    const i32 rc = __gw_cntl_init_success_proc();
    if (rc != 0) {
        return error_exit(rc, made_map);
    }
    // Set last, so a start that failed can be tried again; once it is 1, gw_cntl_init returns
    // before it touches the record.
    gw_cntl_set_flag(GW_FLAG_INITED, 1);
    return 0;
}

}  // namespace

i32 __gw_write_wf_start_mode(void)
{
    const i32 custom = m_bcustom_mode.load(std::memory_order_acquire) != 0 ? 0x80 : 0;
    // The record's mode and the flag share one number: mode 3 with the flag is 3 + 128 = 131,
    // which __gw_upd_nc_type splits again.
    const i32 rc = write_number(kStartModeKey, get_gw_cntl()->wf_start_md + custom);
    if (rc != 0) {
        PR_ERR("write wf start mode err:%d", rc);
    }
    return rc;
}

namespace
{

// The payload codec reads the versions and the local key at every call, so
// a new activation's key is used from the next message on.
void read_protocol_cfg(com_protocol_cfg_s *cfg)
{
    // The copies below take their sizes from cfg, so a smaller source field would be read past its
    // end; unequal sizes stop the build here.
    static_assert(sizeof cfg->pv == sizeof(gw_desc_if_s{}.pv) && sizeof cfg->lpv == sizeof(gw_desc_if_s{}.lpv) &&
                      sizeof cfg->lckey == sizeof(gw_actv_if_s{}.lckey),
                  "codec texts are the record's texts");
    // One lock covers all three copies, so the versions and the key are taken together.
    gw_cntl_lock();
    const gw_cntl_s *g = get_gw_cntl();
    memcpy(cfg->pv, g->gw_if.pv, sizeof cfg->pv);
    memcpy(cfg->lpv, g->gw_if.lpv, sizeof cfg->lpv);
    memcpy(cfg->lckey, g->gw_ai.lckey, sizeof cfg->lckey);
    gw_cntl_unlock();
}

}  // namespace

extern "C" {

VEXO_API i32 gw_cntl_init(const gw_init_info_s *info, const char *product_key, const char *firmware_key,
                          const char *sw_ver, const char *dev_sw_ver, u8 tp, const gw_attr_s *attrs,
                          u32 attr_num)
{
    if (info == nullptr || product_key == nullptr || sw_ver == nullptr ||
        (info->abi < GW_ABI_PURE_GW && dev_sw_ver == nullptr) || (attr_num != 0 && attrs == nullptr)) {
        PR_ERR("Param null");
        return OPRT_INVALID_PARM;
    }
    PR_NOTICE("Last reset reason: %d", vexo_hal_system_get_rst_info());
    i32 rc = vexo_devos_health_init_and_start(kHealthWatchdogS, kHealthDetectS);
    if (rc != 0) {
        PR_ERR("health init fail:%d", rc);
        return rc;
    }
    if (is_valid_version(sw_ver) == 0) {
        PR_ERR("sw_ver:%s", sw_ver);
        return OPRT_INVALID_PARM;
    }
    if (dev_sw_ver != nullptr && is_valid_version(dev_sw_ver) == 0) {
        PR_ERR("dev_sw_ver:%s", dev_sw_ver);
        return OPRT_INVALID_PARM;
    }
    if (gw_cntl_get_flag(GW_FLAG_INITED) == 1) {
        return 0;
    }
    com_protocol_set_cfg_reader(read_protocol_cfg);
    if (info->abi != GW_ABI_SINGLE_DEV) {
        // The limit is checked before the loop below reads attrs and before a reset copies them
        // into the description.
        if (attr_num > GW_ATTR_NUM_MAX) {
            PR_ERR("attr_num[%u] out of limit:%d", attr_num, GW_ATTR_NUM_MAX);
            return OPRT_INVALID_PARM;
        }
        for (u32 i = 0; i < attr_num; ++i) {
            if (is_valid_version(attrs[i].ver) == 0) {
                PR_ERR("version invalid[%u]:%s", i, attrs[i].ver);
                return OPRT_INVALID_PARM;
            }
        }
    } else {
        attr_num = 0;  // a single device has no attributes to keep
    }

    gw_cntl_s &g = gw();
    // The locks are made once and live with the process; the record's
    // handle members are kept across the clearing.
    const mutex_handle data = vexo::gw::data_lock();
    {
        vexo::gw::DataLock lock;
        // dev_mutex is read without the data lock by threads that take it:
        // the clearing leaves both lock members untouched.
        static_assert(offsetof(gw_cntl_s, mutex) == 0, "the data lock leads the record");
        auto *bytes = reinterpret_cast<unsigned char *>(&g);
        constexpr size_t kAfterData = sizeof(mutex_handle);
        constexpr size_t kDev = offsetof(gw_cntl_s, dev_mutex);
        constexpr size_t kAfterDev = kDev + sizeof(mutex_handle);
        // The clearing runs in two pieces around the lock handles: from the end of the first
        // handle up to dev_mutex, then from behind dev_mutex to the end of the record.
        memset(bytes + kAfterData, 0, kDev - kAfterData);
        memset(bytes + kAfterDev, 0, sizeof(g) - kAfterDev);
        g.mutex = data;
        const auto *msgs = vexo::gw::msg_table();
        for (size_t i = 0; i < vexo::gw::kMsgRows; ++i) {
            // After the clearing the ids are 0, which undo_registration would take for registered
            // ones, so they must be marked before an exit can reach it.
            g.*(msgs[i].id) = kNoMsg;
        }
        g.station_ap_mode = info->station_ap_mode;
        g.mthd = info->mthd;
        g.wf_start_md = info->wf_start_md;
        g.net_mode = info->net_mode;
    }
    // The host sets the OEM flag before start-up; the clearing above would
    // otherwise lose it.
    (void)gw_cntl_set_flag(GW_FLAG_OEM, gw_oem_get());
    if (data == nullptr) {
        PR_ERR("mutex init fail:%d", OPRT_COM_ERROR);
        return error_exit(OPRT_COM_ERROR, false);
    }
    // The clearing has emptied the old pointer, so a new map is needed. Once it exists, error
    // exits pass true so that it can be freed.
    g.dev_map = hashmap_new(5);
    if (g.dev_map == nullptr) {
        PR_ERR("hashmap null");
        return error_exit(OPRT_MALLOC_FAILED, false);
    }

    rc = wd_gw_base_if_read(&g.gw_bi);
    if (rc != 0) {
        if (rc == kRecordAbsent) {
            set_gw_ext_stat(GW_EXT_STAT_NO_IDENTITY);
        }
        PR_ERR("base read fail:%d", kNoIdentity);
        // A failing store keeps its own code; every other read error is reported as kNoIdentity.
        // The extended state changes only when the record is absent.
        return error_exit(store_failed(rc) ? rc : kNoIdentity, true);
    }
    if (g.gw_bi.auth_key[0] == '\0' || g.gw_bi.uuid[0] == '\0') {
        PR_ERR("uuid authkey invalid");
        set_gw_ext_stat(GW_EXT_STAT_NO_IDENTITY);
        return error_exit(kNoIdentity, true);
    }
    vexo_tls_register_constant(g.gw_bi.uuid, g.gw_bi.auth_key, g.gw_bi.psk_key);
    vexo_tls_load_der_info();
    g.serial_no = vexo_get_serialno();
    PR_NOTICE("serial_no:%s", g.serial_no != nullptr ? g.serial_no : "");
    (void)wf_set_country_code(g.gw_bi.country_code);

    const Declared in{*info, product_key, firmware_key, sw_ver, dev_sw_ver, tp, attrs, attr_num};
    Verdict v{Next::kSuccess, 0};
    // Under production test the stored records are not validated, so v stays at success and no
    // reset can follow.
    if (g.gw_bi.prod_test == 1) {
        set_gw_ext_stat(GW_EXT_STAT_PROD_TEST);
    } else {
        set_gw_ext_stat(GW_EXT_STAT_NORMAL);
        v = validate(in);
    }
    if (v.next == Next::kFail) {
        return error_exit(v.code, true);
    }
    if (v.next == Next::kSuccess) {
        PR_DEBUG("enter success_proc");
        return finish(true);
    }

    PR_DEBUG("enter reset factory\r\n");
    // Description and work state are both rewritten, so that the next start compares the host's
    // declaration with itself.
    __gw_cntl_desc_init(*info, product_key, firmware_key, sw_ver, dev_sw_ver, tp, attrs, attr_num);
    rc = __gw_flash_reset_fac(g.mthd);
    if (rc != 0) {
        return error_exit(rc, true);
    }
    iot_cbs_intf_s cbs;
    gw_cntl_copy_cbs(&cbs);
    if (cbs.gw_state_cb != nullptr) {
        // The host hears of the reset before finish registers and posts the first messages.
        cbs.gw_state_cb(2);
    }
    return finish(true);
}

VEXO_API void gw_ctrl_init_stride(const char *sw_ver, const char *dev_sw_ver, const char *product_key,
                                  const char *firmware_key)
{
    gw_cntl_s &g = gw();
    i32 stored = 0;
    if (!read_number(kStrideKey, &stored, nullptr)) {
        stored = 0;
    }
    PR_DEBUG("stride from flash: %d.", stored);
    gw_cntl_set_flag(GW_FLAG_STRIDE, stored);
    // A non-zero stored flag stands: an upgrade found on an earlier start is kept and nothing is
    // compared again.
    if (stored != 0) {
        return;
    }
    if (gw_cntl_get_wsm_stat() < GW_WSM_ACTIVATED) {
        PR_NOTICE("no actived, no upgrade:%d", gw_cntl_get_wsm_stat());
        return;
    }
    const gw_desc_if_s &d = g.gw_if;
    bool changed = false;
    if (!same_ci(d.pv, kPv) || !same_ci(d.bv, kBv) || (sw_ver != nullptr && !same_ci(sw_ver, d.sw_ver)) ||
        !same_ci(d.lpv, kLpv)) {
        PR_NOTICE("sw_ver:%s->%s", d.sw_ver, sw_ver == nullptr ? "" : sw_ver);
        changed = true;
    } else if ((dev_sw_ver != nullptr && !same_ci(dev_sw_ver, d.dev_sw_ver)) || !same_ci(d.cadv, kCadv) ||
               !same_ci(d.cdv, kCdv)) {
        PR_NOTICE("dev_sw_ver:%s -> %s", d.dev_sw_ver, dev_sw_ver == nullptr ? "" : dev_sw_ver);
        changed = true;
    }
    // Keys are compared only after a version change. A new product key under unchanged versions
    // leaves the flag at 0, and desc_fits then asks for a reset.
    if (!changed) {
        gw_cntl_set_flag(GW_FLAG_STRIDE, 0);
        PR_NOTICE("ver no change.");
        return;
    }
    i32 stride = 0;
    // This comparison respects case, unlike the one in desc_fits: "abc" against "ABC" counts as a
    // change here.
    if (given(product_key) && strcmp(product_key, d.product_key) != 0) {
        PR_NOTICE("product_key %s -> %s", d.product_key, product_key);
        stride = 1;
    }
    if (given(firmware_key) && strcmp(firmware_key, d.firmware_key) != 0) {
        PR_NOTICE("firmkey %s -> %s", d.firmware_key, firmware_key);
        stride = 1;
    }
    // Giving up a stored firmware key also counts as a key change.
    if (firmware_key == nullptr && d.firmware_key[0] != '\0') {
        PR_NOTICE("firmkey %s -> NULL", d.firmware_key);
        stride = 1;
    }
    if (stride == 1) {
        PR_NOTICE("need stride pid/key upgrade");
    }
    // The result is stored even when it is 0, so the next start reads a definite answer.
    gw_cntl_set_flag(GW_FLAG_STRIDE, stride);
    (void)gw_ctrl_write_stride();
}

VEXO_API i32 gw_ctrl_write_stride(void)
{
    const i32 stride = gw_cntl_get_flag(GW_FLAG_STRIDE);
    PR_DEBUG("write stride to flash:%d", stride);
    const i32 rc = write_number(kStrideKey, stride);
    if (rc != 0) {
        PR_ERR("write stride err:%d", rc);
    }
    return rc;
}

VEXO_API char *gw_get_new_pid_key(void)
{
    // The block stays owned by this module: callers must not free it, and gw_set_new_pid_key with
    // a null product key ends its life.
    return stride_block;
}

VEXO_API void gw_set_new_pid_key(const char *product_key, const char *firmware_key)
{
    if (product_key == nullptr) {
        Free(stride_block);
        stride_block = nullptr;
        return;
    }
    // An existing block is reused, so a pointer handed out earlier stays valid and shows the new
    // keys.
    if (stride_block == nullptr) {
        stride_block = static_cast<char *>(Malloc(2 * kPidKeyLen));
        if (stride_block == nullptr) {
            PR_ERR("Malloc err");
            return;
        }
    }
    // strncpy adds no terminator when it copies all 16 characters, so the cleared 17th byte ends
    // each key. Without a firmware key the second text is empty.
    memset(stride_block, 0, 2 * kPidKeyLen);
    strncpy(stride_block, product_key, kPidKeyLen - 1);
    if (given(firmware_key)) {
        strncpy(stride_block + kPidKeyLen, firmware_key, kPidKeyLen - 1);
    }
}

VEXO_API void gw_set_custom_mode(i32 custom)
{
    m_bcustom_mode.store(custom, std::memory_order_release);
}

}  // extern "C"

i32 __gw_write_wf_start_mode(u8 start_mode)
{
    const i32 custom = m_bcustom_mode.load(std::memory_order_acquire) != 0 ? 0x80 : 0;
    // Takes the mode from the caller instead of the record. The mode must stay below 0x80 to leave
    // the flag bit free: 2 with the flag is stored as 130.
    const i32 rc = write_number(kStartModeKey, static_cast<i32>(start_mode) | custom);
    if (rc != 0) {
        PR_ERR("write wf start mode err:%d", rc);
    }
    return rc;
}

extern "C" {

VEXO_API void rst_nc_tp(u8 start_mode, u8 *nc_tp)
{
    if (nc_tp == nullptr) {
        return;
    }
    // Alternate modes share the type of their plain form. An unknown mode leaves *nc_tp as the
    // caller set it, which during a factory reset is 0.
    switch (start_mode) {
        case GW_WF_START_SMART:
        case GW_WF_START_SMART_ALTERNATE:
            *nc_tp = GW_NC_TP_SMART;
            break;
        case GW_WF_START_SMART_AP:
            *nc_tp = GW_NC_TP_CONCURRENT;
            break;
        case GW_WF_START_AP:
        case GW_WF_START_AP_ALTERNATE:
            *nc_tp = GW_NC_TP_AP;
            break;
        default:
            break;
    }
}

}  // extern "C"
