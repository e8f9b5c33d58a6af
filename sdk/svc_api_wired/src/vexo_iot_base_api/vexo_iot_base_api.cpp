// Product initialisation of a wired gateway: no pairing method, start mode
// or firmware key for the gateway variants.
#include "vexo_iot_base_api.h"

#include "uni_log.h"

namespace
{

i32 wired_start(u8 variant, const iot_cbs_intf_s *cbs, const gw_cbs_intf_s *gw_cbs, const char *product_key,
                const char *firmware_key, const char *sw_ver, const char *mcu_ver, const gw_attr_s *attr,
                u32 attr_num)
{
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

VEXO_API i32 vexo_iot_mcu_dev_init(const iot_cbs_intf_s *cbs, const char *product_key, const char *firmware_key,
                                   const char *sw_ver, const char *mcu_ver)
{
    gw_oem_set(0);
    PR_NOTICE("base mcu init. pid:%s firmwarekey:%s v1:%s v2:%s", product_key ? product_key : "",
              firmware_key ? firmware_key : "", sw_ver ? sw_ver : "", mcu_ver ? mcu_ver : "");
    return wired_start(GW_PROD_MCU, cbs, nullptr, product_key, firmware_key, sw_ver, mcu_ver, nullptr, 0);
}

VEXO_API i32 vexo_iot_soc_init_param(const iot_cbs_intf_s *cbs, const char *product_key, const char *firmware_key,
                                     const char *sw_ver)
{
    return wired_start(GW_PROD_SOC, cbs, nullptr, product_key, firmware_key, sw_ver, nullptr, nullptr, 0);
}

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

}  // extern "C"
