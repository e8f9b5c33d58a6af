// Soft-AP pairing's sniffer watch on arbitrary captured frames, as the
// platform's sniffer thread hands them over (any length, any bytes).
//
// Input: byte 0 is the soft AP's name length (mod 33), then the name, then
// six bytes of its MAC, then the frame, in an allocation of its own size.
// Without the two tables the watch only tunes the radio on a match.
#include <cstring>

#include "ap_netcfg_priv.h"
#include "fuzz_quiet_runtime.h"

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
    fuzz::quiet_runtime();
    if (size < 1) {
        return 0;
    }
    const size_t name = data[0] % 33;
    if (size < 1 + name + 6) {
        return 0;
    }
    vexo::ap::Watch w{};
    std::memcpy(w.ident.ssid, data + 1, name);
    std::memcpy(w.ident.mac, data + 1 + name, 6);
    w.ident.channel = 6;
    const size_t rest = size - 1 - name - 6;
    const size_t len = rest > 0xFFFF ? 0xFFFF : rest;
    u8 *frame = new u8[len == 0 ? 1 : len];
    std::memcpy(frame, data + 1 + name + 6, len);
    if (vexo::ap::ap_sniffer_cb(&w, frame, static_cast<u16>(len), -40) != 0) {
        __builtin_trap();
    }
    delete[] frame;
    return 0;
}
