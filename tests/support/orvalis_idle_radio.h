// The radio tables an assisted-pairing client is started with where no
// pairing registry runs (benchmarks, fuzz targets, peer programs, tests that
// drive the frames themselves): every sniffer and transporter operation
// succeeds and does nothing, and a channel lock is always granted.
#pragma once

#include "vexo_types.h"
#include "wifi_netcfg_frame_sniffer.h"
#include "wifi_netcfg_frame_transporter.h"

namespace vexo_test
{

struct OrvalisIdleRadio {
    netcfg_sniffer_intf_s sniffer;
    netcfg_transporter_intf_s transporter;
};

inline OrvalisIdleRadio &orvalis_idle_radio()
{
    static OrvalisIdleRadio radio = [] {
        OrvalisIdleRadio r{};
        r.sniffer = {0,
                     [](u32, const sniffer_user_s *) { return 0; },
                     [](u32) { return 0; },
                     [](u8) { return 0; },
                     [](u32) { return 0; },
                     [](u32, u8) { return 0; },
                     [](u32, u8) { return 0; }};
        r.transporter.lock_channel = [](u8) { return 0; };
        return r;
    }();
    return radio;
}

// The lock callback of such a client: nothing to tune.
inline i32 orvalis_lock_granted()
{
    return 0;
}

}  // namespace vexo_test
