// Product initialisation of a wired gateway: no pairing method, start mode
// or firmware key for the gateway variants.
#include "vexo_iot_base_api.h"

#include "uni_log.h"

namespace
{

u8 last_stat = 0xFF;  // "cmmod" only; the first check always reports

// The monitor's timer handler. A failed read ends the check with last_stat untouched, so a status
// that changed in the meantime is still reported by the next read that succeeds.
void wired_nw_check(tm_msg_s *)
{
    u8 stat = 0;
    if (get_base_gw_nw_status(&stat) != 0) {
        return;
    }
    // The registration at the end of this file passes its one callback in the first slot, which
    // comes back as cbs.wifi; the other slot was given as nullptr.
    gw_prod_nw_cbs_s cbs;
    gw_prod_nw_monitor_cbs(&cbs);
    (void)gw_prod_nw_report("wired", stat, &last_stat, cbs.wifi, "get_wf_nw_stat_cb");
}

i32 wired_start(u8 variant, const iot_cbs_intf_s *cbs, const gw_cbs_intf_s *gw_cbs, const char *product_key,
                const char *firmware_key, const char *sw_ver, const char *mcu_ver, const gw_attr_s *attr,
                u32 attr_num)
{
    // Zeroing first leaves the info fields at 0 for every wired variant, since none of the
    // assignments below touches them.
    gw_prod_start_s s = {};
    s.variant = variant;
    s.cbs = cbs;
    s.gw_cbs = gw_cbs;
    s.product_key = product_key;
    s.firmware_key = firmware_key;
    s.sw_ver = sw_ver;
    s.mcu_ver = mcu_ver;
    s.attr = attr;
    s.attr_num = attr_num;
    return gw_prod_start(&s);
}

}  // namespace

extern "C" {

VEXO_API i32 vexo_iot_set_gw_prod_info(const gw_prod_info_s *info)
{
    return gw_prod_set_info(info, GW_PROD_CMP_WIRED);
}

// Takes product_key before firmware_key, the reverse of the wired and Wi-Fi counterpart. Both are
// const char *, so the compiler accepts a swapped pair.
VEXO_API i32 vexo_iot_mcu_dev_init(const iot_cbs_intf_s *cbs, const char *product_key, const char *firmware_key,
                                   const char *sw_ver, const char *mcu_ver)
{
    gw_oem_set(0);
    // A null pointer for %s is undefined in printf-style formatting, so the log gets empty
    // strings; wired_start still receives the pointers as passed.
    PR_NOTICE("base mcu init. pid:%s firmwarekey:%s v1:%s v2:%s", product_key ? product_key : "",
              firmware_key ? firmware_key : "", sw_ver ? sw_ver : "", mcu_ver ? mcu_ver : "");
    return wired_start(GW_PROD_MCU, cbs, nullptr, product_key, firmware_key, sw_ver, mcu_ver, nullptr, 0);
}

VEXO_API i32 vexo_iot_soc_init_param(const iot_cbs_intf_s *cbs, const char *product_key, const char *firmware_key,
                                     const char *sw_ver)
{
    return wired_start(GW_PROD_SOC, cbs, nullptr, product_key, firmware_key, sw_ver, nullptr, nullptr, 0);
}

// Has no firmware key or MCU version to offer and hands on nullptr for both.
VEXO_API i32 vexo_iot_gw_init(const iot_cbs_intf_s *cbs, const gw_cbs_intf_s *gw_cbs, const char *product_key,
                              const char *sw_ver, const gw_attr_s *attr, u32 attr_num)
{
    return wired_start(GW_PROD_GW, cbs, gw_cbs, product_key, nullptr, sw_ver, nullptr, attr, attr_num);
}

VEXO_API i32 vexo_iot_gw_dev_init(const iot_cbs_intf_s *cbs, const gw_cbs_intf_s *gw_cbs, const char *product_key,
                                  const char *sw_ver, const gw_attr_s *attr, u32 attr_num)
{
    return wired_start(GW_PROD_GW_DEV, cbs, gw_cbs, product_key, nullptr, sw_ver, nullptr, attr, attr_num);
}

VEXO_API i32 vexo_iot_gw_unactive(void)
{
    return gw_prod_unactive();
}

VEXO_API i32 vexo_iot_gw_reset(void)
{
    return gw_prod_reset();
}

VEXO_API i32 vexo_iot_reg_get_nw_stat_cb_params(void (*cb)(u8 status), i32 interval_s)
{
    // Refused before the registration, so a NULL leaves an earlier monitor as it was.
    if (cb == nullptr) {
        return OPRT_INVALID_PARM;
    }
    PR_DEBUG("register wired network monitor. interval:%d", interval_s);
    return gw_prod_nw_monitor_register(wired_nw_check, cb, nullptr, interval_s);
}

}  // extern "C"
