// The IR key codec over its worked example, run shapes, hostile keys, an
// output buffer that is too small, and the time-code table.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "vexo_ir_codec.h"

namespace
{

// Mode 1, 38000 Hz, time codes 16, 48, 336: mark 16, low 16, high 48.
constexpr char kHead[] = "010ED8000000000003001000300150";
// The same time codes without bit coding.
constexpr char kHeadNoBits[] = "000ED8000000000003001000300150";

// One key with the durations it stands for. The head supplies the time codes, so the same key
// gives other durations under another head.
struct DecodeRow {
    const char *name;
    const char *head;
    const char *key;
    std::vector<u16> durations;
    u8 send_count;
};

// Decodes into n slots plus one guard slot and returns only the slots reported as written. The
// start value 0xAA for the send count makes an output that was never set visible to the caller's
// check.
std::vector<u16> decode(const char *head, const char *key, u16 n, u8 *sc = nullptr, u16 *freq = nullptr)
{
    std::vector<u16> out(n + 1u, 0xBEEF);
    u8 s = 0xAA;
    u16 f = 0;
    const u16 got = vexo_ir_decode(head, key, out.data(), n, &s, &f);
    EXPECT_EQ(out[n], 0xBEEF) << "wrote past n";
    if (sc != nullptr) {
        *sc = s;
    }
    if (freq != nullptr) {
        *freq = f;
    }
    out.resize(got);
    return out;
}

// Encodes into an exact-size buffer followed by guard bytes.
std::string encode(const char *head, const std::vector<u16> &d, u16 size, u8 sc = 1, u8 *result = nullptr)
{
    std::vector<char> buf(size + 16u, '\x5A');
    const u8 r = vexo_ir_encode(sc, d.data(), static_cast<u16>(d.size()), head,
                                static_cast<u16>(strlen(head)), buf.data(), size);
    for (size_t k = size; k < buf.size(); ++k) {
        EXPECT_EQ(buf[k], '\x5A') << "wrote past size at " << k;
    }
    if (result != nullptr) {
        *result = r;
    }
    return r == 1 ? std::string(buf.data()) : std::string();
}

// A named fixture for the decode rows; it keeps no state, so the rows can run in any order.
class IrDecodeTable : public ::testing::TestWithParam<DecodeRow>
{
};

TEST_P(IrDecodeTable, DecodesAndEncodesBack)
{
    const DecodeRow &row = GetParam();
    u8 sc = 0;
    u16 freq = 0;
    EXPECT_EQ(decode(row.head, row.key, 1024, &sc, &freq), row.durations);
    EXPECT_EQ(sc, row.send_count);
    // The head's digits 0ED8 are 3800, so the codec reports the carrier of 38000 Hz in units of
    // ten hertz.
    EXPECT_EQ(freq, 3800);
}

// Worked example: 01 is the send count and $ the third time code, 336. 0004 announces four bits,
// and 50 is 01010000, of which 0101 count. A 0 gives 16, 16 and a 1 gives 16, 48, so nine
// durations result. In SymbolAfterRunStartsNewRun the byte 40 yields a 0: each run starts at the
// top bit of its own byte, not where the last one ended.
const DecodeRow kDecodeRows[] = {
    {"WorkedExample", kHead, "01$000450", {336, 16, 16, 16, 48, 16, 16, 16, 48}, 1},
    {"RunOfEightBitsIsOneByte", kHead, "010008B3", {16, 48, 16, 16, 16, 48, 16, 48, 16, 16, 16, 16, 16, 48, 16, 48}, 1},
    {"RunOfNineBitsTopOfSecondByte", kHead, "010009B380",
     {16, 48, 16, 16, 16, 48, 16, 48, 16, 16, 16, 16, 16, 48, 16, 48, 16, 48}, 1},
    {"LowercaseIsASymbolOutsideTheAlphabet", kHead, "01a$b", {0, 336, 0}, 1},
    {"SendCountTen", kHead, "0A$", {336}, 10},
    {"SendCountMax", kHead, "FF$#@", {336, 48, 16}, 255},
    {"SymbolBeyondN", kHead, "01%", {0}, 1},
    {"SymbolAfterRunStartsNewRun", kHead, "01000180$000140", {16, 48, 336, 16, 16}, 1},
    {"NoBitCodingWritesZeroPairs", kHeadNoBits, "01$000450", {336, 0, 0, 0, 0, 0, 0, 0, 0}, 1},
};

INSTANTIATE_TEST_SUITE_P(Keys, IrDecodeTable, ::testing::ValuesIn(kDecodeRows),
                         [](const auto &info) { return std::string(info.param.name); });

struct EncodeRow {
    const char *name;
    const char *head;
    std::vector<u16> durations;
    const char *key;
};

class IrEncodeTable : public ::testing::TestWithParam<EncodeRow>
{
};

// The buffer of 128 is ample here; sizes that are too small have their own test. The helper's
// default send count of 1 explains the 01 at the start of each key.
TEST_P(IrEncodeTable, WritesTheKey)
{
    const EncodeRow &row = GetParam();
    EXPECT_EQ(encode(row.head, row.durations, 128), row.key);
}

// Pairs of mark and low or high become bits and other known durations become symbols. In mode 1,
// {16, 16} is a 0 bit, giving 0001 and the byte 00. In mode 2 low is 48 and high 336, so {16, 336,
// 16, 48} gives the bits 10: 0002 and then 80. The 77 matches no time code and leaves no trace in
// the key.
const EncodeRow kEncodeRows[] = {
    {"WorkedExample", kHead, {336, 16, 16, 16, 48, 16, 16, 16, 48}, "01$000450"},
    {"RunOfEightBits", kHead, {16, 48, 16, 16, 16, 48, 16, 48, 16, 16, 16, 16, 16, 48, 16, 48}, "010008B3"},
    {"RunOfNineBits", kHead, {16, 48, 16, 16, 16, 48, 16, 48, 16, 16, 16, 16, 16, 48, 16, 48, 16, 48}, "010009B380"},
    {"MarkMarkIsZeroBitInModeOne", kHead, {16, 16, 336}, "01000100$"},
    {"UnknownDurationLeftOut", kHead, {336, 77, 336}, "01$$"},
    {"NoBitCodingOnlySymbols", kHeadNoBits, {336, 16, 16, 48}, "01$@@#"},
    {"ModeTwoPairsFromSecondAndThirdCode", "020ED8000000000003001000300150", {16, 336, 16, 48}, "01000280"},
};

INSTANTIATE_TEST_SUITE_P(Durations, IrEncodeTable, ::testing::ValuesIn(kEncodeRows),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(IrCodec, WorkedExampleFrequencyAndSendCount)
{
    u8 sc = 0;
    u16 freq = 0;
    decode(kHead, "01$000450", 16, &sc, &freq);
    EXPECT_EQ(sc, 1);
    EXPECT_EQ(freq, 3800);
    EXPECT_EQ(encode(kHead, {336}, 16, 0x0A), "0A$");
}

// A key that ends inside its send count, a bit count or a byte decodes to
// nothing rather than reading past its NUL.
TEST(IrCodec, KeyEndingInsideANumberDecodesToNothing)
{
    // The keys end in the send count, in the four digits of a bit count, before the data byte and
    // in the middle of it. In the last one a complete run is followed by a lone 0. The symbol $ in
    // front is valid, yet the result is 0: there are no partial results.
    for (const char *key : {"", "0", "01$0", "01$000", "01$0004", "01$00045", "01$0004500"}) {
        // Exact-size heap copy: ASan catches a read past the NUL.
        std::vector<char> k(key, key + strlen(key) + 1);
        std::vector<u16> out(64);
        u8 sc = 0;
        u16 f = 0;
        EXPECT_EQ(vexo_ir_decode(kHead, k.data(), out.data(), 64, &sc, &f), 0) << key;
    }
    // A send count alone is complete but has no durations, so the result is empty here too.
    EXPECT_TRUE(decode(kHead, "01", 64).empty());
    u16 out[4];
    u8 sc = 0;
    u16 f = 0;
    EXPECT_EQ(vexo_ir_decode(nullptr, "01$", out, 4, &sc, &f), 0);
    EXPECT_EQ(vexo_ir_decode(kHead, nullptr, out, 4, &sc, &f), 0);
}

TEST(IrCodec, ShortHeadReadsMissingFieldsAsZero)
{
    const char head[] = "01";
    std::vector<char> h(head, head + sizeof(head));
    // The head ends after its mode, so there are no time codes. The symbol gives one 0 and the two
    // bits give two pairs, five zeros in all: the number of durations follows the key alone.
    EXPECT_EQ(decode(h.data(), "01$000240", 16), (std::vector<u16>{0, 0, 0, 0, 0}));
}

// At most n - 1 durations are written: the example needs 9.
TEST(IrCodec, DecoderStopsBeforeTheLastSlot)
{
    // Nine durations need n = 10. With n = 9 the result is empty, not eight durations, so a caller
    // cannot mistake a cut signal for a whole one.
    EXPECT_EQ(decode(kHead, "01$000450", 10).size(), 9u);
    EXPECT_TRUE(decode(kHead, "01$000450", 9).empty());
    EXPECT_TRUE(decode(kHead, "01$$$", 3).empty());
    EXPECT_EQ(decode(kHead, "01$$$", 4).size(), 3u);
    EXPECT_TRUE(decode(kHead, "01$", 0).empty());
}

// Every size short of the key's own fails without a byte past size.
TEST(IrCodec, EncoderOutOfSpaceWritesNothingPastSize)
{
    const std::vector<u16> d = {336, 16, 16, 16, 48, 16, 16, 16, 48, 336, 16, 48};
    const std::string full = encode(kHead, d, 128);
    ASSERT_EQ(full, "01$000450$000180");
    // The full key has 16 characters and needs a 17th byte for its NUL. Sizes 1 to 16 must
    // therefore fail, including 16, where only the NUL is missing.
    for (u16 size = 1; size <= full.size(); ++size) {
        // Neither 0 nor 1, so the check fails if the helper does not store a result.
        u8 r = 9;
        encode(kHead, d, size, 1, &r);
        EXPECT_EQ(r, 0) << size;
    }
    EXPECT_EQ(encode(kHead, d, static_cast<u16>(full.size() + 1)), full);
}

// Each call has one argument zero or NULL and the others valid: 30 is the length of the head, and
// 16 bytes are enough for the key. The refusal can thus come only from that argument.
TEST(IrCodec, EncoderRefusesZeroArguments)
{
    const u16 d[] = {336};
    char out[16];
    EXPECT_EQ(vexo_ir_encode(0, d, 1, kHead, 30, out, sizeof(out)), 0);
    EXPECT_EQ(vexo_ir_encode(1, nullptr, 1, kHead, 30, out, sizeof(out)), 0);
    EXPECT_EQ(vexo_ir_encode(1, d, 0, kHead, 30, out, sizeof(out)), 0);
    EXPECT_EQ(vexo_ir_encode(1, d, 1, nullptr, 30, out, sizeof(out)), 0);
    EXPECT_EQ(vexo_ir_encode(1, d, 1, kHead, 0, out, sizeof(out)), 0);
    EXPECT_EQ(vexo_ir_encode(1, d, 1, kHead, 30, nullptr, sizeof(out)), 0);
    EXPECT_EQ(vexo_ir_encode(1, d, 1, kHead, 30, out, 0), 0);
}

u16 entry_time(u8 e)
{
    return static_cast<u16>(ir_timecode[e].time[0] << 8 | ir_timecode[e].time[1]);
}

// The casts come before the shifts because a u8 is promoted to int, and shifting 0xFF left by 24
// does not fit a 32-bit int. Cleared entries do hold 0xFF in all four bytes.
u32 entry_count(u8 e)
{
    const u8 *c = ir_timecode[e].count;
    return static_cast<u32>(c[0]) << 24 | static_cast<u32>(c[1]) << 16 | static_cast<u32>(c[2]) << 8 | c[3];
}

// The table and its counter are global and add up over calls, so they are cleared before a test
// and again after it.
class IrTimeTable : public ::testing::Test
{
protected:
    void SetUp() override { vexo_ir_clear_irtime(); }
    void TearDown() override { vexo_ir_clear_irtime(); }
};

TEST_F(IrTimeTable, OrdersByCountThenDurationBigEndian)
{
    // 600 occurs three times and 0x1234, which is 4660, twice, so it comes before the shorter 300
    // and 500. These two occur once each and are ordered by length.
    const u16 d[] = {600, 0x1234, 600, 300, 0x1234, 600, 500};
    ASSERT_EQ(vexo_ir_get_irtime(d, 7), 1);
    ASSERT_EQ(ir_time_count, 4);
    EXPECT_EQ(entry_time(0), 600);
    EXPECT_EQ(entry_count(0), 3u);
    EXPECT_EQ(entry_time(1), 0x1234);
    EXPECT_EQ(entry_count(1), 2u);
    EXPECT_EQ(entry_time(2), 300);
    EXPECT_EQ(entry_time(3), 500);
    // Both fields are high byte first.
    EXPECT_EQ(ir_timecode[1].time[0], 0x12);
    EXPECT_EQ(ir_timecode[1].time[1], 0x34);
    const u8 two[4] = {0, 0, 0, 2};
    EXPECT_EQ(memcmp(ir_timecode[1].count, two, 4), 0);
    // A second pass doubles every count and keeps the order.
    ASSERT_EQ(vexo_ir_get_irtime(d, 7), 1);
    EXPECT_EQ(entry_count(0), 6u);
    EXPECT_EQ(entry_time(1), 0x1234);
    EXPECT_EQ(entry_count(3), 2u);
    EXPECT_EQ(entry_time(3), 500);
    // Unused entries are filled with 0xFF in both fields, so an entry with count 0 does not occur
    // and ir_time_count tells where the used ones end.
    for (u8 e = 4; e < VEXO_IR_TIMECODE_MAX; ++e) {
        EXPECT_EQ(entry_time(e), 0xFFFF);
        EXPECT_EQ(entry_count(e), 0xFFFFFFFFu);
    }
    EXPECT_EQ(vexo_ir_get_irtime(nullptr, 1), 0);
    EXPECT_EQ(vexo_ir_get_irtime(d, 0), 0);
}

TEST_F(IrTimeTable, ThirtyFourthDurationIsNotRecorded)
{
    std::vector<u16> d;
    for (u16 k = 0; k < 34; ++k) {
        d.push_back(static_cast<u16>(100 + k));
    }
    // The call still returns 1 although the last duration, 133, finds no room: a full table is not
    // an error.
    ASSERT_EQ(vexo_ir_get_irtime(d.data(), 34), 1);
    EXPECT_EQ(ir_time_count, VEXO_IR_TIMECODE_MAX);
    for (u8 e = 0; e < VEXO_IR_TIMECODE_MAX; ++e) {
        EXPECT_EQ(entry_time(e), 100 + e);
        EXPECT_EQ(entry_count(e), 1u);
    }
    // Recorded durations still count once the table is full.
    const u16 again[] = {133, 132};
    ASSERT_EQ(vexo_ir_get_irtime(again, 2), 1);
    EXPECT_EQ(entry_time(0), 132);
    EXPECT_EQ(entry_count(0), 2u);
    vexo_ir_clear_irtime();
    EXPECT_EQ(ir_time_count, 0);
    EXPECT_EQ(entry_time(0), 0xFFFF);
}

}  // namespace
