/* Cloud timer tasks: schedules set in the cloud for the gateway's own DPs.
 * The gateway keeps a copy of the cloud's list (key "timer_arr"), refreshes
 * it when the cloud's list version changes, and fires each task itself at a
 * 15 s tick as a DP command with source 2, whether or not the cloud is
 * reachable. */
#ifndef TIMER_TASK_H
#define TIMER_TASK_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* Starts the service with room for capacity tasks (the array grows by the
 * same step): loads the stored list, starts the 15 s tick and listens for
 * the cloud's change notice (protocol 13). 0, also when already started;
 * -3 no memory; -1 the tick's timer message could not be made or started
 * (a later call tries again). */
VEXO_API i32 vexo_svc_timer_task_init(u32 capacity);
/* Removes every task and the list version and stores the empty list, so the
 * next refresh downloads the cloud's list again. Safe from any thread while
 * the tick runs. 0. */
VEXO_API i32 vexo_svc_timer_task_reset(void);
/* Deletes "timer_arr" from the record store: the delete's result. */
VEXO_API i32 vexo_svc_timer_task_clear_db(void);

VEXO_EXTERN_C_END

#endif
