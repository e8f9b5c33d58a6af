// Product initialisation of a Wi-Fi gateway: the pairing method and start
// mode come from the host.
#include "vexo_iot_wifi_api.h"

#include <string.h>

#include "settings.h"
#include "sf_kv.h"
#include "uni_base.h"
#include "uni_log.h"

namespace
{

// The monitor's last reports ("cmmod" only): the first check always
// reports the status; an error code only once it differs from 0.
u8 last_stat = 0xFF;
u8 last_err_code = 0;

// One round of the network monitor: the status first, then the pairing error code. A failed query
// ends the round with the remembered values unchanged, so the next round compares against the same
// ones.
void wifi_nw_check(tm_msg_s *)
{
    u8 stat = 0;
    i32 rt = get_wf_gw_nw_status(&stat);
    if (rt != 0) {
        PR_ERR("get_wf_gw_nw_status error:%d", rt);
        return;
    }
    gw_prod_nw_cbs_s cbs;
    // Fetched anew in every round, so the round works with the callbacks in force at that moment.
    gw_prod_nw_monitor_cbs(&cbs);
    (void)gw_prod_nw_report("wifi", stat, &last_stat, cbs.wifi, "get_wf_nw_stat_cb");
    u8 code = 0;
    rt = get_wf_gw_nw_cfg_err_code(&code);
    if (rt != 0) {
        PR_ERR("get_wf_gw_nw_cfg_err_code error:%d", rt);
        return;
    }
    // Without a callback last_err_code is left alone, so a code that arose earlier is still
    // reported once a callback exists. A return to 0 is a change too and is reported.
    if (cbs.err_code != nullptr && code != last_err_code) {
        cbs.err_code(code);
        // Logged before the assignment below, because the message needs the old code as well.
        PR_DEBUG("wifi net cfg err code %d changed to:%d  -->>", last_err_code, code);
        last_err_code = code;
    }
}

// Fills in what all product variants share. The empty initialiser zeroes the rest, so a field that
// a variant does not set reaches gw_prod_start as null or 0.
gw_prod_start_s wifi_start(u8 variant, u8 mthd, u8 wf_start_md, const iot_cbs_intf_s *cbs)
{
    gw_prod_start_s s = {};
    s.variant = variant;
    s.info.mthd = mthd;
    s.info.wf_start_md = wf_start_md;
    s.cbs = cbs;
    return s;
}

// Common path of the two gateway variants, which differ only in the variant value. Only pointers
// are stored in s, so texts, callbacks and attributes must stay valid during gw_prod_start.
i32 wifi_gw_start(u8 variant, u8 mthd, u8 wf_start_md, const iot_cbs_intf_s *cbs, const gw_cbs_intf_s *gw_cbs,
                         const char *firmware_key, const char *product_key, const char *sw_ver,
                         const gw_attr_s *attr, u32 attr_num)
{
    gw_prod_start_s s = wifi_start(variant, mthd, wf_start_md, cbs);
    s.gw_cbs = gw_cbs;
    s.firmware_key = firmware_key;
    s.product_key = product_key;
    s.sw_ver = sw_ver;
    s.attr = attr;
    s.attr_num = attr_num;
    return gw_prod_start(&s);
}

// Length in bytes; the settings spell each value with twice as many hex digits.
constexpr int kMfKeyLen = 16;

// A 16-byte value from a setting of 32 hex digits.
bool key_part(vexo::settings::Key key, u8 *out)
{
    const char *hex = vexo::settings::str(key);
    // strspn counts the leading hex digits, so both tests together demand exactly 32 characters,
    // all of them digits. A text of 31 digits fails the first test; one of 32 characters with a g
    // at index 5 gives a count of 5 and fails the second. out is not touched in either case.
    if (strlen(hex) != 2 * kMfKeyLen || strspn(hex, "0123456789abcdefABCDEF") != 2 * kMfKeyLen) {
        return false;
    }
    return ascs2hex(out, hex, 2 * kMfKeyLen) == 0;
}

}  // namespace

