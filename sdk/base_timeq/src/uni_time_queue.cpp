// The generic timer queue. One mutex guards the list, the count, the id
// index, the heaps and every field of every timer; a dispatch pass takes it
// between callbacks and calls each callback without it.
//
// Timers stay in a list in the order of adding (which decides the ids and
// the order of firing) and are found by id through a two-level index. An
// armed timer waits in a heap ordered by expiry; a pass moves the timers that
// have come due into a second heap ordered by adding and fires from there,
// so a pass over n due timers costs O(n log n) and a pass with nothing due
// costs a look at the top of the first heap. A timer that has fired in the
// pass in progress is set aside until the pass ends: it fires at most once
// per pass, so a cyclic timer with period 0 cannot keep a pass from ending.
//
// The pass also records which timer's callback is running, so that a timer
// deleted meanwhile can hand the release of what its callback uses to the
// pass (timer_delete_then).
#include <string.h>

#include <atomic>
#include <new>

#include "checked_lock.h"
#include "list_util.h"
#include "mem_pool.h"
#include "time_queue_internal.h"
#include "timer_clock.h"
#include "uni_log.h"

namespace
{

enum class Place : u8 {
    none,     // stopped, or taken out by the pass that fires it
    waiting,  // in the expiry heap
    due,      // in the heap of the pass's due timers
    fired,    // fired in the pass in progress, set aside until it ends
};

}  // namespace

struct timer_node_s {
    list_head_s node;  // in the order of adding
    u64 expiry_us;     // on the timer clock
    u64 seq;           // order of adding
    u32 period;        // ms
    u32 armed;
    sys_timer_cb cb;
    timer_id id;
    u32 type;
    void *arg;
    u64 fired_pass;  // the pass that last fired it
    Place place;
    u32 heap_pos;       // index in the heap of its place
    list_head_s aside;  // link among the fired timers set aside
};

namespace
{

constexpr u32 kMaxId = 0xFFFF;
constexpr u32 kPageBits = 8;
constexpr u32 kPageSize = 1u << kPageBits;
constexpr u32 kPages = (kMaxId + 1) / kPageSize;
constexpr u64 kUsPerMs = 1000;

bool earlier_expiry(const timer_node_s *a, const timer_node_s *b)
{
    return a->expiry_us != b->expiry_us ? a->expiry_us < b->expiry_us : a->seq < b->seq;
}

bool added_earlier(const timer_node_s *a, const timer_node_s *b)
{
    return a->seq < b->seq;
}

// A binary min-heap of timers that keeps each timer's position in it, so a
// timer leaves it in O(log n) wherever it sits. Its room is reserved by the
// add, so arming and firing never allocate.
template <bool (*Before)(const timer_node_s *, const timer_node_s *)>
class TimerHeap
{
   public:
    ~TimerHeap() { Free(items_); }

    bool empty() const { return size_ == 0; }
    timer_node_s *top() const { return items_[0]; }

    // Room for `want` timers; false without memory (nothing changes).
    bool reserve(u32 want)
    {
        if (want <= cap_) {
            return true;
        }
        u32 cap = cap_ == 0 ? 16 : cap_;
        while (cap < want) {
            cap *= 2;
        }
        auto *grown = static_cast<timer_node_s **>(Malloc(cap * sizeof(timer_node_s *)));
        if (grown == nullptr) {
            return false;
        }
        if (size_ != 0) {
            memcpy(grown, items_, size_ * sizeof(timer_node_s *));
        }
        Free(items_);
        items_ = grown;
        cap_ = cap;
        return true;
    }

    void push(timer_node_s *t)
    {
        items_[size_] = t;
        t->heap_pos = size_++;
        sift_up(t->heap_pos);
    }

    void remove(timer_node_s *t)
    {
        const u32 pos = t->heap_pos;
        --size_;
        if (pos == size_) {
            return;
        }
        put(pos, items_[size_]);
        if (pos != 0) {
            sift_up(pos);
        }
        sift_down(items_[pos]->heap_pos);
    }

    // After the timer's key has decreased.
    void raise(timer_node_s *t) { sift_up(t->heap_pos); }

