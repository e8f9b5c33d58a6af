// The queue, the sender thread "lan_msg_send" and the one current peer.
#include <atomic>
#include <cstring>

#include "lan_msg_reliable_trans.h"
#include "lan_msg_seqno.h"
#include "lan_rpc.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "uni_thread.h"
#include "vexo_guard.h"
#include "vexo_hal.h"

namespace
{

// Queues messages for the current peer and sends them from one thread. A send call appends a node
// and wakes the thread when the queue was empty; the thread waits a moment, takes the whole queue
// as a batch, and works through it without holding the mutex. Each step merges neighbours, takes a
// sequence number, builds the request and calls the peer with retries. Init has to come first,
// then a peer must be added before messages are accepted. The mutex guards the queue and the peer,
// while the failure count is atomic.
constexpr u32 kGatherMs = 100;
constexpr u32 kSemMax = 10;

// One message waiting to be sent. The node owns data from the moment it is queued; merged is 1
// once data has been replaced by func_merge's result.
struct lan_msg_node_s {
    lan_msg_node_s *next;
    void *data;
    lan_msg_type_s *type;
    void *arg;
    u32 merged;
};

// A plain singly linked list that takes no lock: the shared queue needs the mutex around it, a
// batch belongs to the sender thread alone. Copying the struct copies the two pointers and not the
// nodes, so one of the copies has to be reset.
struct msg_list_s {
    lan_msg_node_s *head = nullptr;
    lan_msg_node_s *tail = nullptr;

