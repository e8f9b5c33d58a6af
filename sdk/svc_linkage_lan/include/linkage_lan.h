/* LAN linkage between cluster members, as far as its callers need it
 * today: the cluster is not built yet, so whether a master is alive is what
 * a test set (0 at start). */
#ifndef LINKAGE_LAN_H
#define LINKAGE_LAN_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* 1 when the LAN cluster has a live master. */
VEXO_API i32 lan_scene_linkage_master_is_alive(void);
VEXO_API void lan_scene_linkage_set_master_alive(i32 alive);

VEXO_EXTERN_C_END

#endif
