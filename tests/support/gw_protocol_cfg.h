// The payload codec's configuration as start-up gives it: the versions of
// the gateway's description and its local key, read from the control record.
#pragma once

#include "com_protocol.h"

namespace vexo_test
{

void gw_read_protocol_cfg(com_protocol_cfg_s *cfg);

}  // namespace vexo_test
