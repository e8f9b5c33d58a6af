// CRCs of header blocks kept up to date from what a change touched, rather
// than taken over all 28,700 bytes at every write.
//
// The register of the reflected CRC-32 (hash_crc32i_update, before the
// final inversion) is linear over GF(2): running it over n more zero bytes
// multiplies it by x^(8n) modulo the polynomial, and
// update(s, M) = shift(s, |M|) ^ update(0, M). So two messages of one length
// that differ by D have registers that differ by update(0, D) shifted by
// the bytes that follow D.
#pragma once

#include <array>

#include "simplekv_fmt.h"

namespace vexo::kvs::crc {

constexpr u32 kPoly = 0xEDB88320;  // reflected: bit 31 is x^0

// a * b modulo the polynomial.
constexpr u32 mul(u32 a, u32 b)
{
    u32 p = 0;
    for (u32 m = 1u << 31; m != 0; m >>= 1) {
        if ((a & m) != 0) {
            p ^= b;
        }
        b = (b & 1) != 0 ? (b >> 1) ^ kPoly : b >> 1;
    }
    return p;
}

// Entry k: x^(8 * 2^k) modulo the polynomial.
constexpr std::array<u32, 64> pow8_table()
{
    std::array<u32, 64> t{};
    u32 base = 1u << (31 - 8);  // x^8
    for (u32 k = 0; k < t.size(); ++k) {
        t[k] = base;
        base = mul(base, base);
    }
    return t;
}

inline constexpr std::array<u32, 64> kPow8 = pow8_table();

// x^(8n) modulo the polynomial.
constexpr u32 x_pow_8n(u64 n)
{
    u32 result = 1u << 31;
    for (u32 k = 0; n != 0; n >>= 1, ++k) {
        if ((n & 1) != 0) {
            result = mul(result, kPow8[k]);
        }
    }
    return result;
}

// The register after n more zero bytes.
constexpr u32 shift(u32 reg, u64 n) { return mul(x_pow_8n(n), reg); }

static_assert(shift(0x12345678, 0) == 0x12345678, "shift by nothing");
static_assert(mul(1u << 31, 0xCAFEBABE) == 0xCAFEBABE, "one is neutral");

// The register (from zero) over a whole header block.
inline u32 image_reg(const HdImage &img) { return hash_crc32i_update(0, &img, kHdSize); }

// Changes touch a record or two; more (formatting, a prefix delete) are
// cheaper to take whole.
constexpr u32 kMaxTouched = 16;

// The records a change touched; many: too many to list, or the count fell.
struct Touched {
    u32 count;
    u32 index[kMaxTouched];
    bool many;
};

// Seals next as seal_header does, from what differs from cur (sealed, and
// whose whole-block register is cur_reg); the whole-block register of the
// sealed next. touched, when given, receives the records that differ.
u32 seal_from(const HdImage &cur, u32 cur_reg, HdImage *next, Touched *touched = nullptr);

}  // namespace vexo::kvs::crc
