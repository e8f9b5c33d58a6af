// The system timer service: one timer queue and the managed thread
// "sys_timer" that dispatches it. The thread tests its own state (not the
// global handle, which a release clears and a restart overwrites) and frees
// the queue itself once it has left its loop, so a release never frees the
// queue under a pass in progress, even one that called the release.
#include <atomic>

#include "lazy_mutex.h"
#include "sys_timer.h"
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

// The queue of an initialised service, else nullptr after the failure line.
time_queue_s *service_queue()
{
    if (s_inited.load(std::memory_order_acquire) == 0) {
        PR_ERR("system timer inited");
        return nullptr;
    }
    return sys_timer_handle.load(std::memory_order_acquire);
}

// Applies op to the service's queue; a failure is logged by log_failure.
template <typename Op, typename LogFailure>
i32 on_service(Op op, LogFailure log_failure)
{
    time_queue_s *queue = service_queue();
    if (queue == nullptr) {
        return OPRT_COM_ERROR;
    }
    const i32 rc = op(queue);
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
    ReleaseTimerQue(queue);
}

}  // namespace

namespace vexo
{

i32 sys_delete_timer_then(timer_id id, timer_done_cb done, void *obj)
{
    return on_service([&](time_queue_s *q) { return timer_delete_then(q, id, done, obj); },
                      [id](i32 rc) { PR_ERR("Delete Timer Fail:%d %d", id, rc); });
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
    time_queue_s *queue = service_queue();
    if (queue == nullptr) {
        return OPRT_COM_ERROR;
    }
    if (callback == nullptr || id_out == nullptr) {
        PR_ERR("para null");
        return OPRT_INVALID_PARM;
    }
    const i32 rc = AddTimerToQueue(queue, 0, callback, id_out, arg);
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
    time_queue_s *queue = service_queue();
    return queue != nullptr ? IsThisTimerRun(queue, id) : 0;
}

VEXO_API i32 sys_get_timer_num(void)
{
    i32 count = 0;
    time_queue_s *queue = sys_timer_handle.load(std::memory_order_acquire);
    if (queue != nullptr) {
        GetTimerNodeNum(queue, &count);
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
    vexo::MutexGuard guard(vexo::lazy_mutex(s_life_lock));
    if (s_inited.load(std::memory_order_acquire) == 0) {
        PR_ERR("system timer inited");
        return OPRT_COM_ERROR;
    }
    s_inited.store(0, std::memory_order_release);
    const i32 rc = vexo::thrd_delete_when_started(sys_timer_thrd_handle.exchange(nullptr));
    // The thread frees the queue with its timers once it has left its loop.
    sys_timer_handle.store(nullptr, std::memory_order_release);
    PR_DEBUG("sys timer released:%d", rc);
    return rc;
}

}  // extern "C"
