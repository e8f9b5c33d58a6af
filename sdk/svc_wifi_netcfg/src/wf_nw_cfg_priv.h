// What the gateway's tests read of a running controller.
#pragma once

#include "vexo_os_intf.h"

namespace vexo
{
namespace netcfg
{

// A copy of the soft-AP configuration the running start was given; false
// without a controller.
bool controller_ap_cfg(wifi_ap_cfg_s *out);

}  // namespace netcfg
}  // namespace vexo
