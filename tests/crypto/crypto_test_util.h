// Small helpers shared by the crypto tests.
#pragma once

#include <string>
#include <vector>

#include "vexo_types.h"

namespace crypto_test {

// Reads two digits for each byte. A single digit left at the end is dropped: "abc" gives one byte,
// 0xab.
inline std::vector<u8> from_hex(const std::string &hex)
{
    std::vector<u8> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<u8>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::string to_hex(const u8 *p, size_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // High half first: 0xA5 becomes 'a' and then '5'.
        s.push_back(kDigits[p[i] >> 4]);
        s.push_back(kDigits[p[i] & 15]);
    }
    return s;
}

inline std::string to_hex(const std::vector<u8> &v)
{
    return to_hex(v.data(), v.size());
}

inline std::vector<u8> bytes_of(const std::string &s)
{
    return std::vector<u8>(s.begin(), s.end());
}

// Deterministic filler so that failures reproduce.
inline std::vector<u8> pattern(size_t n, u8 seed = 1)
{
    std::vector<u8> v(n);
    // Adding 1 keeps the start value from being zero for seed 0. The sum is wider than a u8, so
    // seed 255 gives 256 and not 0.
    u32 x = 0x9E3779B9u * (seed + 1u);
    for (auto &b : v) {
        x = x * 1664525u + 1013904223u;
        // Takes the top byte, because the low bits of such a generator repeat after a few steps.
        b = static_cast<u8>(x >> 24);
    }
    return v;
}

}  // namespace crypto_test
