// Putting stand-in tables into the platform registry and the dispatch cache
// in one step, and taking them out again. A later vexo_os_intf_init puts the
// Linux tables of kinds 0-7 back, so install stand-ins after start-up.
#pragma once

#include "vexo_hal.h"

namespace vexo_test {

// Runs vexo_os_intf_init unless the Linux tables are already registered.
void ensure_platform();
// Registers the table for the kind and refreshes that kind's cached pointer.
void install_table(os_intf_kind_e kind, const void *table);
// Kinds 0-7 get their Linux table back; host kinds are emptied.
void restore_table(os_intf_kind_e kind);

}  // namespace vexo_test
