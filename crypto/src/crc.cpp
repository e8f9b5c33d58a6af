// CRC-32, CRC-16 and CRC-8 as used by the stores and wire formats. CRC-32 is
// zlib's (the same reflected polynomial), which works on many bytes per step;
// the stores take it over every header and value, so it sets their speed.
// CRC-8 builds its table at compile time into read-only data; CRC-16 is bit
// by bit so that it needs no table at all.
#include <zlib.h>

#include <array>

#include "vexo_crc.h"

namespace {

// Entry n is the reflected CRC of the single byte n, with no pre- or
// post-inversion.
template <typename T>
constexpr std::array<T, 256> reflected_crc_table(T poly)
{
    std::array<T, 256> table{};
    for (u32 n = 0; n < 256; ++n) {
        T crc = static_cast<T>(n);
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<T>((crc & 1U) ? (crc >> 1) ^ poly : crc >> 1);
        }
        table[n] = crc;
    }
    return table;
}

constexpr std::array<u8, 256> crc8_table = reflected_crc_table<u8>(0x8CU);

static_assert(crc8_table[1] == 0x5E, "CRC-8 table");

}  // namespace

extern "C" {

VEXO_API u32 hash_crc32i_init(void)
{
    return 0xFFFFFFFFU;
}

VEXO_API u32 hash_crc32i_update(u32 crc, const void *data, u32 len)
{
    if (data == nullptr) {
        return crc;
    }
    // zlib takes and gives the finished (inverted) value, this function
    // the running register.
    return ~static_cast<u32>(::crc32(~crc & 0xFFFFFFFFUL, static_cast<const Bytef *>(data), len));
}

VEXO_API u32 hash_crc32i_finish(u32 crc)
{
    return ~crc;
}

VEXO_API u32 hash_crc32i_total(const void *data, u32 len)
{
    return hash_crc32i_finish(hash_crc32i_update(hash_crc32i_init(), data, len));
}

VEXO_API u16 get_crc_16(const u8 *data, u16 len)
{
    u16 crc = 0xFFFF;
    if (data == nullptr) {
        return crc;
    }
    for (u16 i = 0; i < len; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<u16>((crc & 1U) ? (crc >> 1) ^ 0xA001U : crc >> 1);
        }
    }
    return crc;
}

VEXO_API u8 get_crc_8(const u8 *data, u16 len)
{
    u8 crc = 0;
    if (data == nullptr) {
        return crc;
    }
    for (u16 i = 0; i < len; ++i) {
        crc = crc8_table[data[i] ^ crc];
    }
    return crc;
}

}  // extern "C"
