/* The generic timer queue: timers with 16-bit ids, started once or
 * cyclically with a period in milliseconds on the uptime clock. A queue only
 * holds timers; whoever calls its dispatch pass decides on which thread the
 * callbacks run (one dispatching thread per queue). The system timer
 * service (sys_timer.h) is one instance of it. */
#ifndef UNI_TIME_QUEUE_H
#define UNI_TIME_QUEUE_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

#define OPRT_TIMER_ID_NOT_FOUND (-1537)

/* 0 is never a valid id. */
typedef u16 timer_id;

typedef void (*sys_timer_cb)(timer_id id, void *arg);

typedef enum {
    TIMER_ONCE = 0,  /* disarmed when it fires */
    TIMER_CYCLE = 1, /* re-armed when it fires; every non-zero type acts so */
} timer_type_e;

typedef struct time_queue_s time_queue_s;

/* 0; -2 NULL; -3; the mutex creation's error (nothing stays allocated). */
VEXO_API i32 CreateTimerQueAndInit(time_queue_s **queue_out);
/* Adds a stopped timer with the given period. Ids: 1 in an empty queue,
 * else one more than the id of the most recently added timer still in the
 * queue; once that would pass 65535, the lowest id not in use. 0; -2 NULL
 * argument or every id in use; -3; a lock error. */
VEXO_API i32 AddTimerToQueue(time_queue_s *queue, u32 period_ms, sys_timer_cb callback, timer_id *id_out,
                             void *arg);
/* Arms the timer to expire period_ms after now (0 keeps the stored period). */
VEXO_API i32 StartTimerFromQueue(time_queue_s *queue, timer_id id, u32 period_ms, u32 type);
VEXO_API i32 StopTimerFromQueue(time_queue_s *queue, timer_id id);
/* Makes an armed timer due at the next pass; a stopped one stays stopped. */
VEXO_API i32 TriggerTimerFromQueue(time_queue_s *queue, timer_id id);
/* A callback already running finishes; the timer never runs again. */
VEXO_API i32 DeleteTimerFromQueue(time_queue_s *queue, timer_id id);
/* One pass: every due timer fires once, in the order of adding, its callback
 * called without the lock. 0; -2 NULL; a lock error. */
VEXO_API i32 DispatchTimerFromQuene(time_queue_s *queue);
VEXO_API i32 GetTimerNodeNum(time_queue_s *queue, i32 *count_out);
/* 1 armed, 0 stopped, no such timer or NULL queue. */
VEXO_API i32 IsThisTimerRun(time_queue_s *queue, timer_id id);
/* Frees every timer and the queue; -2 NULL; a mutex release error frees
 * nothing. Not while a pass on another thread can still run. */
VEXO_API i32 ReleaseTimerQue(time_queue_s *queue);
/* The id the next add would get; 0 when every id is in use, -3 no memory. */
VEXO_API i32 GetIdleTimerIdRapid(time_queue_s *queue);

VEXO_EXTERN_C_END

#endif
