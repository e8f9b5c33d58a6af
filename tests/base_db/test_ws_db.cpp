// The typed-record layer: rendering, parsing with its checks, records in the
// store, and the named records.
#include <string>

#include "kvs.h"
#include "kvs_test_util.h"
#include "platform_tables.h"
#include "vexo_ws_db.h"

using namespace kvs_test;

namespace {

// Renders the fields and checks that the reported length leaves out the terminator. The
// serializer's buffer is copied first and then released through its own free function.
std::string render(const std::vector<wd_utils_field_s> &fields)
{
    char *text = nullptr;
    i32 len = 0;
    EXPECT_EQ(wd_utils_serialize(fields.data(), static_cast<u32>(fields.size()), &text, &len), 0);
    const std::string out(text, static_cast<size_t>(len));
    EXPECT_EQ(strlen(text), static_cast<size_t>(len));
    wd_utils_free_outbuf(text);
    return out;
}

class WdRender : public ::testing::Test {
protected:
    void SetUp() override { vexo_test::ensure_platform(); }
};

TEST_F(WdRender, FieldsInOrderWithTheSpaceBeforeTheBrace)
{
    u8 nc = 3, stat = 0;
    char ssid[33] = "abc";
    i32 prio = -1;
    // The text field is passed with its whole 33-byte buffer, yet only the characters before the
    // NUL are rendered.
    EXPECT_EQ(render({{"nc_tp", WD_FT_UINT8, &nc, 1},
                      {"ssid", WD_FT_TEXT, ssid, sizeof(ssid)},
                      {"stat", WD_FT_UINT8, &stat, 1},
                      {"dns_prio", WD_FT_INT32, &prio, 4}}),
              R"({"nc_tp":3,"ssid":"abc","stat":0,"dns_prio":-1 })");
    // Without fields there is no space before the brace either.
    EXPECT_EQ(render({}), "{}");
}

TEST_F(WdRender, EveryTypeAndItsEmptyForm)
{
    i8 a = -128;
    u16 b = 65535;
    i16 c = -32768;
    i32 on = 7, off = 0;
    char empty[4] = "";
    u8 raw[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    // The numbers sit at the ends of their ranges. A bool is an i32 in which a non-zero value such
    // as 7 counts as true. An empty text and a byte field of length 0 both become null, while the
    // four raw bytes become base64.
    EXPECT_EQ(render({{"a", WD_FT_INT8, &a, 1},
                      {"b", WD_FT_UINT16, &b, 2},
                      {"c", WD_FT_INT16, &c, 2},
                      {"on", WD_FT_BOOL, &on, 4},
                      {"off", WD_FT_BOOL, &off, 4},
                      {"t", WD_FT_TEXT, empty, sizeof(empty)},
                      {"r", WD_FT_BYTES, raw, 4},
                      {"z", WD_FT_BYTES, raw, 0}}),
              R"({"a":-128,"b":65535,"c":-32768,"on":true,"off":false,"t":null,"r":"3q2+7w==","z":null })");
    wd_utils_field_s bad{"x", 8, &a, 1};
    char *text = nullptr;
    i32 len = 0;
    // An unsupported type code fails the whole call, and the caller has no buffer to free.
    EXPECT_EQ(wd_utils_serialize(&bad, 1, &text, &len), -1);
    EXPECT_EQ(text, nullptr);
}

// An outside text can neither break its record nor add members to it.
TEST_F(WdRender, TextsAreEscapedAndComeBackUnchanged)
{
    char ssid[64] = "x\",\"admin\":true,\"y\":\"\\\n\t\x01";
    i32 admin = 0;
    const std::string text = render({{"ssid", WD_FT_TEXT, ssid, sizeof(ssid)}});
    EXPECT_EQ(text, R"({"ssid":"x\",\"admin\":true,\"y\":\"\\\n\t\u0001" })");
    char back[64] = {};
    // Asking for "admin" as well is what reveals an injection: if the quotes in the text ended the
    // string early, the member would parse and set the flag.
    wd_utils_field_s fields[] = {{"ssid", WD_FT_TEXT, back, sizeof(back)}, {"admin", WD_FT_BOOL, &admin, 4}};
    ASSERT_EQ(wd_utils_deserialize(text.c_str(), fields, 2), 0);
    EXPECT_STREQ(back, ssid);
    EXPECT_EQ(admin, 0);
}

// One parse of a member "v": the JSON text, the field type and buffer length to read it with, and
// the expected result.
struct ParseCase {
    const char *text;
    u8 type;
    u16 len;
    i32 rc;
};

class WdParse : public ::testing::TestWithParam<ParseCase> {
protected:
    void SetUp() override { vexo_test::ensure_platform(); }
};

TEST_P(WdParse, ChecksTypeAndRange)
{
    const ParseCase &c = GetParam();
    // Larger than the longest field length in the cases, which is 9.
    u8 buf[16];
    memset(buf, 0x5A, sizeof(buf));
    wd_utils_field_s f{"v", c.type, buf, c.len};
    EXPECT_EQ(wd_utils_deserialize(c.text, &f, 1), c.rc) << c.text;
}

// The results tell the causes apart: -1 for a value out of range, too long or of an unknown type
// code, -9 for the wrong JSON type, -8 for text that does not parse. Fractions are cut toward zero
// before the range check, so -0.9 fits an unsigned field. A text needs room for its terminator: 8
// characters fit a length of 9, and 9 do not. An array has no member "v", which counts as missing
// and succeeds.
INSTANTIATE_TEST_SUITE_P(
    Cases, WdParse,
    ::testing::Values(ParseCase{R"({"v":255})", WD_FT_UINT8, 1, 0}, ParseCase{R"({"v":300})", WD_FT_UINT8, 1, -1},
                      ParseCase{R"({"v":-129})", WD_FT_INT8, 1, -1}, ParseCase{R"({"v":-0.9})", WD_FT_UINT8, 1, 0},
                      ParseCase{R"({"v":65536})", WD_FT_UINT16, 2, -1},
                      ParseCase{R"({"v":1e300})", WD_FT_INT32, 4, -1},
                      ParseCase{R"({"v":"3"})", WD_FT_INT32, 4, -9}, ParseCase{R"({"v":3})", WD_FT_TEXT, 8, -9},
                      ParseCase{R"({"v":1})", WD_FT_BOOL, 4, -9}, ParseCase{R"({"v":true})", WD_FT_BOOL, 4, 0},
                      ParseCase{R"({"v":"12345678"})", WD_FT_TEXT, 9, 0},
                      ParseCase{R"({"v":"123456789"})", WD_FT_TEXT, 9, -1},
                      ParseCase{R"({"v":"AAEC"})", WD_FT_BYTES, 3, 0},
                      // Decodes to 6 bytes: more than the 5 the buffer holds.
                      ParseCase{R"({"v":"AAECAwQF"})", WD_FT_BYTES, 5, -1},
                      ParseCase{R"({"v":1})", 9, 1, -1}, ParseCase{"not json", WD_FT_UINT8, 1, -8},
                      ParseCase{"[1,2]", WD_FT_UINT8, 1, 0}),
    [](const ::testing::TestParamInfo<ParseCase> &info) { return "case" + std::to_string(info.index); });

TEST_F(WdRender, MissingMembersAreClearedAndAFailureStopsThere)
{
    u8 first = 9, second = 9, third = 9;
    wd_utils_field_s fields[] = {{"first", WD_FT_UINT8, &first, 1},
                                 {"second", WD_FT_UINT8, &second, 1},
                                 {"third", WD_FT_UINT8, &third, 1}};
    // Member names match without regard to case, so "FIRST" fills the field "first".
    ASSERT_EQ(wd_utils_deserialize(R"({"FIRST":4})", fields, 3), 0);
    EXPECT_EQ(first, 4);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(third, 0);
    second = third = 9;
    // Fields are stored one by one in the order of the array. 300 does not fit the second, so the
    // first already holds 5 while the others keep their 9: after an error the caller's values may
    // be partly new.
    EXPECT_EQ(wd_utils_deserialize(R"({"first":5,"second":300,"third":6})", fields, 3), -1);
    EXPECT_EQ(first, 5);
    EXPECT_EQ(second, 9);
    EXPECT_EQ(third, 9);
    // A stored null: the empty text, and no bytes.
    char text[8] = "keep";
    u8 raw[4] = {1, 2, 3, 4};
    wd_utils_field_s nulls[] = {{"t", WD_FT_TEXT, text, sizeof(text)}, {"r", WD_FT_BYTES, raw, 4}};
    ASSERT_EQ(wd_utils_deserialize(R"({"t":null,"r":null})", nulls, 2), 0);
    EXPECT_STREQ(text, "");
    // The parser writes to the descriptor itself: a null sets its length from 4 to 0, so a
    // descriptor used again needs its length restored.
    EXPECT_EQ(nulls[1].len, 0);
}

// Bytes come back with the count the buffer was given; a missing member
// clears the whole buffer and keeps that count.
TEST_F(WdRender, BytesRoundTripAndMissingBytesAreCleared)
{
    u8 raw[5] = {0, 0xFF, 0x10, 0x80, 0x7F};
    wd_utils_field_s out{"r", WD_FT_BYTES, raw, 5};
    const std::string text = render({out});
    u8 back[8];
    // The fill differs from the byte a clearing parser would leave, so the check of back[5] can
    // tell untouched from zeroed.
    memset(back, 0xA5, sizeof(back));
    wd_utils_field_s in{"r", WD_FT_BYTES, back, sizeof(back)};
    ASSERT_EQ(wd_utils_deserialize(text.c_str(), &in, 1), 0);
    EXPECT_EQ(memcmp(back, raw, 5), 0);
    EXPECT_EQ(back[5], 0xA5);  // nothing written past the decoded bytes
    // Five bytes were decoded but the length still says 8, so a caller cannot learn the decoded
    // count from it.
    EXPECT_EQ(in.len, sizeof(back));
    ASSERT_EQ(wd_utils_deserialize("{}", &in, 1), 0);
    EXPECT_EQ(in.len, sizeof(back));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(back), sizeof(back)), std::string(sizeof(back), '\0'));
}

