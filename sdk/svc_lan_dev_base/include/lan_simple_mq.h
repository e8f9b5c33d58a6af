/* The simple message queue: named one-way channels between a cluster node
 * and its master over the reliable LAN sender and LAN RPC. A message is a
 * JSON-RPC request whose method is the service name with params {"param":
 * text, "seq": n}; the receiver filters by cluster role and sender address,
 * drops repeated numbers and answers {"param": handler result}.
 *
 * Results: 0; -2 bad argument; -3 no memory; the reliable sender's and LAN
 * RPC's codes pass through. */
#ifndef LAN_SIMPLE_MQ_H
#define LAN_SIMPLE_MQ_H

#include "lan_msg_reliable_trans.h"
#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

#define LAN_SMP_MQ_NAME_LEN 32

enum { LAN_SMP_MQ_TO_MASTER = 1, LAN_SMP_MQ_TO_NODE = 2 };
enum { LAN_SMP_MQ_ROLE_MASTER = 1, LAN_SMP_MQ_ROLE_NODE = 2 };

typedef struct {
    char name[LAN_SMP_MQ_NAME_LEN];
    lan_msg_merge_cb merge;
    void *merge_data;
    lan_msg_sent_cb sent;
    lan_msg_free_cb free;
    u8 direction;
} lan_smp_mq_send_svc_s;

typedef i32 (*lan_smp_mq_handler)(const char *sender_id, const char *param, void *user_data);

typedef struct {
    char name[LAN_SMP_MQ_NAME_LEN];
    u8 role;
    lan_smp_mq_handler handler;
    void *user_data;
} lan_smp_mq_recv_svc_s;

typedef struct lan_smp_mq_send_node_s lan_smp_mq_send_node_s;

VEXO_API i32 lan_simple_mq_init(void);
VEXO_API i32 lan_simple_mq_add_send_service(const lan_smp_mq_send_svc_s *svc, lan_smp_mq_send_node_s **out);
VEXO_API i32 lan_simple_mq_add_recv_service(const lan_smp_mq_recv_svc_s *svc);
/* msg becomes the reliable sender's on 0 (released with the service's free
 * callback, or Free); arg is handed back to the sent and free callbacks. */
VEXO_API i32 lan_simple_mq_send(lan_smp_mq_send_node_s *handle, const char *dest_id, const char *msg, void *arg);

/* The receive step of a registered service on a request (the LAN RPC
 * method callback), exposed for the fuzz target. */
VEXO_API void lan_simple_mq_rpc_handle(jrpc_s *request, void *record, u32 sender, jrpc_s *response);

VEXO_EXTERN_C_END

#endif
