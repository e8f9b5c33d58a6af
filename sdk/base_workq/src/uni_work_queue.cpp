// Work queues and the global single-worker queue. One mutex guards the job
// list and the depth; a semaphore posted once per job wakes the workers,
// which run jobs without the lock until the list is empty. Workers never end, except when the
// creation of their queue fails after they have started: then they leave
// and the queue is freed by whichever of them and the failed creation is
// the last to let go of it.
#include "uni_work_queue.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "atomic_field.h"
#include "lazy_mutex.h"
#include "list_util.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "uni_thread_internal.h"
#include "vexo_guard.h"

namespace
{

struct work_node_s {
    list_head_s node;
    work_cb cb;
    void *data;
};

struct worker_slot_s {
    thrd_handle_s *thread;
    work_queue_s *queue;
};

}  // namespace

struct work_queue_s {
    list_head_s jobs; /* oldest first */
    mutex_handle mutex;
    sem_handle sem;
    worker_slot_s *workers;
    u32 worker_count;
    u32 depth;
    u32 abandoned; /* the creation failed: workers leave at their next wake-up */
    u32 holders;   /* parties still using an abandoned queue; the last frees it */
};

namespace
{

constexpr u32 kSemMax = 100;
constexpr u32 kGlobalStack = 5120;
constexpr u32 kGlobalPriority = 3;
constexpr u32 kGlobalWorkers = 1;

std::atomic<work_queue_s *> vx_wq_hand{nullptr};
std::atomic<mutex_handle> s_global_init_lock{nullptr};

work_node_s *node_of(list_head_s *link)
{
    return vexo_list_entry(link, work_node_s, node);
}

// Frees what creation made; only when no worker can touch the queue.
void free_queue(work_queue_s *q)
{
    Free(q->workers);
    vexo_hal_semaphore_release(q->sem);
    vexo_hal_mutex_release(q->mutex);
    Free(q);
}

void let_go_of_abandoned(work_queue_s *q)
{
    if (__atomic_sub_fetch(&q->holders, 1u, __ATOMIC_ACQ_REL) == 0) {
        free_queue(q);
    }
}

// Caller holds the lock.
work_node_s *__get_first_worknode(work_queue_s *q)
{
    if (vexo_list_empty(&q->jobs) != 0) {
        return nullptr;
    }
    work_node_s *job = node_of(q->jobs.next);
    vexo_list_del(&job->node);
    --q->depth;
    return job;
}

void __work_queue_run(void *arg)
{
    work_queue_s *q = static_cast<worker_slot_s *>(arg)->queue;
    for (;;) {
        vexo_hal_semaphore_wait(q->sem);
        if (vexo::field_load(&q->abandoned) != 0) {
            break;
        }
        // Every wake-up runs jobs until the list is empty: a port may drop
        // posts beyond the semaphore's maximum, and a dropped post must not
        // strand its job. It leaves the count at the maximum, so a worker
        // still wakes after that job was queued.
        for (;;) {
            work_node_s *job = nullptr;
            {
                vexo::MutexGuard guard(q->mutex);
                job = __get_first_worknode(q);
            }
            if (job == nullptr) {
                break;
            }
            job->cb(job->data);
            Free(job);
        }
    }
    let_go_of_abandoned(q);
}

// Workers 0 .. started-1 run; the creation gives up the queue to them.
void abandon(work_queue_s *q, u32 started)
{
    if (started == 0) {
        free_queue(q);
        return;
    }
    for (u32 i = 0; i < started; ++i) {
        vexo::thrd_delete_when_started(q->workers[i].thread);
    }
    vexo::field_store(&q->holders, started + 1);
    vexo::field_store(&q->abandoned, 1u);
    for (u32 i = 0; i < started; ++i) {
        vexo_hal_semaphore_post(q->sem);
    }
    let_go_of_abandoned(q);
}

work_queue_s *global_queue()
{
    return vx_wq_hand.load(std::memory_order_acquire);
}

}  // namespace