    bool empty() const { return head == nullptr; }
    void push(lan_msg_node_s *n)
    {
        n->next = nullptr;
        if (tail != nullptr) {
            tail->next = n;
        } else {
            head = n;
        }
        tail = n;
    }
    lan_msg_node_s *pop()
    {
        lan_msg_node_s *n = head;
        if (n != nullptr) {
            head = n->next;
            // Without this, the next push would append to a node that is already gone.
            if (head == nullptr) {
                tail = nullptr;
            }
            n->next = nullptr;
        }
        return n;
    }
};

struct lan_msg_mag_s {
    std::atomic<bool> started{false};
    u16 prm[4] = {};
    // Under mutex: the queue, its count, the peer.
    msg_list_s queue;
    u32 queued = 0;
    lan_msg_seqno_node_s *peer_seq = nullptr;
    char peer_id[LAN_MSG_ID_LEN + 1] = {};
    // Atomic because the sender thread counts without the mutex while a peer change may reset it.
    std::atomic<u16> fail_cnt{0};
    sem_handle sem = nullptr;
    mutex_handle mutex = nullptr;
    THRD_HANDLE thread = nullptr;
};

lan_msg_mag_s lan_msg_mag;

// Releases a message's data and the node; never calls func_sent.
void __lan_msg_del_node(lan_msg_node_s *n)
{
    // Merged data came from func_merge and not from the sender, so the type's func_free is not
    // used on it. Data of a type without func_free goes to Free as well and must come from the
    // matching allocator.
    if (n->merged != 0) {
        Free(n->data);
    } else if (lan_msg_reli_trans_type_check(n->type) == OPRT_OK && n->type->cfg.func_free != nullptr) {
        n->type->cfg.func_free(n->data, n->arg);
    } else {
        Free(n->data);
    }
    Free(n);
}

void drop_head(msg_list_s *batch)
{
    lan_msg_node_s *n = batch->pop();
    if (n != nullptr) {
        __lan_msg_del_node(n);
    }
}

// Replaces the head and the neighbours of the same type by one message. It stops at the first
// other type or at LAN_MSG_MERGE_MAX, so the order stays: A1 A2 A3 B becomes A B. The batch must
// not be empty.
void __merge_msg(msg_list_s *batch)
{
    lan_msg_node_s *h = batch->head;
    if (lan_msg_reli_trans_type_check(h->type) != OPRT_OK) {
        PR_ERR("type:%d is invalid", OPRT_INVALID_PARM);
        return;
    }
    if (h->type->cfg.func_merge == nullptr || h->next == nullptr || h->merged != 0) {
        return;
    }
    lan_msg_merge_s m = {};
    for (lan_msg_node_s *n = h; n != nullptr && n->type == h->type && m.count < LAN_MSG_MERGE_MAX; n = n->next) {
        m.msgs[m.count++] = n->data;
    }
    if (m.count < 2) {
        PR_DEBUG("not merge.");
        return;
    }
    h->type->cfg.func_merge(&m, h->type->cfg.merge_data);
    // Nothing has been released up to here, so after a failed merge the messages still go out one
    // by one.
    if (m.merged == nullptr) {
        PR_WARN("merge fail.");
        return;
    }
    void *old = h->data;
    h->data = m.merged;
    h->merged = 1;
    // The old data belongs to the sender and is released with the head's own arg, which stays in
    // the node for func_sent.
    if (h->type->cfg.func_free != nullptr) {
        h->type->cfg.func_free(old, h->arg);
    } else {
        Free(old);
    }
    // The head already stands for the first message, so with a count of 3 two nodes are unlinked.
    for (u8 i = 1; i < m.count; ++i) {
        lan_msg_node_s *n = h->next;
        h->next = n->next;
        // If the last node was merged in, the tail has to move back to the head, or it would point
        // to freed memory.
        if (batch->tail == n) {
            batch->tail = h;
        }
        __lan_msg_del_node(n);
    }
    PR_DEBUG("merge msg cnt:%d.", int(m.count));
}

// Attempts 0, 1, 2 and 3 get 1, 1, 2 and 3, so later attempts wait longer and none gets 0.
u32 attempt_timeout(u32 k) { return k < 2 ? 1 : k; }

// Releases the request on both outcomes. On success the head stays in the batch for the caller; on
// failure it is already dropped, so the caller must not touch its node again. With 0 attempts the
// message is dropped unsent.
i32 __send_rpc_msg_and_retry(msg_list_s *batch, jrpc_s *request)
{
    lan_msg_mag_s &g = lan_msg_mag;
    const u16 attempts = g.prm[1];
    const u16 limit = g.prm[2];
    const u16 drop = g.prm[3];
    i32 rc = OPRT_COM_ERROR;
    for (u32 k = 0; k < attempts; ++k) {
        jrpc_s response = {};
        rc = lan_rpc_slave_call_sync(request, &response, attempt_timeout(k));
        if (rc == OPRT_OK) {
            jrpc_delete(request);
            jrpc_delete(&response);
            PR_DEBUG("send lan lnk msg OK \n");
            g.fail_cnt.store(0);
            return OPRT_OK;
        }
        jrpc_delete(&response);
        PR_WARN("send lan lnk msg failed err[%d] cnt[%d] \n", rc, int(k + 1));
        // The count runs across messages and goes back to 0 on a success, a peer change or a
        // cleared state.
        const u16 cnt = u16(g.fail_cnt.fetch_add(1) + 1);
        if (cnt > limit) {
            PR_WARN("total retry cnt:%d, drop msg", int(cnt));
            // Drops one less than drop, because the head is dropped once more after the loop: with
            // drop = 3, two go here and one below. The batch may run empty before that.
            for (u16 i = 0; i + 1 < drop && batch->head != nullptr; ++i) {
                drop_head(batch);
            }
            // Going back by 2 leaves the count close to the limit. With a limit of 5, the sixth
            // failure sets it to 4, and two more failures in a row trigger the next drop.
            g.fail_cnt.store(u16(cnt >= 2 ? cnt - 2 : 0));
            break;
        }
    }
    PR_WARN("send lan lnk msg failed.  drop msg \n");
    drop_head(batch);
    jrpc_delete(request);
    return rc;
}

// Copies the current id out under the lock, so the caller can log it after the lock is released.
bool peer_changed(const char *batch_peer, char *now)
{
    vexo::MutexGuard l(lan_msg_mag.mutex);
    strcpy(now, lan_msg_mag.peer_id);
    return strcmp(now, batch_peer) != 0;
}

// Empties the batch. Every round drops at least the head, whether it was sent, failed or could not
// be converted, so the loop ends.
void send_batch(msg_list_s *batch, const char *peer)
{
    lan_msg_mag_s &g = lan_msg_mag;
    while (!batch->empty()) {
        __merge_msg(batch);
        lan_msg_node_s *n = batch->head;
        lan_msg_seqno_node_s *seq_node = nullptr;
        {
            vexo::MutexGuard l(g.mutex);
            seq_node = g.peer_seq;
        }
        // Taken once per message: the retries repeat the same request and with it the same number.
        // A message that then fails to convert has still used its number up. Without a peer the
        // number is 0.
        const i32 seq = seq_node != nullptr ? lan_msg_seqno_take_send(seq_node) : 0;
        const i32 trc = lan_msg_reli_trans_type_check(n->type);
        if (trc != OPRT_OK || n->type->cfg.func_msg2Json == nullptr) {
            PR_ERR("type:%d ret:%d or func_msg2Json is null.", 0, trc);
            drop_head(batch);
            continue;
        }
        jrpc_s request = {};
        const i32 jrc = n->type->cfg.func_msg2Json(n->data, seq, n->type->cfg.msg2json_data, &request);
        if (jrc != OPRT_OK) {
            PR_ERR("func_msg2Json op_ret:%d \n", jrc);
            drop_head(batch);
            continue;
        }
        // n is valid after this call only if it succeeded, since a failure has freed the node.
        if (__send_rpc_msg_and_retry(batch, &request) == OPRT_OK) {
            if (n->type->cfg.func_sent != nullptr) {
                // A merged message is reported once, with the merged data and the first message's
                // arg; the ones merged into it get no call of their own.
                n->type->cfg.func_sent(0, peer, n->data, n->arg);
            }
            drop_head(batch);
        }
        char now[LAN_MSG_ID_LEN + 1];
        // Checked after every message because a call with retries can take long enough for the
        // peer to be replaced. The rest of the batch was meant for the old peer and is dropped.
        if (peer_changed(peer, now)) {
            PR_NOTICE("id[%s] -> [%s]. discard cur msg", peer, now);
            // Takes the mutex itself, which peer_changed has released by now. It resets the
            // failure count and the new peer's receive number.
            lan_msg_peer_node_clear_com_stat(nullptr);
            while (!batch->empty()) {
                drop_head(batch);
            }
            return;
        }
    }
}

void lan_msg_send_thread(void *)
{
    lan_msg_mag_s &g = lan_msg_mag;
    while (GetThrdSta(g.thread) == THRD_STA_RUNNING) {
        if (vexo_hal_semaphore_wait(g.sem) != OPRT_OK) {
            continue;
        }
        // Gives further messages time to join the queue, so that neighbours can be merged.
        vexo_hal_system_sleep(kGatherMs);
        msg_list_s batch;
        char peer[LAN_MSG_ID_LEN + 1];
        {
            vexo::MutexGuard l(g.mutex);
            // Happens when the queue was cleared after the wake-up had been posted.
            if (g.queue.empty()) {
                PR_DEBUG("list is empty");
                continue;
            }
            // The nodes now belong to this thread. Resetting the queue under the same lock keeps
            // senders and the clearing call away from them, and the count of 0 makes the next
            // message post again.
            batch = g.queue;
            g.queue = msg_list_s{};
            PR_DEBUG("send node len=%d", int(g.queued));
            g.queued = 0;
            memcpy(peer, g.peer_id, sizeof(peer));
        }
        send_batch(&batch, peer);
    }
}

// Undoes a partial start. Handles that were not created are null and are skipped.
void release_start(lan_msg_mag_s &g)
{
    if (g.sem != nullptr) {
        vexo_hal_semaphore_release(g.sem);
        g.sem = nullptr;
    }
    if (g.mutex != nullptr) {
        vexo_hal_mutex_release(g.mutex);
        g.mutex = nullptr;
    }
}

}  // namespace

