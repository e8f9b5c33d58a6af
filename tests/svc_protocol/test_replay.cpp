// The replay check: its rules on the table itself, then through the codec,
// where only a payload that passed every check may move its source's
// sequence, and under several threads parsing at once.
#include <atomic>

#include "codec_fixture.h"
#include "concurrency_helpers.h"
#include "payload_oracle.h"

namespace codec_test
{
namespace
{

struct Step {
    u32 source;
    u32 sequence;
    i32 want;
};

struct ReplayCase {
    const char *name;
    u32 time_check;
    std::vector<Step> steps;
};

const std::vector<ReplayCase> kReplayCases = {
    {"repeat", 1, {{7, 5, 0}, {7, 5, -5888}}},
    {"lower", 1, {{7, 5, 0}, {7, 4, -5888}, {7, 6, 0}}},
    {"unsigned order", 1, {{7, 0x80000000u, 0}, {7, 5, -5888}, {7, 0xFFFFFFFFu, 0}, {7, 0, -5888}}},
    {"sources apart", 1, {{7, 5, 0}, {8, 1, 0}, {8, 1, -5888}, {7, 6, 0}}},
    {"source 0 never checked", 1, {{0, 5, 0}, {0, 5, 0}, {0, 1, 0}}},
    {"time check off", 0, {{7, 5, 0}, {7, 5, 0}, {7, 1, 0}}},
    // The sixth new source takes the oldest entry (source 1), whose next
    // payload is then new again and takes the next-oldest (source 2).
    {"sixth source evicts the oldest",
     1,
     {{1, 10, 0},
      {2, 10, 0},
      {3, 10, 0},
      {4, 10, 0},
      {5, 10, 0},
      {6, 10, 0},
      {1, 1, 0},
      {3, 10, -5888},
      {2, 1, 0},
      {6, 10, -5888}}},
};

TEST_F(CodecTest, ReplayRules)
{
    for (const ReplayCase &c : kReplayCases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(mqc_replay_init(), 0);
        mqc_set_time_check(c.time_check);
        for (const Step &s : c.steps) {
            EXPECT_EQ(mqc_pcmcd_check(s.source, s.sequence), s.want) << s.source << " " << s.sequence;
            EXPECT_EQ(mqc_very_pcmcd_mcd(s.source, s.sequence), s.want) << s.source << " " << s.sequence;
        }
    }
}

TEST_F(CodecTest, ReplayInitClearsTableAndFlag)
{
    mqc_set_time_check(1);
    ASSERT_EQ(mqc_very_pcmcd_mcd(7, 5), 0);
    EXPECT_EQ(mqc_get_time_check(), 1u);
    ASSERT_EQ(mqc_replay_init(), 0);
    EXPECT_EQ(mqc_get_time_check(), 0u);
    mqc_set_time_check(1);
    EXPECT_EQ(mqc_very_pcmcd_mcd(7, 5), 0);
}

oracle::Bytes genuine(u8 cmd, u32 sequence, u32 source = 9)
{
    return oracle::binary_payload(cmd == COM_PROTOCOL_CMD_MQ ? "2.2" : "3.3", kKey,
                                  oracle::pkcs7(R"({"a":1})"), sequence, source, cmd == COM_PROTOCOL_CMD_MQ);
}

// text and zero bytes up to len: a block without PKCS#7 padding.
oracle::Bytes unpadded(const std::string &text, size_t len)
{
    oracle::Bytes b(text.begin(), text.end());
    b.resize(len, 0);
    return b;
}

// A payload with a high sequence that fails a later check: the same
// source's genuine payloads must still be accepted afterwards.
struct ForgedCase {
    const char *name;
    u8 cmd;
    oracle::Bytes payload;
    i32 want;
};

TEST_F(CodecTest, RefusedPayloadNeverAdvancesTheTable)
{
    oracle::Bytes bad_crc = genuine(COM_PROTOCOL_CMD_MQ, 1000);
    bad_crc.back() ^= 1;
    oracle::Bytes short_cipher = genuine(COM_PROTOCOL_CMD_MQ, 1000);
    short_cipher.pop_back();
    oracle::put_be32(&short_cipher[3], oracle::crc32(&short_cipher[7], short_cipher.size() - 7));
    const std::vector<ForgedCase> cases = {
        {"crc", COM_PROTOCOL_CMD_MQ, bad_crc, -768},
        {"cipher length", COM_PROTOCOL_CMD_MQ, short_cipher, -2},
        {"no closing brace", COM_PROTOCOL_CMD_MQ,
         oracle::binary_payload("2.2", kKey, oracle::pkcs7("forged"), 1000, 9, true), -1},
        {"lan no closing brace", COM_PROTOCOL_CMD_LAN,
         oracle::binary_payload("3.3", kKey, oracle::pkcs7("forged"), 1000, 9, false), -1},
        {"lan other key", COM_PROTOCOL_CMD_LAN,
         oracle::binary_payload("3.3", "fedcba9876543210", oracle::pkcs7("no brace"), 1000, 9, false), -1},
        // A brace is not a message: the text must be one JSON object.
        {"brace but no object", COM_PROTOCOL_CMD_MQ,
         oracle::binary_payload("2.2", kKey, oracle::pkcs7("x}"), 1000, 9, true), -1},
        {"object and more", COM_PROTOCOL_CMD_MQ,
         oracle::binary_payload("2.2", kKey, oracle::pkcs7(R"({"a":1}{"b":2})"), 1000, 9, true), -1},
        {"unclosed string", COM_PROTOCOL_CMD_LAN,
         oracle::binary_payload("3.3", kKey, oracle::pkcs7(R"({"a":"1})"), 1000, 9, false), -1},
        // The object is right but the padding is not PKCS#7.
        {"bad padding", COM_PROTOCOL_CMD_MQ,
         oracle::binary_payload("2.2", kKey, unpadded(R"({"a":1})", 16), 1000, 9, true),
         -1},
    };
    for (const ForgedCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(mqc_replay_init(), 0);
        mqc_set_time_check(1);
        EXPECT_EQ(parse(c.cmd, genuine(c.cmd, 4)).rc, 0);
        EXPECT_EQ(parse(c.cmd, c.payload).rc, c.want);
        EXPECT_EQ(parse(c.cmd, genuine(c.cmd, 5)).rc, 0);
    }
}

// Random bytes with a valid (unkeyed) CRC and a sequence near the top: they
// do not decrypt to a message, so they must not block the source's genuine
// payloads. Many seeds, so that a stray "}" in the decrypted noise is met.
TEST_F(CodecTest, RandomBytesWithAHighSequenceDoNotBlockGenuinePayloads)
{
    u32 seed = 0xC0FFEEu;
    for (int trial = 0; trial < 64; ++trial) {
        SCOPED_TRACE(trial);
        ASSERT_EQ(mqc_replay_init(), 0);
        mqc_set_time_check(1);
        oracle::Bytes noise(15 + 4096);
        for (size_t i = 15; i < noise.size(); ++i) {
            seed = seed * 1664525u + 1013904223u;
            noise[i] = static_cast<u8>(seed >> 24);
        }
        std::string("2.2").copy(reinterpret_cast<char *>(noise.data()), 3);
        oracle::put_be32(&noise[7], 0xFFFFFFF0u);
        oracle::put_be32(&noise[11], 9);
        oracle::put_be32(&noise[3], oracle::crc32(&noise[7], noise.size() - 7));
        EXPECT_NE(parse(COM_PROTOCOL_CMD_MQ, noise).rc, 0);
        EXPECT_EQ(parse(COM_PROTOCOL_CMD_MQ, genuine(COM_PROTOCOL_CMD_MQ, 5)).rc, 0);
    }
}

TEST_F(CodecTest, CodecRefusesReplaysOfTheBinaryForms)
{
    for (const u8 cmd : {u8{COM_PROTOCOL_CMD_MQ}, u8{COM_PROTOCOL_CMD_LAN}}) {
        SCOPED_TRACE(static_cast<int>(cmd));
        ASSERT_EQ(mqc_replay_init(), 0);
        mqc_set_time_check(1);
        EXPECT_EQ(parse(cmd, genuine(cmd, 5)).rc, 0);
        EXPECT_EQ(parse(cmd, genuine(cmd, 5)).rc, -5888);
        EXPECT_EQ(parse(cmd, genuine(cmd, 4)).rc, -5888);
        // A replay is refused before its CRC is looked at.
        oracle::Bytes replayed = genuine(cmd, 5);
        replayed[3] ^= 1;
        EXPECT_EQ(parse(cmd, replayed).rc, -5888);
        EXPECT_EQ(parse(cmd, genuine(cmd, 5, 0)).rc, 0);
        EXPECT_EQ(parse(cmd, genuine(cmd, 5, 0)).rc, 0);
    }
    // The text forms carry no binary sequence and are not checked.
    set_versions("2.1", "3.1");
    const std::string text = oracle::text_payload("2.1", "pv=", kKey, R"({"a":1})");
    EXPECT_EQ(parse(COM_PROTOCOL_CMD_MQ, text).rc, 0);
    EXPECT_EQ(parse(COM_PROTOCOL_CMD_MQ, text).rc, 0);
}

// Threads parsing the same payloads at once: each sequence is accepted by
// exactly one of them.
TEST_F(CodecTest, ConcurrentParsesAcceptEachSequenceOnce)
{
    mqc_set_time_check(1);
    constexpr u32 kSequences = 60;
    std::vector<oracle::Bytes> payloads;
    for (u32 seq = 1; seq <= kSequences; ++seq) {
        payloads.push_back(genuine(COM_PROTOCOL_CMD_MQ, seq));
    }
    std::atomic<u32> accepted[kSequences] = {};
    std::atomic<int> unexpected{0};
    vexo_test::run_threads(4, [&](int) {
        for (u32 i = 0; i < kSequences; ++i) {
            const i32 rc = parse(COM_PROTOCOL_CMD_MQ, payloads[i]).rc;
            if (rc == 0) {
                accepted[i].fetch_add(1);
            } else if (rc != -5888) {
                unexpected.fetch_add(1);
            }
        }
    });
    EXPECT_EQ(unexpected.load(), 0);
    for (u32 i = 0; i < kSequences; ++i) {
        EXPECT_EQ(accepted[i].load(), 1u) << i + 1;
    }
}

}  // namespace
}  // namespace codec_test