extern "C" {

VEXO_API i32 work_queue_create(work_queue_s **queue_out, u32 stack_size, u32 priority, u32 worker_count)
{
    if (queue_out == nullptr) {
        return OPRT_INVALID_PARM;
    }
    auto *q = static_cast<work_queue_s *>(Malloc(sizeof(work_queue_s)));
    if (q == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    memset(q, 0, sizeof(*q));
    i32 rc = vexo_hal_mutex_create_init(&q->mutex);
    if (rc != OPRT_OK) {
        Free(q);
        return rc;
    }
    vexo::list_init(&q->jobs);
    rc = vexo_hal_semaphore_create_init(&q->sem, 0, kSemMax);
    if (rc != OPRT_OK) {
        vexo_hal_mutex_release(q->mutex);
        Free(q);
        return rc;
    }
    q->worker_count = worker_count;
    q->workers = static_cast<worker_slot_s *>(Calloc(static_cast<i32>(worker_count), sizeof(worker_slot_s)));
    if (q->workers == nullptr && worker_count != 0) {
        vexo_hal_semaphore_release(q->sem);
        vexo_hal_mutex_release(q->mutex);
        Free(q);
        return OPRT_MALLOC_FAILED;
    }
    if (q->workers != nullptr) {
        memset(q->workers, 0, worker_count * sizeof(worker_slot_s));
    }
    for (u32 i = 0; i < worker_count; ++i) {
        char name[16];
        snprintf(name, sizeof(name), "%s-%d", "wk_th", static_cast<i32>(i));
        const thrd_param_s param = {stack_size, priority, name};
        q->workers[i].queue = q;
        rc =
            CreateAndStart(&q->workers[i].thread, nullptr, nullptr, __work_queue_run, &q->workers[i], &param);
        if (rc != OPRT_OK) {
            abandon(q, i);
            return rc;
        }
    }
    *queue_out = q;
    return OPRT_OK;
}

VEXO_API i32 work_queue_add(work_queue_s *queue, work_cb callback, void *data)
{
    if (queue == nullptr || callback == nullptr) {
        return OPRT_INVALID_PARM;
    }
    auto *job = static_cast<work_node_s *>(Malloc(sizeof(work_node_s)));
    if (job == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    job->cb = callback;
    job->data = data;
    {
        vexo::MutexGuard guard(queue->mutex);
        vexo_list_add_tail(&job->node, &queue->jobs);
        ++queue->depth;
        PR_TRACE("work_queue add task:%x", static_cast<u32>(reinterpret_cast<uintptr_t>(job)));
    }
    vexo_hal_semaphore_post(queue->sem);
    return OPRT_OK;
}

VEXO_API i32 work_queue_check_and_del(work_queue_s *queue, void *data)
{
    if (queue == nullptr || data == nullptr) {
        return OPRT_INVALID_PARM;
    }
    list_head_s *hit = nullptr;
    {
        vexo::MutexGuard guard(queue->mutex);
        hit = vexo::list_find(&queue->jobs, [data](list_head_s *n) { return node_of(n)->data == data; });
        if (hit == nullptr) {
            return OPRT_WORK_NOT_FOUND;
        }
        vexo_list_del(hit);
        --queue->depth;
    }
    // Its semaphore count stays: some worker wakes once for nothing.
    Free(node_of(hit));
    return OPRT_OK;
}

VEXO_API i32 work_queue_get_depth(work_queue_s *queue)
{
    if (queue == nullptr) {
        return OPRT_INVALID_PARM;
    }
    vexo::MutexGuard guard(queue->mutex);
    return static_cast<i32>(queue->depth);
}

VEXO_API i32 work_queue_release(void)
{
    return OPRT_OK;
}

VEXO_API i32 vx_work_queue_init(void)
{
    vexo::MutexGuard guard(vexo::lazy_mutex(s_global_init_lock));
    if (global_queue() != nullptr) {
        PR_TRACE("vx work queue is alreayd inited");
        return OPRT_OK;
    }
    PR_TRACE("init work queue. stack size:%d pro:%d num:%d", static_cast<i32>(kGlobalStack),
             static_cast<i32>(kGlobalPriority), static_cast<i32>(kGlobalWorkers));
    work_queue_s *q = nullptr;
    const i32 rc = work_queue_create(&q, kGlobalStack, kGlobalPriority, kGlobalWorkers);
    if (rc != OPRT_OK) {
        PR_ERR("vx work queue create fails. ret:%d", rc);
        return rc;
    }
    vx_wq_hand.store(q, std::memory_order_release);
    PR_TRACE("vx work queue create success");
    return OPRT_OK;
}

VEXO_API i32 vx_work_queue_add(work_cb callback, void *data)
{
    work_queue_s *q = global_queue();
    if (q == nullptr) {
        PR_ERR("vx work queue is NOT inited");
        return OPRT_COM_ERROR;
    }
    const i32 rc = work_queue_add(q, callback, data);
    if (rc != OPRT_OK) {
        PR_ERR("vx work queue add fails. ret:%d", rc);
    } else {
        PR_TRACE("vx work queue add success");
    }
    return rc;
}

VEXO_API i32 vx_work_queue_check_and_del(void *data)
{
    work_queue_s *q = global_queue();
    if (q == nullptr) {
        PR_ERR("vx work queue is NOT inited");
        return OPRT_COM_ERROR;
    }
    const i32 rc = work_queue_check_and_del(q, data);
    if (rc == OPRT_WORK_NOT_FOUND) {
        PR_ERR("vx work queue check don't found.");
        return OPRT_OK;
    }
    if (rc != OPRT_OK) {
        PR_ERR("vx work queue check del fails. ret:%d", rc);
        return rc;
    }
    PR_DEBUG("vx work queue check del success");
    return OPRT_OK;
}

VEXO_API i32 vx_work_queue_depth(void)
{
    work_queue_s *q = global_queue();
    return q != nullptr ? work_queue_get_depth(q) : 0;
}

}  // extern "C"
