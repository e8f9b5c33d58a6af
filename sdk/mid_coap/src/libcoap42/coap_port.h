// The CoAP library on this library's platform: its allocator, its log
// output and the wait of the endpoint's loop.
#pragma once

#include <coap3/coap.h>

#include "vexo_os_intf.h"

namespace vexo::coap {

// Starts the library once per process and sends its log lines to the log
// manager.
void library_start();

// One turn of an endpoint's loop: asks the library (under lock) how long
// it may wait, waits on its descriptor through the platform's select for
// at most that and at most max_wait_ms, then lets it read, dispatch and
// resend without waiting (under lock). The milliseconds the turn took, or
// -1 when the wait or the library failed.
i32 run_once(coap_context_t *ctx, mutex_handle lock, u32 max_wait_ms);

// How long the last turn's wait was allowed to take, for the tests.
u32 last_wait_ms();

}  // namespace vexo::coap
