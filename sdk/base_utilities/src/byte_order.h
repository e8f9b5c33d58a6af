// Fixed-order integer fields and the byte sum of the on-flash formats, shared
// by every codec that reads or writes them.
#pragma once

#include "vexo_types.h"

namespace vexo {

inline u16 get_be16(const u8 *p) { return static_cast<u16>((p[0] << 8) | p[1]); }

inline u32 get_be32(const u8 *p)
{
    return (u32{p[0]} << 24) | (u32{p[1]} << 16) | (u32{p[2]} << 8) | u32{p[3]};
}

inline void put_be16(u8 *p, u16 v)
{
    p[0] = static_cast<u8>(v >> 8);
    p[1] = static_cast<u8>(v);
}

inline void put_be32(u8 *p, u32 v)
{
    p[0] = static_cast<u8>(v >> 24);
    p[1] = static_cast<u8>(v >> 16);
    p[2] = static_cast<u8>(v >> 8);
    p[3] = static_cast<u8>(v);
}

inline u32 get_le32(const u8 *p)
{
    return u32{p[0]} | (u32{p[1]} << 8) | (u32{p[2]} << 16) | (u32{p[3]} << 24);
}

inline void put_le32(u8 *p, u32 v)
{
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
    p[2] = static_cast<u8>(v >> 16);
    p[3] = static_cast<u8>(v >> 24);
}

// The byte sum of the first (length modulo 65536) bytes: the flash formats
// keep their checked lengths in 16 bits.
inline u32 sum32(const u8 *data, u16 len)
{
    u32 sum = 0;
    for (u32 i = 0; i < len; ++i) {
        sum += data[i];
    }
    return sum;
}

}  // namespace vexo
