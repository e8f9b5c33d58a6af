// The product start shared by the three product families: the identity the
// host declares, the start of the upgrade service and the gateway, and the
// host's callbacks registered once the gateway runs.
#include "gw_prod.h"

#include <string.h>

#include <initializer_list>

#include "gw_cntl_priv.h"
#include "svc_upgrade.h"
#include "uni_module.h"
#include "uni_log.h"
#include "ws_db_dev.h"
#include "ws_db_gw.h"
#include "ws_db_subdev.h"
#include "vexo_ws_db.h"

namespace
{

// Copies at most N - 1 bytes and always terminates the result. A null src leaves dst as it was, so
// callers pass zeroed buffers and an absent field comes out as an empty string.
template <size_t N>
void copy_cut(char (&dst)[N], const char *src)
{
    if (src != nullptr) {
        strncpy(dst, src, N - 1);
        dst[N - 1] = '\0';
    }
}

bool empty(const char *s)
{
    return s == nullptr || s[0] == '\0';
}

// Compares the stored identity with the new one after truncation, so an overlong uuid does not
// look changed on every start. GW_PROD_CMP_WIRED stops after uuid and auth_key.
// GW_PROD_CMP_WIRED_WIFI treats a null AP field as empty: with "abc" stored and ap_ssid null it
// reports a change, while any other cmp value skips that field.
bool changed(const gw_base_if_s &old, const gw_base_if_s &now, const gw_prod_info_s &in, u8 cmp)
{
    if (strcmp(old.uuid, now.uuid) != 0 || strcmp(old.auth_key, now.auth_key) != 0) {
        return true;
    }
    if (cmp == GW_PROD_CMP_WIRED) {
        return false;
    }
    const bool all = cmp == GW_PROD_CMP_WIRED_WIFI;
    return ((all || in.ap_ssid != nullptr) && strcmp(old.ap_ssid, now.ap_ssid) != 0) ||
           ((all || in.ap_passwd != nullptr) && strcmp(old.ap_passwd, now.ap_passwd) != 0);
}

}  // namespace