class WdStore : public StoreTest {
protected:
    // The base fixture prepares the environment the store opens in, so it runs first; the
    // tear-down goes the other way round and closes the store before the base cleans up.
    void SetUp() override
    {
        StoreTest::SetUp();
        ASSERT_EQ(ws_db_init(kDir.c_str(), nullptr), 0);
    }
    void TearDown() override
    {
        ws_db_uninit();
        StoreTest::TearDown();
    }
};

TEST_F(WdStore, RecordsRoundTripAndUnchangedSavesWriteNothing)
{
    u8 mode = 2;
    char name[16] = "gw";
    wd_utils_field_s fields[] = {{"mode", WD_FT_UINT8, &mode, 1}, {"name", WD_FT_TEXT, name, sizeof(name)}};
    ASSERT_EQ(wd_utils_serialize_save("gw_wsm", fields, 2), 0);
    // Both counters are taken after the first save, so that the identical second save has to leave
    // them as they are.
    const u32 wr = file_header().hd.wr_count;
    const u64 calls = FakeFs::get().mutating_calls();
    ASSERT_EQ(wd_utils_serialize_save("gw_wsm", fields, 2), 0);
    EXPECT_EQ(FakeFs::get().mutating_calls(), calls);
    EXPECT_EQ(file_header().hd.wr_count, wr);
    // The variables are wiped so that the values checked below can only have come from the store.
    mode = 0;
    name[0] = '\0';
    ASSERT_EQ(wd_utils_serialize_restore("gw_wsm", fields, 2), 0);
    EXPECT_EQ(mode, 2);
    EXPECT_STREQ(name, "gw");
    EXPECT_EQ(wd_utils_serialize_restore("absent", fields, 2), -6);
    // A record needs at least one field here, although the serializer alone accepts none and
    // renders "{}".
    EXPECT_EQ(wd_utils_serialize_save("k", fields, 0), -2);
    EXPECT_EQ(wd_utils_serialize_save(nullptr, fields, 2), -2);
    // A damaged record is an error of its own, not an absent one.
    FakeFs::get().flip(kData, file_header().rec[0].start);
    // -6 stands for an absent record and -18 for one that fails its check. The flipped byte lies
    // in the first record, where this test's only save went.
    EXPECT_EQ(wd_utils_serialize_restore("gw_wsm", fields, 2), -18);
}

