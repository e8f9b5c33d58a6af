/* Start-up and clearing of the group and scene member store. */
#ifndef GROUP_SCENE_SERVE_H
#define GROUP_SCENE_SERVE_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* Loads the member list from the directory's files (or migrates the old
 * key-value entry) and starts the "grp_sce" worker. 0, also when already
 * started; the error of the mutex or thread creation, after which a later
 * call runs the start-up again. mode has no effect. */
VEXO_API i32 group_scene_serve_init(const char *path, i32 mode);
/* Empties the three files (a factory reset); the list in memory stays. A
 * lazy save still holding an older copy never writes it afterwards. */
VEXO_API i32 group_scene_clear_save_data(void);
/* Stops the worker and forgets every state, so the next start-up runs
 * again (a library shutdown; tests restart the store with it). */
VEXO_API void group_scene_serve_stop(void);

VEXO_EXTERN_C_END

#endif
