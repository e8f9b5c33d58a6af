// The Wi-Fi layer's beacon matcher on arbitrary captured frames, as the
// platform's sniffer thread hands them over (any length, any bytes).
//
// Input: byte 0 is the name's length (mod 33), then the name, then the
// frame. A match must copy the BSSID and the rssi and post the semaphore;
// anything else leaves the record as it was.
#include <cstring>

#include "runtime_base.h"
#include "vexo_hal.h"
#include "wf_sniffer_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
    static bool started = false;
    if (!started) {
        vexo_test::start_runtime_base();
        started = true;
    }
    if (size < 1) {
        return 0;
    }
    const size_t n = data[0] % 33;
    if (size < 1 + n) {
        return 0;
    }
    wifi_ap_info_s rec{};
    std::memcpy(rec.ssid, data + 1, n);
    rec.ssid_len = static_cast<u8>(n);
    sem_handle sem = nullptr;
    if (vexo_hal_semaphore_create_init(&sem, 0, 2) != 0) {
        return 0;
    }
    vexo::wf::SnifferScan scan{&rec, sem};
    const size_t len = size - 1 - n > 0xFFFF ? 0xFFFF : size - 1 - n;
    // The frame in its own allocation, so any read beyond it is caught.
    u8 *frame = new u8[len == 0 ? 1 : len];
    std::memcpy(frame, data + 1 + n, len);
    (void)vexo::wf::wf_sniffer_cb(&scan, frame, static_cast<u16>(len), -42);
    const bool matched = vexo_hal_semaphore_waittimeout(sem, 0) == 0;
    if (matched && (rec.rssi != -42 || std::memcmp(rec.bssid, frame + 16, 6) != 0)) {
        __builtin_trap();
    }
    if (!matched && rec.rssi != 0) {
        __builtin_trap();
    }
    delete[] frame;
    vexo_hal_semaphore_release(sem);
    return 0;
}
