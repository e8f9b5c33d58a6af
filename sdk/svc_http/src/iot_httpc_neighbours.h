// What the cloud API calls of neighbouring services: the sequenced log, the
// gateway's cloud-requested unregistering and deactivation (counted for the
// tests before they reach the gateway core), the user-defined activation
// texts of the device user flags.
#pragma once

#include "log_seq.h"
#include "vexo_devos.h"
#include "vexo_types.h"

extern "C" {

// The gateway core's reset to factory and unactivation, asked for by the
// cloud (gw_unregister / gw_unactive with origin 1); 0 when queued.
i32 httpc_gw_unregister(void);
i32 httpc_gw_unactive(void);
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
