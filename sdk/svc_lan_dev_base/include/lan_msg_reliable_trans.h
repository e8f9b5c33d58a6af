/* Reliable LAN messaging: messages of registered types queued for the one
 * current peer (the cluster master), sent by the thread "lan_msg_send" as
 * synchronous LAN RPC calls after a 100 ms gather, runs of up to 3 adjacent
 * messages of a type merged, numbered with the peer's send sequence, tried
 * with time-outs of 1, 1, 2, 3, 4 s and dropped in groups while the peer
 * stays unreachable. A table of per-peer sequence numbers serves the
 * receivers' dedupe.
 *
 * Results: 0; -2 bad argument, not started, bad type or peer mismatch; -3
 * no memory; the platform's or LAN RPC's codes pass through. */
#ifndef LAN_MSG_RELIABLE_TRANS_H
#define LAN_MSG_RELIABLE_TRANS_H

#include "json_rpc.h"
#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

#define LAN_MSG_TYPE_MAGIC 0x12563478u
#define LAN_MSG_ID_LEN 25
#define LAN_MSG_MERGE_MAX 3

/* unused, attempts per message, consecutive-failure limit, drop count */
typedef u16 lan_msg_prm[4];

typedef struct {
    void *msgs[LAN_MSG_MERGE_MAX];
    u8 count;
    void *merged; /* Malloc'd by the merge callback, released with Free */
} lan_msg_merge_s;

typedef i32 (*lan_msg_2json_cb)(void *data, i32 seq, void *user_data, jrpc_s *out);
typedef void (*lan_msg_merge_cb)(lan_msg_merge_s *merge, void *user_data);
typedef void (*lan_msg_sent_cb)(i32 result, const char *peer_id, void *data, void *arg);
typedef void (*lan_msg_free_cb)(void *data, void *arg);

typedef struct {
    lan_msg_2json_cb func_msg2Json;
    void *msg2json_data;
    lan_msg_merge_cb func_merge;
    void *merge_data;
    lan_msg_sent_cb func_sent;
    lan_msg_free_cb func_free;
} lan_msg_type_cfg_s;

typedef struct {
    u32 magic_num;
    lan_msg_type_cfg_s cfg;
} lan_msg_type_s;

VEXO_API i32 lan_msg_reli_trans_init(const u16 params[4]);
VEXO_API i32 lan_msg_reli_trans_type_init(void);
VEXO_API i32 lan_msg_reli_trans_type_add(const lan_msg_type_cfg_s *cfg, lan_msg_type_s **out);
VEXO_API i32 lan_msg_reli_trans_type_check(const lan_msg_type_s *type);
VEXO_API i32 lan_msg_reli_trans_type_get(const lan_msg_type_s *type, const lan_msg_type_cfg_s **out);
/* On 0 the data belongs to the sender and is released once; on any error
 * it stays the caller's. */
VEXO_API i32 lan_msg_reli_send(lan_msg_type_s *type, const char *peer_id, void *data, void *arg);
VEXO_API i32 lan_msg_add_peer_node(const char *peer_id);
VEXO_API i32 lan_msg_del_all_peer_node(const char *unused);
VEXO_API i32 lan_msg_stop_peer_node(const char *unused);
VEXO_API i32 lan_msg_del_peer_node(const char *unused);
VEXO_API i32 lan_msg_peer_node_clear_com_stat(const char *unused);
VEXO_API i32 lan_msg_get_recv_seq(const char *unused, i32 *out);
VEXO_API i32 lan_msg_set_recv_seq(const char *unused, i32 seq);
/* The receivers' dedupe in one step under the sequence table's lock, so a
 * reset from a peer change or a key exchange is never overwritten by a
 * check that read the old value: 1 when seq is newer than the current
 * peer's last accepted number (it is stored), 0 for an old one (its last
 * accepted number in *cur when given), -2 before start or before a peer. */
VEXO_API i32 lan_msg_accept_recv_seq(const char *unused, i32 seq, i32 *cur);

/* The sequence table. Entries live for the life of the process. */
VEXO_API i32 lan_msg_init_seqno(const char *id);
/* 0 and the id's numbers; -2 NULL, empty, not started or unknown id. */
VEXO_API i32 lan_msg_get_seqno(const char *id, i32 *send_seq, i32 *recv_seq);

VEXO_EXTERN_C_END

#endif
