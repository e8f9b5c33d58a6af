/* The group and scene member store: which devices belong to which group
 * and scene (and, for a scene member, which DPs the scene sets), kept as
 * compact JSON text in memory and written lazily by the "grp_sce" worker;
 * and the re-query of members' DPs after a group or scene command. */
#ifndef GROUP_SCENE_H
#define GROUP_SCENE_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* Records a DP of the scene being set up for the device. 0; -2 NULL or
 * empty id; -3 no memory for the device's entry. A 65th DP of one device
 * is dropped (0). */
VEXO_API i32 group_scene_add_scene_tmp(const char *dev_id, u8 dpid);
/* Queues the re-query of a group command (sce_no 0, the DP commanded) or a
 * scene execution (dpid 0); it runs 15 s later unless an identical command
 * replaces it first. Non-zero on success; 0 no memory; -2 NULL id. */
VEXO_API i32 group_scene_cmd_exce(u16 grp_no, u16 sce_no, const char *dev_id, u8 dpid);

/* Membership changes. 0; -2 NULL id; -1 the member list is not JSON; -9 an
 * entry is damaged. */
VEXO_API i32 group_add_store_handle(u16 grp_no, const char *dev_id);
/* Removes the device from the first entry of the group (its own entry or
 * one of its scenes, whichever stands first). */
VEXO_API i32 group_scene_del_store_by_grp_dev(u16 grp_no, const char *dev_id);
/* Adds the device with the DPs recorded for it to the scene. 0; -1 no DP
 * recorded for the device; -2 NULL id; else the first failing add. The
 * recording list is consumed either way. */
VEXO_API i32 scene_add_store_handle(u16 grp_no, u16 sce_no, const char *dev_id);

/* The index-th device of the group (sce_id 0) or scene. out holds 25 bytes:
 * a 25-character id fills them all WITHOUT a terminating NUL, shorter ids
 * are NUL-padded. 0 (also when the group or scene has no entry: out is then
 * untouched); -1 index out of range (out empty) or list not JSON; -2 no
 * buffer or no member list; -9 a damaged entry. */
VEXO_API i32 get_one_dev_by_group_scene(u16 grp_id, u16 sce_id, i32 index, char *out);
/* The n-th entry (counting from 0, list order) holding the device. 0 (also
 * past the last: outputs untouched); -1 not JSON; -2 NULL argument or no
 * member list; -9 a damaged entry. */
VEXO_API i32 get_one_group_by_dev(u16 *grp_id, u16 *sce_id, i32 index, const char *dev_id);
/* Removes the group's own entry and every entry of its scenes. */
VEXO_API i32 group_scene_del_store_by_grp(u16 grp_id);
/* Removes the device from every entry. 0, -2 NULL id, -1, -9. */
VEXO_API i32 group_scene_del_store_by_dev(const char *dev_id);

VEXO_EXTERN_C_END

#endif
