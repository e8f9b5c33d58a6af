// CTCC reports against a plain HTTP server that records the bodies; the
// regional report's "decryptData" is decrypted here with mbedtls.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <mbedtls/aes.h>
#include <mbedtls/base64.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "fake_host_tables.h"
#include "http_client_env.h"
#include "http_test_server.h"
#include "log_capture.h"
#include "operator_ctcc.h"
#include "uni_time.h"
#include "wait_until.h"

namespace
{

using vexo_test::HttpTestReply;
using vexo_test::HttpTestRequest;
using vexo_test::ScopedSetting;

// These tests send CTCC reports to a recording HTTP server and check both the returned code and
// the body that arrived. The report code picks the form: the exact text "CTCC-NJ" gives a JSON
// body with an encrypted inner text, while the other codes tried give a "jsonstr=" form field. For
// each test the fixture points the URL and key settings at its own server, and a test changes the
// server's answer to play acceptance or refusal. The module under test keeps state between tests,
// namely the report type and the identity, so the order of the tests in the Ctcc suite matters.
constexpr char kKeyNj[] = "KEYNJ-marker-001";  // 16 bytes: the AES key

std::string decrypt(const std::string &b64, const std::string &key)
{
    // Base64 yields three bytes for four characters, so a buffer as long as the text is large
    // enough.
    std::vector<unsigned char> raw(b64.size());
    size_t n = 0;
    // An empty text decodes without an error to n = 0. It must be turned away here, because
    // out.back() below needs at least one byte.
    if (mbedtls_base64_decode(raw.data(), raw.size(), &n, reinterpret_cast<const unsigned char *>(b64.data()),
                              b64.size()) != 0 ||
        n == 0 || n % 16 != 0) {
        return "<bad base64>";
    }
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    mbedtls_aes_setkey_dec(&ctx, reinterpret_cast<const unsigned char *>(key.data()), 128);
    std::string out(n, '\0');
    // ECB uses no IV and no chaining, so each 16-byte block is decrypted on its own and the blocks
    // can be joined in order.
    for (size_t i = 0; i < n; i += 16) {
        mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_DECRYPT, raw.data() + i, reinterpret_cast<unsigned char *>(&out[i]));
    }
    mbedtls_aes_free(&ctx);
    // The last byte says how many padding bytes to drop. A 1024-byte text carries a whole extra
    // block: n is 1040, pad is 16 and 1024 bytes remain. Only this last byte is looked at, not the
    // other padding bytes.
    const unsigned pad = static_cast<unsigned char>(out.back());
    if (pad == 0 || pad > 16) {
        return "<bad padding>";
    }
    out.resize(n - pad);
    return out;
}

std::string member(const std::string &json, const char *name)
{
    cJSON *j = cJSON_Parse(json.c_str());
    const cJSON *m = cJSON_GetObjectItem(j, name);
    // The string belongs to the cJSON tree, so it is copied before the tree is deleted.
    std::string out = cJSON_IsString(m) ? m->valuestring : "<none>";
    cJSON_Delete(j);
    return out;
}

