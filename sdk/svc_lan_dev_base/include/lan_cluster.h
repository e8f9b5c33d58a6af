/* LAN cluster membership of a node: the master's UDP 6681 confirms are
 * heard on the LAN control server's thread, counted in 5 s windows on the
 * system timer and a master is adopted after 4 confirms of one id without a
 * 15 s gap. Users read the published state, register state callbacks, and
 * LAN RPC looks the master up through lan_cluster_lan_rpc_master_get_cb.
 * The master side only builds and broadcasts confirms. */
#ifndef LAN_CLUSTER_H
#define LAN_CLUSTER_H

#include "lan_rpc.h"
#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

#define LAN_CLUSTER_ID_LEN 25
#define LAN_CLUSTER_CONFIRM_PORT 6681
#define LAN_CLUSTER_MASTER_CAP 1000
#define LAN_CLUSTER_NODE_CAP 100
#define LAN_CLUSTER_STATE_CB_MAX 8

typedef struct {
    char id[LAN_CLUSTER_ID_LEN + 1];
    u32 ip;
    u32 seq;
    u16 cap;
} lan_cluster_node_s;

typedef enum {
    LAN_CLUSTER_NO_MASTER = 0,
    LAN_CLUSTER_IS_MASTER = 1,
    LAN_CLUSTER_JOINED = 2,
} lan_cluster_state_e;

typedef enum {
    LAN_CLUSTER_INNER_NOT_STARTED = 0,
    LAN_CLUSTER_INNER_MASTER = 1,
    LAN_CLUSTER_INNER_WAITING = 2,
    LAN_CLUSTER_INNER_CONFIRMED = 3,
} lan_cluster_inner_state_e;

typedef void (*lan_cluster_state_cb)(u8 state, const lan_cluster_node_s *master);
typedef void (*lan_cluster_recv_cb)(u32 sender_ip, const char *text);
typedef i32 (*lan_cluster_inner_reg_cb)(lan_cluster_state_cb cb);

VEXO_API i32 lan_cluster_init(const lan_cluster_node_s *self);
VEXO_API i32 lan_cluster_get_my_node(lan_cluster_node_s *out);
VEXO_API i32 lan_cluster_get_state(u8 *state, lan_cluster_node_s *master);
/* -1 when eight are registered. Register before the first confirm. */
VEXO_API i32 lan_cluster_reg_state_cb(lan_cluster_state_cb cb);
VEXO_API i32 lan_cluster_lan_rpc_master_get_cb(lan_rpc_master_info_s *out);
VEXO_API u32 *lan_cluster_get_master_keepalive_time(u32 *out);
VEXO_API i32 lan_cluster_has_master_cap(u16 cap);
VEXO_API i32 lan_cluster_has_node_cap(u16 cap);
VEXO_API void lan_cluster_status_change_inner2out(u8 inner, const lan_cluster_node_s *master, u8 *out_state,
                                                  lan_cluster_node_s *out_master);
VEXO_API void lan_cluster_master_confirm_msg_st2json(const lan_cluster_node_s *node, char buf[128]);
/* 0; -2 NULL; -8 not JSON; -9 "id" not a string or "cap" not a number. */
VEXO_API i32 lan_cluster_master_confirm_msg_json2st(const char *text, lan_cluster_node_s *out);
VEXO_API i32 lan_cluster_master_confirm_init(void);
VEXO_API void lan_cluster_recv_master_confirm_msg_rsg(lan_cluster_recv_cb cb);
/* Master side: one broadcast of text to UDP 6681. 0, -2 offline, -5 socket
 * or send failure, or the IP read / frame error. */
VEXO_API i32 lan_cluster_send_master_confirm_msg(const char *text);
VEXO_API i32 lan_setup_udp_server_socket(u16 port, i32 *out_fd);
VEXO_API i32 lan_cluster_init_node_state(lan_cluster_inner_reg_cb reg);
VEXO_API i32 lan_cluster_normal_reg_state_cb(lan_cluster_state_cb cb);
VEXO_API i32 lan_cluster_normal_node_ack(void);
VEXO_API i32 lan_cluster_normal_reg_node_cb(void);

VEXO_EXTERN_C_END

#endif
