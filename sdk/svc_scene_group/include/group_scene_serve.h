/* The group/scene membership store's start. Until the store exists the call
 * only accepts and tells an observer. */
#ifndef GROUP_SCENE_SERVE_H
#define GROUP_SCENE_SERVE_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

VEXO_API i32 group_scene_serve_init(const char *path, i32 mode);
/* Empties the stored memberships (a factory reset). */
VEXO_API i32 group_scene_clear_save_data(void);

typedef void (*group_scene_serve_observer)(const char *path, i32 mode);
VEXO_API void group_scene_set_serve_observer(group_scene_serve_observer obs);

VEXO_EXTERN_C_END

#endif
