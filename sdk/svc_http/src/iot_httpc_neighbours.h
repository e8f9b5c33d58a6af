// What the cloud API calls of neighbouring services: the sequenced log, the
// gateway's cloud-requested unregistering and deactivation (counted for the
// tests before they reach the gateway core), the user-defined activation
// texts. Each exists here as the least its callers need, with setters for
// the tests, until its own component replaces it.
#pragma once

#include "vexo_types.h"

extern "C" {

// Sequenced log "http": a text item and an error item.
i32 log_seq_insert_log(const char *seq, u8 item, const char *text);
i32 log_seq_insert_error_log(const char *seq, u8 item, i32 value);

// The gateway core's reset to factory and unactivation, asked for by the
// cloud (gw_unregister / gw_unactive with origin 1); 0 when queued.
i32 httpc_gw_unregister(void);
i32 httpc_gw_unactive(void);

// A user-defined activation API replacing "vexo.device.active" 4.4: 1 with
// both texts set, else 0.
i32 devos_get_udf_active(const char **api, const char **version);
}

namespace vexo::httpc_neighbours
{
// For tests: the requests handed to the gateway core.
struct Calls {
    int unregister = 0;
    int unactive = 0;
};
Calls calls();
void reset();
// Keeps the keys in the gateway's stride block (NULL frees it).
void set_new_pid_key(const char *product_key, const char *firmware_key);  // NULL clears
void set_udf_active(const char *api, const char *version);                // NULL clears
}  // namespace vexo::httpc_neighbours
