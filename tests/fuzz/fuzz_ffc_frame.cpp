// ffc_frame_verify on arbitrary bytes: a frame it accepts must read the same
// in the wire-format builder (version 1, a hop, a known command, its hash).
#include <cstring>
#include <vector>

#include "ffc_frame_builder.h"
#include "fuzz_quiet_runtime.h"
#include "vexo_wifi_ffc.h"

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
    fuzz::quiet_runtime();
    const u16 len = size > 0xFFFF ? 0xFFFF : static_cast<u16>(size);
    std::vector<u8> frame(data, data + len);
    if (ffc_frame_verify(frame.empty() ? nullptr : frame.data(), len) == 0) {
        const auto p = vexo_test::ffc_wire::parse(frame);
        if (!p || !p->hash_ok || p->version != 1 || p->hop == 0 || p->cmd >= 11 || p->data.size() > 256) {
            __builtin_trap();
        }
    }
    return 0;
}
