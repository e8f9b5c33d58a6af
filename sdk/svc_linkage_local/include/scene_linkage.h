/* The local linkage module, as far as its callers need it today: not built
 * yet, so its start only counts and a download request only tells an
 * observer. */
#ifndef SCENE_LINKAGE_H
#define SCENE_LINKAGE_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* Downloads the rules of type 0 or 1 from the cloud delay_ms later. */
VEXO_API void scene_linkage_update_from_server(u8 type, u32 delay_ms);

typedef void (*scene_linkage_update_observer)(u8 type, u32 delay_ms);
VEXO_API void scene_linkage_set_update_observer(scene_linkage_update_observer obs);

VEXO_API i32 scene_linkage_module_init(void);
/* Test seam: calls so far. */
VEXO_API u32 scene_linkage_init_count(void);

VEXO_EXTERN_C_END

#endif
