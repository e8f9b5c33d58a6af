/* Product initialisation of a wired gateway. */
#ifndef VEXO_IOT_BASE_API_H
#define VEXO_IOT_BASE_API_H

#include "gw_prod.h"

VEXO_EXTERN_C_BEGIN

VEXO_API i32 vexo_iot_set_gw_prod_info(const gw_prod_info_s *info);
VEXO_API i32 vexo_iot_mcu_dev_init(const iot_cbs_intf_s *cbs, const char *product_key, const char *firmware_key,
                                   const char *sw_ver, const char *mcu_ver);
VEXO_API i32 vexo_iot_soc_init_param(const iot_cbs_intf_s *cbs, const char *product_key, const char *firmware_key,
                                     const char *sw_ver);
VEXO_API i32 vexo_iot_gw_init(const iot_cbs_intf_s *cbs, const gw_cbs_intf_s *gw_cbs, const char *product_key,
                              const char *sw_ver, const gw_attr_s *attr, u32 attr_num);
VEXO_API i32 vexo_iot_gw_dev_init(const iot_cbs_intf_s *cbs, const gw_cbs_intf_s *gw_cbs, const char *product_key,
                                  const char *sw_ver, const gw_attr_s *attr, u32 attr_num);
VEXO_API i32 vexo_iot_gw_unactive(void);
VEXO_API i32 vexo_iot_gw_reset(void);
/* Reports the wired status (gw_base_nw_stat_e) on "cmmod" at the first
 * check and on every change, checking every interval_s seconds; call it
 * after the start. -2 for NULL. */
VEXO_API i32 vexo_iot_reg_get_nw_stat_cb_params(void (*cb)(u8 status), i32 interval_s);

VEXO_EXTERN_C_END

#endif
