// The generic timer queue. One mutex guards the list, the count and every
// field of every timer; a dispatch pass takes it once per scan and calls
// each callback without it. The pass also records which timer's callback is
// running, so that a timer deleted meanwhile can hand the release of what
// its callback uses to the pass (timer_delete_then).
#include <string.h>

#include <atomic>
#include <new>

#include "checked_lock.h"
#include "list_util.h"
#include "mem_pool.h"
#include "time_queue_internal.h"
#include "uni_log.h"
#include "uni_time.h"

struct timer_node_s {
    list_head_s node;
    u32 exp_sec; /* expiry on the uptime clock */
    u32 exp_ms;
    u32 period; /* ms */
    u32 armed;
    sys_timer_cb cb;
    timer_id id;
    u32 type;
    void *arg;
    // The pass that last fired it: a timer fires at most once per pass, so a
    // cyclic timer with period 0 cannot keep a pass from ending.
    u32 fired_pass;
};

struct time_queue_s {
    list_head_s timers; /* in the order of adding */
    u16 count;
    mutex_handle mutex;
    // Ids strictly increase along the list; true again whenever it empties.
    bool ordered;
    u32 pass;
    timer_node_s *running; /* the timer whose callback the pass is running */
    vexo::timer_done_cb running_done;
    void *running_done_obj;
    std::atomic<u32> holders;
};

