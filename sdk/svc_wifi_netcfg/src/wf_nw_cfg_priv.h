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

// The most beacon entries a controller keeps.
constexpr u32 kBeaconEntries = 256;
// The beacon entries the running controller keeps now (0 without one).
u32 controller_beacons();

}  // namespace netcfg
}  // namespace vexo
