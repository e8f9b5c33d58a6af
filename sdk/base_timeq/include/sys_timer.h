/* The process-wide system timer service: one timer queue dispatched by the
 * managed thread "sys_timer", which runs every due callback itself, one
 * after the other, and then sleeps for its sleep interval (10 ms unless
 * changed). Every operation but the init needs the service initialised and
 * otherwise returns -1. */
#ifndef SYS_TIMER_H
#define SYS_TIMER_H

#include "uni_time_queue.h"

VEXO_EXTERN_C_BEGIN

/* Creates the queue and the thread once; later calls return 0. */
VEXO_API i32 system_timer_init(void);
/* A stopped timer with period 0; -2 NULL argument or no free id. */
VEXO_API i32 sys_add_timer(sys_timer_cb callback, void *arg, timer_id *id_out);
/* -2 id 0; -1537 no such timer. A cyclic timer whose period is 0 fires
 * once per pass. */
VEXO_API i32 sys_start_timer(timer_id id, u32 period_ms, u32 type);
VEXO_API i32 sys_stop_timer(timer_id id);
VEXO_API i32 sys_trigger_timer(timer_id id);
VEXO_API i32 sys_delete_timer(timer_id id);
/* 1 armed; 0 stopped, unknown or not initialised. */
VEXO_API i32 IsThisSysTimerRun(timer_id id);
VEXO_API i32 sys_get_timer_num(void);
/* Read anew before every pause, so a change takes effect at once. */
VEXO_API i32 system_timer_set_sleep_interval(i32 ms); /* 0 */
VEXO_API i32 system_timer_get_sleep_interval(void);
/* Ends the service: the thread leaves its loop after the pass in progress;
 * the queue with its timers is freed once neither that thread nor a call
 * begun before the release uses it. Every call after it returns -1 (0 from
 * the two counting calls) until the next init. May be called from a timer
 * callback. -1 when not initialised. */
VEXO_API i32 system_timer_release(void);

VEXO_EXTERN_C_END

#endif
