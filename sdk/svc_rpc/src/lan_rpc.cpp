// LAN RPC: the cluster's endpoint on UDP 6608, the device key and the peer
// node table. Every call carries its own peer and key down to the frame
// send, and the receiver checks under its own copy of the device key, so
// concurrent callers and the receiver never share a setting.
#include "lan_rpc.h"

#include <cstring>

#include <atomic>

#include "lazy_mutex.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "uni_time.h"
#include "vexo_guard.h"
#include "vexo_hal.h"
#include "vexo_ws_db.h"

namespace {

// One row of the peer table, a singly linked list that starts at pLanRpc->nodes. Rows in the list
// are read and changed under pLanRpc->mutex.
struct node_entry_s {
    lan_rpc_node_s node;
    // Uptime second at which the row lapses; adding the same id again moves it LAN_RPC_NODE_TTL_S
    // past the present.
    u32 expiry;
    node_entry_s *next;
};

// Allocated with Malloc and cleared with memset, so its members have to stay plain data that needs
// no constructor.
struct lan_rpc_s {
    vexo_rpc_s rpc;
    // Guards device_key and nodes. The endpoint in rpc has a separate mutex for its own state.
    mutex_handle mutex;
    // Sixteen key bytes followed by a zero.
    u8 device_key[17];
    lan_rpc_cfg_s cfg;
    node_entry_s *nodes;
    THRD_HANDLE thread;
};

// Null until lan_rpc_init has an endpoint ready; the public functions test it, directly or through
// a helper, before they touch any state.
lan_rpc_s *pLanRpc = nullptr;
std::atomic<mutex_handle> s_init_mutex{nullptr};

u32 uptime_s()
{
    u32 s = 0;
    uni_get_system_time(&s, nullptr);
    return s;
}

// Ids that agree in their first LAN_RPC_ID_LEN characters count as the same, which matches the cut
// that lan_rpc_node_add makes when it stores one.
bool same_id(const char *a, const char *b) { return strncmp(a, b, LAN_RPC_ID_LEN) == 0; }

// The caller must hold pLanRpc->mutex and use the result before letting go, because
// lan_rpc_node_timeout_check frees rows it has unlinked.
node_entry_s *find_locked(const char *id)
{
    for (node_entry_s *e = pLanRpc->nodes; e != nullptr; e = e->next) {
        if (same_id(e->node.id, id)) {
            return e;
        }
    }
    return nullptr;
}

// Returns the storage layer's own error code on failure and leaves out untouched then.
i32 localkey_get(u8 out[17])
{
    char lckey[17] = {};
    wd_utils_field_s field = {"lckey", WD_FT_TEXT, lckey, sizeof(lckey)};
    const i32 rc = wd_utils_serialize_restore("gw_ai", &field, 1);
    if (rc != 0) {
        PR_ERR("read localkey  fails %d", int(rc));
        return rc;
    }
    memcpy(out, lckey, 16);
    out[16] = 0;
    PR_DEBUG("read localkey success");
    return 0;
}

void recv_thread(void *arg)
{
    lan_rpc_s *lr = static_cast<lan_rpc_s *>(arg);
    vexo_rpc_s *rpc = &lr->rpc;
    // The state is tested once per round, so a stop takes effect after the current receive returns
    // or times out.
    while (GetThrdSta(lr->thread) == THRD_STA_RUNNING) {
        unw_ip_addr addr = 0;
        u16 port = 0;
        const i32 n = vexo_hal_net_recvfrom(rpc->socket, rpc->buf, rpc->buf_size, &addr, &port);
        if (n <= 0) {
            PR_DEBUG("vexo_hal_net_recvfrom ret=%d", int(n));
            continue;
        }
        PR_INFO("lan_rpc_recv result %d, ip -> %x, port %d", int(n), unsigned(addr), int(port));
        u8 key[17];
        {
            // The key is copied under the lock, so lan_rpc_session_key_set cannot change it
            // halfway through; the rest of the round works on the copy.
            vexo::MutexGuard g(lr->mutex);
            memcpy(key, lr->device_key, sizeof(key));
        }
        // With check_sender set, the role decides who is heard: a master accepts senders found in
        // its node table, a slave accepts its master's address. Datagrams from others are dropped
        // before any decryption.
        if (lr->cfg.check_sender != 0) {
            lan_rpc_master_info_s info = {};
            if (lr->cfg.master_get_cb == nullptr || lr->cfg.master_get_cb(&info) != 0) {
                PR_ERR("lan rpc master get error");
                continue;
            }
            if (info.is_master != 0) {
                lan_rpc_node_s node;
                // Zero means "not found" here, the reverse of the status codes used by most calls
                // around it.
                if (lan_rpc_node_find_by_ip(addr, &node) == 0) {
                    PR_ERR("ip -> %x is not find", unsigned(addr));
                    continue;
                }
                memcpy(key, node.key, sizeof(key));
            } else if (addr != info.master.addr) {
                PR_DEBUG("rpc msg from not master. omit. ip:%x Master:%x", unsigned(addr), unsigned(info.master.addr));
                continue;
            }
        } else {
            // A node that was given its own key answers under it; everyone
            // else speaks under the device key.
            lan_rpc_node_s node;
            // Rows start with a zeroed key, so OR-ing the 16 bytes tells whether one was set: a
            // single nonzero byte makes any nonzero and selects the node key, otherwise the device
            // key copied above stays in use.
            u8 any = 0;
            if (lan_rpc_node_find_by_ip(addr, &node) != 0) {
                for (u32 i = 0; i < 16; ++i) {
                    any |= node.key[i];
                }
            }
            if (any != 0) {
                memcpy(key, node.key, sizeof(key));
            }
            // node is a full copy of the row, key included, so the key is wiped from the stack
            // once it has been taken over.
            memset(node.key, 0, sizeof(node.key));
        }
        rpc_data_recv_process_key(rpc, addr, port, u32(n), key);
        memset(key, 0, sizeof(key));
    }
}

// The master from the lookup; false when none is known.
bool master_get(lan_rpc_master_info_s *info)
{
    // Cleared first, so a callback that returns 0 without filling the struct leaves master_known
    // at 0 and counts as no master.
    memset(info, 0, sizeof(*info));
    // A lookup that knows no master would send to 0.0.0.0, which the local
    // host answers under its own key: no master means nothing is sent.
    if (pLanRpc == nullptr || pLanRpc->cfg.master_get_cb == nullptr || pLanRpc->cfg.master_get_cb(info) != 0 ||
        info->master_known == 0) {
        PR_NOTICE("lan rpc find master node failed");
        return false;
    }
    return true;
}

// The returned target points into the caller's key buffer, which therefore has to outlive the call
// made with it. The caller must have checked pLanRpc, as master_get does.
rpc_target_s device_target(const lan_rpc_master_info_s &info, u8 key[16])
{
    vexo::MutexGuard g(pLanRpc->mutex);
    memcpy(key, pLanRpc->device_key, 16);
    return rpc_target_s{info.master.addr, RPC_LAN_PORT, key};
}

// Resolves a node id to address and key. On success to->key points at the caller's buffer; on
// failure neither to nor key is written.
bool node_target(const char *id, rpc_target_s *to, u8 key[16])
{
    lan_rpc_node_s node;
    if (id == nullptr || lan_rpc_node_find_by_id(id, &node) == 0) {
        PR_NOTICE("node id %s  not found", id != nullptr ? id : "");
        return false;
    }
    memcpy(key, node.key, 16);
    memset(node.key, 0, sizeof(node.key));
    *to = rpc_target_s{node.addr, RPC_LAN_PORT, key};
    return true;
}

// Undoes a start that failed before or at thread creation. A socket of -1 or a null mutex marks a
// step not reached, so it can be called after either failure in lan_rpc_init.
void init_undo(lan_rpc_s *lr)
{
    if (lr->rpc.socket >= 0) {
        vexo_hal_net_close(lr->rpc.socket);
    }
    if (lr->mutex != nullptr) {
        vexo_hal_mutex_release(lr->mutex);
    }
    memset(lr->device_key, 0, sizeof(lr->device_key));
    Free(lr);
}

}  // namespace

