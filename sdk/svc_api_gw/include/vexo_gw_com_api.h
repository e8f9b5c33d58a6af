/* The host's functions for the sub-devices it manages: binding, version
 * updates, removal and reset, online state, heartbeats and wake-ups, the
 * sub-device maximum, and the group/scene store. Devices are named by id.
 * Results: 0, -2 bad argument, -6 not registered, -910 not bound with the
 * cloud, or the result of the service called. */
#ifndef VEXO_GW_COM_API_H
#define VEXO_GW_COM_API_H

#include <cjson/cJSON.h>

#include "gw_dev_cntl.h"
#include "smart_frame.h"
#include "vexo_types.h"
#include "ws_db_gw.h"

VEXO_EXTERN_C_BEGIN

/* At most 4 attributes, a valid version, tp below 20. */
VEXO_API i32 vexo_iot_gw_bind_dev_attr(u8 tp, u32 uddd, u32 uddd2, const char *id, const char *pk,
                                       const char *ver, const gw_attr_s *attrs, u32 attr_num, u32 oem,
                                       const char *fk);
VEXO_API i32 vexo_iot_gw_subdevice_update_versions(const char *id, const char *ver, const gw_attr_s *attrs,
                                                   u32 attr_num, u32 force);
/* A failed removal or reset still reports the device offline; the
 * removal's or reset's error is returned. */
VEXO_API i32 vexo_iot_gw_unbind_dev(const char *id);
VEXO_API i32 vexo_iot_gw_reset_dev(const char *id);
/* online 0 or 1. */
VEXO_API i32 vexo_iot_dev_online_update(const char *id, u8 online, i32 force);
VEXO_API i32 vexo_iot_fresh_dev_hb(const char *id);
/* Asks the cloud for the cached commands of a device that woke up; 0. */
VEXO_API i32 vexo_iot_push_dev_wakeup_status(const char *id);
/* 1 accepted, 0 refused. */
VEXO_API i32 vexo_gw_set_subdev_max_cnt(u32 cnt);
VEXO_API i32 vexo_gw_get_subdev_cnt(void);

VEXO_API i32 vexo_iot_sys_mag_hb_send_init(sf_hb_send_cb cb, u32 min_interval_ms);
VEXO_API i32 vexo_iot_set_dev_hb_timeout_cfg(const char *id, u32 hb_timeout_s, u32 max_miss);
VEXO_API i32 vexo_iot_set_dev_hb_cfg(const char *id, u32 hb_timeout_s, u32 max_miss, i32 no_query);
VEXO_API i32 vexo_iot_set_hb_status(i32 status);
VEXO_API dp_cntl_s *gw_sf_dp_data_get(const char *id, u8 dpid);
VEXO_API i32 gw_sf_dp_data_is_equl(cJSON *cmd);

VEXO_API i32 vexo_iot_grp_sce_exce_sys(u16 grp_id, u16 sce_id, u8 flag);
VEXO_API i32 vexo_iot_get_one_dev_by_group_scene(u16 grp_id, u16 sce_id, i32 index, char *out);
VEXO_API i32 vexo_iot_get_one_group_by_dev(u16 *grp_id, u16 *sce_id, i32 index, const char *id);
VEXO_API i32 vexo_iot_group_scene_del_store_by_grp(u16 grp_id);

VEXO_EXTERN_C_END

#endif
