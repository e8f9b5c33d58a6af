/* LAN RPC: the one UDP 6608 endpoint through which the devices of a LAN
 * cluster call each other, with the device key towards the master and a
 * table of peer nodes with their own session keys.
 *
 * Results: 0; -1 no master could be looked up (sync and notify), unknown id
 * (key set), empty table (output), datagram dropped by the sender check; -3
 * no memory or a frame longer than the LAN datagram; -6 unknown node id or
 * no master (async); the endpoint's results pass through the calls. */
#ifndef LAN_RPC_H
#define LAN_RPC_H
#include "rpc_udp.h"
VEXO_EXTERN_C_BEGIN

#define LAN_RPC_ID_LEN 25
#define LAN_RPC_NODE_TTL_S 20
#define LAN_RPC_DATAGRAM_MAX 1024
/* An asynchronous call to an unknown node id, or to the master when none
 * could be looked up. */
#define LAN_RPC_NO_NODE (-6)

typedef struct {
    unw_ip_addr addr;
    u32 attr;
    char id[LAN_RPC_ID_LEN + 1];
    u8 key[17];
} lan_rpc_node_s;

typedef enum { LAN_RPC_NODE_ADDED = 0, LAN_RPC_NODE_EXPIRED = 1, LAN_RPC_NODE_ATTR_CHANGED = 2 } lan_rpc_node_event_e;

typedef struct {
    u8 is_master;    /* this device is the master */
    u8 master_known; /* a master is known */
    lan_rpc_node_s master;
} lan_rpc_master_info_s;

typedef void (*lan_rpc_node_event_cb)(i32 event, const lan_rpc_node_s *node);
typedef i32 (*lan_rpc_master_get_cb)(lan_rpc_master_info_s *info);
typedef void (*lan_rpc_node_output_cb)(const lan_rpc_node_s *nodes, u32 count, void *user_data);

typedef struct {
    u8 check_sender;
    lan_rpc_node_event_cb node_event_cb;
    lan_rpc_master_get_cb master_get_cb;
} lan_rpc_cfg_s;

VEXO_API i32 lan_rpc_init(const lan_rpc_cfg_s *cfg);
VEXO_API i32 lan_rpc_session_key_set(const u8 key[16]);
VEXO_API i32 lan_rpc_fd_get(void);
VEXO_API i32 lan_rpc_method_register(const char *name, rpc_method_cb handler, void *user_data);

VEXO_API i32 lan_rpc_master_call_sync(const char *id, jrpc_s *request, jrpc_s *response, u32 timeout_s);
VEXO_API i32 lan_rpc_slave_call_sync(jrpc_s *request, jrpc_s *response, u32 timeout_s);
VEXO_API i32 lan_rpc_master_call_notify(const char *id, jrpc_s *request);
VEXO_API i32 lan_rpc_slave_call_notify(jrpc_s *request);
VEXO_API i32 lan_rpc_call_async(const char *id, jrpc_s *request, rpc_async_result_cb cb, void *user_data,
                                u32 timeout_s);

VEXO_API i32 lan_rpc_node_add(const lan_rpc_node_s *node);
VEXO_API void lan_rpc_node_timeout_check(void);
VEXO_API i32 lan_rpc_node_find_by_id(const char *id, lan_rpc_node_s *out);
VEXO_API i32 lan_rpc_node_find_by_ip(unw_ip_addr addr, lan_rpc_node_s *out);
VEXO_API i32 lan_rpc_node_find_ip_by_id(const char *id, unw_ip_addr *addr);
VEXO_API i32 lan_rpc_node_key_set(const char *id, const u8 key[17]);
VEXO_API i32 lan_rpc_node_output(lan_rpc_node_output_cb cb, void *user_data);

VEXO_EXTERN_C_END
#endif
