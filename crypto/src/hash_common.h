// Helpers shared by the hash functions: the 64-byte block buffering (the
// fixed-endian loads and stores are those of byte_order.h).
#pragma once

#include <cstring>

#include "byte_order.h"
#include "vexo_types.h"

namespace vexo {

constexpr u32 rotl32(u32 v, unsigned n)
{
    return (v << n) | (v >> (32U - n));
}

// The buffering shared by the 64-byte-block hashes: completes the pending
// block, compresses every full block straight from the input and keeps the
// rest pending. Returns the new pending byte count.
template <typename Compress>
u32 absorb_blocks(u8 *block, u32 pending, const u8 *in, u32 len, Compress compress)
{
    if (pending != 0) {
        const u32 take = len < 64 - pending ? len : 64 - pending;
        std::memcpy(block + pending, in, take);
        in += take;
        len -= take;
        pending += take;
        if (pending < 64) {
            return pending;
        }
        compress(block);
    }
    for (; len >= 64; in += 64, len -= 64) {
        compress(in);
    }
    if (len != 0) {
        std::memcpy(block, in, len);
    }
    return len;
}

}  // namespace vexo