   private:
    void put(u32 pos, timer_node_s *t)
    {
        items_[pos] = t;
        t->heap_pos = pos;
    }
    void sift_up(u32 pos)
    {
        timer_node_s *t = items_[pos];
        while (pos > 0) {
            const u32 parent = (pos - 1) / 2;
            if (!Before(t, items_[parent])) {
                break;
            }
            put(pos, items_[parent]);
            pos = parent;
        }
        put(pos, t);
    }
    void sift_down(u32 pos)
    {
        timer_node_s *t = items_[pos];
        for (;;) {
            u32 child = 2 * pos + 1;
            if (child >= size_) {
                break;
            }
            if (child + 1 < size_ && Before(items_[child + 1], items_[child])) {
                ++child;
            }
            if (!Before(items_[child], t)) {
                break;
            }
            put(pos, items_[child]);
            pos = child;
        }
        put(pos, t);
    }

    timer_node_s **items_ = nullptr;
    u32 size_ = 0;
    u32 cap_ = 0;
};

}  // namespace

struct time_queue_s {
    list_head_s timers; /* in the order of adding */
    u16 count;
    mutex_handle mutex;
    u64 next_seq;
    u64 pass;
    // The id index: 256 pages of 256 slots, a page made with its first timer
    // and freed with its last.
    timer_node_s **pages[kPages];
    u16 page_used[kPages];
    TimerHeap<earlier_expiry> waiting;
    TimerHeap<added_earlier> due;
    list_head_s fired_aside;
    timer_node_s *running; /* the timer whose callback the pass is running */
    vexo::timer_done_cb running_done;
    void *running_done_obj;
    std::atomic<u32> holders;
};

namespace
{

timer_node_s *node_of(list_head_s *link)
{
    return vexo_list_entry(link, timer_node_s, node);
}

timer_node_s *aside_of(list_head_s *link)
{
    return vexo_list_entry(link, timer_node_s, aside);
}

timer_node_s *find_timer(const time_queue_s *q, timer_id id)
{
    timer_node_s *const *page = q->pages[id >> kPageBits];
    return page != nullptr ? page[id & (kPageSize - 1)] : nullptr;
}

// Makes the index page of id; false without memory.
bool ensure_page(time_queue_s *q, timer_id id)
{
    timer_node_s **&page = q->pages[id >> kPageBits];
    if (page == nullptr) {
        page = static_cast<timer_node_s **>(Malloc(kPageSize * sizeof(timer_node_s *)));
        if (page == nullptr) {
            return false;
        }
        memset(page, 0, kPageSize * sizeof(timer_node_s *));
    }
    return true;
}

void index_put(time_queue_s *q, timer_node_s *t)
{
    q->pages[t->id >> kPageBits][t->id & (kPageSize - 1)] = t;
    ++q->page_used[t->id >> kPageBits];
}

void index_drop(time_queue_s *q, timer_id id)
{
    const u32 p = id >> kPageBits;
    q->pages[p][id & (kPageSize - 1)] = nullptr;
    if (--q->page_used[p] == 0) {
        Free(q->pages[p]);
        q->pages[p] = nullptr;
    }
}

// The lowest non-zero id no timer holds; 0 when all are taken.
i32 lowest_free_id(const time_queue_s *q)
{
    for (u32 p = 0; p < kPages; ++p) {
        const u32 first = p == 0 ? 1 : 0;
        if (q->pages[p] == nullptr) {
            return static_cast<i32>(p * kPageSize + first);
        }
        if (q->page_used[p] == kPageSize - first) {
            continue;
        }
        for (u32 slot = first; slot < kPageSize; ++slot) {
            if (q->pages[p][slot] == nullptr) {
                return static_cast<i32>(p * kPageSize + slot);
            }
        }
    }
    return 0;
}

// The id the next add gets, under the lock: one more than the id of the most
// recently added timer still queued while that is free and not past 65535,
// else the lowest free id; 0 when none is free.
i32 next_id(const time_queue_s *q)
{
    if (vexo_list_empty(&q->timers) != 0) {
        return 1;
    }
    const u32 candidate = node_of(q->timers.prev)->id + 1u;
    if (candidate <= kMaxId && find_timer(q, static_cast<timer_id>(candidate)) == nullptr) {
        return static_cast<i32>(candidate);
    }
    return lowest_free_id(q);
}

void unplace(time_queue_s *q, timer_node_s *t)
{
    switch (t->place) {
        case Place::waiting:
            q->waiting.remove(t);
            break;
        case Place::due:
            q->due.remove(t);
            break;
        case Place::fired:
            vexo_list_del(&t->aside);
            break;
        case Place::none:
            break;
    }
    t->place = Place::none;
}

// Into the expiry heap from wherever it was; a pass takes it from there.
void wait_for_expiry(time_queue_s *q, timer_node_s *t)
{
    unplace(q, t);
    q->waiting.push(t);
    t->place = Place::waiting;
}

// The fired timers set aside by a pass wait for their expiry again.
void return_fired(time_queue_s *q)
{
    while (vexo_list_empty(&q->fired_aside) == 0) {
        wait_for_expiry(q, aside_of(q->fired_aside.next));
    }
}

// A cyclic timer keeps its cadence by deadlines: the next one is a period
// after the one just met, so a late pass delays one firing, never the ones
// after it; periods missed altogether are skipped rather than fired in a
// burst. Period 0 fires at every pass.
u64 next_deadline(u64 met_us, u64 period_us, u64 now)
{
    if (period_us == 0) {
        return now;
    }
    u64 next = met_us + period_us;
    if (next <= now) {
        next += ((now - next) / period_us + 1) * period_us;
    }
    return next;
}

// Moves every timer due at now out of the expiry heap: into the due heap, or
// aside when it has fired in this pass already.
void collect_due(time_queue_s *q, u64 now, u64 pass)
{
    while (!q->waiting.empty() && q->waiting.top()->expiry_us <= now) {
        timer_node_s *t = q->waiting.top();
        q->waiting.remove(t);
        if (t->fired_pass == pass) {
            vexo_list_add_tail(&t->aside, &q->fired_aside);
            t->place = Place::fired;
        } else {
            q->due.push(t);
            t->place = Place::due;
        }
    }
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
        unplace(q, t);
        index_drop(q, id);
        vexo_list_del(&t->node);
        --q->count;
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
    vexo::list_init(&q->fired_aside);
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
    if (id == 0) {
        PR_ERR("timerID is 0.");
        return OPRT_INVALID_PARM;
    }
    const u32 room = queue->count + 1u;
    if (!queue->waiting.reserve(room) || !queue->due.reserve(room) ||
        !ensure_page(queue, static_cast<timer_id>(id))) {
        return OPRT_MALLOC_FAILED;
    }
    auto *t = static_cast<timer_node_s *>(Malloc(sizeof(timer_node_s)));
    if (t == nullptr) {
        if (queue->page_used[id >> kPageBits] == 0) {
            Free(queue->pages[id >> kPageBits]);
            queue->pages[id >> kPageBits] = nullptr;
        }
        return OPRT_MALLOC_FAILED;
    }
    memset(t, 0, sizeof(*t));
    t->period = period_ms;
    t->cb = callback;
    t->id = static_cast<timer_id>(id);
    t->arg = arg;
    t->seq = queue->next_seq++;
    t->place = Place::none;
    vexo_list_add_tail(&t->node, &queue->timers);
    index_put(queue, t);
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
        t->expiry_us = vexo::timer_clock_us() + t->period * kUsPerMs;
        t->type = type;
        t->armed = 1;
        wait_for_expiry(queue, t);
    });
}

