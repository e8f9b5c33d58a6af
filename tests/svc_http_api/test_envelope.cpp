// The request envelope against the cloud stand-in, which verifies the
// parameter order, the sign with the key of each API and the body's time,
// and the answer handling: every way an answer can fail, the cloud's error
// texts, and the one status check after an unencrypted answer.
#include <gtest/gtest.h>
#include <mbedtls/base64.h>
#include <mbedtls/md5.h>

#include <functional>
#include <string>
#include <vector>

#include "api_env.h"
#include "iot_httpc_neighbours.h"
#include "log_capture.h"
#include "uni_time.h"

namespace api_test
{
namespace
{

using cloud_sim::Answer;
using cloud_sim::Fault;
using cloud_sim::KeyKind;

class Envelope : public CloudApiTest
{
};

// What each call puts on the wire, as the stand-in verified and decrypted it.
TEST_F(Envelope, RequestsAsTheCloudRecordsThem)
{
    struct Case {
        const char *api;
        std::function<i32()> call;
        const char *version;
        const char *id_name;
        KeyKind key;
        std::string body;  // without "t"
    };
    // The calls are wrapped in lambdas so that each runs inside the loop under its own trace, and
    // a JsonOwner inside the lambda takes the reply where there is one. The two requests without a
    // device id are signed with the auth key, the others with the secret key. In the bodies,
    // "versions" and "type" are JSON texts inside a string, hence the escaped quotes, while
    // "ackList" is a real list whose second ackId is a bare number.
    const std::vector<Case> cases = {
        {"vexo.device.reset", [] { return http_gw_reset(); }, "4.0", "devId", KeyKind::kSecretKey, "{}"},
        {"vexo.device.info.sync",
         [] {
             JsonOwner r;
             return http_gw_dev_sync_info(&r.j);
         },
         "1.0", "devId", KeyKind::kSecretKey, "{}"},
        {"vexo.device.uuid.pskkey.get",
         [] {
             JsonOwner r;
             return http_pskkey_get(&r.j);
         },
         "1.0", "", KeyKind::kAuthKey, "{}"},
        {"vexo.device.preactive", [] { return http_ffs_pre_active("wss-1", "ep-1"); }, "1.1", "",
         KeyKind::kAuthKey, R"({"uuid":"uuid-api-1","wssToken":"wss-1","gwEndpoint":"ep-1"})"},
        {"vexo.device.versions.update", [] { return http_gw_update_version_v41(); }, "4.1", "devId",
         KeyKind::kSecretKey,
         R"({"versions":"[{\"otaChannel\":0,\"protocolVer\":\"2.2\",\"devAttribute\":7,\"baselineVer\":\"40.00\",)"
         R"(\"softVer\":\"1.2.3\",\"cadVer\":\"1.0.3\",\"cdVer\":\"1.0.0\"},{\"otaChannel\":9,\"softVer\":\"1.0.0\"},)"
         R"({\"otaChannel\":3,\"softVer\":\"2.0.0\"},{\"otaChannel\":4,\"softVer\":\"3.1.0\"}]"})"},
        {"vexo.device.dynamic.config.get",
         [] {
             JsonOwner r;
             return http_dynamic_cfg_get(0, &r.j);
         },
         "2.0", "devId", KeyKind::kSecretKey, R"({"type":"[\"timezone\",\"rateRule\"]"})"},
        {"vexo.device.dynamic.config.ack", [] { return http_dynamic_cfg_ack_v20("1001", "1002"); }, "2.0",
         "devId", KeyKind::kSecretKey,
         R"({"ackList":[{"type":"timezone","ackId":"1001"},{"type":"rateRule","ackId":1002}]})"},
        {"vexo.device.token.create",
         [] {
             JsonOwner r;
             return http_get_dev_token_create_v20(&r.j);
         },
         "1.0", "devId", KeyKind::kSecretKey, "{}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.api);
        // Stops the test on failure, since last() would otherwise be asked for a request that may
        // not have been recorded.
        ASSERT_EQ(c.call(), 0);
        const auto rec = last(c.api);
        EXPECT_EQ(rec.refused, "");
        EXPECT_EQ(rec.version, c.version);
        EXPECT_EQ(rec.id_name, c.id_name);
        EXPECT_EQ(rec.key_kind, c.key);
        // Exactly one identity is sent: kUuid when there is no id name, and no uuid when devId is
        // used.
        EXPECT_EQ(rec.uuid, std::string(c.id_name).empty() ? kUuid : "");
        EXPECT_EQ(body_without_t(rec), c.body);
    }
}

TEST_F(Envelope, BodyRoomAndParameterSize)
{
    const std::string url = sim->http_url();
    // {"a":1} with 19 and with 20 free bytes after it.
    char body[27 + 1] = "{\"a\":1}";
    // The size passed is the whole buffer, text included. The text has 7 characters, so 26 leaves
    // 19 bytes and is refused, while 27 leaves 20 and is enough for the time to be added. The same
    // buffer serves both calls, so the refused one must leave the text unchanged.
    EXPECT_EQ(__iot_common_post(url.c_str(), "vexo.device.reset", "4.0", nullptr, kSecKey, kDevId, body, 7 + 19,
                                nullptr, nullptr),
              HTTPC_BODY_NO_ROOM);
    ASSERT_EQ(__iot_common_post(url.c_str(), "vexo.device.reset", "4.0", nullptr, kSecKey, kDevId, body, 7 + 20,
                                nullptr, nullptr),
              0);
    EXPECT_EQ(body_without_t(last("vexo.device.reset")), "{\"a\":1}");

    // An empty object stays JSON with the time added.
    char empty[32] = "{}";
    // Here 30 bytes are free, so room is not the question. With no member in the object, the time
    // must go in without a leading comma, or the body would not be JSON.
    ASSERT_EQ(__iot_common_post(url.c_str(), "vexo.device.info.sync", "1.0", nullptr, kSecKey, kDevId, empty,
                                sizeof(empty), nullptr, nullptr),
              0);
    EXPECT_EQ(last("vexo.device.info.sync").refused, "");
    EXPECT_EQ(body_without_t(last("vexo.device.info.sync")), "{}");

    // A parameter that does not fit in the URL fails the call; nothing is sent.
    const size_t before = sim->envelopes().size();
    // The uuid travels as a URL parameter, so 1000 characters overflow the URL and not the body,
    // which is null here.
    const std::string long_uuid(1000, 'u');
    EXPECT_EQ(__iot_common_post(url.c_str(), "vexo.device.reset", "4.0", long_uuid.c_str(), kSecKey, kDevId,
                                nullptr, 0, nullptr, nullptr),
              -2048);
    EXPECT_EQ(sim->envelopes().size(), before);
}

// Gives the digest as 32 lowercase hex digits, the form from which the sign below is cut.
std::string md5_hex(const std::string &s)
{
    unsigned char d[16];
    mbedtls_md5_ret(reinterpret_cast<const unsigned char *>(s.data()), s.size(), d);
    char out[33];
    // Each snprintf writes two digits and a terminator, which the next round overwrites. The last
    // terminator lands in out[32], the reason for 33 bytes.
    for (int i = 0; i < 16; ++i) snprintf(out + 2 * i, 3, "%02x", d[i]);
    return out;
}

// A correctly signed answer whose result is raw_len bytes that are not a
// whole number of AES blocks. sign_of turns the right sign into the one sent.
std::string answer_with_raw_result(size_t raw_len,
                                   const std::function<std::string(const std::string &)> &sign_of = nullptr)
{
    std::string raw(raw_len, 'x');
    unsigned char b64[256];
    size_t n = 0;
    // 20 raw bytes become 28 characters, well within the buffer. n does not count the terminator,
    // so the string built from it holds the Base64 text alone.
    mbedtls_base64_encode(b64, sizeof(b64), &n, reinterpret_cast<const unsigned char *>(raw.data()), raw.size());
    const std::string result(reinterpret_cast<char *>(b64), n);
    // The sign is the middle 16 of the 32 hex digits, taken over result, time and key joined by
    // "||". The time in this text must be the same as the "t" in the returned JSON, or even the
    // unchanged sign would be refused.
    std::string sign = md5_hex("result=" + result + "||t=1700000000||" + kSecKey).substr(8, 16);
    // With no function given the right sign goes out, and the answer gets past the sign check to
    // the decryption.
    if (sign_of) {
        sign = sign_of(sign);
    }
    return "{\"result\":\"" + result + "\",\"t\":1700000000,\"sign\":\"" + sign + "\"}";
}

// Drives one API through every kind of bad answer and checks three things for each: the status,
// that no reply is handed out on failure, and whether the device clock was moved by the answer's
// time.
TEST_F(Envelope, AnswerFailures)
{
    struct Case {
        const char *name;
        Answer answer;
        i32 expected;
    };
    auto fault = [](Fault f) {
        Answer a;
        a.fault = f;
        return a;
    };
    auto raw = [](const std::string &body) {
        Answer a;
        a.fault = Fault::kHttpStatus;
        a.http_status = 200;
        a.raw_body = body;
        return a;
    };
    auto error = [](const char *code) {
        Answer a;
        a.error_code = code;
        a.error_msg = "msg";
        return a;
    };
    // The cases with 20 raw bytes also fix the order of the checks. 20 is not a multiple of the
    // 16-byte AES block, so with the right sign the decryption fails; with a longer, shorter,
    // empty or altered sign the same bytes give HTTPC_SIGN_WRONG, so the sign is judged first. The
    // altered case replaces the last character by "b" if it is "a" and by "a" otherwise, so it
    // differs whatever the sign is.
    std::vector<Case> cases = {
        {"bad sign", fault(Fault::kBadSign), HTTPC_SIGN_WRONG},
        {"no sign", fault(Fault::kUnsigned), -9},
        {"not JSON", raw("<html>"), -8},
        {"no result", raw(R"({"t":1,"sign":"0123456789abcdef"})"), -9},
        {"no t", raw(R"({"result":"AAAA","sign":"0123456789abcdef"})"), -9},
        {"t beyond any time", raw(R"({"t":8.9e118,"result":"AAAA","sign":"0123456789abcdef"})"), -9},
        {"result not whole blocks", raw(answer_with_raw_result(20)), HTTPC_DECRYPT_FAILED},
        {"sign with a tail", raw(answer_with_raw_result(20, [](const std::string &s) { return s + "0"; })),
         HTTPC_SIGN_WRONG},
        {"sign cut short", raw(answer_with_raw_result(20, [](const std::string &s) { return s.substr(0, 15); })),
         HTTPC_SIGN_WRONG},
        {"sign empty", raw(answer_with_raw_result(20, [](const std::string &) { return ""; })), HTTPC_SIGN_WRONG},
        {"last sign character wrong",
         raw(answer_with_raw_result(20, [](const std::string &s) { return s.substr(0, 15) + (s[15] == 'a' ? "b" : "a"); })),
         HTTPC_SIGN_WRONG},
        {"cut", fault(Fault::kCut), HTTPC_RECV_FAILED},
        {"chunked is read whole", fault(Fault::kChunked), 0},
        {"chunked cut", fault(Fault::kChunkedCut), HTTPC_RECV_FAILED},
    };
    // Several texts share a status, such as the four order errors with -4369. A text that is not
    // known, "SOMETHING_ELSE", gets -4378, the same as the three listed just before it. "EXPIRE"
    // is accepted in both spellings.
    const std::vector<std::pair<const char *, i32>> codes = {
        {"GATEWAY_NOT_EXISTS", -4365},
        {"EXPIRE", -4366},
        {"expire", -4366},
        {"DEVICE_HAS_RESET_FACTORY", -4367},
        {"DEV_ID_ILLEGAL", -4368},
        {"ORDER_EXPIRED", -4369},
        {"CAMERA_STORAGE_ORDER_UNNORMAL", -4369},
        {"CAMERA_STORAGE_ORDER_NOT_EXISTED", -4369},
        {"ORDER_NOT_EXISTED", -4369},
        {"NOT_EXISTS", -4370},
        {"Signature Error", -4371},
        {"API_OR_API_VERSION_WRONG", -4372},
        {"DEVICE_REMOVED", -4373},
        {"REMOTE_API_RUN_UNKNOW_FAILED", -4375},
        {"DEVICE_ALREADY_BIND", -4378},
        {"DEVICE_IS_NOT_WRONG", -4378},
        {"WORK_NO_ALREADY_EXIST", -4378},
        {"SOMETHING_ELSE", -4378},
    };
    // Added to the same list, so error texts go through the same checks as broken answers.
    for (const auto &[code, status] : codes) {
        cases.push_back({code, error(code), status});
    }
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.answer.times = 1;
        sim->script("vexo.device.info.sync", c.answer);
        // The clock goes back to a known old time before each call. Without this, an earlier
        // answer that set it would hide what the present one does.
        uni_time_set_posix(1500000000, 0);
        JsonOwner r;
        EXPECT_EQ(http_gw_dev_sync_info(&r.j), c.expected);
        if (c.expected != 0) {
            EXPECT_EQ(r.j, nullptr);
        }
        // A refused answer must not be believed about the time either. The 100 seconds allow for
        // the clock running on during the call.
        if (c.expected == HTTPC_SIGN_WRONG) {
            EXPECT_LT(uni_time_get_posix(), 1500000000u + 100) << "a badly signed answer set the clock";
        }
        // The statuses for error texts run downwards from -4365, so "<=" selects them. A failed
        // decryption is kept out, because no error text was decoded from that answer. The limit
        // 1600000000 lies far above the time set before the call, so only the answer can have
        // moved the clock past it.
        if (c.expected <= HTTPC_GW_NOT_EXISTS && c.expected != HTTPC_DECRYPT_FAILED) {
            EXPECT_GT(uni_time_get_posix(), 1600000000u) << "a decoded error answer sets the clock too";
        }
    }
    // Checked once for the whole run: even texts such as "DEVICE_REMOVED" or
    // "DEVICE_HAS_RESET_FACTORY" only give a status and do not unregister the device.
    EXPECT_EQ(vexo::httpc_neighbours::calls().unregister, 0);
}

// A log line with the sign an answer should have carried would sign any
// forged answer: the refusal names the sign received only.
TEST_F(Envelope, RefusedSignLogsNoRightOne)
{
    std::string right;
    Answer a;
    a.fault = Fault::kHttpStatus;
    a.http_status = 200;
    // The callback runs while the answer is being built, so "right" is filled before the call is
    // made. The sign sent instead has the proper length of 16, so the refusal is about its value.
    a.raw_body = answer_with_raw_result(20, [&](const std::string &s) {
        right = s;
        return std::string(16, '0');
    });
    a.times = 1;
    sim->script("vexo.device.info.sync", a);
    vexo_test::LogCapture log;
    JsonOwner r;
    EXPECT_EQ(http_gw_dev_sync_info(&r.j), HTTPC_SIGN_WRONG);
    // Finding the received sign once shows that the refusal was logged and captured. Only then
    // does the absence of the right sign in the next check mean anything.
    EXPECT_EQ(log.count(std::string(16, '0')), 1);
    EXPECT_EQ(log.count(right), 0);
}

// {"e":false} asks for the status: exactly one check follows, also when
// the check itself is answered that way.
TEST_F(Envelope, UnencryptedAnswerRunsOneStatusCheck)
{
    // The status is what the cloud reports about the device when it is asked, and the last two
    // members are the calls expected from it: "reset_factory_now" unregisters, "reset"
    // deactivates, and "enable" or an unknown text does neither.
    struct Case {
        const char *status;
        bool check_unencrypted;
        int unregister;
        int unactive;
    };
    const std::vector<Case> cases = {
        {"reset_factory_now", false, 1, 0},
        {"reset", false, 0, 1},
        {"enable", false, 0, 0},
        {"bogus", false, 0, 0},
        {"enable", true, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        // Counters and scripts outlive a round of the loop, so both are cleared for each case;
        // otherwise a call or an answer left from the previous status would be counted here.
        vexo::httpc_neighbours::reset();
        cloud_sim::Device d;
        // The record is read, changed and put back, so the keys and ids that the requests depend
        // on stay as they are.
        ASSERT_TRUE(devices->by_id(kDevId, &d));
        d.status = c.status;
        devices->put(d);
        sim->clear_scripts();
        Answer a;
        a.fault = Fault::kNotEncrypted;
        sim->script("vexo.device.reset", a);
        // In this case the status check gets the same unencrypted answer. If that led to another
        // check, the count below would rise by more than one.
        if (c.check_unencrypted) {
            sim->script("vexo.device.info.sync", a);
        }
        const int checks_before = count("vexo.device.info.sync");
        // The caller gets HTTPC_NOT_ENCRYPT whatever the check found; the device's status shows
        // only in the calls counted below.
        EXPECT_EQ(http_gw_reset(), HTTPC_NOT_ENCRYPT);
        EXPECT_EQ(count("vexo.device.info.sync"), checks_before + 1);
        EXPECT_EQ(vexo::httpc_neighbours::calls().unregister, c.unregister);
        EXPECT_EQ(vexo::httpc_neighbours::calls().unactive, c.unactive);
    }
}

// The rate-rule id goes out as a bare number, so only a number is taken.
TEST_F(Envelope, AckIdsRefusedBeforeSending)
{
    // Three refusals: no id at all, a rate-rule id that would add a member of its own to the JSON,
    // and one that is not a number. In the third the quote in the timezone id is not the cause,
    // since the call further down is accepted with one.
    EXPECT_EQ(http_dynamic_cfg_ack_v20(nullptr, nullptr), OPRT_INVALID_PARM);
    EXPECT_EQ(http_dynamic_cfg_ack_v20(nullptr, "1,\"type\":\"x\""), OPRT_INVALID_PARM);
    EXPECT_EQ(http_dynamic_cfg_ack_v20("1\"", ""), OPRT_INVALID_PARM);
    EXPECT_TRUE(sim->envelopes().empty());
    // The timezone id is sent as a string, so a quote in it is escaped and does no harm. A null
    // rate-rule id leaves its entry out of the list.
    ASSERT_EQ(http_dynamic_cfg_ack_v20("tz\"1", nullptr), 0);
    EXPECT_EQ(body_without_t(last("vexo.device.dynamic.config.ack")),
              R"({"ackList":[{"type":"timezone","ackId":"tz\"1"}]})");
}

// The URL for API calls and the one for activation are chosen separately from the same record.
// They differ only in mode 3, where calls use the PSK endpoint and activation uses the certificate
// one. Mode 0 prefers HTTPS and falls back to plain HTTP when the HTTPS slot is empty.
TEST_F(Envelope, BaseUrlByMode)
{
    struct Case {
        u8 mode;
        bool h;
        bool hs;
        const char *api_url;     // "h", "hs", "psk"
        const char *active_url;  // likewise
    };
    const std::vector<Case> cases = {
        {0, true, true, "hs", "hs"},   {0, true, false, "h", "h"},     {1, true, true, "h", "h"},
        {2, true, true, "psk", "psk"}, {3, true, true, "psk", "hs"},   {4, true, true, "hs", "hs"},
        {5, true, true, "hs", "hs"},   {6, false, true, "hs", "hs"},   {9, false, false, "h", "h"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        gw_actv_if_s ai;
        // The record is copied, edited and stored as a whole, so fields not set here keep their
        // values. It must be stored before the URLs are asked for, because they are chosen from
        // the stored record.
        gw_cntl_copy_actv_if(&ai);
        strcpy(ai.h_url.addr, c.h ? "http://h" : "");
        strcpy(ai.hs_url.addr, c.hs ? "https://hs" : "");
        strcpy(ai.hs_psk.addr, "https://psk");
        ai.dy_tls_m = c.mode;
        gw_cntl_set_actv_if(&ai);
        auto which = [&](const char *url) -> std::string {
            const std::string u = url;
            return u == "http://h" ? "h" : u == "https://hs" ? "hs" : u == "https://psk" ? "psk" : "h";
        };
        EXPECT_EQ(which(http_url()), c.api_url);
        EXPECT_EQ(which(http_active_url()), c.active_url);
    }
}

// The key and decrypted answers never reach the log.
TEST_F(Envelope, NoSecretInTheLog)
{
    // Capturing starts before the first call, so everything these requests log is searched. The
    // calls are those whose replies carry keys or tokens.
    vexo_test::LogCapture log;
    JsonOwner a, b, c;
    ASSERT_EQ(http_gw_active_v41(&a.j), 0);
    ASSERT_EQ(http_pskkey_get(&b.j), 0);
    ASSERT_EQ(http_get_dev_token_create_v20(&c.j), 0);
    // A refused answer is included because errors take their own path through the logging.
    Answer bad;
    bad.fault = Fault::kBadSign;
    bad.times = 1;
    sim->script("vexo.device.reset", bad);
    EXPECT_EQ(http_gw_reset(), HTTPC_SIGN_WRONG);
    for (const char *secret : {kAuthKey, kSecKey, kLocalKey, kPskKey, kToken}) {
        EXPECT_EQ(log.count(secret), 0) << secret;
    }
    // An empty capture would pass every check above, so at least one line must have been logged.
    EXPECT_GT(log.lines().size(), 0u);
}

}  // namespace
}  // namespace api_test
