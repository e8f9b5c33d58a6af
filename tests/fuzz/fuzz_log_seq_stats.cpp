// The sequenced-log statistics record as read back at start: 64 bytes that
// may be anything after a power cut or a damaged flash.
//
// What must hold: an accepted record names at most 8 files whose indexes
// follow on without wrapping (or is all zeros), so the upload loop that walks
// them is bounded; nothing reads outside the input.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "log_seq_priv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<char> buf(data, data + size);
    vexo::log_seq::Stats s;
    if (!vexo::log_seq::parse_stats(buf.data(), buf.size(), &s)) {
        return 0;
    }
    const bool empty = s.max == 0 && s.first == 0 && s.last == 0;
    const bool spans = s.max >= 1 && s.max <= vexo::log_seq::kFilesMax &&
                       static_cast<uint64_t>(s.first) + s.max - 1 == s.last;
    if (!empty && !spans) {
        abort();
    }
    return 0;
}
