// The system timer service: one timer queue and the managed thread
// "sys_timer" that dispatches it. Every call holds the queue for its
// duration (taken under the service's life lock while the service holds it),
// the thread holds it until it has left its loop, and the service holds it
// from init to release; the last of them frees it. So a release never frees
// the queue under a pass in progress, even one that called the release, nor
// under a caller that fetched it just before, and every call after the
// release gets the not-initialised result. The thread tests its own state,
// not the global handle, which a release clears and a restart overwrites.
#include "sys_timer.h"

#include <atomic>

#include "lazy_mutex.h"
#include "time_queue_internal.h"
#include "uni_log.h"
#include "uni_thread_internal.h"
#include "vexo_guard.h"

namespace
{

constexpr u32 kStackBytes = 4096;
constexpr u32 kPriority = 5;

std::atomic<time_queue_s *> sys_timer_handle{nullptr};
std::atomic<thrd_handle_s *> sys_timer_thrd_handle{nullptr};
std::atomic<i32> s_inited{0};
std::atomic<i32> sys_timer_sleep_interval{10};
std::atomic<mutex_handle> s_life_lock{nullptr};

// A hold on the queue of the initialised service for one call; empty (after
// the failure line when asked for) when the service is not initialised.
class ServiceQueue
{
   public:
    explicit ServiceQueue(bool log_absence)
    {
        {
            vexo::MutexGuard guard(vexo::lazy_mutex(s_life_lock));
            if (s_inited.load(std::memory_order_acquire) != 0) {
                queue_ = sys_timer_handle.load(std::memory_order_acquire);
                vexo::timer_queue_hold(queue_);
            }
        }
        if (queue_ == nullptr && log_absence) {
            PR_ERR("system timer inited");
        }
    }
    ~ServiceQueue()
    {
        if (queue_ != nullptr) {
            vexo::timer_queue_drop(queue_);
        }
    }
    ServiceQueue(const ServiceQueue &) = delete;
    ServiceQueue &operator=(const ServiceQueue &) = delete;

    time_queue_s *get() const { return queue_; }

   private:
    time_queue_s *queue_ = nullptr;
};

// Applies op to the service's queue; a failure is logged by log_failure.
template <typename Op, typename LogFailure>
i32 on_service(Op op, LogFailure log_failure)
{
    const ServiceQueue queue(true);
    if (queue.get() == nullptr) {
        return OPRT_COM_ERROR;
    }
    const i32 rc = op(queue.get());
    if (rc != OPRT_OK) {
        log_failure(rc);
    }
    return rc;
}

void sys_timer_thrd(void *arg)
{
    auto *queue = static_cast<time_queue_s *>(arg);
    if (queue == nullptr) {
        PR_TRACE("timer handle null");
        return;
    }
    PR_TRACE("system timer process run.\n");
    thrd_handle_s *self = vexo::thrd_self();
    while (GetThrdSta(self) == THRD_STA_RUNNING) {
        DispatchTimerFromQuene(queue);
        const i32 pause = sys_timer_sleep_interval.load(std::memory_order_relaxed);
        vexo_hal_system_sleep(pause > 0 ? static_cast<u32>(pause) : 0);
    }
    PR_DEBUG("system timer thrd exit.\n");
    vexo::timer_queue_drop(queue);
}

}  // namespace

namespace vexo
{

i32 sys_delete_timer_then(timer_id id, timer_done_cb done, void *obj)
{
    return on_service([&](time_queue_s *q) { return timer_delete_then(q, id, done, obj); },
                      [id](i32 rc) { PR_ERR("Delete Timer Fail:%d %d", id, rc); });
}

void sys_delete_timer_and_wait(timer_id id)
{
    if (id == 0) {
        return;
    }
    std::atomic<bool> done{false};
    const timer_done_cb mark = [](void *flag) { static_cast<std::atomic<bool> *>(flag)->store(true); };
    if (sys_delete_timer_then(id, mark, &done) == OPRT_OK) {
        while (!done.load()) {
            vexo_hal_system_sleep(1);
        }
    }
}

}  // namespace vexo

