// Product initialisation of a gateway with wired and Wi-Fi networks: the
// pairing method and start mode count only when Wi-Fi is in the network
// mode, and the upgrade service starts after the gateway.
#include "vexo_iot_wired_wifi_api.h"

#include "uni_log.h"

namespace
{

gw_prod_start_s ww_start(u8 variant, u8 net_mode, u8 mthd, u8 wf_start_md, const iot_cbs_intf_s *cbs)
{
    gw_prod_start_s s = {};
    s.variant = variant;
    s.info.net_mode = net_mode;
    if (net_mode != 0) {
        s.info.mthd = mthd;
        s.info.wf_start_md = wf_start_md;
    }
    s.cbs = cbs;
    s.upgrade_last = 1;
    return s;
}

i32 ww_gw_start(u8 variant, u8 net_mode, u8 mthd, u8 wf_start_md, const iot_cbs_intf_s *cbs,
                const gw_cbs_intf_s *gw_cbs, const char *product_key, const char *sw_ver, const gw_attr_s *attr,
                u32 attr_num)
{
    gw_prod_start_s s = ww_start(variant, net_mode, mthd, wf_start_md, cbs);
    s.gw_cbs = gw_cbs;
    s.product_key = product_key;
    s.sw_ver = sw_ver;
    s.attr = attr;
    s.attr_num = attr_num;
    return gw_prod_start(&s);
}

}  // namespace

extern "C" {

VEXO_API i32 vexo_iot_set_wired_wifi_gw_prod_info(const gw_prod_info_s *info)
{
    return gw_prod_set_info(info, GW_PROD_CMP_WIRED_WIFI);
}

VEXO_API i32 vexo_iot_set_wired_wifi_gw_debug_info(void)
{
    return 0;
}

VEXO_API i32 vexo_iot_wired_wifi_mcu_dev_init(u8 net_mode, u8 mthd, u8 wf_start_md, const iot_cbs_intf_s *cbs,
                                              const char *firmware_key, const char *product_key,
                                              const char *sw_ver, const char *mcu_ver)
{
    gw_oem_set(0);
    PR_NOTICE("wired and wifi mcu init. net_mode:%d pid:%s firmwarekey:%s v1:%s v2:%s", net_mode,
              product_key ? product_key : "", firmware_key ? firmware_key : "", sw_ver ? sw_ver : "",
              mcu_ver ? mcu_ver : "");
    gw_prod_start_s s = ww_start(GW_PROD_MCU, net_mode, mthd, wf_start_md, cbs);
    s.firmware_key = firmware_key;
    s.product_key = product_key;
    s.sw_ver = sw_ver;
    s.mcu_ver = mcu_ver;
    return gw_prod_start(&s);
}

VEXO_API i32 vexo_iot_wired_wifi_soc_dev_init_param(u8 net_mode, u8 mthd, u8 wf_start_md,
                                                    const iot_cbs_intf_s *cbs, const char *firmware_key,
                                                    const char *product_key, const char *sw_ver)
{
    gw_prod_start_s s = ww_start(GW_PROD_SOC, net_mode, mthd, wf_start_md, cbs);
    s.firmware_key = firmware_key;
    s.product_key = product_key;
    s.sw_ver = sw_ver;
    return gw_prod_start(&s);
}

VEXO_API i32 vexo_iot_wired_wifi_gw_init(u8 net_mode, u8 mthd, u8 wf_start_md, const iot_cbs_intf_s *cbs,
                                         const gw_cbs_intf_s *gw_cbs, const char *product_key, const char *sw_ver,
                                         const gw_attr_s *attr, u32 attr_num)
{
    if (net_mode != IOT_GW_NET_WIRED_WIFI) {
        PR_ERR("Only support IOT_GW_NET_WIRED_WIFI.");
        return OPRT_INVALID_PARM;
    }
    return ww_gw_start(GW_PROD_GW, net_mode, mthd, wf_start_md, cbs, gw_cbs, product_key, sw_ver, attr, attr_num);
}

VEXO_API i32 vexo_iot_wired_wifi_gw_dev_init(u8 net_mode, u8 mthd, u8 wf_start_md, const iot_cbs_intf_s *cbs,
                                             const gw_cbs_intf_s *gw_cbs, const char *product_key,
                                             const char *sw_ver, const gw_attr_s *attr, u32 attr_num)
{
    return ww_gw_start(GW_PROD_GW_DEV, net_mode, mthd, wf_start_md, cbs, gw_cbs, product_key, sw_ver, attr,
                       attr_num);
}

VEXO_API i32 vexo_iot_wired_wifi_gw_unactive(void)
{
    return gw_prod_unactive();
}

VEXO_API i32 vexo_iot_wired_wifi_gw_reset(void)
{
    return gw_prod_reset();
}

VEXO_API i32 vexo_iot_wired_wifi_set_user_def_ap_if(const char *ssid, const char *passwd)
{
    return set_user_def_ap_if(ssid, passwd);
}

VEXO_API i32 vexo_iot_gw_wired_wifi_user_cfg(const char *ssid, const char *passwd, const char *token)
{
    return gw_wifi_user_cfg(ssid, passwd, token);
}

}  // extern "C"