i32 lan_rpc_init(const lan_rpc_cfg_s *cfg)
{
    // The mutex for starting up has to exist before the endpoint does, so it comes from
    // lazy_mutex. It keeps two first callers from both building an endpoint and binding the same
    // port.
    vexo::MutexGuard init_guard(vexo::lazy_mutex(s_init_mutex));
    // A repeated start succeeds without effect, and the cfg given to it is ignored.
    if (pLanRpc != nullptr) {
        return 0;
    }
    lan_rpc_s *lr = static_cast<lan_rpc_s *>(Malloc(sizeof(lan_rpc_s)));
    if (lr == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    memset(lr, 0, sizeof(*lr));
    // After the memset the socket would be 0, which init_undo would take for an open one and
    // close.
    lr->rpc.socket = -1;
    if (vexo_hal_mutex_create_init(&lr->mutex) != 0) {
        Free(lr);
        return OPRT_MALLOC_FAILED;  // no room for the lock either
    }
    // Without a cfg everything stays zero: no callbacks, and check_sender off.
    if (cfg != nullptr) {
        lr->cfg = *cfg;
    }
    // The key is read before the endpoint exists: the endpoint has no
    // close, so a start that fails on the key leaves nothing behind.
    i32 rc = localkey_get(lr->device_key);
    if (rc != 0) {
        PR_ERR("lan_rpc_localkey_get error %d", int(rc));
        init_undo(lr);
        return rc;
    }
    // A failed vexo_rpc_init leaves the socket at -1, so init_undo does not close it a second
    // time.
    rc = vexo_rpc_init(&lr->rpc, RPC_LAN, nullptr);
    if (rc != 0) {
        PR_ERR("vexo_rpc_init error %d", int(rc));
        init_undo(lr);
        return rc;
    }
    // Grows the receive buffer, then turns on encryption (2) and keeping of the request in
    // synchronous calls (6). This has to precede the thread, which reads into rpc.buf without a
    // lock.
    u32 size = LAN_RPC_DATAGRAM_MAX;
    vexo_rpc_control(&lr->rpc, 0, &size);
    vexo_rpc_control(&lr->rpc, 2, nullptr);
    vexo_rpc_control(&lr->rpc, 6, nullptr);
    // A blocking receive would keep the thread from ever seeing a stop.
    vexo_hal_net_set_timeout(lr->rpc.socket, 1000, TRANS_RECV);
    // Published before the thread starts, because recv_thread looks up senders through
    // lan_rpc_node_find_by_ip, which finds nothing while pLanRpc is null.
    pLanRpc = lr;
    const thrd_param_s param = {4096, 4, "lan_rpc"};
    rc = CreateAndStart(&lr->thread, nullptr, nullptr, recv_thread, lr, &param);
    if (rc != 0) {
        PR_ERR("CreateAndStart error %d", int(rc));
        // Withdrawn before init_undo frees the struct, so the pointer does not outlast it.
        pLanRpc = nullptr;
        init_undo(lr);
        return rc;
    }
    return 0;
}

// Replaces the device key in memory; the stored key is not written, so the next start reads the
// stored one again.
i32 lan_rpc_session_key_set(const u8 key[16])
{
    if (pLanRpc == nullptr || key == nullptr) {
        return OPRT_COM_ERROR;
    }
    vexo::MutexGuard g(pLanRpc->mutex);
    memcpy(pLanRpc->device_key, key, 16);
    pLanRpc->device_key[16] = 0;
    PR_DEBUG("lan rpc session key set");
    return 0;
}

// The socket of the endpoint, or -1 before lan_rpc_init has succeeded. It stays owned by the
// endpoint.
i32 lan_rpc_fd_get(void) { return pLanRpc != nullptr ? pLanRpc->rpc.socket : -1; }

i32 lan_rpc_method_register(const char *name, rpc_method_cb handler, void *user_data)
{
    if (pLanRpc == nullptr) {
        return OPRT_COM_ERROR;
    }
    return vexo_rpc_method_register(&pLanRpc->rpc, name, handler, user_data);
}

// Calls one node by id and waits for the answer. The request remains the caller's on every path,
// because lan_rpc_init set the endpoint to keep it.
i32 lan_rpc_master_call_sync(const char *id, jrpc_s *request, jrpc_s *response, u32 timeout_s)
{
    u8 key[16];
    rpc_target_s to;
    if (pLanRpc == nullptr || !node_target(id, &to, key)) {
        return LAN_RPC_NO_NODE;
    }
    const i32 rc = vexo_rpc_call_sync_to(&pLanRpc->rpc, &to, request, response, timeout_s);
    memset(key, 0, sizeof(key));
    return rc;
}

// Same ownership as lan_rpc_master_call_sync, but the peer is the current master and the key is
// the device key.
i32 lan_rpc_slave_call_sync(jrpc_s *request, jrpc_s *response, u32 timeout_s)
{
    lan_rpc_master_info_s info;
    if (!master_get(&info)) {
        return OPRT_COM_ERROR;
    }
    u8 key[16];
    const rpc_target_s to = device_target(info, key);
    const i32 rc = vexo_rpc_call_sync_to(&pLanRpc->rpc, &to, request, response, timeout_s);
    memset(key, 0, sizeof(key));
    return rc;
}

// Unlike the synchronous calls this one consumes the request, so the early return has to delete it
// as well.
i32 lan_rpc_master_call_notify(const char *id, jrpc_s *request)
{
    u8 key[16];
    rpc_target_s to;
    if (pLanRpc == nullptr || !node_target(id, &to, key)) {
        jrpc_delete(request);
        return LAN_RPC_NO_NODE;
    }
    const i32 rc = vexo_rpc_call_notify_to(&pLanRpc->rpc, &to, request);
    memset(key, 0, sizeof(key));
    return rc;
}

i32 lan_rpc_slave_call_notify(jrpc_s *request)
{
    lan_rpc_master_info_s info;
    if (!master_get(&info)) {
        jrpc_delete(request);
        return OPRT_COM_ERROR;
    }
    u8 key[16];
    const rpc_target_s to = device_target(info, key);
    const i32 rc = vexo_rpc_call_notify_to(&pLanRpc->rpc, &to, request);
    memset(key, 0, sizeof(key));
    return rc;
}

// Consumes the request on success and failure alike. A master must be known even when id names
// another node, because the lookup runs first.
i32 lan_rpc_call_async(const char *id, jrpc_s *request, rpc_async_result_cb cb, void *user_data, u32 timeout_s)
{
    lan_rpc_master_info_s info;
    if (!master_get(&info)) {
        jrpc_delete(request);
        return LAN_RPC_NO_NODE;
    }
    u8 key[16];
    rpc_target_s to;
    // The master is reached under the device key; other ids need a row in the node table and use
    // the key stored there.
    if (id != nullptr && same_id(id, info.master.id)) {
        to = device_target(info, key);
    } else if (!node_target(id, &to, key)) {
        jrpc_delete(request);
        return LAN_RPC_NO_NODE;
    }
    const i32 rc = vexo_rpc_call_async_to(&pLanRpc->rpc, &to, request, cb, user_data, timeout_s);
    memset(key, 0, sizeof(key));
    return rc;
}

// Adds a node or refreshes a known one. A refresh updates address, attr and expiry but keeps the
// stored key, so repeated announcements do not undo lan_rpc_node_key_set.
i32 lan_rpc_node_add(const lan_rpc_node_s *node)
{
    if (pLanRpc == nullptr || node == nullptr) {
        return OPRT_COM_ERROR;
    }
    {
        vexo::MutexGuard g(pLanRpc->mutex);
        node_entry_s *e = find_locked(node->id);
        if (e != nullptr) {
            e->node.addr = node->addr;
            e->expiry = uptime_s() + LAN_RPC_NODE_TTL_S;
            if (e->node.attr != node->attr) {
                if (pLanRpc->cfg.node_event_cb != nullptr) {
                    pLanRpc->cfg.node_event_cb(LAN_RPC_NODE_ATTR_CHANGED, &e->node);
                }
                e->node.attr = node->attr;
            }
            return 0;
        }
    }
    node_entry_s *e = static_cast<node_entry_s *>(Malloc(sizeof(node_entry_s)));
    if (e == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    memset(e, 0, sizeof(*e));
    e->node = *node;
    // Ends the id even if the caller filled the whole field, so it can be logged and compared as
    // text.
    e->node.id[LAN_RPC_ID_LEN] = '\0';
    // A key passed in by the caller is discarded: new nodes start without one, and
    // lan_rpc_node_key_set is the way to give them theirs.
    memset(e->node.key, 0, sizeof(e->node.key));
    e->expiry = uptime_s() + LAN_RPC_NODE_TTL_S;
    lan_rpc_node_s copy;
    {
        vexo::MutexGuard g(pLanRpc->mutex);
        e->next = pLanRpc->nodes;
        pLanRpc->nodes = e;
        // The event gets this copy, since the row itself may be expired and freed by another
        // thread once the lock is gone.
        copy = e->node;
    }
    if (pLanRpc->cfg.node_event_cb != nullptr) {
        pLanRpc->cfg.node_event_cb(LAN_RPC_NODE_ADDED, &copy);
    }
    return 0;
}

// Works in two steps: lapsed rows are moved to a private list under the lock, then reported and
// freed without it, so the callback may use the node functions.
void lan_rpc_node_timeout_check(void)
{
    if (pLanRpc == nullptr) {
        return;
    }
    const u32 now = uptime_s();
    node_entry_s *expired = nullptr;
    {
        vexo::MutexGuard g(pLanRpc->mutex);
        node_entry_s **link = &pLanRpc->nodes;
        // tail points at the link to fill next, which appends in table order without a special
        // case for the first row.
        node_entry_s **tail = &expired;
        while (*link != nullptr) {
            node_entry_s *e = *link;
            // The signed difference survives a wrap of the uptime counter: expiry 5 and now
            // 4294967290 give 11, still alive. Expiry 100 at now 100 gives 0 and lapses.
            if (i32(e->expiry - now) <= 0) {
                *link = e->next;
                e->next = nullptr;
                *tail = e;
                tail = &e->next;
            } else {
                link = &e->next;
            }
        }
    }
    while (expired != nullptr) {
        node_entry_s *e = expired;
        expired = e->next;
        if (pLanRpc->cfg.node_event_cb != nullptr) {
            pLanRpc->cfg.node_event_cb(LAN_RPC_NODE_EXPIRED, &e->node);
        }
        // The row holds a node key, so it is cleared before the memory goes back.
        memset(e, 0, sizeof(*e));
        Free(e);
    }
}

// Returns 1 when found and 0 otherwise. The copy in out includes the node key, so callers should
// wipe it after use.
i32 lan_rpc_node_find_by_id(const char *id, lan_rpc_node_s *out)
{
    if (pLanRpc == nullptr || id == nullptr) {
        return 0;
    }
    vexo::MutexGuard g(pLanRpc->mutex);
    node_entry_s *e = find_locked(id);
    if (e == nullptr) {
        return 0;
    }
    if (out != nullptr) {
        *out = e->node;
    }
    return 1;
}

// Rows are added at the head, so if two share an address the one added last is returned. The
// result follows lan_rpc_node_find_by_id.
i32 lan_rpc_node_find_by_ip(unw_ip_addr addr, lan_rpc_node_s *out)
{
    if (pLanRpc == nullptr) {
        return 0;
    }
    vexo::MutexGuard g(pLanRpc->mutex);
    for (node_entry_s *e = pLanRpc->nodes; e != nullptr; e = e->next) {
        if (e->node.addr == addr) {
            if (out != nullptr) {
                *out = e->node;
            }
            return 1;
        }
    }
    return 0;
}

i32 lan_rpc_node_find_ip_by_id(const char *id, unw_ip_addr *addr)
{
    lan_rpc_node_s node;
    if (lan_rpc_node_find_by_id(id, &node) == 0) {
        return 0;
    }
    if (addr != nullptr) {
        *addr = node.addr;
    }
    memset(node.key, 0, sizeof(node.key));
    return 1;
}

// The node must already be in the table. Sixteen bytes are read from key and the last stored byte
// is set to zero.
i32 lan_rpc_node_key_set(const char *id, const u8 key[17])
{
    if (pLanRpc == nullptr || id == nullptr || key == nullptr) {
        return OPRT_COM_ERROR;
    }
    vexo::MutexGuard g(pLanRpc->mutex);
    node_entry_s *e = find_locked(id);
    if (e == nullptr) {
        return OPRT_COM_ERROR;
    }
    memcpy(e->node.key, key, 16);
    e->node.key[16] = 0;
    PR_DEBUG("lan rpc node %s key set", e->node.id);
    return 0;
}

// Hands the callback a snapshot of the table. The array is wiped and freed when the callback
// returns, so it must not keep the pointer.
i32 lan_rpc_node_output(lan_rpc_node_output_cb cb, void *user_data)
{
    if (pLanRpc == nullptr || cb == nullptr) {
        return OPRT_COM_ERROR;
    }
    lan_rpc_node_s *copy = nullptr;
    u32 count = 0;
    {
        // Counting and copying share one lock; a node added between them would overrun the array.
        vexo::MutexGuard g(pLanRpc->mutex);
        for (node_entry_s *e = pLanRpc->nodes; e != nullptr; e = e->next) {
            count++;
        }
        // An empty table is reported as an error and the callback is not run.
        if (count == 0) {
            PR_NOTICE("lan rpc node is empty");
            return OPRT_COM_ERROR;
        }
        copy = static_cast<lan_rpc_node_s *>(Malloc(count * sizeof(lan_rpc_node_s)));
        if (copy == nullptr) {
            return OPRT_MALLOC_FAILED;
        }
        u32 i = 0;
        for (node_entry_s *e = pLanRpc->nodes; e != nullptr; e = e->next) {
            copy[i++] = e->node;
        }
    }
    cb(copy, count, user_data);
    memset(copy, 0, count * sizeof(lan_rpc_node_s));
    Free(copy);
    return 0;
}
