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

/* Membership changes of the store. 0, -2 for a NULL id; the store may
 * refuse with another negative code (a damaged member list; for a scene, a
 * device without recorded DPs gives -1). */
VEXO_API i32 group_add_store_handle(u16 grp_no, const char *dev_id);
/* Removes the device from the group and from every scene of the group. */
VEXO_API i32 group_scene_del_store_by_grp_dev(u16 grp_no, const char *dev_id);
VEXO_API i32 scene_add_store_handle(u16 grp_no, u16 sce_no, const char *dev_id);

/* Stand-ins of the store changes: each present entry is called with the
 * arguments and its result is the call's (NULL: accepted, 0). */
typedef struct {
    i32 (*group_add)(u16 grp_no, const char *dev_id);
    i32 (*del_by_grp_dev)(u16 grp_no, const char *dev_id);
    i32 (*scene_add)(u16 grp_no, u16 sce_no, const char *dev_id);
} group_scene_store_observer_s;
VEXO_API void group_scene_set_store_observer(const group_scene_store_observer_s *obs);

/* Lookups and removal in the group/scene store. */
VEXO_API i32 get_one_dev_by_group_scene(u16 grp_id, u16 sce_id, i32 index, char *out);
VEXO_API i32 get_one_group_by_dev(u16 *grp_id, u16 *sce_id, i32 index, const char *dev_id);
VEXO_API i32 group_scene_del_store_by_grp(u16 grp_id);
/* Removes the device from every group and scene member entry; 0, -2 for a
 * NULL id. */
VEXO_API i32 group_scene_del_store_by_dev(const char *dev_id);
/* Observer of the removal (NULL removes it). */
VEXO_API void group_scene_set_del_observer(void (*obs)(const char *dev_id));

VEXO_EXTERN_C_END

#endif
