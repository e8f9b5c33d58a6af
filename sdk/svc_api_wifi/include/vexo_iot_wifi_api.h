/* Product initialisation of a Wi-Fi gateway. */
#ifndef VEXO_IOT_WIFI_API_H
#define VEXO_IOT_WIFI_API_H

#include "gw_prod.h"

VEXO_EXTERN_C_BEGIN

VEXO_API i32 vexo_iot_set_wf_gw_prod_info(const gw_prod_info_s *info);
VEXO_API i32 vexo_iot_set_wf_gw_debug_info(void);
VEXO_API i32 vexo_iot_wf_mcu_dev_init(u8 mthd, u8 wf_start_md, const iot_cbs_intf_s *cbs, const char *firmware_key,
                                      const char *product_key, const char *sw_ver, const char *mcu_ver);
VEXO_API i32 vexo_iot_wf_soc_dev_init_param(u8 mthd, u8 wf_start_md, const iot_cbs_intf_s *cbs,
                                            const char *firmware_key, const char *product_key, const char *sw_ver);
VEXO_API i32 vexo_iot_wf_gw_init_param(u8 mthd, u8 wf_start_md, const iot_cbs_intf_s *cbs,
                                       const gw_cbs_intf_s *gw_cbs, const char *firmware_key,
                                       const char *product_key, const char *sw_ver, const gw_attr_s *attr,
                                       u32 attr_num);
VEXO_API i32 vexo_iot_wf_gw_dev_init_param(u8 mthd, u8 wf_start_md, const iot_cbs_intf_s *cbs,
                                           const gw_cbs_intf_s *gw_cbs, const char *firmware_key,
                                           const char *product_key, const char *sw_ver, const gw_attr_s *attr,
                                           u32 attr_num);
VEXO_API i32 vexo_iot_wf_gw_unactive(void);
VEXO_API i32 vexo_iot_wf_gw_reset(void);
/* For a host that has not started the gateway: unactivates it from the
 * stored work state and restarts the system; -1 when that fails. */
VEXO_API i32 vexo_iot_wf_gw_fast_unactive(u8 mthd, u8 wf_start_md);
/* The stored pairing mode, or the pairing type when no mode is pending. */
VEXO_API i32 vexo_iot_wf_fast_get_nc_type(u8 *out);
/* Reports the Wi-Fi status (gw_wf_nw_stat_e) on "cmmod" at the first
 * check and on every change, checking every interval_s seconds; call it
 * after the start. -2 for NULL. */
VEXO_API i32 vexo_iot_reg_get_wf_nw_stat_cb_params(void (*cb)(u8 status), i32 interval_s);
/* The first registration stays in force. -2 for NULL. */
VEXO_API i32 vexo_iot_set_wf_cfg_err_code_cb(void (*cb)(u8 code));

/* The pairing window in seconds; below 60 counts as 60. */
VEXO_API void vexo_iot_wf_timeout_set(u32 seconds);
/* The soft-AP name and password of the host's choice. */
VEXO_API i32 vexo_iot_set_user_def_ap_if(const char *ssid, const char *passwd);
/* The soft-AP name (char[33]) and password (char[65]) in use. */
VEXO_API i32 vexo_iot_get_dev_ap_if(char *ssid, char *passwd);
/* Station credentials and pairing token supplied by the host. */
VEXO_API i32 vexo_iot_gw_wf_user_cfg(const char *ssid, const char *passwd, const char *token);
/* The soft AP's station limit. */
VEXO_API void vexo_iot_set_max_sta_conn(i32 count);
/* The soft AP's address, mask and gateway texts. */
VEXO_API i32 vexo_iot_set_nw_ip(const char *ip, const char *mask, const char *gw);
/* Opens the factory key-value store on flash; 0 also when already open. */
VEXO_API i32 mf_kv_init(void);

VEXO_EXTERN_C_END

#endif