// The clock and the fake network are set once for the suite, while the server, settings, recorded
// requests and info are new for each test. Counts of requests therefore start at zero in every
// test.
class Ctcc : public vexo_test::HttpClientTest
{
   protected:
    static void SetUpTestSuite()
    {
        HttpClientTest::SetUpTestSuite();
        // A clock set as the cloud sets it: the reports' millisecond stamps
        // keep their 13 digits, so two texts differ only where a test says.
        uni_time_set_posix(1700000000, TIME_SOURCE_CLOUD);
        // The state is read, changed and set back, so the other fields keep their values from
        // reset(). The BSSID set here is what the gateway's reports carry as "parentDevMac" and
        // "UPLINKMAC", and the wired address below is their IP.
        auto &wifi = vexo_test::FakeWifi::instance();
        wifi.reset();
        vexo_test::WifiState st = wifi.state();
        const u8 bssid[6] = {0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5};
        memcpy(st.bssid, bssid, 6);
        wifi.set_state(st);
        wifi.install();
        auto &wired = vexo_test::FakeWired::instance();
        wired.reset();
        vexo_test::WiredState ws = wired.state();
        strcpy(ws.ip.ip, "10.1.2.3");
        wired.set_state(ws);
        wired.install();
    }
    void SetUp() override
    {
        HttpClientTest::SetUp();
        ASSERT_TRUE(server.ok());
        // The answer is read from reply when a request comes in, so a test can change the verdict
        // between two sends. The mutex also covers the reads in last() and sent().
        server.set_handler([this](const HttpTestRequest &req) {
            std::lock_guard<std::mutex> lock(mu);
            requests.push_back(req);
            return HttpTestReply::make(200, reply);
        });
        national = std::make_unique<ScopedSetting>("ctcc.national_url", server.url("").c_str());
        // The path differs from the national URL, so the request target shows which setting was
        // used.
        regional = std::make_unique<ScopedSetting>("ctcc.regional_url", server.url("/boot").c_str());
        key = std::make_unique<ScopedSetting>("ctcc.key_nj", kKeyNj);
        // Zeroing leaves dev_id null and initial 0, which makes the report one about the gateway
        // itself until a test fills in dev_id.
        memset(&info, 0, sizeof(info));
        const u8 mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        memcpy(info.mac, mac, 6);
        info.fw_ver = fw;
    }
    HttpTestRequest last()
    {
        std::lock_guard<std::mutex> lock(mu);
        return requests.empty() ? HttpTestRequest{} : requests.back();
    }
    size_t sent()
    {
        std::lock_guard<std::mutex> lock(mu);
        return requests.size();
    }
    // Works only while reports are encrypted with the key from the setting. Once set_dev_up_info
    // has supplied an identity, its key is used instead and a test must call decrypt() itself.
    std::string last_inner() { return decrypt(member(last().body, "decryptData"), kKeyNj); }

    vexo_test::HttpTestServer server;
    std::mutex mu;
    std::vector<HttpTestRequest> requests;
    std::string reply = R"({"code":0})";
    std::unique_ptr<ScopedSetting> national, regional, key;
    operator_dev_info_s info;
    // Held in the fixture because info.fw_ver points at it and has to stay valid through the whole
    // test.
    char fw[8] = "2.5.1";
};

// First in the suite: the gateway's first accepted regional report is the
// only one of type "1"; a refused one leaves it so.
TEST_F(Ctcc, RegionalReportTypeTurnsAfterTheFirstAcceptedGatewayReport)
{
    // Capturing starts before the first send, so the key check at the end covers every report of
    // this test.
    vexo_test::LogCapture logs;
    reply = R"({"code":3})";
    EXPECT_EQ(operator_ctcc_start_send("CTCC-NJ", "SN1", "CTEI1", &info), -1);
    EXPECT_EQ(member(last_inner(), "rptType"), "1");
    reply = R"({"code":0})";
    EXPECT_EQ(operator_ctcc_start_send("CTCC-NJ", "SN1", "CTEI1", &info), 0);
    const HttpTestRequest first = last();
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.target, "/boot");
    EXPECT_EQ(first.header("Content-Type"), "application/json");
    const std::string inner = last_inner();
    EXPECT_EQ(member(inner, "rptType"), "1");
    EXPECT_EQ(member(inner, "mac"), "021122334455");
    EXPECT_EQ(member(inner, "parentDevMac"), "a0b1c2d3e4f5");
    EXPECT_EQ(member(inner, "ip"), "10.1.2.3");
    EXPECT_EQ(member(inner, "fmwVersion"), "2.5.1");
    EXPECT_EQ(member(inner, "linkType"), "2");
    EXPECT_EQ(member(first.body, "manufacturerId"), "C011");
    EXPECT_EQ(member(first.body, "version"), "1.0");
    // The outer and the encrypted stamp must be the same text, so one reading of the clock has to
    // serve both.
    EXPECT_EQ(member(first.body, "timeStamp"), member(inner, "timeStamp"));
    EXPECT_EQ(operator_ctcc_start_send("CTCC-NJ", "SN1", "CTEI1", &info), 0);
    EXPECT_EQ(member(last_inner(), "rptType"), "2");

    // A sub-device reports its own "initial".
    char sub[] = "sub-dev-7";
    info.dev_id = sub;
    // The gateway's own type has already turned to "2", so the "1" expected below can come only
    // from this field. With dev_id set, "mac" carries that id and the gateway's MAC moves to
    // "parentDevMac" in place of the BSSID.
    info.initial = 1;
    EXPECT_EQ(operator_ctcc_start_send("CTCC-NJ", "SN1", "CTEI1", &info), 0);
    EXPECT_EQ(member(last_inner(), "rptType"), "1");
    EXPECT_EQ(member(last_inner(), "mac"), "sub-dev-7");
    EXPECT_EQ(member(last_inner(), "parentDevMac"), "021122334455");
    EXPECT_EQ(logs.count(kKeyNj), 0) << "the key is never logged";
}