VEXO_API i32 StopTimerFromQueue(time_queue_s *queue, timer_id id)
{
    return with_timer(queue, id, [queue](timer_node_s *t) {
        t->armed = 0;
        unplace(queue, t);
    });
}

VEXO_API i32 TriggerTimerFromQueue(time_queue_s *queue, timer_id id)
{
    return with_timer(queue, id, [queue](timer_node_s *t) {
        // One second before now; at the clock's first second, its start.
        const u64 now = vexo::timer_clock_us();
        constexpr u64 kSecond = 1000 * kUsPerMs;
        t->expiry_us = now >= kSecond ? now - kSecond : 0;
        if (t->place == Place::waiting) {
            queue->waiting.raise(t);
        }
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
    u64 now = vexo::timer_clock_us();
    i32 rc = vexo_hal_mutex_lock(queue->mutex);
    if (rc != OPRT_OK) {
        return rc;
    }
    // Timers an interrupted pass set aside wait again first.
    return_fired(queue);
    const u64 pass = ++queue->pass;
    for (;;) {
        collect_due(queue, now, pass);
        if (queue->due.empty()) {
            break;
        }
        timer_node_s *t = queue->due.top();
        queue->due.remove(t);
        t->place = Place::none;
        t->fired_pass = pass;
        if (t->type == TIMER_ONCE) {
            t->armed = 0;
        } else {
            // The pass's now from here on is the moment it fires.
            now = vexo::timer_clock_us();
            t->expiry_us = next_deadline(t->expiry_us, t->period * kUsPerMs, now);
            wait_for_expiry(queue, t);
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
    return_fired(queue);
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
    for (timer_node_s **page : queue->pages) {
        Free(page);
    }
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
