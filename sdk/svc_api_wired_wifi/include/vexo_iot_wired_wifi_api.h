/* Product initialisation of a gateway with wired and Wi-Fi networks. */
#ifndef VEXO_IOT_WIRED_WIFI_API_H
#define VEXO_IOT_WIRED_WIFI_API_H

#include "gw_prod.h"

VEXO_EXTERN_C_BEGIN

#define IOT_GW_NET_WIRED_WIFI 2

VEXO_API i32 vexo_iot_set_wired_wifi_gw_prod_info(const gw_prod_info_s *info);
VEXO_API i32 vexo_iot_set_wired_wifi_gw_debug_info(void);
VEXO_API i32 vexo_iot_wired_wifi_mcu_dev_init(u8 net_mode, u8 mthd, u8 wf_start_md, const iot_cbs_intf_s *cbs,
                                              const char *firmware_key, const char *product_key,
                                              const char *sw_ver, const char *mcu_ver);
VEXO_API i32 vexo_iot_wired_wifi_soc_dev_init_param(u8 net_mode, u8 mthd, u8 wf_start_md,
                                                    const iot_cbs_intf_s *cbs, const char *firmware_key,
                                                    const char *product_key, const char *sw_ver);
VEXO_API i32 vexo_iot_wired_wifi_gw_init(u8 net_mode, u8 mthd, u8 wf_start_md, const iot_cbs_intf_s *cbs,
                                         const gw_cbs_intf_s *gw_cbs, const char *product_key, const char *sw_ver,
                                         const gw_attr_s *attr, u32 attr_num);
VEXO_API i32 vexo_iot_wired_wifi_gw_dev_init(u8 net_mode, u8 mthd, u8 wf_start_md, const iot_cbs_intf_s *cbs,
                                             const gw_cbs_intf_s *gw_cbs, const char *product_key,
                                             const char *sw_ver, const gw_attr_s *attr, u32 attr_num);
VEXO_API i32 vexo_iot_wired_wifi_gw_unactive(void);
VEXO_API i32 vexo_iot_wired_wifi_gw_reset(void);
/* As vexo_iot_wf_gw_fast_unactive and vexo_iot_wf_fast_get_nc_type. */
VEXO_API i32 vexo_iot_wired_wifi_gw_fast_unactive(u8 mthd, u8 wf_start_md);
VEXO_API i32 vexo_iot_wired_wifi_fast_get_nc_type(u8 *out);
/* Reports the Wi-Fi status to wifi_cb and the wired status to wired_cb
 * (may be NULL) on "cmmod" at the first check and on every change, and
 * moves the interface in use to the one that carries the cloud session;
 * checks every interval_s seconds; call it after the start. -2 for a NULL
 * wifi_cb. */
VEXO_API i32 vexo_iot_reg_get_wired_wifi_nw_stat_cb_params(void (*wired_cb)(u8 status), void (*wifi_cb)(u8 status),
                                                           i32 interval_s);

/* As vexo_iot_set_user_def_ap_if and vexo_iot_gw_wf_user_cfg. */
VEXO_API i32 vexo_iot_wired_wifi_set_user_def_ap_if(const char *ssid, const char *passwd);
VEXO_API i32 vexo_iot_gw_wired_wifi_user_cfg(const char *ssid, const char *passwd, const char *token);

VEXO_EXTERN_C_END

#endif
