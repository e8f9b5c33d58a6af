// What the module and timer-message layers need of a message queue beyond
// the exported calls.
#pragma once

#include "uni_msg_queue.h"

namespace vexo
{

using msg_done_cb = void (*)(void *obj);

// The common part of both posts; *queued tells whether the message went
// into the queue (a later semaphore failure leaves it queued).
i32 AddMsgNodeToQueue(msg_queue_s *queue, msg_id id, void *data, u32 len, bool to_tail, bool *queued);

// UnregisterMsgCb, then done(obj) exactly once when it succeeded: on the
// loop right after the callback it is running returns, when that callback
// is delivering a message of this id at this moment; otherwise here.
i32 msg_unregister_then(msg_queue_s *queue, msg_id id, msg_done_cb done, void *obj);

// Records that a module thread will run the queue's loop, so that a release
// racing the thread's start leaves the free to the loop.
void msg_queue_bind_loop(msg_queue_s *queue);

}  // namespace vexo