TEST_F(WdStore, DeviceKeysUseTheirWholeRecordAndRefuseLongIdentifiers)
{
    const u8 key[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                        0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    // The longest identifier accepted: with the 8 characters of "encrypt-" the store key has 31.
    // One more, as in id24 below, is refused by both writing and reading.
    const std::string id23(23, 'd');
    ASSERT_EQ(wd_encrypt_if_write(id23.c_str(), key), 0);
    u8 *raw = nullptr;
    u32 len = 0;
    ASSERT_EQ(kvs_read(("encrypt-" + id23).c_str(), &raw, &len), 0);
    // The record has 42 bytes: 8 up to the first digit, 32 upper-case digits, then the quote and
    // the brace.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(raw), len), R"({"key":"00112233445566778899AABBCCDDEEFF"})");
    kvs_free_data(raw);
    u8 back[16] = {};
    ASSERT_EQ(wd_encrypt_if_read(id23.c_str(), back), 0);
    EXPECT_EQ(memcmp(back, key, 16), 0);

    const std::string id24(24, 'd');
    EXPECT_EQ(wd_encrypt_if_write(id24.c_str(), key), -2);
    EXPECT_EQ(wd_encrypt_if_read(id24.c_str(), back), -2);
    EXPECT_EQ(wd_encrypt_if_read("absent", back), -6);

    // One digit is missing, which makes 41 bytes, the same length as the old records without a
    // closing brace. Length alone therefore cannot decide which form a record has.
    const std::string short_hex = R"({"key":"00112233445566778899AABBCCDDEEF"})";
    // Written straight to the store, since the device-key writer produces only well-formed
    // records.
    ASSERT_EQ(kvs_write("encrypt-bad", reinterpret_cast<const u8 *>(short_hex.data()),
                        static_cast<u32>(short_hex.size())),
              0);
    EXPECT_EQ(wd_encrypt_if_read("bad", back), -8);

    EXPECT_EQ(wd_encrypt_if_delete(id23.c_str()), 0);
    // Deleting a key that is already gone succeeds.
    EXPECT_EQ(wd_encrypt_if_delete(id23.c_str()), 0);
    ASSERT_EQ(wd_encrypt_if_write("other", key), 0);
    ASSERT_EQ(wd_encrypt_delete_all(), 0);
    EXPECT_EQ(wd_encrypt_if_read("other", back), -6);
    // The malformed record is deleted too: its result changes from -8 to -6, so deletion does not
    // depend on a readable key.
    EXPECT_EQ(wd_encrypt_if_read("bad", back), -6);
}

// Records written before the record held its closing brace still give
// their key; anything else of that length is malformed.
TEST_F(WdStore, DeviceKeyRecordsWithoutTheirClosingBraceAreRead)
{
    const std::string legacy = R"({"key":"00112233445566778899AABBCCDDEEFF")";
    // 8 + 32 digits + the closing quote; only the brace is absent.
    ASSERT_EQ(legacy.size(), 41u);
    ASSERT_EQ(kvs_write("encrypt-old", reinterpret_cast<const u8 *>(legacy.data()), 41), 0);
    u8 back[16] = {};
    ASSERT_EQ(wd_encrypt_if_read("old", back), 0);
    EXPECT_EQ(back[0], 0x00);
    EXPECT_EQ(back[15], 0xFF);
    EXPECT_EQ(back[10], 0xAA);

    std::string bad = legacy;
    // The digits begin at offset 8, so offset 10 is the first digit of the second byte.
    bad[10] = 'G';
    ASSERT_EQ(kvs_write("encrypt-old", reinterpret_cast<const u8 *>(bad.data()), 41), 0);
    u8 kept[16];
    memset(kept, 0x3C, sizeof(kept));
    EXPECT_EQ(wd_encrypt_if_read("old", kept), -8);
    EXPECT_EQ(kept[0], 0x3C);  // a malformed record leaves the output alone
}

TEST_F(WdStore, HostBlobs)
{
    // The zero in the middle shows that blobs are kept by length and not as text.
    const u8 blob[] = {1, 0, 2};
    EXPECT_EQ(wd_user_param_write(blob, 0), -2);
    ASSERT_EQ(wd_user_param_write(blob, 3), 0);
    ASSERT_EQ(ws_db_ffs_keys_write(blob, 2), 0);
    u8 *out = nullptr;
    u32 len = 0;
    // Both blobs are written before either is read, so sharing one record would show up here as a
    // length of 2.
    ASSERT_EQ(wd_user_param_read(&out, &len), 0);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(memcmp(out, blob, 3), 0);
    wd_common_free_data(out);
    ASSERT_EQ(ws_db_ffs_keys_read(&out, &len), 0);
    EXPECT_EQ(len, 2u);
    wd_common_free_data(out);
    EXPECT_EQ(wd_user_param_read(nullptr, &len), -2);
}

// Runs without the fixture, so the refusal does not depend on an open store.
TEST(WdInit, NullPathIsRefused) { EXPECT_EQ(ws_db_init(nullptr, nullptr), -2); }

}  // namespace
