/* Ring queue: a bounded FIFO of fixed-size units in one contiguous buffer.
 * Units go in and out in groups, all or nothing, and the oldest can be read
 * without removing them. Results are 1 for success and 0 for failure unless
 * said otherwise. */
#ifndef UNI_QUEUE_H
#define UNI_QUEUE_H

#include "vexo_os_intf.h"
#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

typedef struct {
    u32 queUnitSize; /* bytes per unit */
    u32 queTolNum;   /* capacity in units */
    u32 queCurNum;   /* units held */
    u8 *queData;     /* queTolNum x queUnitSize bytes */
    u8 *queIn;       /* where the next unit goes in */
    u8 *queOut;      /* the oldest unit */
    mutex_handle mutex; /* NULL: the caller serialises every call */
} queue_obj_s;

/* A queue with its own buffer and mutex; NULL on no memory, no mutex or a
 * buffer size that does not fit in 32 bits. */
VEXO_API queue_obj_s *CreateQueueObj(u32 total_units, u32 unit_size);
/* Lays an empty queue over caller storage; creates no mutex (the record's
 * mutex stays as the caller set it). 0 when queue or buffer is NULL. */
VEXO_API i32 RegisterQueueObj(queue_obj_s *queue, u8 *buffer, u32 total_units, u32 unit_size);
VEXO_API i32 InQueue(queue_obj_s *queue, const u8 *data, u32 n);
VEXO_API i32 OutQueue(queue_obj_s *queue, u8 *buf, u32 n);
/* Copies n units starting with unit number start (1 = the oldest). */
VEXO_API i32 GetQueueMember(queue_obj_s *queue, u32 start, u8 *buf, u32 n);
VEXO_API i32 DelQueueMember(queue_obj_s *queue, u32 n);
VEXO_API i32 ClearQueue(queue_obj_s *queue);
/* Unit counts; the queue must exist. */
VEXO_API i32 GetCurFreeQueNum(queue_obj_s *queue);
VEXO_API i32 GetCurQueNum(queue_obj_s *queue);
/* Frees the buffer, the mutex and the record; NULL is ignored. Only for
 * queues made by CreateQueueObj. */
VEXO_API void ReleaseQueueObj(queue_obj_s *queue);

VEXO_EXTERN_C_END

#endif
