/* Work queues: jobs (a callback and one data pointer) run in the order they
 * were added on the queue's worker threads, without the queue's lock. The
 * library has one global queue with one worker, "wk_th-0" (5120 bytes,
 * priority 3), for long or blocking jobs. */
#ifndef UNI_WORK_QUEUE_H
#define UNI_WORK_QUEUE_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

#define OPRT_WORK_NOT_FOUND (-6)

typedef void (*work_cb)(void *data);

typedef struct work_queue_s work_queue_s;

/* The global queue: created once; 0 or the creation's error. */
VEXO_API i32 vx_work_queue_init(void);
/* 0; -1 no global queue; -2 NULL callback; -3. */
VEXO_API i32 vx_work_queue_add(work_cb callback, void *data);
/* Removes the oldest queued job with this data pointer; 0 also when none is
 * queued (a running job is not queued); -1 no global queue; -2 NULL data. */
VEXO_API i32 vx_work_queue_check_and_del(void *data);
/* Jobs queued and not yet taken; 0 without a global queue. */
VEXO_API i32 vx_work_queue_depth(void);

/* Workers are named "wk_th-<index>". 0; -2; -3; a mutex, semaphore or thread
 * creation error. When a worker cannot be started, the ones already started
 * end and the last of them frees the queue. */
VEXO_API i32 work_queue_create(work_queue_s **queue_out, u32 stack_size, u32 priority, u32 worker_count);
/* 0; -2 NULL queue or callback; -3. */
VEXO_API i32 work_queue_add(work_queue_s *queue, work_cb callback, void *data);
/* 0 removed; -6 no such queued job; -2 NULL queue or data. */
VEXO_API i32 work_queue_check_and_del(work_queue_s *queue, void *data);
/* The queue must not be NULL. */
VEXO_API i32 work_queue_get_depth(work_queue_s *queue);
/* Does nothing: a work queue lives as long as the process. */
VEXO_API i32 work_queue_release(void);

VEXO_EXTERN_C_END

#endif
