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
/* Reports the Wi-Fi status (gw_wf_nw_stat_e) on "cmmod" at the first
 * check and on every change, checking every interval_s seconds; call it
 * after the start. -2 for NULL. */
VEXO_API i32 vexo_iot_reg_get_wf_nw_stat_cb_params(void (*cb)(u8 status), i32 interval_s);
/* The first registration stays in force. -2 for NULL. */
VEXO_API i32 vexo_iot_set_wf_cfg_err_code_cb(void (*cb)(u8 code));

VEXO_EXTERN_C_END

#endif
