// Message queues and their loop. One mutex per queue guards the list, the
// count and the callback table; a semaphore counts queued messages and
// wakes the loop. The loop records the message it is delivering, so that an
// unregistration can leave the release of what that delivery uses to the
// loop, and the queue's release and the loop's end meet in a handshake of
// bits: whichever comes second frees the queue, so a release never frees
// it under a running callback, even one that asked for the release.
#include <string.h>

#include "atomic_field.h"
#include "checked_lock.h"
#include "list_util.h"
#include "mem_pool.h"
#include "msg_queue_internal.h"
#include "uni_log.h"
#include "vexo_hal.h"

namespace
{

// Bits of msg_queue_s::life.
constexpr u32 kLoopBound = 1u << 0;    // a module thread will run the loop
constexpr u32 kLoopRunning = 1u << 1;  // the loop has started
constexpr u32 kLoopEnded = 1u << 2;    // the loop has left and touches nothing more
constexpr u32 kReleased = 1u << 3;     // stop requested
constexpr u32 kOrphaned = 1u << 4;     // the release gave up waiting: the loop frees

}  // namespace

struct msg_queue_s {
    list_head_s msgs; /* head first */
    u16 count;        /* the message being delivered stays counted until freed */
    mutex_handle mutex;
    sem_handle sem;
    msg_cb *table; /* NULL marks a free slot */
    u16 capacity;
    u16 registered;
    u32 life; /* kLoop* and kReleased/kOrphaned bits, accessed atomically */
    msg_node_s *in_flight;
    msg_id in_flight_id;
    vexo::msg_done_cb in_flight_done;
    void *in_flight_done_obj;
};

