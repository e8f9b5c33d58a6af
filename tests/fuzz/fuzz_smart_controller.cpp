// Smart pairing's controller as the radio feeds it: every input is a run of
// captured frames (a length byte pair, then that many bytes), of any kind
// and any length, through the platform's sniffer callback.
//
// What must hold: no read past a captured frame whatever its kind byte and
// its element lengths say; no frame crashes the decoders behind it.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fake_host_tables.h"
#include "fuzz_quiet_runtime.h"
#include "mem_pool.h"
#include "netcfg_module.h"
#include "sys_timer.h"
#include "uni_module.h"
#include "wf_nw_cfg.h"
#include "wifi_netcfg_frame_sniffer.h"
#include "wifi_netcfg_frame_transporter.h"

namespace
{

i32 ignore_finish(const netcfg_cred_s *, u32)
{
    return 0;
}

sniffer_cb start_controller()
{
    fuzz::quiet_runtime();
    system_timer_init();
    cmmod_init();
    auto &wifi = vexo_test::FakeWifi::instance();
    wifi.reset();
    vexo_test::WifiState st;
    wifi_ap_info_s ap{};
    ap.channel = 6;
    ap.bssid[0] = 0x0A;
    st.aps = {ap};
    st.channel = 6;
    wifi.set_state(st);
    wifi.install();
    WifiNetcfgFrameSnifferSessionInit();
    WifiNetcfgFrameTransporterSessionInit();
    wifiNetcfgFrameTransporterChannelInitAndStart();
    WifiNetcfgFrameSnifferEnable();
    wf_nw_cfg_start(ignore_finish, nullptr, NETCFG_SMART);
    // The hops on "sys_timer" call the fake table: they end before the
    // table's state is destroyed at exit.
    atexit([] { wf_nw_cfg_stop(NETCFG_SMART); });
    return wifi.state().sniffer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const sniffer_cb cb = start_controller();
    if (cb == nullptr) {
        return 0;
    }
    size_t at = 0;
    while (at + 2 <= size) {
        const size_t len = static_cast<size_t>(data[at] << 8 | data[at + 1]) % 600;
        at += 2;
        const size_t n = len < size - at ? len : size - at;
        // An exact-size copy, so a read past the frame is seen.
        std::vector<u8> frame(data + at, data + at + n);
        cb(frame.empty() ? nullptr : frame.data(), static_cast<u16>(frame.size()), -40);
        at += n;
    }
    return 0;
}
