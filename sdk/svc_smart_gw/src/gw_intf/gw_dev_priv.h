// The registry's functions for the gateway core's own flows (start-up,
// binding, resets).
#pragma once

#include "gw_dev_cntl.h"

// lock 1: takes the device mutex; else the caller holds it.
i32 __gw_lc_bind_device(const dev_desc_if_s *desc, const char *schema, i32 lock);
i32 __gw_lc_bind_device_with_dp_dup(const dev_desc_if_s *desc, dev_cntl_s *src);
i32 __gw_lc_bind_dev_not_attach_dp(const dev_desc_if_s *desc, i32 lock);
// A reference to a cloud-bound record of the same schema (put_dev_cntl), or
// NULL.
dev_cntl_s *__gw_get_same_schema_dev(const dev_desc_if_s *desc);
i32 __gw_lc_bind_device_pk_init(const dev_desc_if_s *desc, i32 attach);
// Mutex held by the caller.
i32 __gw_lc_unbind_device_unlock(const char *dev_id);
dev_cntl_s *__get_dev_cntl_unlock(const char *dev_id);
// Mutex held by the caller: 1 when no further sub-device fits; the number
// of sub-devices; one more reference to a registered record (put_dev_cntl).
i32 __gw_is_subdev_cnt_over_max_unlock(void);
i32 __gw_get_subdev_cnt_unlock(void);
void __gw_dev_add_ref_unlock(dev_cntl_s *dev);
// Binding with the mutex held by the caller (gw_dev_bind.h).
i32 __gw_bind_device_unlock(u8 tp, u32 uddd, u32 uddd2, const char *id, const char *pk, const char *fk,
                            const char *sw_ver, const gw_attr_s *attrs, u32 attr_num, u32 oem, u32 rsv1,
                            u32 rsv2, u32 rsv3, u8 sub_tp);
i32 __gw_bind_device_inner_unlock(dev_cntl_s *dev, const char *schema);
i32 __gw_unbind_device_inner_unlock(dev_cntl_s *dev);
// The work items behind the bind and version-sync timer messages.
void __tmm_dev_bind_work(void *data);
void __tmm_dev_if_sync_work(void *data);
void __tmm_get_dev_list_work(void *data);
