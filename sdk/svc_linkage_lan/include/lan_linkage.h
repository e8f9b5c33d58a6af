/* LAN scene linkage, as far as the gateway's activated start needs it
 * today: not built yet, so the start only counts and returns 0. */
#ifndef LAN_LINKAGE_H
#define LAN_LINKAGE_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

VEXO_API i32 lan_scene_linkage_init(const char *gw_dev_id);
/* Test seam: calls so far. */
VEXO_API u32 lan_scene_linkage_init_count(void);

VEXO_EXTERN_C_END

#endif