extern "C" {

// Returns 0 without touching the store when the identity is unchanged. Otherwise it writes the new
// record and wipes what belonged to the old identity, returning the code of the first step that
// fails.
VEXO_API i32 gw_prod_set_info(const gw_prod_info_s *in, u8 cmp)
{
    if (in == nullptr || empty(in->uuid) || empty(in->auth_key)) {
        return OPRT_INVALID_PARM;
    }
    gw_base_if_s old = {};
    const bool unread = wd_gw_base_if_read(&old) != 0;
    gw_base_if_s now = {};
    copy_cut(now.uuid, in->uuid);
    copy_cut(now.auth_key, in->auth_key);
    if (cmp != GW_PROD_CMP_WIRED) {
        copy_cut(now.ap_ssid, in->ap_ssid);
        copy_cut(now.ap_passwd, in->ap_passwd);
    }
    // A failed read counts as a change, because the comparison would otherwise run against a
    // zeroed record.
    if (!unread && !changed(old, now, *in, cmp)) {
        return 0;
    }
    if (cmp == GW_PROD_CMP_WIRED) {
        PR_DEBUG("Uuid or authkey is changed.");
    } else if (cmp == GW_PROD_CMP_WIRED_WIFI) {
        PR_DEBUG("uuid or auth_key or ap_ssid or ap_passwd is changed.");
    }
    i32 rc = wd_gw_base_if_write(&now);
    if (rc != 0) {
        return rc;
    }
    const gw_wsm_s wsm = {};
    rc = wd_gw_wsm_write(&wsm);
    // The check comes before each deletion, so a failed work state write already prevents the
    // first one. The result of the last deletion is only seen after the loop.
    for (i32 (*del)() : {wd_dev_if_delete_all, wd_dev_sce_delete_all, wd_dev_grp_delete_all}) {
        if (rc != 0) {
            return rc;
        }
        rc = del();
    }
    if (rc == 0 && cmp == GW_PROD_CMP_WIRED) {
        rc = wd_encrypt_delete_all();
    }
    return rc;
}

// gw_cbs is required only for the two gateway variants, the same two that register it below.
// upgrade_last decides whether the upgrade service starts before or after the gateway.
VEXO_API i32 gw_prod_start(const gw_prod_start_s *s)
{
    if (s == nullptr || s->product_key == nullptr || s->sw_ver == nullptr || s->cbs == nullptr ||
        (s->variant == GW_PROD_MCU && s->mcu_ver == nullptr) ||
        ((s->variant == GW_PROD_GW || s->variant == GW_PROD_GW_DEV) && s->gw_cbs == nullptr)) {
        return OPRT_INVALID_PARM;
    }
    // Works on a copy because abi is overwritten from the variant; whatever abi the caller set has
    // no effect.
    gw_init_info_s info = s->info;
    const char *dev_ver = s->sw_ver;
    u8 tp = 0;
    const gw_attr_s *attr = nullptr;
    u32 attr_num = 0;
    switch (s->variant) {
        case GW_PROD_MCU:
            info.abi = GW_ABI_SINGLE_DEV;
            tp = 9;
            dev_ver = s->mcu_ver;
            break;
        case GW_PROD_SOC:
            info.abi = GW_ABI_SINGLE_DEV;
            break;
        case GW_PROD_GW:
            info.abi = GW_ABI_PURE_GW;
            dev_ver = nullptr;
            attr = s->attr;
            attr_num = s->attr_num;
            break;
        // Takes GW_PROD_GW_DEV and any value without a case of its own. dev_ver stays sw_ver here,
        // whereas the pure gateway passes none.
        default:
            info.abi = GW_ABI_GW_WITH_DPS;
            attr = s->attr;
            attr_num = s->attr_num;
            break;
    }
    if (s->upgrade_last == 0) {
        const i32 rc = vexo_svc_upgrade_init(s->cbs->gw_upgrade_cb, s->cbs->dev_upgrade_cb);
        if (rc != 0) {
            PR_ERR("vexo_svc_upgrade_init init fails %d", rc);
            return rc;
        }
    }
    const i32 rc = gw_cntl_init(&info, s->product_key, s->firmware_key, s->sw_ver, dev_ver, tp, attr, attr_num);
    if (rc != 0) {
        return rc;
    }
    // Callbacks are registered only after gw_cntl_init succeeds, so a failed start leaves none of
    // them behind.
    gw_register_cbs(s->cbs);
    if (s->variant == GW_PROD_GW || s->variant == GW_PROD_GW_DEV) {
        gw_register_gw_cbs(s->gw_cbs);
    }
    if (s->upgrade_last != 0) {
        return vexo_svc_upgrade_init(s->cbs->gw_upgrade_cb, s->cbs->dev_upgrade_cb);
    }
    return 0;
}

VEXO_API i32 gw_prod_unactive(void)
{
    if (gw_cntl_get_flag(GW_FLAG_INITED) == 0) {
        return OPRT_COM_ERROR;
    }
    const i32 rc = gw_unactive(0);
    if (rc != 0) {
        PR_ERR("gw_unactive error");
    }
    return rc;
}

VEXO_API i32 gw_prod_reset(void)
{
    if (gw_cntl_get_flag(GW_FLAG_INITED) == 0) {
        return OPRT_COM_ERROR;
    }
    const i32 rc = gw_unregister(0);
    if (rc != 0) {
        PR_ERR("gw_unregister error");
    }
    return rc;
}

// The timer is created once; a later call keeps that timer and its first check function, but
// replaces both status callbacks and restarts it with the new interval.
VEXO_API i32 gw_prod_nw_monitor_register(timer_msg_cb check, void (*wifi)(u8 status), void (*wired)(u8 status),
                                         i32 interval_s)
{
    gw_cntl_lock();
    gw_cntl_s *g = get_gw_cntl();
    i32 rc = 0;
    if (g->tm_nw_stat == nullptr) {
        rc = cmmod_cr_tm_msg_hand(check, nullptr, &g->tm_nw_stat);
    }
    if (rc == 0) {
        g->get_wf_nw_stat_cb = wifi;
        g->get_nw_stat_cb = wired;
    }
    // The handle is taken under the lock so that the timer can be started after unlocking.
    tm_msg_s *tm = g->tm_nw_stat;
    gw_cntl_unlock();
    if (rc != 0) {
        return rc;
    }
    // Seconds become milliseconds: an interval_s of 5 starts a 5000 ms cycle.
    return cmmod_start_tm_msg(tm, static_cast<u32>(interval_s) * 1000U, TIMER_CYCLE);
}

VEXO_API void gw_prod_nw_monitor_cbs(gw_prod_nw_cbs_s *out)
{
    gw_cntl_lock();
    const gw_cntl_s *g = get_gw_cntl();
    *out = {g->get_wf_nw_stat_cb, g->get_nw_stat_cb, g->nw_cfg_err_code_cb};
    gw_cntl_unlock();
}

// Returns 1 when the status changed and 0 when it equals *last. *last is updated after the
// callback, so during the call it still holds the previous status. A null cb is only logged, and
// the change is recorded all the same.
VEXO_API i32 gw_prod_nw_report(const char *what, u8 status, u8 *last, void (*cb)(u8 status), const char *cb_name)
{
    if (status == *last) {
        return 0;
    }
    PR_DEBUG("%s netstat changed to:%d  -->>", what, status);
    if (cb != nullptr) {
        cb(status);
    } else {
        PR_WARN("%s is null.", cb_name);
    }
    *last = status;
    PR_DEBUG("%s netstat changed to:%d  <<--", what, status);
    return 1;
}

}  // extern "C"
