// CRC-32, CRC-16 and CRC-8 as used by the stores and wire formats. CRC-32
// sets the speed of the stores (every header and value) and of the payload
// codec: short spans (payloads, values) go through slicing-by-8 tables made
// at compile time, 8 bytes a step; long ones (header blocks) through zlib's
// crc32 (the same reflected polynomial), whose braided loop wins there but
// takes short spans a byte at a time. CRC-8 builds its table at compile time
// too; CRC-16 is bit by bit so that it needs no table at all.
#include <string.h>
#include <zlib.h>

#include <array>

#include "vexo_crc.h"

namespace {

constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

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

// Slicing-by-8: table k holds the CRC of byte n followed by k zero bytes.
using Crc32Tables = std::array<std::array<u32, 256>, 8>;

constexpr Crc32Tables slicing_tables()
{
    Crc32Tables t{};
    t[0] = reflected_crc_table<u32>(0xEDB88320U);
    for (u32 k = 1; k < 8; ++k) {
        for (u32 n = 0; n < 256; ++n) {
            const u32 prev = t[k - 1][n];
            t[k][n] = (prev >> 8) ^ t[0][prev & 0xFFU];
        }
    }
    return t;
}

constexpr Crc32Tables s_crc32 = slicing_tables();

static_assert(s_crc32[0][1] == 0x77073096U, "CRC-32 table");
static_assert(s_crc32[0][255] == 0x2D02EF8DU, "CRC-32 table");

// Below this many bytes the tables beat zlib (measured by bench_crypto).
constexpr u32 kZlibFrom = 512;

u32 crc32_sliced(u32 crc, const u8 *p, u32 len)
{
    while (len >= 8) {
        u32 lo;
        u32 hi;
        memcpy(&lo, p, 4);
        memcpy(&hi, p + 4, 4);
        if (!kLittleEndian) {
            lo = __builtin_bswap32(lo);
            hi = __builtin_bswap32(hi);
        }
        lo ^= crc;
        crc = s_crc32[7][lo & 0xFFU] ^ s_crc32[6][(lo >> 8) & 0xFFU] ^ s_crc32[5][(lo >> 16) & 0xFFU] ^
              s_crc32[4][lo >> 24] ^ s_crc32[3][hi & 0xFFU] ^ s_crc32[2][(hi >> 8) & 0xFFU] ^
              s_crc32[1][(hi >> 16) & 0xFFU] ^ s_crc32[0][hi >> 24];
        p += 8;
        len -= 8;
    }
    while (len-- > 0) {
        crc = s_crc32[0][(crc ^ *p++) & 0xFFU] ^ (crc >> 8);
    }
    return crc;
}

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
    if (len < kZlibFrom) {
        return crc32_sliced(crc, static_cast<const u8 *>(data), len);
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
