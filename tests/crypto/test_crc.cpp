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
