// What the timer-message and notify-handle layers need of the timer queue
// beyond the exported calls: deleting a timer whose callback may be running
// on the dispatching thread at that moment, without freeing what that
// callback still uses and without waiting for it under the caller's locks;
// and a count of the holders of a queue shared between threads.
#pragma once

#include "uni_time_queue.h"

namespace vexo
{

using timer_done_cb = void (*)(void *obj);

// Deletes the timer like DeleteTimerFromQueue. When the delete succeeds,
// done(obj) runs exactly once: on the dispatching thread right after the
// timer's callback has returned when that callback is running at this
// moment, otherwise on the caller before this returns. A failed delete
// calls nothing.
i32 timer_delete_then(time_queue_s *queue, timer_id id, timer_done_cb done, void *obj);

// A new queue has one holder, its creator. Each further holder (a thread
// dispatching it, a caller in the middle of a call) takes a hold while it is
// known to be held already and drops it when done; the last drop releases
// the queue with its timers.
void timer_queue_hold(time_queue_s *queue);
void timer_queue_drop(time_queue_s *queue);

// The same on the system timer service's queue, with its failure line.
i32 sys_delete_timer_then(timer_id id, timer_done_cb done, void *obj);

// Deletes a timer of the system service and returns once its callback, if
// it was running, has returned: what the callback uses may then be freed.
// Id 0 is no timer. Never call it from the callback of the timer it deletes.
void sys_delete_timer_and_wait(timer_id id);

}  // namespace vexo