TEST_F(Ctcc, NationalBodyIsTheFormFieldWithMembersInOrder)
{
    reply = R"({"Status Code":200})";
    EXPECT_EQ(operator_ctcc_start_send("CTCC", nullptr, "CTEI9", &info), 0) << "no sn needed";
    const HttpTestRequest req = last();
    // rfind with position 0 is a test for a prefix, so a charset after the media type is accepted.
    EXPECT_EQ(req.header("Content-Type").rfind("application/x-www-form-urlencoded", 0), 0u);
    // Compared as raw text rather than parsed, because the order of the members is part of what is
    // checked. The MACs have colons here, unlike those in the regional report.
    const std::string prefix = R"(jsonstr={"VER":"01","CTEI":"CTEI9","MAC":"02:11:22:33:44:55","IP":"10.1.2.3",)"
                               R"("UPLINKMAC":"a0:b1:c2:d3:e4:f5","LINK":"2","FWVER":"2.5.1","DATE":")";
    ASSERT_EQ(req.body.rfind(prefix, 0), 0u) << req.body;
    // The prefix stops at the opening quote of DATE. What follows is 19 characters of date text,
    // then the closing quote and brace; the date itself is not compared.
    EXPECT_EQ(req.body.size(), prefix.size() + 19 + 2) << "the DATE member ends the object";
    EXPECT_EQ(req.header("Content-Length"), std::to_string(req.body.size()));
}

struct FormCase {
    const char *name;
    const char *code;
    const char *sn;
    // A value of -2 also marks the rows in which no request may reach the server.
    i32 result;
    bool regional;  // -1: no request
};

class CtccForm : public Ctcc, public ::testing::WithParamInterface<FormCase>
{
};

TEST_P(CtccForm, ChosenByTheExactReportCode)
{
    const FormCase &c = GetParam();
    // Each form judges the answer by its own member, "code" being 0 or "Status Code" being 200, so
    // the accepting reply has to match the form expected.
    reply = c.regional ? R"({"code":0})" : R"({"Status Code":200})";
    const size_t before = sent();
    EXPECT_EQ(operator_ctcc_start_send(c.code, c.sn, "CTEI1", &info), c.result);
    if (c.result == -2) {
        EXPECT_EQ(sent(), before);
        return;
    }
    // Both directions are checked: a national report must start with the form field and a regional
    // one must not.
    EXPECT_EQ(last().body.rfind("jsonstr=", 0) == 0, !c.regional);
}

// The lower-case row has no sn and still succeeds, which shows that the code is matched with its
// case and that a near miss goes out as a national report.
INSTANTIATE_TEST_SUITE_P(Table, CtccForm,
                         ::testing::Values(FormCase{"Regional", "CTCC-NJ", "S", 0, true},
                                           FormCase{"RegionalWithoutSn", "CTCC-NJ", nullptr, -2, true},
                                           FormCase{"National", "CTCC", "S", 0, false},
                                           FormCase{"OtherCase", "ctcc-nj", nullptr, 0, false}),
                         [](const ::testing::TestParamInfo<FormCase> &i) { return std::string(i.param.name); });

TEST_F(Ctcc, MissingArgumentsGiveMinus2)
{
    EXPECT_EQ(operator_ctcc_start_send(nullptr, "S", "C", &info), -2);
    EXPECT_EQ(operator_ctcc_start_send("CTCC", "S", nullptr, &info), -2);
    EXPECT_EQ(operator_ctcc_start_send("CTCC", "S", "C", nullptr), -2);
    EXPECT_EQ(sent(), 0u);
}

struct ReplyCase {
    const char *name;
    const char *code;
    // A std::string and not a pointer, because two rows build their text at run time.
    std::string reply;
    int status;
    i32 result;
};

class CtccReply : public Ctcc, public ::testing::WithParamInterface<ReplyCase>
{
};

TEST_P(CtccReply, Checked)
{
    const ReplyCase &c = GetParam();
    // Replaces the fixture's recording handler, so requests stays empty here and only the returned
    // code is checked.
    server.set_handler([&c](const HttpTestRequest &) { return HttpTestReply::make(c.status, c.reply); });
    EXPECT_EQ(operator_ctcc_start_send(c.code, "S", "C", &info), c.result);
}

