/* The device registry: one control record per device the gateway serves,
 * with the DP table built from the device's schema. */
#ifndef GW_DEV_CNTL_H
#define GW_DEV_CNTL_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* The sub-device maximum: 1..1024 accepted (1), else refused (0). */
VEXO_API i32 gw_set_subdev_max_cnt(u32 cnt);
VEXO_API u32 gw_get_subdev_max_cnt(void);

VEXO_EXTERN_C_END

#endif
