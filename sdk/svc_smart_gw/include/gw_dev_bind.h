/* Binding sub-devices: registration by the host, the cloud bind and the
 * version pushes that run on the work-queue worker, and removal.
 *
 * The functions without _unlock take the device mutex (gw_dev_lock); the
 * _unlock ones, declared in the core's private header, expect it held. */
#ifndef GW_DEV_BIND_H
#define GW_DEV_BIND_H

#include "gw_dev_cntl.h"
#include "vexo_types.h"
#include "ws_db_gw.h"

VEXO_EXTERN_C_BEGIN

/* A sub-device id the registry does not know; one known but not bound
 * with the cloud. */
#define OPRT_DEV_NOT_FOUND (-6)
#define OPRT_DEV_NOT_BIND (-910)

/* Registers a sub-device for cloud binding (at most GW_ATTR_NUM_MAX
 * attributes). 0; -2 id or sw_ver NULL, attrs NULL with a count, or too
 * many attributes; -1 no room or no memory; else the storage or registry
 * error. The three reserved values are ignored. */
VEXO_API i32 gw_bind_device(u8 tp, u32 uddd, u32 uddd2, const char *id, const char *pk, const char *fk,
                            const char *sw_ver, const gw_attr_s *attrs, u32 attr_num, u32 oem, u32 rsv1,
                            u32 rsv2, u32 rsv3, u8 sub_tp);
/* Notes new versions of a cloud-bound sub-device for the cloud (force 1:
 * push even when unchanged). 0; -2 NULL id; -6 not registered; -1 the
 * attributes differ in number or types from the stored ones. */
VEXO_API i32 gw_subdevice_update(const char *id, const char *sw_ver, const gw_attr_s *attrs, u32 attr_num,
                                 u32 force);
/* Stores the schema and the description and builds the DP table. */
VEXO_API i32 gw_bind_device_inner(dev_cntl_s *dev, const char *schema);
/* Deletes the device's stored records and retires it locally. */
VEXO_API i32 gw_unbind_device_inner(dev_cntl_s *dev);
/* Cloud unbind when cloud-bound (its error leaves everything as it was),
 * then gw_unbind_device_inner. */
VEXO_API i32 gw_unbind_device(dev_cntl_s *dev);

VEXO_EXTERN_C_END

#endif