extern "C" {

VEXO_API i32 vexo_iot_set_wf_gw_prod_info(const gw_prod_info_s *info)
{
    return gw_prod_set_info(info, GW_PROD_CMP_WIFI);
}

// Accepts the call and does nothing; the result is success every time.
VEXO_API i32 vexo_iot_set_wf_gw_debug_info(void)
{
    return 0;
}

VEXO_API i32 vexo_iot_wf_mcu_dev_init(u8 mthd, u8 wf_start_md, const iot_cbs_intf_s *cbs, const char *firmware_key,
                                      const char *product_key, const char *sw_ver, const char *mcu_ver)
{
    // Null texts are replaced only for the log, since %s must not be given a null pointer. The
    // pointers stored below are the caller's own and may still be null.
    PR_NOTICE("wifi mcu init. pid:%s firmwarekey:%s v1:%s v2:%s", product_key ? product_key : "",
              firmware_key ? firmware_key : "", sw_ver ? sw_ver : "", mcu_ver ? mcu_ver : "");
    gw_prod_start_s s = wifi_start(GW_PROD_MCU, mthd, wf_start_md, cbs);
    s.firmware_key = firmware_key;
    s.product_key = product_key;
    s.sw_ver = sw_ver;
    s.mcu_ver = mcu_ver;
    return gw_prod_start(&s);
}

// Leaves mcu_ver, gw_cbs and the attribute list null, as zeroed by wifi_start.
VEXO_API i32 vexo_iot_wf_soc_dev_init_param(u8 mthd, u8 wf_start_md, const iot_cbs_intf_s *cbs,
                                            const char *firmware_key, const char *product_key, const char *sw_ver)
{
    gw_prod_start_s s = wifi_start(GW_PROD_SOC, mthd, wf_start_md, cbs);
    s.firmware_key = firmware_key;
    s.product_key = product_key;
    s.sw_ver = sw_ver;
    return gw_prod_start(&s);
}

VEXO_API i32 vexo_iot_wf_gw_init_param(u8 mthd, u8 wf_start_md, const iot_cbs_intf_s *cbs,
                                       const gw_cbs_intf_s *gw_cbs, const char *firmware_key,
                                       const char *product_key, const char *sw_ver, const gw_attr_s *attr,
                                       u32 attr_num)
{
    return wifi_gw_start(GW_PROD_GW, mthd, wf_start_md, cbs, gw_cbs, firmware_key, product_key, sw_ver, attr,
                         attr_num);
}

VEXO_API i32 vexo_iot_wf_gw_dev_init_param(u8 mthd, u8 wf_start_md, const iot_cbs_intf_s *cbs,
                                           const gw_cbs_intf_s *gw_cbs, const char *firmware_key,
                                           const char *product_key, const char *sw_ver, const gw_attr_s *attr,
                                           u32 attr_num)
{
    return wifi_gw_start(GW_PROD_GW_DEV, mthd, wf_start_md, cbs, gw_cbs, firmware_key, product_key, sw_ver, attr,
                         attr_num);
}

VEXO_API i32 vexo_iot_wf_gw_unactive(void)
{
    return gw_prod_unactive();
}

VEXO_API i32 vexo_iot_wf_gw_reset(void)
{
    return gw_prod_reset();
}

VEXO_API i32 vexo_iot_wf_gw_fast_unactive(u8 mthd, u8 wf_start_md)
{
    return gw_fast_unactive(mthd, wf_start_md);
}

VEXO_API i32 vexo_iot_wf_fast_get_nc_type(u8 *out)
{
    return gw_fast_get_nc_type(out);
}

VEXO_API i32 vexo_iot_reg_get_wf_nw_stat_cb_params(void (*cb)(u8 status), i32 interval_s)
{
    if (cb == nullptr) {
        return OPRT_INVALID_PARM;
    }
    PR_DEBUG("register wifi network monitor. interval:%d", interval_s);
    // Registers wifi_nw_check as the routine to run and cb as the status callback; the comparison
    // with the last report happens in that routine, not here.
    return gw_prod_nw_monitor_register(wifi_nw_check, cb, nullptr, interval_s);
}

VEXO_API i32 vexo_iot_set_wf_cfg_err_code_cb(void (*cb)(u8 code))
{
    if (cb == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // The test and the assignment share one lock, so two callers cannot both find the slot empty.
    // A later caller also gets 0, although its callback is not kept.
    gw_cntl_lock();
    gw_cntl_s *g = get_gw_cntl();
    if (g->nw_cfg_err_code_cb == nullptr) {
        g->nw_cfg_err_code_cb = cb;
    }
    gw_cntl_unlock();
    return 0;
}

VEXO_API void vexo_iot_wf_timeout_set(u32 seconds)
{
    set_wf_cfg_timeout(seconds);
}

VEXO_API i32 vexo_iot_set_user_def_ap_if(const char *ssid, const char *passwd)
{
    return set_user_def_ap_if(ssid, passwd);
}

VEXO_API i32 vexo_iot_get_dev_ap_if(char *ssid, char *passwd)
{
    return get_dev_ap_if(ssid, passwd);
}

VEXO_API i32 vexo_iot_gw_wf_user_cfg(const char *ssid, const char *passwd, const char *token)
{
    return gw_wifi_user_cfg(ssid, passwd, token);
}

VEXO_API void vexo_iot_set_max_sta_conn(i32 count)
{
    // The limit is narrowed to one byte, so count has to lie between 0 and 255; 256 would arrive
    // as 0.
    set_max_sta_conn(static_cast<u8>(count));
}

VEXO_API i32 vexo_iot_set_nw_ip(const char *ip, const char *mask, const char *gw)
{
    return set_nw_ip(ip, mask, gw);
}

// The key is put together only here, at run time, from two settings.
VEXO_API i32 mf_kv_init(void)
{
    u8 base[kMfKeyLen];
    u8 table[kMfKeyLen];
    // Both settings must parse before a key is formed; if the first one fails, the second is not
    // read.
    if (!key_part(vexo::settings::Key::MfKeyBase, base) || !key_part(vexo::settings::Key::MfKeyTable, table)) {
        PR_ERR("factory store key settings are not 32 hex digits");
        return OPRT_INVALID_PARM;
    }
    u8 key[kMfKeyLen];
    for (int i = 0; i < kMfKeyLen; ++i) {
        // The cast keeps the low byte of the sum, so the addition wraps: 0xF0 + 0x20 is 0x110 and
        // gives 0x10. No carry passes to the neighbouring byte.
        key[i] = static_cast<u8>(base[i] + table[i]);
    }
    const i32 rc = simple_flash_app_factory_init(key, kMfKeyLen);
    // The key and both of its parts are cleared as soon as the store has been opened, before rc is
    // examined, so a failed open leaves no copies in these arrays either.
    memset(key, 0, sizeof(key));
    memset(base, 0, sizeof(base));
    memset(table, 0, sizeof(table));
    if (rc != 0) {
        PR_ERR("simple_flash_app_init err %d", rc);
    }
    return rc;
}

}  // extern "C"
