#include "timer_task.h"

#include <atomic>

namespace
{
std::atomic<u32> resets{0};
}  // namespace

VEXO_API i32 vexo_svc_timer_task_reset(void)
{
    resets.fetch_add(1, std::memory_order_acq_rel);
    return 0;
}

VEXO_API u32 timer_task_reset_count(void)
{
    return resets.load(std::memory_order_acquire);
}

namespace
{
std::atomic<u32> inits{0};
}  // namespace

VEXO_API i32 vexo_svc_timer_task_init(u32)
{
    inits.fetch_add(1, std::memory_order_acq_rel);
    return 0;
}

VEXO_API u32 timer_task_init_count(void)
{
    return inits.load(std::memory_order_acquire);
}