namespace
{

constexpr u32 kMaxId = 0xFFFF;

struct now_s {
    u32 sec;
    u32 ms;
};

now_s read_now()
{
    now_s now{0, 0};
    uni_get_system_time(&now.sec, &now.ms);
    return now;
}

void arm_from(timer_node_s *t, now_s now)
{
    u32 sec = now.sec + t->period / 1000;
    u32 ms = now.ms + t->period % 1000;
    if (ms >= 1000) {
        sec += ms / 1000;
        ms %= 1000;
    }
    t->exp_sec = sec;
    t->exp_ms = ms;
}

bool is_due(const timer_node_s *t, now_s now)
{
    return t->armed != 0 && t->cb != nullptr &&
           (now.sec > t->exp_sec || (now.sec == t->exp_sec && now.ms >= t->exp_ms));
}

timer_node_s *node_of(list_head_s *link)
{
    return vexo_list_entry(link, timer_node_s, node);
}

timer_node_s *find_timer(time_queue_s *q, timer_id id)
{
    list_head_s *hit = vexo::list_find(&q->timers, [id](list_head_s *n) { return node_of(n)->id == id; });
    return hit != nullptr ? node_of(hit) : nullptr;
}

// The lowest non-zero id no timer holds; 0 when all are taken, -3 without
// memory for the map.
i32 lowest_free_id(time_queue_s *q)
{
    constexpr u32 kMapBytes = (kMaxId + 1) / 8;
    auto *used = static_cast<u8 *>(Malloc(kMapBytes));
    if (used == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    memset(used, 0, kMapBytes);
    vexo::list_find(&q->timers, [used](list_head_s *n) {
        const timer_id id = node_of(n)->id;
        used[id / 8] |= static_cast<u8>(1u << (id % 8));
        return false;
    });
    i32 found = 0;
    for (u32 id = 1; id <= kMaxId; ++id) {
        if ((used[id / 8] & (1u << (id % 8))) == 0) {
            found = static_cast<i32>(id);
            break;
        }
    }
    Free(used);
    return found;
}

// The id the next add gets, under the lock; 0 when none is free, -3.
i32 next_id(time_queue_s *q)
{
    if (vexo_list_empty(&q->timers) != 0) {
        return 1;
    }
    const u32 candidate = node_of(q->timers.prev)->id + 1u;
    if (candidate <= kMaxId && (q->ordered || find_timer(q, static_cast<timer_id>(candidate)) == nullptr)) {
        return static_cast<i32>(candidate);
    }
    return lowest_free_id(q);
}

// Finds the timer and applies op to it under the lock.
template <typename Op>
i32 with_timer(time_queue_s *q, timer_id id, Op op)
{
    if (q == nullptr || id == 0) {
        return OPRT_INVALID_PARM;
    }
    return vexo::with_lock(q->mutex, [&] {
        timer_node_s *t = find_timer(q, id);
        if (t == nullptr) {
            return OPRT_TIMER_ID_NOT_FOUND;
        }
        op(t);
        return OPRT_OK;
    });
}

i32 delete_timer(time_queue_s *q, timer_id id, vexo::timer_done_cb done, void *obj, bool *deferred)
{
    timer_node_s *gone = nullptr;
    const i32 rc = with_timer(q, id, [&](timer_node_s *t) {
        vexo_list_del(&t->node);
        --q->count;
        if (vexo_list_empty(&q->timers) != 0) {
            q->ordered = true;
        }
        if (q->running == t) {
            q->running = nullptr;
            if (done != nullptr) {
                q->running_done = done;
                q->running_done_obj = obj;
                *deferred = true;
            }
        }
        gone = t;
    });
    Free(gone);
    return rc;
}

}  // namespace

namespace vexo
{

void timer_queue_hold(time_queue_s *queue)
{
    queue->holders.fetch_add(1, std::memory_order_relaxed);
}

void timer_queue_drop(time_queue_s *queue)
{
    if (queue->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        ReleaseTimerQue(queue);
    }
}

i32 timer_delete_then(time_queue_s *queue, timer_id id, timer_done_cb done, void *obj)
{
    bool deferred = false;
    const i32 rc = delete_timer(queue, id, done, obj, &deferred);
    if (rc == OPRT_OK && !deferred && done != nullptr) {
        done(obj);
    }
    return rc;
}

}  // namespace vexo

extern "C" {

VEXO_API i32 CreateTimerQueAndInit(time_queue_s **queue_out)
{
    if (queue_out == nullptr) {
        return OPRT_INVALID_PARM;
    }
    void *mem = Malloc(sizeof(time_queue_s));
    if (mem == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    auto *q = new (mem) time_queue_s{};
    vexo::list_init(&q->timers);
    q->ordered = true;
    q->holders.store(1, std::memory_order_relaxed);
    const i32 rc = vexo_hal_mutex_create_init(&q->mutex);
    if (rc != OPRT_OK) {
        q->~time_queue_s();
        Free(q);
        return rc;
    }
    *queue_out = q;
    return OPRT_OK;
}

VEXO_API i32 AddTimerToQueue(time_queue_s *queue, u32 period_ms, sys_timer_cb callback, timer_id *id_out,
                             void *arg)
{
    if (queue == nullptr || callback == nullptr || id_out == nullptr) {
        return OPRT_INVALID_PARM;
    }
    vexo::CheckedLock lock(queue->mutex);
    if (lock.rc() != OPRT_OK) {
        return lock.rc();
    }
    const i32 id = next_id(queue);
    if (id < 0) {
        return id;
    }
    if (id == 0) {
        PR_ERR("timerID is 0.");
        return OPRT_INVALID_PARM;
    }
    auto *t = static_cast<timer_node_s *>(Malloc(sizeof(timer_node_s)));
    if (t == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    memset(t, 0, sizeof(*t));
    t->period = period_ms;
    t->cb = callback;
    t->id = static_cast<timer_id>(id);
    t->arg = arg;
    if (!vexo_list_empty(&queue->timers) && t->id < node_of(queue->timers.prev)->id) {
        queue->ordered = false;
    }
    vexo_list_add_tail(&t->node, &queue->timers);
    ++queue->count;
    *id_out = t->id;
    return OPRT_OK;
}

VEXO_API i32 StartTimerFromQueue(time_queue_s *queue, timer_id id, u32 period_ms, u32 type)
{
    return with_timer(queue, id, [&](timer_node_s *t) {
        if (period_ms != 0) {
            t->period = period_ms;
        }
        arm_from(t, read_now());
        t->type = type;
        t->armed = 1;
    });
}

VEXO_API i32 StopTimerFromQueue(time_queue_s *queue, timer_id id)
{
    return with_timer(queue, id, [](timer_node_s *t) { t->armed = 0; });
}

VEXO_API i32 TriggerTimerFromQueue(time_queue_s *queue, timer_id id)
{
    return with_timer(queue, id, [](timer_node_s *t) {
        const now_s now = read_now();
        // One second before now; at the clock's first second, its start.
        t->exp_sec = now.sec > 0 ? now.sec - 1 : 0;
        t->exp_ms = now.sec > 0 ? now.ms : 0;
    });
}

VEXO_API i32 DeleteTimerFromQueue(time_queue_s *queue, timer_id id)
{
    return vexo::timer_delete_then(queue, id, nullptr, nullptr);
}

VEXO_API i32 DispatchTimerFromQuene(time_queue_s *queue)
{
    if (queue == nullptr) {
        return OPRT_INVALID_PARM;
    }
    now_s now = read_now();
    i32 rc = vexo_hal_mutex_lock(queue->mutex);
    if (rc != OPRT_OK) {
        return rc;
    }
    const u32 pass = ++queue->pass;
    for (;;) {
        list_head_s *hit = vexo::list_find(&queue->timers, [&](list_head_s *n) {
            const timer_node_s *t = node_of(n);
            return t->fired_pass != pass && is_due(t, now);
        });
        if (hit == nullptr) {
            break;
        }
        timer_node_s *t = node_of(hit);
        t->fired_pass = pass;
        if (t->type == TIMER_ONCE) {
            t->armed = 0;
        } else {
            now = read_now();
            arm_from(t, now);
        }
        const sys_timer_cb cb = t->cb;
        const timer_id id = t->id;
        void *const arg = t->arg;
        queue->running = t;
        vexo_hal_mutex_unlock(queue->mutex);

        cb(id, arg);

        rc = vexo_hal_mutex_lock(queue->mutex);
        if (rc != OPRT_OK) {
            return rc;
        }
        queue->running = nullptr;
        const vexo::timer_done_cb done = queue->running_done;
        void *const done_obj = queue->running_done_obj;
        queue->running_done = nullptr;
        queue->running_done_obj = nullptr;
        if (done != nullptr) {
            vexo_hal_mutex_unlock(queue->mutex);
            done(done_obj);
            rc = vexo_hal_mutex_lock(queue->mutex);
            if (rc != OPRT_OK) {
                return rc;
            }
        }
    }
    vexo_hal_mutex_unlock(queue->mutex);
    return OPRT_OK;
}

VEXO_API i32 GetTimerNodeNum(time_queue_s *queue, i32 *count_out)
{
    if (queue == nullptr || count_out == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return vexo::with_lock(queue->mutex, [&] {
        *count_out = queue->count;
        return OPRT_OK;
    });
}

VEXO_API i32 IsThisTimerRun(time_queue_s *queue, timer_id id)
{
    i32 armed = 0;
    with_timer(queue, id, [&](timer_node_s *t) { armed = t->armed != 0 ? 1 : 0; });
    return armed;
}

VEXO_API i32 ReleaseTimerQue(time_queue_s *queue)
{
    if (queue == nullptr) {
        return OPRT_INVALID_PARM;
    }
    const i32 rc = vexo_hal_mutex_release(queue->mutex);
    if (rc != OPRT_OK) {
        return rc;
    }
    vexo::list_find(&queue->timers, [](list_head_s *n) {
        Free(node_of(n));
        return false;
    });
    queue->~time_queue_s();
    Free(queue);
    return OPRT_OK;
}

VEXO_API i32 GetIdleTimerIdRapid(time_queue_s *queue)
{
    if (queue == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return vexo::with_lock(queue->mutex, [queue] { return next_id(queue); });
}

}  // extern "C"
