// Inside the CoAP helper, for the tests.
#pragma once

#include "vexo_coap_helper.h"

// Asks the endpoint's thread to end (it does within one wait), waits until
// it has freed its context, then frees the record.
void vx_coap_server_stop(vx_coap_ctx_s *ctx);
// Requests sent and not yet ended (answered or given up).
u32 vx_coap_pending_count(vx_coap_ctx_s *ctx);
// Whether the endpoint's context exists now (read under its lock).
bool vx_coap_ready(vx_coap_ctx_s *ctx);
