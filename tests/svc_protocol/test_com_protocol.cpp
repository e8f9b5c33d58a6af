// The payload codec against independently built and read wire bytes: every
// version packed and parsed, tampered and short payloads, unknown versions
// and directions, failing allocations and what reaches the log.
#include <algorithm>
#include <cctype>
#include <functional>

#include "codec_fixture.h"
#include "failing_memory.h"
#include "log_capture.h"
#include "payload_oracle.h"
#include "uni_log.h"

namespace codec_test
{
namespace
{

using oracle::Bytes;

// Tells the two wire layouts apart for the tests: 2.1 and 3.1 carry a 3-byte version, a
// 16-character sign and Base64 text, while 2.2, 3.2 and 3.3 carry a 15-byte binary header and raw
// cipher. The choice decides which checks a case gets and whether padding is expected in the
// parsed text.
bool is_text_form(const std::string &version)
{
    return version == "2.1" || version == "3.1";
}

// Puts the version under test into the slot of the case's direction and the fixture's default into
// the other, so a codec that read the wrong slot would see a different version.
void configure(u8 cmd, const std::string &version)
{
    if (cmd == COM_PROTOCOL_CMD_MQ) {
        set_versions(version.c_str(), "3.3");
    } else {
        set_versions("2.2", version.c_str());
    }
}

// One row of the pack test. `plain` is the exact JSON expected inside the cipher, before padding;
// `now` is the POSIX time it must carry as "t". `sequence` shows up in the binary header, or as
// "s" in the JSON of the text forms.
struct PackCase {
    const char *name;
    u8 cmd;
    const char *version;
    const char *json;
    i32 protocol;
    i32 sequence;
    u32 now;
    const char *plain;
    const char *key = nullptr;  // given to the explicit-key entry; nullptr: the configured one
};

// A key of the caller's own, unrelated to the configured local key.
constexpr char kOwnKey[] = "fedcba9876543210";

// The negative rows tell the two places of the sequence apart: -1 is printed as "s":-1 in 2.1 but
// appears only in the header in 2.2. The late time is 2^31 + 5, which a signed 32-bit print would
// turn into -2147483643.
constexpr PackCase kPackCases[] = {
    {"mqtt_22", COM_PROTOCOL_CMD_MQ, "2.2", R"({"dps":{"1":true}})", 4, 7, kNow,
     R"({"protocol":4,"t":1700000000,"data":{"dps":{"1":true}}})"},
    {"mqtt_21", COM_PROTOCOL_CMD_MQ, "2.1", R"({"dps":{"1":true}})", 4, 7, kNow,
     R"({"protocol":4,"t":1700000000,"data":{"dps":{"1":true}},"s":7})"},
    {"lan_33", COM_PROTOCOL_CMD_LAN, "3.3", R"({"devId":"x","dps":{"1":1}})", 4, 9, kNow,
     R"({"devId":"x","dps":{"1":1},"t":1700000000})"},
    {"lan_32", COM_PROTOCOL_CMD_LAN, "3.2", R"({"devId":"x","dps":{"1":1}})", 4, 9, kNow,
     R"({"devId":"x","dps":{"1":1},"t":1700000000})"},
    {"lan_31", COM_PROTOCOL_CMD_LAN, "3.1", R"({"devId":"x","dps":{"1":1}})", 4, 9, kNow,
     R"({"devId":"x","dps":{"1":1},"t":1700000000,"s":9})"},
    // 48 bytes of plain text take a whole block of padding.
    {"mqtt_22_whole_block", COM_PROTOCOL_CMD_MQ, "2.2", R"({"a":"bcd"})", 4, 1, kNow,
     R"({"protocol":4,"t":1700000000,"data":{"a":"bcd"}})"},
    {"mqtt_21_negative", COM_PROTOCOL_CMD_MQ, "2.1", "{}", -5, -1, kNow,
     R"({"protocol":-5,"t":1700000000,"data":{},"s":-1})"},
    {"mqtt_22_negative_sequence", COM_PROTOCOL_CMD_MQ, "2.2", "{}", 64, -1, kNow,
     R"({"protocol":64,"t":1700000000,"data":{}})"},
    // Past 2038 the time stays a positive number.
    {"mqtt_22_late_time", COM_PROTOCOL_CMD_MQ, "2.2", "{}", 4, 3, 2147483653u,
     R"({"protocol":4,"t":2147483653,"data":{}})"},
    // What follows the last brace is dropped.
    {"lan_33_text_after_brace", COM_PROTOCOL_CMD_LAN, "3.3", "{\"a\":1} \n", 0, 2, kNow,
     R"({"a":1,"t":1700000000})"},
    // An empty object gains its first member without a comma.
    {"lan_33_empty_object", COM_PROTOCOL_CMD_LAN, "3.3", "{ }", 0, 2, kNow, R"({ "t":1700000000})"},
    // The caller's key in place of the configured one, in the sign too.
    {"mqtt_22_own_key", COM_PROTOCOL_CMD_MQ, "2.2", R"({"dps":{"1":true}})", 4, 7, kNow,
     R"({"protocol":4,"t":1700000000,"data":{"dps":{"1":true}}})", kOwnKey},
    {"lan_31_own_key", COM_PROTOCOL_CMD_LAN, "3.1", R"({"devId":"x","dps":{"1":1}})", 4, 9, kNow,
     R"({"devId":"x","dps":{"1":1},"t":1700000000,"s":9})", kOwnKey},
};

// Each row is a test of its own, so SetUp gives it a new replay table and clock; that is why rows
// may repeat a sequence number.
class Pack : public CodecTest, public ::testing::WithParamInterface<PackCase>
{
};

TEST_P(Pack, WireBytesAndRoundTrip)
{
    const PackCase &c = GetParam();
    configure(c.cmd, c.version);
    // Replaces the kNow that SetUp has set, and must come before pack, which stamps the time into
    // the JSON.
    uni_time_set_posix(c.now, TIME_SOURCE_CLOUD);
    const bool text = is_text_form(c.version);
    const Packed p = pack(c.cmd, c.json, c.protocol, c.sequence, text, c.key);
    ASSERT_EQ(p.rc, 0);
    const std::string key = c.key != nullptr ? c.key : kKey;
    // The comparisons below include the padding bytes, so a wrong pad length or value fails even
    // where the JSON is right.
    const Bytes padded = oracle::pkcs7(c.plain);
    const std::string version(p.bytes.begin(), p.bytes.begin() + 3);
    EXPECT_EQ(version, c.version);
    if (text) {
        EXPECT_TRUE(p.nul_after);
        const std::string wire(p.bytes.begin(), p.bytes.end());
        // The Base64 text starts at 19, after 3 version bytes and 16 sign characters. The sign is
        // computed over this text as sent, not over the cipher bytes it encodes.
        const std::string b64 = wire.substr(19);
        EXPECT_EQ(wire.substr(3, 16), oracle::sign(b64, prefix_of(c.cmd), c.version, key));
        EXPECT_EQ(oracle::aes_ecb(key, oracle::unbase64(b64), false), padded);
    } else {
        // The 15 header bytes are the version (0..2), CRC (3..6), sequence (7..10) and source
        // (11..14), the numbers in big-endian order.
        ASSERT_EQ(p.bytes.size(), 15 + padded.size());
        // The CRC covers sequence, source and cipher, from byte 7 to the end, but not the version
        // or itself. LAN payloads hold 0 in its place.
        const u32 crc = c.cmd == COM_PROTOCOL_CMD_MQ ? oracle::crc32(&p.bytes[7], p.bytes.size() - 7) : 0;
        EXPECT_EQ(oracle::get_be32(&p.bytes[3]), crc);
        // The cast makes the negative row comparable: sequence -1 is expected on the wire as
        // 0xFFFFFFFF.
        EXPECT_EQ(oracle::get_be32(&p.bytes[7]), static_cast<u32>(c.sequence));
        EXPECT_EQ(oracle::get_be32(&p.bytes[11]), 1u);
        EXPECT_EQ(oracle::aes_ecb(key, Bytes(p.bytes.begin() + 15, p.bytes.end()), false), padded);
    }
    // Parsed back: the binary form ends at the last brace, the text form
    // keeps the padding behind the JSON.
    const Parsed back = parse(c.cmd, p.bytes, c.key);
    ASSERT_EQ(back.rc, 0);
    const std::string plain(c.plain);
    // Padding bytes are 1 to 16, so none of them is a NUL and the text form's padding survives in
    // the returned C string.
    EXPECT_EQ(back.text,
              text ? std::string(padded.begin(), padded.end()) : plain.substr(0, plain.rfind('}') + 1));
}

// The row name becomes part of the test name, where GoogleTest accepts only letters, digits and
// underscores, and it must be unique within the table.
INSTANTIATE_TEST_SUITE_P(Versions, Pack, ::testing::ValuesIn(kPackCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CodecTest, TwoTwoReportHasTheDocumentedLayout)
{
    const Packed p = pack(COM_PROTOCOL_CMD_MQ, R"({"dps":{"1":true}})", 4, 7);
    ASSERT_EQ(p.rc, 0);
    // The JSON is 55 bytes long, so 9 bytes of padding fill it to 64, and 15 header bytes make 79.
    ASSERT_EQ(p.bytes.size(), 79u);
    const Bytes plain = oracle::aes_ecb(kKey, Bytes(p.bytes.begin() + 15, p.bytes.end()), false);
    EXPECT_TRUE(std::all_of(plain.begin() + 55, plain.end(), [](u8 b) { return b == 9; }));
}

Bytes bytes_of(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// One row of the parse test. `plain` is what the oracle encrypts, and the parser must give it
// back, with the padding behind it for text forms.
struct ParseCase {
    const char *name;
    u8 cmd;
    const char *version;
    const char *plain;
    const char *key = nullptr;  // as in PackCase
};

// The whole-block row has 32 bytes of JSON, so a third block of sixteen 0x10 bytes follows; the
// binary parser must leave all of it out.
constexpr ParseCase kParseCases[] = {
    {"mqtt_22", COM_PROTOCOL_CMD_MQ, "2.2", R"({"protocol":5,"t":1700000000,"data":{"dps":{"1":false}}})"},
    {"mqtt_21", COM_PROTOCOL_CMD_MQ, "2.1",
     R"({"protocol":5,"t":1700000000,"data":{"dps":{"1":false}},"s":3})"},
    {"lan_33", COM_PROTOCOL_CMD_LAN, "3.3", R"({"devId":"x","dps":{"2":"on"},"t":1700000000})"},
    {"lan_32", COM_PROTOCOL_CMD_LAN, "3.2", R"({"devId":"x","dps":{"2":"on"},"t":1700000000})"},
    {"lan_31", COM_PROTOCOL_CMD_LAN, "3.1", R"({"devId":"x","dps":{"2":"on"},"t":1700000000,"s":3})"},
    {"mqtt_22_whole_block", COM_PROTOCOL_CMD_MQ, "2.2", R"({"0123456789abcdefghijklmnop":1})"},
    {"mqtt_22_own_key", COM_PROTOCOL_CMD_MQ, "2.2", R"({"protocol":46,"t":1700000000,"data":{}})", kOwnKey},
    {"mqtt_21_own_key", COM_PROTOCOL_CMD_MQ, "2.1", R"({"protocol":46,"t":1700000000,"data":{},"s":3})",
     kOwnKey},
};

class Parse : public CodecTest, public ::testing::WithParamInterface<ParseCase>
{
};

TEST_P(Parse, IndependentPayloadDecodes)
{
    const ParseCase &c = GetParam();
    configure(c.cmd, c.version);
    const Bytes padded = oracle::pkcs7(c.plain);
    const std::string key = c.key != nullptr ? c.key : kKey;
    const bool text = is_text_form(c.version);
    const Bytes payload =
        text ? bytes_of(oracle::text_payload(c.version, prefix_of(c.cmd), key, c.plain))
             : oracle::binary_payload(c.version, key, padded, 3, 1, c.cmd == COM_PROTOCOL_CMD_MQ);
    const std::string want = text ? std::string(padded.begin(), padded.end()) : std::string(c.plain);
    if (c.key != nullptr) {
        // The configured key does not open it.
        EXPECT_NE(parse(c.cmd, payload).text, want);
    }
    const Parsed got = parse(c.cmd, payload, c.key);
    EXPECT_EQ(got.rc, 0);
    EXPECT_EQ(got.text, want);
}

INSTANTIATE_TEST_SUITE_P(Versions, Parse, ::testing::ValuesIn(kParseCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Rewrites the CRC of a binary payload after a change.
Bytes with_crc(Bytes b)
{
    // Lets a changed payload pass the CRC check, so that the case reaches the check behind it. The
    // payload must be longer than 7 bytes.
    oracle::put_be32(&b[3], oracle::crc32(&b[7], b.size() - 7));
    return b;
}

// The default JSON is 7 bytes and pads to one block, giving a payload of 31 bytes. Pass crc_on for
// MQTT versions; LAN ones carry 0.
Bytes good_binary(const std::string &version, bool crc_on, const std::string &plain = R"({"a":1})")
{
    return oracle::binary_payload(version, kKey, oracle::pkcs7(plain), 5, 1, crc_on);
}

const std::string kPlain21 = R"({"protocol":5,"t":1700000000,"data":{}})";

// The prefix is separate from the version so that a case can sign a LAN payload with the MQTT
// prefix.
std::string good_text(const std::string &version, const char *prefix)
{
    return oracle::text_payload(version, prefix, kKey, kPlain21);
}

// The payload is a function, so each case builds and damages its own copy when the loop reaches
// it.
struct TamperCase {
    const char *name;
    u8 cmd;
    const char *version;
    std::function<Bytes()> payload;
    i32 want;
};

// The expected codes separate the reasons: -768 for a CRC mismatch, -2 for a length that cannot be
// right, -1 for a wrong sign or plain text without an object.
TEST_F(CodecTest, TamperedAndShortPayloads)
{
    const std::vector<TamperCase> cases = {
        {"22 cipher byte", COM_PROTOCOL_CMD_MQ, "2.2",
         [] {
             Bytes b = good_binary("2.2", true);
             // Byte 20 is the sixth cipher byte; the CRC is left as it was and no longer matches.
             b[20] ^= 1;
             return b;
         },
         -768},
        {"22 crc byte", COM_PROTOCOL_CMD_MQ, "2.2",
         [] {
             Bytes b = good_binary("2.2", true);
             b[3] ^= 0x80;
             return b;
         },
         -768},
        {"22 plain text without brace", COM_PROTOCOL_CMD_MQ, "2.2",
         [] { return good_binary("2.2", true, "no brace"); }, -1},
        {"22 header only", COM_PROTOCOL_CMD_MQ, "2.2",
         [] {
             Bytes b = good_binary("2.2", true);
             // The CRC is made valid again over the 8 bytes left behind it, so the -2 can only
             // come from the missing cipher.
             b.resize(15);
             return with_crc(b);
         },
         -2},
        {"22 cipher not whole blocks", COM_PROTOCOL_CMD_MQ, "2.2",
         [] {
             Bytes b = good_binary("2.2", true);
             // Leaves 17 cipher bytes under a correct CRC, so the block-size check has to refuse
             // it.
             b.push_back(0);
             return with_crc(b);
         },
         -2},
        {"32 crc never checked", COM_PROTOCOL_CMD_LAN, "3.2",
         [] {
             Bytes b = good_binary("3.2", false);
             // A non-zero, wrong CRC must still parse, since the LAN direction does not verify the
             // field.
             oracle::put_be32(&b[3], 0xDEADBEEF);
             return b;
         },
         0},
        {"22 fourteen bytes", COM_PROTOCOL_CMD_MQ, "2.2",
         [] {
             Bytes b = good_binary("2.2", true);
             // One byte short of the header. The CRC is stale as well, so expecting -2 and not
             // -768 also fixes the order: length first, then CRC.
             b.resize(14);
             return b;
         },
         -2},
        {"31 fourteen bytes", COM_PROTOCOL_CMD_LAN, "3.1",
         [] { return bytes_of(good_text("3.1", "lpv=").substr(0, 14)); }, -2},
        {"21 fifteen bytes", COM_PROTOCOL_CMD_MQ, "2.1",
         [] { return bytes_of(good_text("2.1", "pv=").substr(0, 15)); }, -2},
        {"21 header only", COM_PROTOCOL_CMD_MQ, "2.1",
         [] { return bytes_of(good_text("2.1", "pv=").substr(0, 19)); }, -2},
        {"31 eighteen bytes", COM_PROTOCOL_CMD_LAN, "3.1",
         [] { return bytes_of(good_text("3.1", "lpv=").substr(0, 18)); }, -2},
        {"21 uppercase sign", COM_PROTOCOL_CMD_MQ, "2.1",
         [] {
             std::string s = good_text("2.1", "pv=");
             // Positions 3 to 18 are the sign. Its hex must match in lowercase; the same digest in
             // capitals is refused.
             std::transform(s.begin() + 3, s.begin() + 19, s.begin() + 3,
                            [](char ch) { return std::toupper(ch); });
             return bytes_of(s);
         },
         -1},
        {"21 base64 character", COM_PROTOCOL_CMD_MQ, "2.1",
         [] {
             std::string s = good_text("2.1", "pv=");
             // Index 25 lies in the Base64 text. Choosing between A and B guarantees a change that
             // is still valid Base64, so the refusal comes from the sign.
             s[25] = s[25] == 'A' ? 'B' : 'A';
             return bytes_of(s);
         },
         -1},
        {"21 other key", COM_PROTOCOL_CMD_MQ, "2.1",
         [] { return bytes_of(oracle::text_payload("2.1", "pv=", "fedcba9876543210", kPlain21)); }, -1},
        {"31 signed with the MQTT prefix", COM_PROTOCOL_CMD_LAN, "3.1",
         [] { return bytes_of(good_text("3.1", "pv=")); }, -1},
        {"21 cipher not whole blocks", COM_PROTOCOL_CMD_MQ, "2.1",
         [] {
             // 20 bytes are not a multiple of 16, yet the sign is correct, so the payload gets
             // through the sign check and fails on its decoded length.
             const std::string b64 = oracle::base64(Bytes(20, 7));
             return bytes_of("2.1" + oracle::sign(b64, "pv=", "2.1", kKey) + b64);
         },
         -2},
    };
    for (const TamperCase &c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.cmd, c.version);
        EXPECT_EQ(parse(c.cmd, c.payload()).rc, c.want);
    }
}

// One configuration the codec must refuse in both directions of travel, with the log message
// expected exactly once from packing and once from parsing.
struct RefusalCase {
    const char *name;
    const char *pv;
    const char *lpv;
    u8 cmd;
    i32 want;
    const char *pack_log;
    const char *parse_log;
};

// The row "2.2 " with a trailing blank shows that the configured version is compared whole, not by
// its first three characters.
constexpr RefusalCase kRefusals[] = {
    {"mqtt 2.3", "2.3", "3.3", COM_PROTOCOL_CMD_MQ, -1, "Data To MQTT But No Match Parse 2.3",
     "Data From MQTT But No Match Parse 2.3"},
    {"mqtt case differs", "2.2 ", "3.3", COM_PROTOCOL_CMD_MQ, -1, "Data To MQTT But No Match Parse 2.2 ",
     "Data From MQTT But No Match Parse 2.2 "},
    {"lan 3.4", "2.2", "3.4", COM_PROTOCOL_CMD_LAN, -1, "Data To LAN But No Match Parse 3.4",
     "Data From LAN But No Match Parse 3.4"},
    {"lan takes no mqtt version", "2.2", "2.2", COM_PROTOCOL_CMD_LAN, -1,
     "Data To LAN But No Match Parse 2.2", "Data From LAN But No Match Parse 2.2"},
    {"nothing configured", "", "", COM_PROTOCOL_CMD_MQ, -1, "Data To MQTT But No Match Parse",
     "Data From MQTT But No Match"},
    {"direction 2", "2.2", "3.3", 2, -1, "Invlaid Cmd:2", "Invlaid Cmd:2"},
};

TEST_F(CodecTest, UnknownVersionOrDirectionFailsBothWays)
{
    vexo_test::LogCapture log;
    // Longer than either header, so the refusal cannot be put down to a short payload.
    const Bytes payload(32, 'A');
    for (const RefusalCase &c : kRefusals) {
        SCOPED_TRACE(c.name);
        set_versions(c.pv, c.lpv);
        log.clear();
        EXPECT_EQ(pack(c.cmd, "{}", 4, 1).rc, c.want);
        EXPECT_EQ(log.count(c.pack_log), 1);
        // Needed for the counts: in the last row both calls log the same message, and without
        // clearing the second count would be 2.
        log.clear();
        EXPECT_EQ(parse(c.cmd, payload).rc, c.want);
        EXPECT_EQ(log.count(c.parse_log), 1);
    }
}

TEST_F(CodecTest, BadArguments)
{
    u8 *out = nullptr;
    i32 len = 0;
    EXPECT_EQ(pack_data_with_cmd(COM_PROTOCOL_CMD_MQ, nullptr, 4, 1, &out, &len), -2);
    EXPECT_EQ(pack_data_with_cmd(COM_PROTOCOL_CMD_MQ, "{}", 4, 1, nullptr, &len), -2);
    EXPECT_EQ(pack_data_with_cmd(COM_PROTOCOL_CMD_MQ, "{}", 4, 1, &out, nullptr), -2);
    EXPECT_EQ(__pack_data_with_cmd_pv21_lpv31(COM_PROTOCOL_CMD_MQ, nullptr, 4, 1, &out, &len), -2);
    // An unknown direction gives -1, as an unknown version does, while missing arguments give -2.
    EXPECT_EQ(__pack_data_with_cmd_pv21_lpv31(3, "{}", 4, 1, &out, &len), -1);
    EXPECT_EQ(pack(COM_PROTOCOL_CMD_LAN, "no object", 4, 1).rc, -1);
    char *text = nullptr;
    const char payload[] = "2.2aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    EXPECT_EQ(parse_data_with_cmd(COM_PROTOCOL_CMD_MQ, nullptr, 32, &text), -2);
    EXPECT_EQ(parse_data_with_cmd(COM_PROTOCOL_CMD_MQ, payload, 32, nullptr), -2);
    EXPECT_EQ(pack_data_with_cmd_key(COM_PROTOCOL_CMD_MQ, "{}", 4, 1, nullptr, &out, &len), -2);
    EXPECT_EQ(parse_data_with_cmd_key(COM_PROTOCOL_CMD_MQ, payload, 32, nullptr, &text), -2);
    // The failing calls above share these two pointers, so one check at the end shows that none of
    // them stored a result.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(text, nullptr);
}

// The exported text-header packer uses the direction's configured version
// text whatever it is.
TEST_F(CodecTest, TextHeadPackerAlone)
{
    set_versions("2.1", "3.1");
    u8 *out = nullptr;
    i32 len = 0;
    ASSERT_EQ(__pack_data_with_cmd_pv21_lpv31(COM_PROTOCOL_CMD_LAN, R"({"a":1})", 0, 4, &out, &len), 0);
    const std::string wire(reinterpret_cast<char *>(out), static_cast<size_t>(len));
    Free(out);
    EXPECT_EQ(wire.substr(0, 3), "3.1");
    EXPECT_EQ(wire.substr(3, 16), oracle::sign(wire.substr(19), "lpv=", "3.1", kKey));
}

// Every allocation of every variant fails once in turn: the call reports
// -3 and hands nothing over (the leak checker sees the rest).
TEST_F(CodecTest, EachFailedAllocationGivesMinusThree)
{
    const std::string json = "{\"v\":\"" + std::string(400, 'x') + "\"}";  // beyond the small-block pools
    struct Step {
        u8 cmd;
        const char *version;
    };
    // One step for each pairing of direction and header form, since these take different
    // allocation paths.
    for (const Step s : {Step{COM_PROTOCOL_CMD_MQ, "2.1"}, Step{COM_PROTOCOL_CMD_MQ, "2.2"},
                         Step{COM_PROTOCOL_CMD_LAN, "3.1"}, Step{COM_PROTOCOL_CMD_LAN, "3.3"}}) {
        SCOPED_TRACE(s.version);
        configure(s.cmd, s.version);
        // Packed before the failing allocator is installed, so the parse calls below have an
        // intact payload to work on.
        const Packed good = pack(s.cmd, json, 4, 1);
        ASSERT_EQ(good.rc, 0);
        vexo_test::FailingMemory::install();
        // Round nth makes the nth allocation of each call fail, and the counter is armed again
        // before parsing so that both calls start from one. The loop ends at the first round in
        // which neither call gets as far as nth allocations.
        for (u32 nth = 1;; ++nth) {
            vexo_test::FailingMemory::fail_nth(nth);
            const i32 packed = pack(s.cmd, json, 4, 1).rc;
            vexo_test::FailingMemory::fail_nth(nth);
            const i32 parsed = parse(s.cmd, good.bytes).rc;
            if (vexo_test::FailingMemory::failures() == 0 && packed == 0) {
                EXPECT_EQ(parsed, 0);
                break;
            }
            // Packing and parsing need different numbers of allocations, so one may already
            // succeed while the other still fails.
            EXPECT_TRUE(packed == -3 || packed == 0) << nth;
            EXPECT_TRUE(parsed == -3 || parsed == 0) << nth;
            // Bounds the loop: a call that makes five or more allocations fails the test here and
            // this limit has to be raised.
            ASSERT_LT(nth, 5u);
        }
        vexo_test::FailingMemory::uninstall();
    }
}

// At the most verbose level, neither the local key nor anything of a
// decrypted payload reaches the log, on success or on refusal.
TEST_F(CodecTest, KeysAndPlainTextsNeverLogged)
{
    // Exactly 16 characters, the length of an AES-128 key, so the whole marker is in use as the
    // key.
    const std::string key = "KEYMARK-9f8e7d6c";
    const std::string marker = "PLAINMARK-4711";
    set_key(key);
    vexo_test::LogCapture log;
    ASSERT_EQ(SetLogManageAttr(LOG_LEVEL_TRACE), 0);
    const std::string json = R"({"localKey":")" + marker + R"("})";
    for (const char *version : {"2.1", "2.2", "3.1", "3.3"}) {
        const u8 cmd = version[0] == '2' ? COM_PROTOCOL_CMD_MQ : COM_PROTOCOL_CMD_LAN;
        configure(cmd, version);
        const Packed p = pack(cmd, json, 4, 1, is_text_form(version));
        ASSERT_EQ(p.rc, 0);
        EXPECT_EQ(parse(cmd, p.bytes).rc, 0);
        // 3.3 is left out because its CRC is not checked, so a flipped cipher bit need not be
        // refused.
        if (std::string(version) != "3.3") {  // a sign or CRC mismatch
            Bytes bad = p.bytes;
            // The twentieth byte from the end lies in the cipher of 2.2 and in the Base64 text of
            // 2.1 and 3.1, behind the header in each case.
            bad[bad.size() - 20] ^= 1;
            EXPECT_NE(parse(cmd, bad).rc, 0);
        }
    }
    configure(COM_PROTOCOL_CMD_MQ, "2.2");
    // The marker alone has no brace: the payload passes the CRC and is decrypted before it is
    // refused, which covers an error path that holds plain text.
    EXPECT_EQ(
        parse(COM_PROTOCOL_CMD_MQ, oracle::binary_payload("2.2", key, oracle::pkcs7(marker), 9, 1, true)).rc,
        -1);
    SetLogManageAttr(LOG_LEVEL_DEBUG);
    // Without this the search below would also pass on a log that had captured nothing.
    EXPECT_GT(log.count("Data From MQTT AND V=2.2"), 0);  // the trace level was on
    for (const std::string &line : log.lines()) {
        EXPECT_EQ(line.find(key), std::string::npos) << line;
        EXPECT_EQ(line.find(marker), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace codec_test