extern "C" {

VEXO_API i32 system_timer_init(void)
{
    vexo::MutexGuard guard(vexo::lazy_mutex(s_life_lock));
    if (s_inited.load(std::memory_order_acquire) != 0) {
        PR_TRACE("system timer inited");
        return OPRT_OK;
    }
    sys_timer_handle.store(nullptr);
    sys_timer_thrd_handle.store(nullptr);
    time_queue_s *queue = nullptr;
    i32 rc = CreateTimerQueAndInit(&queue);
    if (rc != OPRT_OK) {
        PR_ERR("create timerQue fail");
        return rc;
    }
    sys_timer_handle.store(queue, std::memory_order_release);
    const thrd_param_s param = {kStackBytes, kPriority, "sys_timer"};
    thrd_handle_s *thread = nullptr;
    vexo::timer_queue_hold(queue);  // the thread's
    rc = CreateAndStart(&thread, nullptr, nullptr, sys_timer_thrd, queue, &param);
    if (rc != OPRT_OK) {
        ReleaseTimerQue(queue);
        sys_timer_handle.store(nullptr);
        PR_ERR("create timer thrd fail");
        return rc;
    }
    sys_timer_thrd_handle.store(thread, std::memory_order_release);
    s_inited.store(1, std::memory_order_release);
    return OPRT_OK;
}

VEXO_API i32 sys_add_timer(sys_timer_cb callback, void *arg, timer_id *id_out)
{
    const ServiceQueue queue(true);
    if (queue.get() == nullptr) {
        return OPRT_COM_ERROR;
    }
    if (callback == nullptr || id_out == nullptr) {
        PR_ERR("para null");
        return OPRT_INVALID_PARM;
    }
    const i32 rc = AddTimerToQueue(queue.get(), 0, callback, id_out, arg);
    if (rc != OPRT_OK) {
        PR_ERR("add timer fail:%d", rc);
    }
    return rc;
}

VEXO_API i32 sys_start_timer(timer_id id, u32 period_ms, u32 type)
{
    return on_service([&](time_queue_s *q) { return StartTimerFromQueue(q, id, period_ms, type); },
                      [&](i32 rc) {
                          PR_ERR("Start Timer Fail:%d %d %d %d", id, static_cast<i32>(period_ms),
                                 static_cast<i32>(type), rc);
                      });
}

VEXO_API i32 sys_stop_timer(timer_id id)
{
    return on_service([id](time_queue_s *q) { return StopTimerFromQueue(q, id); },
                      [id](i32 rc) { PR_ERR("Stop Timer Fail:%d %d", id, rc); });
}

VEXO_API i32 sys_trigger_timer(timer_id id)
{
    return on_service([id](time_queue_s *q) { return TriggerTimerFromQueue(q, id); },
                      [id](i32 rc) { PR_ERR("Trigger Timer Fail:%d %d", id, rc); });
}

VEXO_API i32 sys_delete_timer(timer_id id)
{
    return vexo::sys_delete_timer_then(id, nullptr, nullptr);
}

VEXO_API i32 IsThisSysTimerRun(timer_id id)
{
    const ServiceQueue queue(true);
    return queue.get() != nullptr ? IsThisTimerRun(queue.get(), id) : 0;
}

VEXO_API i32 sys_get_timer_num(void)
{
    i32 count = 0;
    const ServiceQueue queue(false);
    if (queue.get() != nullptr) {
        GetTimerNodeNum(queue.get(), &count);
    }
    return count;
}

VEXO_API i32 system_timer_set_sleep_interval(i32 ms)
{
    sys_timer_sleep_interval.store(ms, std::memory_order_relaxed);
    return OPRT_OK;
}

VEXO_API i32 system_timer_get_sleep_interval(void)
{
    return sys_timer_sleep_interval.load(std::memory_order_relaxed);
}

VEXO_API i32 system_timer_release(void)
{
    time_queue_s *queue = nullptr;
    i32 rc = OPRT_OK;
    {
        vexo::MutexGuard guard(vexo::lazy_mutex(s_life_lock));
        if (s_inited.load(std::memory_order_acquire) == 0) {
            rc = OPRT_COM_ERROR;
        } else {
            s_inited.store(0, std::memory_order_release);
            rc = vexo::thrd_delete_when_started(sys_timer_thrd_handle.exchange(nullptr));
            queue = sys_timer_handle.exchange(nullptr, std::memory_order_acq_rel);
        }
    }
    if (queue == nullptr) {
        PR_ERR("system timer inited");
        return rc;
    }
    // The thread, and any call still under way, keep the queue until they
    // let go; the last of them frees it with its timers.
    vexo::timer_queue_drop(queue);
    PR_DEBUG("sys timer released:%d", rc);
    return rc;
}

}  // extern "C"
