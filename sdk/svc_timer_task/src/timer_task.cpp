#include "timer_task.h"

#include "call_count.h"

namespace
{
vexo::CallCount resets;
}  // namespace

VEXO_API i32 vexo_svc_timer_task_reset(void)
{
    return resets.called();
}

VEXO_API u32 timer_task_reset_count(void)
{
    return resets.count();
}

namespace
{
vexo::CallCount inits;
}  // namespace

VEXO_API i32 vexo_svc_timer_task_init(u32)
{
    return inits.called();
}

VEXO_API u32 timer_task_init_count(void)
{
    return inits.count();
}
