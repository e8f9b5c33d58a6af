/* The group/scene store's calls that the DP engine makes while it hands
 * group commands and scene recordings to the host. Until the store exists
 * they only accept. */
#ifndef GROUP_SCENE_H
#define GROUP_SCENE_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* Notes (device, DP) for the scene being recorded; 0, -2 for a NULL id. */
VEXO_API i32 group_scene_add_scene_tmp(const char *dev_id, u8 dpid);
/* Queues the re-query of a group or scene; non-zero when queued, -2 for a
 * NULL id. */
VEXO_API i32 group_scene_cmd_exce(u16 grp_no, u16 sce_no, const char *dev_id, u8 dpid);

/* Observers of the two calls (NULL removes one). */
typedef struct {
    void (*add_scene_tmp)(const char *dev_id, u8 dpid);
    void (*cmd_exce)(u16 grp_no, u16 sce_no, const char *dev_id, u8 dpid);
} group_scene_observer_s;
VEXO_API void group_scene_set_observer(const group_scene_observer_s *obs);

/* Removes the device from every group and scene member entry; 0, -2 for a
 * NULL id. */
VEXO_API i32 group_scene_del_store_by_dev(const char *dev_id);
/* Observer of the removal (NULL removes it). */
VEXO_API void group_scene_set_del_observer(void (*obs)(const char *dev_id));

VEXO_EXTERN_C_END

#endif
