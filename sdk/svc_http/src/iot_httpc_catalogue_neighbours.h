// The gateway's aggregate network status, which the gateway core owns and
// has not built yet: a weak stand-in with a setter for the tests, replaced
// by the core's own definition when it comes.
#pragma once

#include "vexo_types.h"

extern "C" {
// 0 offline, 1 LAN only, 2 connected to the cloud.
u8 get_gw_nw_status(void);
}

namespace vexo::httpc_catalogue_neighbours
{
void set_nw_status(u8 status);
}  // namespace vexo::httpc_catalogue_neighbours
