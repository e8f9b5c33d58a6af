/* The cloud timer tasks, as far as the gateway's resets need them today:
 * the service is not built yet, so a reset only counts. */
#ifndef TIMER_TASK_H
#define TIMER_TASK_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

VEXO_API i32 vexo_svc_timer_task_reset(void);
/* Test seam: resets so far. */
VEXO_API u32 timer_task_reset_count(void);

/* The cloud timer-task service with room for capacity tasks; runs once.
 * Not built yet: counts the calls and returns 0. */
VEXO_API i32 vexo_svc_timer_task_init(u32 capacity);
/* Test seam: calls so far. */
VEXO_API u32 timer_task_init_count(void);

VEXO_EXTERN_C_END

#endif
