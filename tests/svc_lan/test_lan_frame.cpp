// The LAN frame as bytes: the gateway form and its CRC, the key-2 datagram
// check, the app-frame scan over any split of the stream, payload
// encryption and the built-in keys. The peer's side is the LAN client's
// own code (mbedtls AES and MD5, its own CRC-32).
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "lan_client.h"
#include "lan_frame.h"
#include "log_capture.h"
#include "mem_pool.h"
#include "runtime_env.h"
#include "vexo_settings.h"

namespace
{

using lan_client::Bytes;

// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// environment and deletes it.
const auto *const g_env = ::testing::AddGlobalTestEnvironment(new vexo_test::RuntimeEnv(false));

// No setting is stored when the tests start, so this text must equal the built-in value of
// lan.key2_text or the key comparisons fail.
constexpr char kKey2Text[] = "pQwRtYuLkJhGfDsA";

lan_client::Key key2()
{
    return lan_client::md5_key(kKey2Text);
}

Bytes put_len(Bytes f, uint32_t len)
{
    // Bytes 12 to 15 hold the big-endian length. Only that field changes and the CRC is left as it
    // was; f is a copy, so the caller's frame stays intact. The frame must have at least 16 bytes.
    f[12] = static_cast<uint8_t>(len >> 24);
    f[13] = static_cast<uint8_t>(len >> 16);
    f[14] = static_cast<uint8_t>(len >> 8);
    f[15] = static_cast<uint8_t>(len);
    return f;
}

TEST(LanKeys, ZeroBeforeTheFirstStartThenTheDigestOfTheSetting)
{
    // The keys are process-wide, so this check holds only before the first make_key2_encode or
    // make_key3_encode call. The test therefore stands ahead of the others that make keys.
    const u8 zero[16] = {0};
    EXPECT_EQ(memcmp(app_key2, zero, 16), 0);
    EXPECT_EQ(memcmp(app_key3, zero, 16), 0);
    make_key2_encode();
    make_key3_encode();
    EXPECT_EQ(memcmp(app_key2, key2().data(), 16), 0);
    EXPECT_EQ(memcmp(app_key3, lan_client::md5_key("ZxCvBnMaSdFgHjKl").data(), 16), 0);
    u8 again[16];
    memcpy(again, app_key2, 16);
    // Making the key again must give the same digest, so nothing from the first run may carry over
    // into the second.
    make_key2_encode();
    EXPECT_EQ(memcmp(again, app_key2, 16), 0);
}

TEST(LanFrame, GatewayFormCarriesTheStandardCrc)
{
    for (const std::string &payload : std::vector<std::string>{"", "x", std::string(300, 'p')}) {
        u32 len = 0;
        u8 *f = __mlp_gw_send_da(7, 10, 1, reinterpret_cast<const u8 *>(payload.data()),
                                 static_cast<i32>(payload.size()), &len);
        ASSERT_NE(f, nullptr);
        // The 28 extra bytes are a 16-byte header, then ret, CRC and suffix of 4 bytes each. The
        // length field counts only what follows the header: for "x" the frame is 29 bytes and the
        // field is 13.
        ASSERT_EQ(len, payload.size() + 28);
        lan_client::GwFrame g;
        ASSERT_EQ(lan_client::parse_gw_frame(f, len, &g), len);
        EXPECT_TRUE(g.crc_ok);
        EXPECT_EQ(g.num, 7u);
        EXPECT_EQ(g.type, 10u);
        EXPECT_EQ(g.ret, 1u);
        EXPECT_EQ(std::string(g.payload.begin(), g.payload.end()), payload);
        EXPECT_EQ(vexo::lan::rd32(f + 12), payload.size() + 12);
        // The built frame belongs to the caller.
        Free(f);
    }
}

TEST(LanFrame, EncryptionPadsAWholeBlockAndMatchesThePeer)
{
    make_key2_encode();
    for (size_t n : {1u, 15u, 16u, 17u, 200u}) {
        const std::string text(n, 'a');
        u8 *c = nullptr;
        u32 clen = 0;
        ASSERT_EQ(encrpt_lan_msg(reinterpret_cast<const u8 *>(text.data()), static_cast<i32>(n), &c, &clen, app_key2),
                  0);
        // Padding is always added, so a full block grows by another: 15 bytes become 16, 16 become
        // 32, 17 become 32 and 200 become 208.
        EXPECT_EQ(clen, (n / 16 + 1) * 16);
        EXPECT_EQ(Bytes(c, c + clen), lan_client::encrypt(key2(), lan_client::text_bytes(text)));
        Free(c);
    }
}

// ---- lan_decrpt_frame_key2 ---------------------------------------------------

struct Key2Row {
    const char *name;
    Bytes frame;
    i32 recv_len;  // -1: the frame's size
    i32 rc;
    // If it is empty on a row with rc 0, the content is not compared, only the length.
    std::string text;  // the decrypted JSON on success
};

std::vector<Key2Row> key2_rows()
{
    const std::string json = R"({"gwId":"g1","seq":5})";
    // The JSON has 21 characters, which pad to 32, so this frame is 60 bytes and its length field
    // is 44.
    const Bytes ok = lan_client::gw_frame(0, 19, 0, lan_client::encrypt(key2(), lan_client::text_bytes(json)));
    Bytes bad_crc = ok;
    // The CRC takes the four bytes before the 4-byte suffix, so size - 5 is its last byte. The row
    // expects success: this entry point does not refuse a wrong CRC.
    bad_crc[ok.size() - 5] ^= 0xFF;
    Bytes bad_prefix = ok;
    bad_prefix[3] = 0xAB;
    Bytes bad_tail = ok;
    bad_tail.back() = 0x56;
    // The payload sizes separate the two limits. 480 is 30 whole blocks and fits; 484 reaches
    // exactly 512 bytes but is not a multiple of 16; 496 is 31 whole blocks, so only the total of
    // 524 can refuse it.
    const Bytes longest = lan_client::gw_frame(0, 19, 0, Bytes(480, 0));   // 508 bytes
    const Bytes at512 = lan_client::gw_frame(0, 19, 0, Bytes(484, 0));    // 512, not whole blocks
    const Bytes huge = lan_client::gw_frame(0, 19, 0, Bytes(496, 0));     // 524
    const Bytes empty = lan_client::gw_frame(0, 19, 0, Bytes());          // 28
    // The length must cover at least the 12 bytes of ret, CRC and suffix, so 4 is refused.
    // 0xFFFFFFF8 plus the 16-byte header wraps to 8 in 32 bits and would pass a check on the plain
    // sum. In len_beyond_received only 44 of the 60 bytes count as received.
    return {
        {"valid", ok, -1, 0, json},
        {"wrong_crc_accepted", bad_crc, -1, 0, json},
        {"bad_prefix", bad_prefix, -1, -2, ""},
        {"bad_suffix", bad_tail, -1, -2, ""},
        {"longest_whole_blocks", longest, -1, 0, ""},
        {"512_not_whole_blocks", at512, -1, -2, ""},
        {"over_512", huge, -1, -2, ""},
        {"empty_payload", empty, -1, -2, ""},
        {"len_below_ret_crc_suffix", put_len(ok, 4), -1, -2, ""},
        {"len_wraps", put_len(ok, 0xFFFFFFF8u), -1, -2, ""},
        {"len_beyond_received", ok, static_cast<i32>(ok.size()) - 16, -2, ""},
        {"shorter_than_a_frame", Bytes(ok.begin(), ok.begin() + 20), -1, -2, ""},
    };
}

class Key2 : public ::testing::TestWithParam<Key2Row>
{
};

TEST_P(Key2, Check)
{
    make_key2_encode();
    const Key2Row &r = GetParam();
    // The caller's receive buffer is at least 512 bytes.
    Bytes buf = r.frame;
    const i32 recv = r.recv_len < 0 ? static_cast<i32>(buf.size()) : r.recv_len;
    // Cutting to recv and refilling with 0xEE keeps the rest of the real frame out of reach, so a
    // read past the received length shows up. For the 524-byte row the buffer ends at 512 while
    // recv stays 524, so the call must refuse before it reads that far.
    buf.resize(recv);
    buf.resize(512, 0xEE);
    u8 *text = nullptr;
    i32 tlen = 0;
    EXPECT_EQ(lan_decrpt_frame_key2(buf.data(), recv, &text, &tlen), r.rc);
    if (r.rc == 0) {
        ASSERT_NE(text, nullptr);
        // The length returned is that of the decrypted blocks with their padding: 32 for the
        // 21-character JSON.
        EXPECT_EQ(static_cast<size_t>(tlen), r.frame.size() - 28);
        if (!r.text.empty()) {
            EXPECT_EQ(lan_client::json_of(Bytes(text, text + tlen)), r.text);
        }
        Free(text);
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, Key2, ::testing::ValuesIn(key2_rows()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(LanFrame, Key2RoundTripThroughBothExports)
{
    make_key2_encode();
    const std::string json = R"({"cluster":"confirm"})";
    u8 *frame = nullptr;
    i32 flen = 0;
    ASSERT_EQ(lan_encrpt_frame_key2(reinterpret_cast<const u8 *>(json.data()), static_cast<i32>(json.size()), &frame,
                                    &flen),
              0);
    lan_client::GwFrame g;
    ASSERT_EQ(lan_client::parse_gw_frame(frame, static_cast<size_t>(flen), &g), static_cast<size_t>(flen));
    // The peer's parser reads the frame first, so an error that the two exports share cannot
    // cancel itself out in the round trip below.
    EXPECT_EQ(g.type, 19u);
    EXPECT_EQ(lan_client::json_of(lan_client::decrypt(key2(), g.payload)), json);
    Bytes buf(frame, frame + flen);
    buf.resize(512);
    u8 *text = nullptr;
    i32 tlen = 0;
    ASSERT_EQ(lan_decrpt_frame_key2(buf.data(), flen, &text, &tlen), 0);
    EXPECT_EQ(lan_client::json_of(Bytes(text, text + tlen)), json);
    Free(text);
    Free(frame);
}

// ---- the app-frame scan --------------------------------------------------------

struct Seen {
    u32 num;
    u32 type;
    std::string payload;
    bool operator==(const Seen &o) const { return num == o.num && type == o.type && payload == o.payload; }
};

struct StreamRow {
    const char *name;
    Bytes stream;
    std::vector<Seen> frames;
};

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

Bytes frame(u32 num, u32 type, const std::string &payload)
{
    // An app frame has no ret field and adds 24 bytes to its payload, against 28 in the gateway
    // form.
    return lan_client::app_frame(num, type, lan_client::text_bytes(payload));
}

std::vector<StreamRow> stream_rows()
{
    const std::string big(576, 'b');  // a 600-byte frame
    Bytes bad_tail = frame(3, 10, "zz");
    bad_tail.back() = 0;
    // Declares a frame of 5000 bytes in all, above the 4095 of the longest row. The scan must give
    // this header up and find the next frame, not wait for bytes that never come.
    Bytes over = put_len(frame(4, 10, "q"), 5000 - 16);
    // The CRC and suffix alone take 8 bytes, so a length of 4 cannot be a frame.
    Bytes tiny = put_len(frame(5, 10, "q"), 4);
    return {
        {"empty_payload", frame(1, 9, ""), {{1, 9, ""}}},
        {"pipelined", cat({frame(1, 10, "a"), frame(2, 16, "bb")}), {{1, 10, "a"}, {2, 16, "bb"}}},
        {"after_garbage", cat({Bytes{1, 2, 3, 0, 0, 0x55}, frame(7, 12, "tok")}), {{7, 12, "tok"}}},
        {"600_bytes", frame(8, 18, big), {{8, 18, big}}},
        {"over_long_then_valid", cat({over, frame(9, 10, "ok")}), {{9, 10, "ok"}}},
        {"len_below_crc_suffix_then_valid", cat({tiny, frame(10, 10, "ok")}), {{10, 10, "ok"}}},
        {"bad_tail_then_valid", cat({bad_tail, frame(11, 10, "ok")}), {{11, 10, "ok"}}},
        {"longest", frame(12, 10, std::string(4095 - 24, 'L')), {{12, 10, std::string(4095 - 24, 'L')}}},
    };
}

// Cuts are ascending offsets at which one delivery ends and the next begins; the end of the stream
// is added as the last one.
std::vector<Seen> feed(const Bytes &stream, const std::vector<size_t> &cuts)
{
    static vexo::lan::FrameStream st;
    // The stream object is static and keeps its state between calls, so a partial frame from an
    // earlier run would otherwise lead into this one.
    st.reset();
    std::vector<Seen> got;
    size_t pos = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(stream.size());
    for (size_t end : ends) {
        while (pos < end) {
            // A piece may be larger than the free space, so it goes in by as many copies as room()
            // asks for. The loop ends only because commit makes room again; a room of 0 would spin
            // forever.
            const u32 n = std::min<u32>(static_cast<u32>(end - pos), st.room());
            memcpy(st.space(), stream.data() + pos, n);
            pos += n;
            st.commit(
                n,
                [&](const vexo::lan::AppFrame &f) {
                    // The payload is copied while the callback runs, because the scanner may reuse
                    // its buffer afterwards.
                    got.push_back({f.fr_num, f.fr_type, std::string(reinterpret_cast<char *>(f.payload), f.len)});
                    // The byte after the payload must read as zero here, so that a handler can
                    // treat the payload as a C string.
                    EXPECT_EQ(f.payload[f.len], 0);
                },
                [](vexo::lan::ScanEvent, u32) {});
        }
    }
    return got;
}

class Stream : public ::testing::TestWithParam<StreamRow>
{
};

TEST_P(Stream, EachFrameOnceHoweverSplit)
{
    const StreamRow &r = GetParam();
    EXPECT_EQ(feed(r.stream, {}), r.frames);
    for (size_t cut = 1; cut < r.stream.size(); ++cut) {
        // An ASSERT stops at the first bad split; with EXPECT the longest row could print
        // thousands of failures.
        ASSERT_EQ(feed(r.stream, {cut}), r.frames) << "split at " << cut;
    }
    if (r.stream.size() < 1000) {
        std::vector<size_t> every;
        // Cuts at every offset deliver the stream one byte at a time. The 4095-byte row is left
        // out of this and gets only the whole and two-piece runs.
        for (size_t i = 1; i < r.stream.size(); ++i) {
            every.push_back(i);
        }
        EXPECT_EQ(feed(r.stream, every), r.frames);
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, Stream, ::testing::ValuesIn(stream_rows()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- secrets in the log ----------------------------------------------------------

TEST(LanSecrets, KeyTextsKeysAndDecryptedTextsNeverLogged)
{
    vexo_test::LogCapture logs;
    const std::string marker_text = "MarkerKeyTextQQQ";
    ASSERT_EQ(vexo_settings_set("lan.key2_text", marker_text.c_str()), 0);
    make_key2_encode();
    // Two digits for each of 16 bytes plus the terminator. Each snprintf ends with a zero that the
    // next one overwrites.
    char hex[33];
    for (int i = 0; i < 16; ++i) {
        snprintf(hex + 2 * i, 3, "%02x", app_key2[i]);
    }
    // A decrypted text without "}" that holds a password.
    const std::string secret = "passwd=MarkerPw777";
    const Bytes c = lan_client::encrypt(lan_client::md5_key(marker_text), lan_client::text_bytes(secret));
    char *out = nullptr;
    EXPECT_EQ(__lan_parse_data(c.data(), static_cast<i32>(c.size()), app_key2, &out), -1);
    // Proves that the failure path really logged, so the search below does not pass merely because
    // the log was empty.
    EXPECT_NE(logs.count("find last } fails"), 0);
    u8 *frame = nullptr;
    i32 flen = 0;
    ASSERT_EQ(lan_encrpt_frame_key2(reinterpret_cast<const u8 *>(secret.data()), static_cast<i32>(secret.size()),
                                    &frame, &flen),
              0);
    Bytes buf(frame, frame + flen);
    buf.resize(512);
    u8 *text = nullptr;
    i32 tlen = 0;
    EXPECT_EQ(lan_decrpt_frame_key2(buf.data(), flen, &text, &tlen), 0);
    Free(text);
    Free(frame);
    // Removes the stored text and makes the key again, because app_key2 is shared with the tests
    // that expect the built-in key. hex still holds the marker key's digits for the search.
    ASSERT_EQ(vexo_settings_set("lan.key2_text", nullptr), 0);
    make_key2_encode();
    for (const std::string &line : logs.lines()) {
        EXPECT_EQ(line.find("MarkerKeyText"), std::string::npos) << line;
        EXPECT_EQ(line.find("MarkerPw"), std::string::npos) << line;
        EXPECT_EQ(line.find(hex), std::string::npos) << line;
    }
}

}  // namespace
