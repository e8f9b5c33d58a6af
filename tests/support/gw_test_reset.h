// Returning the gateway core to "not started" between tests of its start:
// what a started gateway registered is released, so the next start
// registers anew, and the gateway's stored records are deleted.
#pragma once

#include "ws_db_gw.h"

namespace vexo_test
{

// Unregisters the gateway's messages, releases its timer messages and
// clears the started flag and the work state's stat.
void gw_test_stop_gateway();
// Deletes the gateway's four records and its stored start mode and stride.
void gw_test_delete_records();
// A gateway description with the protocol, baseline and configuration
// versions this library writes, so that a start finds nothing to update.
gw_desc_if_s gw_test_current_desc(u8 abi, const char *product_key, const char *sw_ver);

}  // namespace vexo_test
