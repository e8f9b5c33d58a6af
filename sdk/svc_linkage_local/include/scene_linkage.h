/* The local linkage module, as far as the gateway's activated start needs
 * it today: not built yet, so the start only counts and returns 0. */
#ifndef SCENE_LINKAGE_H
#define SCENE_LINKAGE_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

VEXO_API i32 scene_linkage_module_init(void);
/* Test seam: calls so far. */
VEXO_API u32 scene_linkage_init_count(void);

VEXO_EXTERN_C_END

#endif