namespace
{

constexpr u32 kSemMax = 1000;
constexpr u32 kTableStep = 4;
constexpr i32 kSemWaitFailed = -271;
constexpr i32 kNetInterrupted = -2;
constexpr i32 kReleasePolls = 10;
constexpr u32 kReleasePollMs = 10;

thread_local msg_queue_s *tls_loop_queue = nullptr;

msg_node_s *node_of(list_head_s *link)
{
    return vexo_list_entry(link, msg_node_s, node);
}

i32 wait_sem(msg_queue_s *q)
{
    for (;;) {
        const i32 rc = vexo_hal_semaphore_wait(q->sem);
        if (rc == kSemWaitFailed && vexo_hal_net_get_errno() == kNetInterrupted) {
            continue;
        }
        return rc;
    }
}

// Caller holds the lock. The message being delivered is left alone: its
// callback was chosen already.
void invalidate_locked(msg_queue_s *q, msg_id id)
{
    vexo::list_find(&q->msgs, [q, id](list_head_s *n) {
        msg_node_s *m = node_of(n);
        if (m->msg.msgID == id && m != q->in_flight) {
            m->msg.msgID = INVALID_MSG_ID;
            PR_DEBUG("<InvalidMsgNodeInQueue> there are invalid msgid!!");
        }
        return false;
    });
}

i32 free_queue(msg_queue_s *q)
{
    i32 rc = vexo_hal_mutex_release(q->mutex);
    if (rc != OPRT_OK) {
        return rc;
    }
    rc = vexo_hal_semaphore_release(q->sem);
    if (rc != OPRT_OK) {
        return rc;
    }
    Free(q->table);
    // Their data belongs to nobody now and is not freed.
    vexo::list_find(&q->msgs, [](list_head_s *n) {
        Free(node_of(n));
        return false;
    });
    Free(q);
    return OPRT_OK;
}

// The first queued message that match accepts, left in the queue.
template <typename Match>
i32 find_message(msg_queue_s *q, msg_node_s **node_out, i32 none, Match match)
{
    if (q == nullptr || node_out == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return vexo::with_lock(q->mutex, [&] {
        list_head_s *hit = vexo::list_find(&q->msgs, [&](list_head_s *n) { return match(node_of(n)); });
        if (hit == nullptr) {
            return none;
        }
        *node_out = node_of(hit);
        return OPRT_OK;
    });
}

// Takes the head for delivery: its callback, or nullptr to drop it.
msg_node_s *take_head(msg_queue_s *q, msg_cb *cb)
{
    vexo::CheckedLock lock(q->mutex);
    if (lock.rc() != OPRT_OK || vexo_list_empty(&q->msgs) != 0) {
        return nullptr;
    }
    msg_node_s *m = node_of(q->msgs.next);
    const msg_id id = m->msg.msgID;
    *cb = (id != INVALID_MSG_ID && id < q->capacity) ? q->table[id] : nullptr;
    q->in_flight = m;
    q->in_flight_id = id;
    return m;
}

// Unlinks the delivered message and runs what an unregistration left to it.
void finish_delivery(msg_queue_s *q, msg_node_s *m)
{
    vexo::msg_done_cb done = nullptr;
    void *done_obj = nullptr;
    {
        vexo::CheckedLock lock(q->mutex);
        vexo_list_del(&m->node);
        --q->count;
        q->in_flight = nullptr;
        done = q->in_flight_done;
        done_obj = q->in_flight_done_obj;
        q->in_flight_done = nullptr;
        q->in_flight_done_obj = nullptr;
    }
    Free(m);
    if (done != nullptr) {
        done(done_obj);
    }
}

}  // namespace

namespace vexo
{

i32 AddMsgNodeToQueue(msg_queue_s *queue, msg_id id, void *data, u32 len, bool to_tail, bool *queued)
{
    *queued = false;
    if (queue == nullptr) {
        return OPRT_INVALID_PARM;
    }
    auto *m = static_cast<msg_node_s *>(Malloc(sizeof(msg_node_s)));
    if (m == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    i32 rc = vexo_hal_mutex_lock(queue->mutex);
    if (rc != OPRT_OK) {
        Free(m);
        return rc;
    }
    m->msg.msgID = id;
    m->msg.pMsgData = data;
    m->msg.msgDataLen = len;
    if (to_tail) {
        vexo_list_add_tail(&m->node, &queue->msgs);
    } else {
        vexo_list_add(&m->node, &queue->msgs);
    }
    ++queue->count;
    *queued = true;
    rc = vexo_hal_mutex_unlock(queue->mutex);
    if (rc != OPRT_OK) {
        return rc;
    }
    return vexo_hal_semaphore_post(queue->sem);
}

i32 msg_unregister_then(msg_queue_s *queue, msg_id id, msg_done_cb done, void *obj)
{
    if (queue == nullptr) {
        return OPRT_INVALID_PARM;
    }
    bool deferred = false;
    {
        vexo::CheckedLock lock(queue->mutex);
        if (lock.rc() != OPRT_OK) {
            return lock.rc();
        }
        if (id >= queue->capacity) {
            return OPRT_INVALID_PARM;
        }
        if (queue->table[id] != nullptr) {
            queue->table[id] = nullptr;
            --queue->registered;
        }
        invalidate_locked(queue, id);
        if (done != nullptr && queue->in_flight != nullptr && queue->in_flight_id == id) {
            queue->in_flight_done = done;
            queue->in_flight_done_obj = obj;
            // The delivery now belongs to no registration: a later one in
            // the same slot, unregistered before this delivery ends, must
            // not take over (and lose) this deferred release.
            queue->in_flight_id = INVALID_MSG_ID;
            deferred = true;
        }
    }
    if (done != nullptr && !deferred) {
        done(obj);
    }
    return OPRT_OK;
}

void msg_queue_bind_loop(msg_queue_s *queue)
{
    field_fetch_or(&queue->life, kLoopBound);
}

}  // namespace vexo

extern "C" {

VEXO_API i32 CreateMsgQueAndInit(msg_queue_s **queue_out)
{
    if (queue_out == nullptr) {
        PR_ERR("create msg queue fails, invalid param");
        return OPRT_INVALID_PARM;
    }
    *queue_out = nullptr;
    auto *q = static_cast<msg_queue_s *>(Malloc(sizeof(msg_queue_s)));
    if (q == nullptr) {
        PR_ERR("malloc fails %d", static_cast<i32>(sizeof(msg_queue_s)));
        return OPRT_MALLOC_FAILED;
    }
    memset(q, 0, sizeof(*q));
    if (vexo_hal_mutex_create_init(&q->mutex) != OPRT_OK) {
        Free(q);
        PR_ERR("create mutex fails");
        return OPRT_MALLOC_FAILED;
    }
    const i32 rc = vexo_hal_semaphore_create_init(&q->sem, 0, kSemMax);
    if (rc != OPRT_OK) {
        vexo_hal_mutex_release(q->mutex);
        Free(q);
        PR_ERR("create semaphore fails");
        return rc;
    }
    vexo::list_init(&q->msgs);
    *queue_out = q;
    return OPRT_OK;
}

VEXO_API i32 PostMessage(msg_queue_s *queue, msg_id id, void *data, u32 len)
{
    bool queued = false;
    return vexo::AddMsgNodeToQueue(queue, id, data, len, true, &queued);
}

VEXO_API i32 PostInstancyMsg(msg_queue_s *queue, msg_id id, void *data, u32 len)
{
    bool queued = false;
    return vexo::AddMsgNodeToQueue(queue, id, data, len, false, &queued);
}

VEXO_API i32 RegisterMsgCb(msg_queue_s *queue, msg_cb callback, msg_id *id_out)
{
    if (queue == nullptr || callback == nullptr || id_out == nullptr) {
        return OPRT_INVALID_PARM;
    }
    vexo::CheckedLock lock(queue->mutex);
    if (lock.rc() != OPRT_OK) {
        return lock.rc();
    }
    if (queue->registered >= queue->capacity) {
        // Ids stay below 0xFFFF, which marks an invalidated message.
        const u32 grown = static_cast<u32>(queue->capacity) + kTableStep;
        if (grown >= INVALID_MSG_ID) {
            return OPRT_MALLOC_FAILED;
        }
        auto *table = static_cast<msg_cb *>(Malloc(grown * sizeof(msg_cb)));
        if (table == nullptr) {
            return OPRT_MALLOC_FAILED;
        }
        memset(table, 0, grown * sizeof(msg_cb));
        if (queue->capacity != 0) {
            memcpy(table, queue->table, queue->capacity * sizeof(msg_cb));
        }
        Free(queue->table);
        queue->table = table;
        queue->capacity = static_cast<u16>(grown);
    }
    u16 slot = 0;
    while (queue->table[slot] != nullptr) {
        ++slot;
    }
    queue->table[slot] = callback;
    ++queue->registered;
    *id_out = slot;
    return OPRT_OK;
}

VEXO_API i32 UnregisterMsgCb(msg_queue_s *queue, msg_id id)
{
    return vexo::msg_unregister_then(queue, id, nullptr, nullptr);
}

VEXO_API void InvalidMsgNodeInQueue(msg_queue_s *queue, msg_id id)
{
    if (queue == nullptr) {
        return;
    }
    vexo::CheckedLock lock(queue->mutex);
    if (lock.rc() == OPRT_OK) {
        invalidate_locked(queue, id);
    }
}

VEXO_API i32 GetMsgNodeFromQueue(msg_queue_s *queue, msg_id id, msg_node_s **node_out)
{
    return find_message(queue, node_out, OPRT_MSG_NOT_FOUND,
                        [id](const msg_node_s *m) { return m->msg.msgID == id; });
}

VEXO_API i32 GetFirstMsgFromQueue(msg_queue_s *queue, msg_node_s **node_out)
{
    return find_message(queue, node_out, OPRT_MSG_LIST_EMPTY, [](const msg_node_s *) { return true; });
}

VEXO_API i32 GetMsgNodeNum(msg_queue_s *queue, u32 *count_out)
{
    if (queue == nullptr || count_out == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return vexo::with_lock(queue->mutex, [&] {
        *count_out = queue->count;
        return OPRT_OK;
    });
}

VEXO_API i32 DelAndFreeMsgNodeFromQueue(msg_queue_s *queue, msg_node_s *node)
{
    if (queue == nullptr || node == nullptr) {
        return OPRT_INVALID_PARM;
    }
    {
        vexo::CheckedLock lock(queue->mutex);
        if (lock.rc() != OPRT_OK) {
            return lock.rc();
        }
        vexo_list_del(&node->node);
        --queue->count;
    }
    Free(node);
    return OPRT_OK;
}

VEXO_API i32 WaitMessage(msg_queue_s *queue, msg_node_s **node_out)
{
    if (queue == nullptr || node_out == nullptr) {
        return OPRT_INVALID_PARM;
    }
    const i32 rc = wait_sem(queue);
    if (rc != OPRT_OK) {
        return rc;
    }
    return GetFirstMsgFromQueue(queue, node_out);
}

VEXO_API void MessageLoop(msg_queue_s *queue)
{
    if (queue == nullptr) {
        return;
    }
    vexo::field_fetch_or(&queue->life, kLoopRunning);
    tls_loop_queue = queue;
    while ((vexo::field_load(&queue->life) & kReleased) == 0) {
        if (wait_sem(queue) != OPRT_OK) {
            continue;
        }
        msg_cb cb = nullptr;
        msg_node_s *m = take_head(queue, &cb);
        if (m == nullptr) {
            continue;
        }
        if (cb != nullptr) {
            cb(&m->msg);
        }
        finish_delivery(queue, m);
    }
    tls_loop_queue = nullptr;
    if ((vexo::field_fetch_or(&queue->life, kLoopEnded) & kOrphaned) != 0) {
        free_queue(queue);
    }
}

VEXO_API i32 ReleaseMsgQue(msg_queue_s *queue)
{
    if (queue == nullptr) {
        return OPRT_INVALID_PARM;
    }
    vexo::field_fetch_or(&queue->life, kReleased);
    u16 wake_id = 0;
    {
        vexo::CheckedLock lock(queue->mutex);
        wake_id = static_cast<u16>(queue->capacity + 1u);
    }
    // The loop finds no callback for the wake-up, then sees the request.
    if (PostInstancyMsg(queue, wake_id, nullptr, 0) != OPRT_OK) {
        vexo_hal_semaphore_post(queue->sem);
    }
    if (tls_loop_queue != queue) {
        for (i32 i = 0; i < kReleasePolls && (vexo::field_load(&queue->life) & kLoopEnded) == 0; ++i) {
            vexo_hal_system_sleep(kReleasePollMs);
        }
    }
    const u32 life = vexo::field_load(&queue->life);
    const bool has_loop = (life & (kLoopBound | kLoopRunning)) != 0;
    if (has_loop && (life & kLoopEnded) == 0 &&
        (vexo::field_fetch_or(&queue->life, kOrphaned) & kLoopEnded) == 0) {
        PR_DEBUG("msg loop still busy, it frees its queue when it ends");
        return OPRT_OK;
    }
    return free_queue(queue);
}

}  // extern "C"
