/* LAN scene linkage: every DP report of this gateway goes to the cluster
 * master on "LAN_DP_REPORT"; the master's actions arrive on "LAN_LINKAGE"
 * and run here (a DP command with source 6, a toggle of a boolean DP, a
 * stored local linkage rule, a local group scene). A master-capable device
 * also accepts nodes' reports, hands them and its own reports as master to
 * the host's rule callback, and sends actions to nodes.
 *
 * Results: 0; -1 not started; -2 bad argument; -3 no memory; -8 not JSON or
 * no DP command; the queue's codes pass through. */
#ifndef SCENE_LINKAGE_LAN_BASE_H
#define SCENE_LINKAGE_LAN_BASE_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

#define LAN_LINKAGE_ID_LEN 25
#define LAN_LINKAGE_CMD_SRC 6
/* The JSON text of one LAN RPC request at most (a 1024-byte frame). */
#define LAN_LINKAGE_RPC_TEXT_MAX 959

typedef i32 (*lan_linkage_detect_local_cb)(const char *dev_id, const char *dps, const char *gw_id);

typedef struct {
    char cid[LAN_LINKAGE_ID_LEN + 1];
    u8 dp_id;
    u32 check;
} lan_linkage_toggle_s;

VEXO_API i32 lan_scene_linkage_init(const char *gw_id);
VEXO_API i32 lan_scene_linkage_base_init(const char *gw_id);
/* Only queues: the report call never waits for the LAN. */
VEXO_API i32 lan_dp_condition_detect(const char *dev_id, const char *dps);
VEXO_API i32 lan_dp_condition_base_detect(const char *dev_id, const char *dps);
VEXO_API i32 lan_scene_linkage_base_reg_detect_local(lan_linkage_detect_local_cb cb);
VEXO_API i32 lan_scene_linkage_base_cmp_gwid(const char *id);
VEXO_API i32 lan_scene_linkage_base_toggle_2_json(const lan_linkage_toggle_s *t, char *buf, i32 size);
VEXO_API i32 lan_scene_linkage_base_scene_2_json(const char *scene_id, char *buf, i32 size);
VEXO_API i32 lan_scene_linkage_base_local_scene_2_json(const char *gid, const char *sid, char *buf, i32 size);
VEXO_API i32 lan_msg_master_to_normal_req(const char *node_id, i32 prepared, const char *text, i32 check);

/* The receive handler of "LAN_LINKAGE" (user data 2) and of the master's
 * "LAN_DP_REPORT" (user data 1), exposed for the fuzz targets. */
VEXO_API i32 lan_linkage_mq_recv(const char *sender_id, const char *text, void *user_data);

VEXO_EXTERN_C_END

#endif
