// The reset-count file "vexo_rst_cnt_key" as read at start: up to 31 bytes
// that a power cut may have left half written.
//
// What must hold: any content parses to a count without reading outside the
// input or tripping the sanitizers (a huge or fractional number included);
// a count the service wrote reads back unchanged.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "rst_cnt_priv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<char> buf(data, data + size);
    (void)vexo::devos::parse_rst_cnt(buf.data(), buf.size());
    if (size >= 1) {
        char written[32];
        const int n = snprintf(written, sizeof(written), "{\"cnt\":%d}", data[0]);
        if (vexo::devos::parse_rst_cnt(written, static_cast<size_t>(n)) != data[0]) {
            abort();
        }
    }
    return 0;
}