VEXO_API i32 lan_msg_reli_trans_init(const u16 params[4])
{
    lan_msg_mag_s &g = lan_msg_mag;
    if (params == nullptr) {
        PR_ERR("param is NULL");
        return OPRT_INVALID_PARM;
    }
    // A second call keeps the first parameters and ignores the new ones.
    if (g.started.load()) {
        PR_WARN("alread inited");
        return OPRT_OK;
    }
    memcpy(g.prm, params, sizeof(g.prm));
    g.queue = msg_list_s{};
    g.queued = 0;
    i32 rc = vexo_hal_mutex_create_init(&g.mutex);
    if (rc != OPRT_OK) {
        PR_ERR("vexo_hal_mutex_create_init error:%d", rc);
        g.mutex = nullptr;
        return rc;
    }
    rc = vexo_hal_semaphore_create_init(&g.sem, 0, kSemMax);
    if (rc != OPRT_OK) {
        PR_ERR("vexo_hal_semaphore_create_init error:%d", rc);
        g.sem = nullptr;
        release_start(g);
        return rc;
    }
    rc = lan_msg_reli_trans_type_init();
    if (rc != OPRT_OK) {
        PR_ERR("lan_msg_reli_trans_type_init error:%d", rc);
        release_start(g);
        return rc;
    }
    const thrd_param_s param = {4096, 4, "lan_msg_send"};
    rc = CreateAndStart(&g.thread, nullptr, nullptr, lan_msg_send_thread, nullptr, &param);
    if (rc != OPRT_OK) {
        // Nothing of this start stays behind: a later start makes all anew.
        PR_ERR("CreateAndStart error:%d", rc);
        g.thread = nullptr;
        release_start(g);
        return rc;
    }
    // Set last, because the other calls take this flag as the sign that mutex and semaphore exist.
    g.started.store(true);
    return OPRT_OK;
}

