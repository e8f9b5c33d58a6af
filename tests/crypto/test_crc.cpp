// CRC-32, CRC-16 and CRC-8 against published check values and values of an
// independent bit-by-bit implementation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vexo_crc.h"

namespace {

struct CrcCase {
    const char *name;
    std::string bytes;
    u32 crc32;
    u16 crc16;
    u8 crc8;
};

std::string all_bytes_twice()
{
    std::string s;
    for (int r = 0; r < 2; ++r) {
        for (int b = 0; b < 256; ++b) {
            s.push_back(static_cast<char>(b));
        }
    }
    return s;
}

const CrcCase kCrcCases[] = {
    {"empty", "", 0x00000000, 0xFFFF, 0x00},
    {"check", "123456789", 0xCBF43926, 0x4B37, 0xA1},
    {"one_byte", "a", 0xE8B7BE43, 0xA87E, 0x3B},
    {"sentence", "The quick brown fox jumps over the lazy dog", 0x414FA339, 0xA89C, 0x16},
    {"zeros", std::string(32, '\0'), 0x190A55AD, 0x9401, 0x00},
    {"ones", std::string(4, '\xFF'), 0xFFFFFFFF, 0xB001, 0x8D},
    {"all_bytes", all_bytes_twice(), 0x1C613576, 0xFD70, 0x82},
};

class CrcKnownAnswer : public ::testing::TestWithParam<CrcCase>
{
};

TEST_P(CrcKnownAnswer, AllThreeWidths)
{
    const CrcCase &c = GetParam();
    const auto *p = reinterpret_cast<const u8 *>(c.bytes.data());
    const auto n = static_cast<u32>(c.bytes.size());
    EXPECT_EQ(hash_crc32i_total(p, n), c.crc32);
    EXPECT_EQ(get_crc_16(p, static_cast<u16>(n)), c.crc16);
    EXPECT_EQ(get_crc_8(p, static_cast<u16>(n)), c.crc8);
}

TEST_P(CrcKnownAnswer, Crc32AnySplitOverUpdates)
{
    const CrcCase &c = GetParam();
    const auto *p = reinterpret_cast<const u8 *>(c.bytes.data());
    const auto n = static_cast<u32>(c.bytes.size());
    for (u32 i = 0; i <= n; i += (n > 64 ? 37 : 1)) {
        for (u32 j = i; j <= n; j += (n > 64 ? 53 : 1)) {
            u32 crc = hash_crc32i_init();
            crc = hash_crc32i_update(crc, p, i);
            crc = hash_crc32i_update(crc, p + i, j - i);
            crc = hash_crc32i_update(crc, p + j, n - j);
            ASSERT_EQ(hash_crc32i_finish(crc), c.crc32) << "split at " << i << " and " << j;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Vectors, CrcKnownAnswer, ::testing::ValuesIn(kCrcCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The reflected CRC-32 register one bit at a time: nothing shared with the
// library's word-at-a-time code.
u32 crc32_bitwise(u32 reg, const u8 *p, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        reg ^= p[i];
        for (int bit = 0; bit < 8; ++bit) {
            reg = (reg & 1U) != 0 ? (reg >> 1) ^ 0xEDB88320U : reg >> 1;
        }
    }
    return reg;
}

// Word-wise CRCs treat the unaligned head, the whole words and the tail
// apart: every start offset within a word and every length around the word
// and block sizes must give the bit-by-bit value, from any running register.
TEST(Crc, Crc32MatchesBitwiseAtEveryAlignmentAndOddLength)
{
    std::vector<u8> buf(4096 + 64);
    u32 seed = 0x12345678U;
    for (u8 &b : buf) {
        seed = seed * 1103515245U + 12345U;
        b = static_cast<u8>(seed >> 24);
    }
    const size_t lengths[] = {1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 31, 33, 63, 64, 65, 255, 257, 511, 512, 513, 1023, 4095, 4096};
    for (size_t offset = 0; offset < 16; ++offset) {
        for (const size_t len : lengths) {
            const u8 *p = buf.data() + offset;
            const u32 whole = ~crc32_bitwise(0xFFFFFFFFU, p, len);
            ASSERT_EQ(hash_crc32i_total(p, static_cast<u32>(len)), whole) << "offset " << offset << " len " << len;
            // A register that is not the initial one (the stores start from 0).
            ASSERT_EQ(hash_crc32i_update(0, p, static_cast<u32>(len)), crc32_bitwise(0, p, len))
                << "offset " << offset << " len " << len;
        }
    }
}

TEST(Crc, NoBytesLeaveTheRunningValueAlone)
{
    const u32 running = hash_crc32i_update(hash_crc32i_init(), "12345", 5);
    EXPECT_EQ(hash_crc32i_update(running, "x", 0), running);
    EXPECT_EQ(hash_crc32i_update(running, nullptr, 10), running);
    EXPECT_EQ(hash_crc32i_init(), 0xFFFFFFFFu);
    EXPECT_EQ(get_crc_16(nullptr, 4), 0xFFFF);
    EXPECT_EQ(get_crc_8(nullptr, 4), 0);
}

}  // namespace
