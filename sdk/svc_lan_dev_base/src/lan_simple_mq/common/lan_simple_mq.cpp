// Named channels over the reliable sender: encoding on "lan_msg_send",
// receiving on "cmmod" with the cluster-role filter and the dedupe.
#include "lan_simple_mq.h"
#include "lan_simple_mq_inner.h"

#include <atomic>
#include <cstring>

#include "lan_cluster.h"
#include "lan_rpc.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "vexo_guard.h"
#include "vexo_hal.h"

// Sending side of one channel. Its address is given to the reliable sender as user data, so it
// must stay in place as long as its message type is registered.
struct lan_smp_mq_send_node_s {
    lan_smp_mq_send_node_s *next;
    char name[LAN_SMP_MQ_NAME_LEN];
    lan_msg_type_s *type;
    // With LAN_SMP_MQ_TO_MASTER the destination given to lan_simple_mq_send is replaced by the
    // current master.
    u8 direction;
};

namespace
{

struct lan_smp_mq_mag_s {
    lan_smp_mq_send_node_s *send_head;
    lan_smp_mq_recv_node_s *recv_head;
    mutex_handle mutex;
};

std::atomic<lan_smp_mq_mag_s *> lan_smp_mq_mag{nullptr};
// Requests of every service share one running id.
std::atomic<i32> s_req_id{0};

// Keeps at most LAN_SMP_MQ_NAME_LEN - 1 characters. Sender and receiver cut alike, so a long name
// still matches on both sides.
void copy_name(char dst[LAN_SMP_MQ_NAME_LEN], const char *src)
{
    const size_t n = strnlen(src, LAN_SMP_MQ_NAME_LEN - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Encoder registered with the reliable sender: wraps a text in a request whose method is the
// channel name and whose parameters are the text and the sequence number used by the receiver's
// dedupe.
i32 __send_msg2Json_msg(void *data, i32 seq, void *user_data, jrpc_s *out)
{
    auto *h = static_cast<lan_smp_mq_send_node_s *>(user_data);
    if (h == nullptr || out == nullptr) {
        PR_ERR("handle is NULL");
        return OPRT_INVALID_PARM;
    }
    i32 rc = jrpc_create_request(out, h->name, s_req_id.fetch_add(1));
    if (rc != OPRT_OK) {
        PR_ERR("jrpc_create_request error. [%d] ", rc);
        return rc;
    }
    // The text travels as one string value, even if it is JSON itself, so the receiving handler
    // has to parse it again.
    rc = jrpc_write_string(out, JRPC_PARAMS, "param", static_cast<const char *>(data));
    if (rc != OPRT_OK) {
        PR_ERR("jrpc_write_string error. [%d] ", rc);
        // A half-built request is deleted here, because the error code tells the caller that out
        // holds nothing to use.
        jrpc_delete(out);
        return rc;
    }
    rc = jrpc_write_int(out, JRPC_PARAMS, "seq", seq);
    if (rc != OPRT_OK) {
        PR_ERR("jrpc_write_int error. [%d] ", rc);
        jrpc_delete(out);
        return rc;
    }
    return OPRT_OK;
}

// The dedupe for the current peer and the handler; the reply value.
i32 deliver(const lan_smp_mq_recv_node_s *rec, const char *sender_id, const char *param, i32 seq, const char *what)
{
    i32 cur = 0;
    const i32 rc = lan_msg_accept_recv_seq(sender_id, seq, &cur);
    if (rc < 0) {
        PR_WARN("%s [%s] is not stable", what, sender_id);
        return rc;
    }
    // A repeated message is answered with OPRT_OK without calling the handler again, so the sender
    // learns that it arrived.
    if (rc == 0) {
        PR_DEBUG("msg from %s already handled. seq_cur[%d] ", what, int(cur));
        return OPRT_OK;
    }
    // The handler's return value becomes the reply, so an error it returns is seen by the sending
    // node.
    return rec->handler(sender_id, param, rec->user_data);
}

i32 receive(jrpc_s *req, const lan_smp_mq_recv_node_s *rec, unw_ip_addr sender)
{
    const char *method = nullptr;
    i32 rc = jrpc_read_method(req, &method);
    if (rc != OPRT_OK) {
        PR_ERR("jrpc_read_method error:%d", rc);
        return rc;
    }
    const char *param = nullptr;
    rc = jrpc_read_string(req, JRPC_PARAMS, "param", &param);
    if (rc != OPRT_OK) {
        PR_ERR("jrpc_read_string RPC_FIELD_PARAM error:%d", rc);
        return rc;
    }
    i32 seq = 0;
    rc = jrpc_read_int(req, JRPC_PARAMS, "seq", &seq);
    if (rc != OPRT_OK) {
        PR_ERR("jrpc_read_string RPC_FIELD_SEQ error:%d", rc);
        return rc;
    }
    // The record comes from the registration and the method from the wire; a mismatch would run
    // the wrong handler.
    if (method == nullptr || strcmp(method, rec->name) != 0) {
        PR_ERR("recv rpc:%s need:%s", method != nullptr ? method : "", rec->name);
        return OPRT_INVALID_PARM;
    }
    u8 st = 0;
    lan_cluster_node_s master = {};
    lan_cluster_get_state(&st, &master);
    PR_INFO("recv rpc name=[%s] param=[%s] seq[%d] ip[%x] st[%d]", rec->name, param, int(seq), unsigned(sender),
            int(st));
    // A joined node takes messages of its node channels only from the address of its current
    // master, and the dedupe runs under the master's id.
    if (st == LAN_CLUSTER_JOINED && rec->role == LAN_SMP_MQ_ROLE_NODE) {
        if (sender != master.ip) {
            PR_WARN("not from master, omit. master:[%x] msg node[%x]", unsigned(master.ip), unsigned(sender));
            return OPRT_COM_ERROR;
        }
        return deliver(rec, master.id, param, seq, "master");
    }
    if (st == LAN_CLUSTER_IS_MASTER && rec->role == LAN_SMP_MQ_ROLE_MASTER) {
        lan_rpc_node_s node;
        // Here 0 means not found. A sender missing from the node table is answered with OPRT_OK,
        // but its message does not reach the handler.
        if (lan_rpc_node_find_by_ip(sender, &node) == 0) {
            PR_WARN("lan_rpc_node_find_by_ip %x, not found", unsigned(sender));
            return OPRT_OK;
        }
        // Only the id is needed from here on, so the key is wiped from the stack copy straight
        // away.
        memset(node.key, 0, sizeof(node.key));
        if (node.id[0] == '\0') {
            PR_WARN("id [%s] not found", node.id);
            return OPRT_OK;
        }
        return deliver(rec, node.id, param, seq, "normal node");
    }
    // Reached when state and role do not fit, for instance a master getting a message on a node
    // channel; it is dropped with OPRT_OK.
    PR_DEBUG("recv rpc but omit");
    return OPRT_OK;
}

}  // namespace

// Entry point for all receive channels, with record being the one given at registration. Every
// outcome, even a bad request, is answered as long as there is a response to fill.
VEXO_API void lan_simple_mq_rpc_handle(jrpc_s *request, void *record, unw_ip_addr sender, jrpc_s *response)
{
    auto *rec = static_cast<const lan_smp_mq_recv_node_s *>(record);
    i32 result = OPRT_INVALID_PARM;
    if (request == nullptr || response == nullptr || rec == nullptr) {
        PR_ERR("Invalid Param");
    } else {
        result = receive(request, rec, sender);
    }
    if (result != 0) {
        PR_WARN(" rpc hanlde [%d]", result);
    }
    if (response == nullptr) {
        return;
    }
    const i32 rc = jrpc_create_response(response, 0);
    if (rc != OPRT_OK) {
        PR_ERR("jrpc_create_response error:%d", rc);
        return;
    }
    // The handler's result travels inside a regular response, so the sender can tell a refused
    // message from a lost one.
    jrpc_write_int(response, JRPC_RESULT, "param", result);
}

VEXO_API i32 lan_simple_mq_init(void)
{
    if (lan_smp_mq_mag.load() != nullptr) {
        return OPRT_OK;
    }
    auto *m = static_cast<lan_smp_mq_mag_s *>(Malloc(sizeof(lan_smp_mq_mag_s)));
    if (m == nullptr) {
        PR_ERR("Malloc error");
        return OPRT_MALLOC_FAILED;
    }
    memset(m, 0, sizeof(*m));
    const i32 rc = vexo_hal_mutex_create_init(&m->mutex);
    if (rc != OPRT_OK) {
        PR_ERR("vexo_hal_mutex_create_init error:%d", rc);
        Free(m);
        return rc;
    }
    lan_smp_mq_mag_s *expected = nullptr;
    // If two threads start at once, one exchange succeeds. The other thread releases its own mutex
    // and memory and still returns OPRT_OK, since the state is in place.
    if (!lan_smp_mq_mag.compare_exchange_strong(expected, m)) {
        vexo_hal_mutex_release(m->mutex);
        Free(m);
    }
    return OPRT_OK;
}

VEXO_API i32 lan_simple_mq_add_send_service(const lan_smp_mq_send_svc_s *svc, lan_smp_mq_send_node_s **out)
{
    lan_smp_mq_mag_s *mag = lan_smp_mq_mag.load();
    if (svc == nullptr || out == nullptr || svc->name[0] == '\0' || mag == nullptr) {
        PR_ERR("Invalid Param");
        return OPRT_INVALID_PARM;
    }
    auto *h = static_cast<lan_smp_mq_send_node_s *>(Malloc(sizeof(lan_smp_mq_send_node_s)));
    if (h == nullptr) {
        PR_ERR("Malloc error");
        return OPRT_MALLOC_FAILED;
    }
    memset(h, 0, sizeof(*h));
    // The node itself is the encoder's user data; that is how __send_msg2Json_msg finds the
    // channel name.
    const lan_msg_type_cfg_s cfg = {__send_msg2Json_msg, h, svc->merge, svc->merge_data, svc->sent, svc->free};
    lan_msg_type_s *type = nullptr;
    // Registered before the node is listed, so on failure nothing else refers to the node and it
    // can be freed.
    const i32 rc = lan_msg_reli_trans_type_add(&cfg, &type);
    if (rc != OPRT_OK) {
        Free(h);
        PR_ERR("lan_msg_reli_trans_add_type err:%d", rc);
        return rc;
    }
    copy_name(h->name, svc->name);
    h->type = type;
    h->direction = svc->direction;
    {
        vexo::MutexGuard g(mag->mutex);
        h->next = mag->send_head;
        mag->send_head = h;
    }
    *out = h;
    PR_DEBUG("lan_simple_mq_add_send_service: %s", h->name);
    return OPRT_OK;
}

VEXO_API i32 lan_simple_mq_add_recv_service(const lan_smp_mq_recv_svc_s *svc)
{
    lan_smp_mq_mag_s *mag = lan_smp_mq_mag.load();
    if (svc == nullptr || svc->name[0] == '\0' || svc->handler == nullptr || mag == nullptr) {
        PR_ERR("Invalid Param");
        return OPRT_INVALID_PARM;
    }
    auto *r = static_cast<lan_smp_mq_recv_node_s *>(Malloc(sizeof(lan_smp_mq_recv_node_s)));
    if (r == nullptr) {
        PR_ERR("Malloc error");
        return OPRT_MALLOC_FAILED;
    }
    // The settings are copied into the record, so the caller's structure may live on its stack.
    memset(r, 0, sizeof(*r));
    copy_name(r->name, svc->name);
    r->role = svc->role;
    r->handler = svc->handler;
    r->user_data = svc->user_data;
    {
        vexo::MutexGuard g(mag->mutex);
        r->next = mag->recv_head;
        mag->recv_head = r;
    }
    // The method table keeps the name pointer: the record's own copy,
    // which lives as long as the process.
    const i32 rc = lan_rpc_method_register(r->name, lan_simple_mq_rpc_handle, r);
    if (rc != OPRT_OK) {
        PR_ERR("vexo_rpc_method_register error:%d", rc);
        return rc;
    }
    PR_DEBUG("lan_simple_mq_add_recv_service: %s", r->name);
    return OPRT_OK;
}

// Queues one text for sending. If this fails, the text still belongs to the caller. The arg is
// passed along with the message; the subscriptions get their list entry back through it in the
// sent callback.
VEXO_API i32 lan_simple_mq_send(lan_smp_mq_send_node_s *h, const char *dest_id, const char *msg, void *arg)
{
    if (dest_id == nullptr || msg == nullptr) {
        PR_ERR("Invalid Param");
        return OPRT_INVALID_PARM;
    }
    if (h == nullptr) {
        PR_ERR("handle is NULL");
        return OPRT_INVALID_PARM;
    }
    char dest[LAN_CLUSTER_ID_LEN + 1] = {};
    // The master is looked up at each send, so a channel follows a change of master without being
    // registered again.
    if (h->direction == LAN_SMP_MQ_TO_MASTER) {
        lan_cluster_node_s master = {};
        lan_cluster_get_state(nullptr, &master);
        memcpy(dest, master.id, sizeof(dest));
        dest[LAN_CLUSTER_ID_LEN] = '\0';
    } else {
        // An id longer than LAN_CLUSTER_ID_LEN is cut, and the zeroed array supplies the
        // terminator.
        memcpy(dest, dest_id, strnlen(dest_id, LAN_CLUSTER_ID_LEN));
    }
    PR_DEBUG("lan_simple_mq_send to %s", dest);
    const i32 rc = lan_msg_reli_send(h->type, dest, const_cast<char *>(msg), arg);
    if (rc != OPRT_OK) {
        PR_ERR("lan_msg_reli_send err:%d", rc);
    }
    return rc;
}
