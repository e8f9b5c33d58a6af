// The multicast pairing key that the phone-side encoder and the gateway's
// "netcfg.mc_key" setting share in this suite's tests.
#pragma once

inline constexpr char kMcKey[] = "k3v9x2m7q8w4z1p6";