// On success the queue owns data and releases it after sending or dropping it; on an error it
// stays with the caller. peer_id must be the current peer, compared over LAN_MSG_ID_LEN
// characters.
VEXO_API i32 lan_msg_reli_send(lan_msg_type_s *type, const char *peer_id, void *data, void *arg)
{
    lan_msg_mag_s &g = lan_msg_mag;
    if (peer_id == nullptr || peer_id[0] == '\0' || data == nullptr) {
        PR_ERR("param is NULL");
        return OPRT_INVALID_PARM;
    }
    const i32 trc = lan_msg_reli_trans_type_check(type);
    if (trc != OPRT_OK) {
        PR_ERR("type is invalid");
        return trc;
    }
    if (!g.started.load()) {
        PR_ERR("not init");
        return OPRT_INVALID_PARM;
    }
    vexo::MutexGuard l(g.mutex);
    if (strncmp(peer_id, g.peer_id, LAN_MSG_ID_LEN) != 0 || g.peer_id[0] == '\0') {
        PR_WARN("id %s is not match %s", peer_id, g.peer_id);
        return OPRT_INVALID_PARM;
    }
    auto *n = static_cast<lan_msg_node_s *>(Malloc(sizeof(lan_msg_node_s)));
    if (n == nullptr) {
        PR_ERR("malloc %d error", int(sizeof(lan_msg_node_s)));
        PR_ERR("id %s _lan_msg_new_send_node error", peer_id);
        return OPRT_MALLOC_FAILED;
    }
    *n = lan_msg_node_s{nullptr, data, type, arg, 0};
    g.queue.push(n);
    // Only the step from 0 to 1 posts: one wake-up is enough, since the thread takes the whole
    // queue.
    if (++g.queued == 1) {
        PR_DEBUG("lan_msg_reli_send. vexo_hal_semaphore_post.");
        const i32 rc = vexo_hal_semaphore_post(g.sem);
        if (rc != OPRT_OK) {
            PR_ERR("vexo_hal_semaphore_post Fails %d", rc);
            // An error leaves the data with the caller, so the message
            // must not stay queued as well (it is the only one: the count
            // was 0).
            g.queue = msg_list_s{};
            g.queued = 0;
            Free(n);
            return rc;
        }
    }
    return OPRT_OK;
}

