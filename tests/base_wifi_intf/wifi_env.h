// What the Wi-Fi layer and frame-sniffer suites share: the runtime, "cmmod",
// the simulated Wi-Fi table and a recorder of the CPU low-power switch.
#pragma once

#include <vector>

#include "fake_host_tables.h"

namespace vexo_test
{

// Starts the runtime and "cmmod" once, resets and installs the Wi-Fi fake.
FakeWifi &fresh_wifi();

// The CPU low-power switch as the system table saw it, {enable} per call.
std::vector<bool> cpu_lp_calls();
void forget_cpu_lp_calls();

// A beacon as the radio would capture it: header, 12 fixed bytes, SSID
// element, nothing more.
std::vector<u8> captured_beacon(const char *ssid, const u8 bssid[6]);

}  // namespace vexo_test