// A readable refusal gives -1, as does HTTP status 500 even with an accepting body; a reply that
// cannot be used gives -6. In LongReply 24 characters precede the run of "a", so the first 100
// bytes stop after 76 of them, inside the string. In NestedEndsEarly the object is complete after
// 31 bytes and only spaces are cut off.
INSTANTIATE_TEST_SUITE_P(
    Table, CtccReply,
    ::testing::Values(ReplyCase{"RegionalOk", "CTCC-NJ", R"({"code":0})", 200, 0},
                      ReplyCase{"RegionalCodeText", "CTCC-NJ", R"({"code":"0"})", 200, -6},
                      ReplyCase{"RegionalRefused", "CTCC-NJ", R"({"code":1})", 200, -1},
                      ReplyCase{"NationalOk", "CTCC", R"({"Status Code":200})", 200, 0},
                      ReplyCase{"National404", "CTCC", R"({"Status Code":404})", 200, -1},
                      ReplyCase{"NotJson", "CTCC", "<html>", 200, -6},
                      ReplyCase{"HttpStatus500", "CTCC", R"({"Status Code":200})", 500, -1},
                      // Judged on its first 100 bytes, which end inside a text.
                      ReplyCase{"LongReply", "CTCC", R"({"Status Code":200,"x":")" + std::string(200, 'a') + "\"}",
                                200, -6},
                      ReplyCase{"NestedEndsEarly", "CTCC",
                                R"({"Status Code":200,"d":{"a":1}})" + std::string(150, ' '), 200, 0}),
    [](const ::testing::TestParamInfo<ReplyCase> &i) { return std::string(i.param.name); });

// The regional report text is encrypted whole up to 1024 bytes; a longer
// one is refused before anything is sent.
TEST_F(Ctcc, RegionalInnerTextBoundIs1024Bytes)
{
    ASSERT_EQ(operator_ctcc_start_send("CTCC-NJ", "x", "C", &info), 0);
    // The sn sent was one character, so base is the length of the text with an empty sn. The other
    // members keep their width between sends: the stamp has 13 digits and the type is one
    // character, be it "1" or "2".
    const size_t base = last_inner().size() - 1;
    // Keeps the unsigned subtraction below from wrapping round to a huge length.
    ASSERT_LT(base, 1024u);
    // The letter "s" needs no JSON escape, so each one adds exactly one byte and the text comes to
    // base + (1024 - base) = 1024.
    const std::string fits(1024 - base, 's');
    ASSERT_EQ(operator_ctcc_start_send("CTCC-NJ", fits.c_str(), "C", &info), 0);
    const std::string inner = last_inner();
    EXPECT_EQ(inner.size(), 1024u);
    EXPECT_EQ(member(inner, "sn"), fits);
    const size_t before = sent();
    const std::string over(1025 - base, 's');
    EXPECT_EQ(operator_ctcc_start_send("CTCC-NJ", over.c_str(), "C", &info), -2);
    EXPECT_EQ(sent(), before);
}

// Last: the identity is set once and for all.
TEST_F(Ctcc, ZIdentityIsSetOnce)
{
    vexo_test::LogCapture logs;
    ctcc_dev_up_info_s id = {};
    // The copies bring no terminator; the zeroed struct supplies the bytes after the shorter
    // texts.
    memcpy(id.manuf_id, "M9999", 5);
    memcpy(id.key, "IDKEY-marker-016", 16);
    memcpy(id.version, "9.9.9", 5);
    EXPECT_EQ(set_dev_up_info(id), 0);
    ctcc_dev_up_info_s other = {};
    memcpy(other.manuf_id, "X", 1);
    memcpy(other.key, "0000000000000000", 16);
    // The second call also returns 0 although its values are ignored, so the result does not tell
    // whether an identity was taken. The report below shows that the first one stands.
    EXPECT_EQ(set_dev_up_info(other), 0);
    ASSERT_EQ(operator_ctcc_start_send("CTCC-NJ", "SN", "C", &info), 0);
    EXPECT_EQ(member(last().body, "manufacturerId"), "M9999");
    EXPECT_EQ(member(last().body, "version"), "9.9.9");
    // The "ctcc.key_nj" setting is still in place, yet the text opens with the identity's key, so
    // the identity goes before the setting.
    EXPECT_EQ(member(decrypt(member(last().body, "decryptData"), "IDKEY-marker-016"), "ctei"), "C");
    EXPECT_EQ(logs.count("IDKEY-marker-016"), 0);
    EXPECT_EQ(logs.count(kKeyNj), 0);
}

}  // namespace