// Makes the id the current peer, replacing the one before. A known id goes on with its send
// number, while its receive number starts again at 0, so the peer may count from 1 again.
VEXO_API i32 lan_msg_add_peer_node(const char *peer_id)
{
    lan_msg_mag_s &g = lan_msg_mag;
    if (peer_id == nullptr || peer_id[0] == '\0') {
        return OPRT_INVALID_PARM;
    }
    if (!g.started.load()) {
        PR_ERR("not init");
        return OPRT_INVALID_PARM;
    }
    // Held across the sequence calls, which take the table's mutex inside it. Code that needs both
    // must lock in this order.
    vexo::MutexGuard l(g.mutex);
    PR_DEBUG("lan_msg_add_peer_node id:%s \n", peer_id);
    const size_t len = strnlen(peer_id, LAN_MSG_ID_LEN);
    memcpy(g.peer_id, peer_id, len);
    g.peer_id[len] = '\0';
    g.fail_cnt.store(0);
    lan_msg_seqno_node_s *n = lan_msg_seqno_find(g.peer_id);
    if (n == nullptr) {
        const i32 rc = lan_msg_init_seqno(g.peer_id);
        if (rc != OPRT_OK) {
            PR_ERR("lan_msg_init_seqno Fails %d", rc);
            return rc;
        }
        n = lan_msg_seqno_find(g.peer_id);
        if (n == nullptr) {
            PR_ERR("lan_msg_get_seqno Fails %d", OPRT_INVALID_PARM);
            return OPRT_INVALID_PARM;
        }
    }
    g.peer_seq = n;
    lan_msg_seqno_set_recv(n, 0);
    PR_DEBUG("send seq:%d recv seq:%d", int(lan_msg_seqno_send(n)), 0);
    return OPRT_OK;
}

// Clears only what is still queued, whatever id is passed. A batch the thread has already taken
// goes on, and the current peer stays set. func_free runs with the mutex held.
VEXO_API i32 lan_msg_del_all_peer_node(const char *)
{
    lan_msg_mag_s &g = lan_msg_mag;
    if (!g.started.load()) {
        return OPRT_OK;
    }
    vexo::MutexGuard l(g.mutex);
    while (!g.queue.empty()) {
        __lan_msg_del_node(g.queue.pop());
    }
    g.queued = 0;
    return OPRT_OK;
}

VEXO_API i32 lan_msg_stop_peer_node(const char *) { return OPRT_OK; }
VEXO_API i32 lan_msg_del_peer_node(const char *) { return OPRT_OK; }

namespace
{
// The entry may be used after the lock is released, because the sequence table does not free
// entries.
lan_msg_seqno_node_s *current_peer_seq()
{
    vexo::MutexGuard l(lan_msg_mag.mutex);
    return lan_msg_mag.peer_seq;
}
}  // namespace

// Works on the current peer and ignores the id. Without a peer only the failure count is reset,
// and the call still succeeds.
VEXO_API i32 lan_msg_peer_node_clear_com_stat(const char *)
{
    if (!lan_msg_mag.started.load()) {
        PR_DEBUG("not init");
        return OPRT_INVALID_PARM;
    }
    lan_msg_mag.fail_cnt.store(0);
    lan_msg_seqno_node_s *n = current_peer_seq();
    if (n != nullptr) {
        lan_msg_seqno_set_recv(n, 0);
    }
    return OPRT_OK;
}

VEXO_API i32 lan_msg_get_recv_seq(const char *, i32 *out)
{
    if (!lan_msg_mag.started.load() || out == nullptr) {
        PR_ERR("not init");
        return OPRT_INVALID_PARM;
    }
    lan_msg_seqno_node_s *n = current_peer_seq();
    if (n == nullptr) {
        return OPRT_INVALID_PARM;
    }
    *out = lan_msg_seqno_recv(n);
    return OPRT_OK;
}

// Without a current peer nothing is stored, yet the result is OPRT_OK; the read and accept calls
// report an error in that case.
VEXO_API i32 lan_msg_set_recv_seq(const char *, i32 seq)
{
    if (!lan_msg_mag.started.load()) {
        PR_ERR("not init");
        return OPRT_INVALID_PARM;
    }
    lan_msg_seqno_node_s *n = current_peer_seq();
    if (n != nullptr) {
        lan_msg_seqno_set_recv(n, seq);
    }
    return OPRT_OK;
}

// Returns 1 for a new number and 0 for an old one, so OPRT_OK is not the sign of success here. An
// error code means not started or no peer.
VEXO_API i32 lan_msg_accept_recv_seq(const char *, i32 seq, i32 *cur)
{
    if (!lan_msg_mag.started.load()) {
        PR_ERR("not init");
        return OPRT_INVALID_PARM;
    }
    lan_msg_seqno_node_s *n = current_peer_seq();
    if (n == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return lan_msg_seqno_accept_recv(n, seq, cur);
}
