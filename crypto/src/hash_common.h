// Helpers shared by the hash functions: fixed-endian loads and stores that do
// not depend on the host's byte order, and the 64-byte block buffering.
#pragma once

#include <cstring>

#include "vexo_types.h"

namespace vexo {

inline u32 load_le32(const u8 *p)
{
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

inline u32 load_be32(const u8 *p)
{
    return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | static_cast<u32>(p[2]) << 8 |
           static_cast<u32>(p[3]);
}

inline void store_le32(u8 *p, u32 v)
{
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
    p[2] = static_cast<u8>(v >> 16);
    p[3] = static_cast<u8>(v >> 24);
}

inline void store_be32(u8 *p, u32 v)
{
    p[0] = static_cast<u8>(v >> 24);
    p[1] = static_cast<u8>(v >> 16);
    p[2] = static_cast<u8>(v >> 8);
    p[3] = static_cast<u8>(v);
}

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
