/* The health monitor's start, as far as the gateway start-up needs it
 * today: the monitor is not built yet, so the call only accepts. */
#ifndef DEVOS_HEALTH_H
#define DEVOS_HEALTH_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* Intervals in seconds. A later call returns 0 at once. */
VEXO_API i32 vexo_devos_health_init_and_start(u32 watchdog_s, u32 detect_s);

/* Test seam: the result of the next calls (0 restores success). */
VEXO_API void devos_health_set_result(i32 result);

VEXO_EXTERN_C_END

#endif
