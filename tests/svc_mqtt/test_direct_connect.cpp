// The direct connection before activation, against a real mosquitto: the
// cloud's answer is encoded here with mbedtls under the caller's key and
// published on the device's answer topic.
#include <gtest/gtest.h>
#include <mbedtls/md5.h>
#include <mosquitto.h>

#include <cstring>

#include "direct_connect_priv.h"
#include "direct_connect_vexo.h"
#include "gw_intf.h"
#include "log_capture.h"
#include "mqc_env.h"
#include "wait_until.h"

namespace
{

using namespace mqc_test;
using vexo_test::wait_until;

// The id goes into the broker login and the answer topic, the key into the password and the
// payload encoding. The token has eight characters, the length the composition table below
// accepts.
const char kDcId[] = "dcdev0001";
const char kDcKey[] = "DIRECTKEY-000001";
const char kToken[] = "TkN0x9Zq";

// Returns the middle 16 of the digest's 32 hex digits, positions 8 to 23, which are bytes 4 to 11
// of the MD5.
std::string md5_mid(const std::string &text)
{
    unsigned char d[16];
    mbedtls_md5_ret(reinterpret_cast<const unsigned char *>(text.data()), text.size(), d);
    char hex[33];
    for (int i = 0; i < 16; ++i) {
        // Size 3 leaves room for two digits and the terminator. Each round overwrites the previous
        // terminator, and the last one lands in hex[32].
        snprintf(hex + 2 * i, 3, "%02x", d[i]);
    }
    return std::string(hex + 8, 16);
}

TEST(DirectConnect, AnswerTextComposition)
{
    struct Case {
        const char *region, *token, *env;
        bool ok;
        const char *text;
    };
    // Refused rows break one rule each: a region of one or three characters, a token of seven, or
    // a null pointer.
    constexpr Case cases[] = {
        {"EU", "AbCd1234", nullptr, true, "EUAbCd1234prod"},  // the parameter's env, cut to four
        {"EU", "AbCd1234", "dev", true, "EUAbCd1234dev"},     // shorter: the text ends early
        {"EU", "AbCd1234", "stage", true, "EUAbCd1234stag"},
        {"E", "AbCd1234", nullptr, false, ""},
        {"EUR", "AbCd1234", nullptr, false, ""},
        {"EU", "AbCd123", nullptr, false, ""},
        {nullptr, "AbCd1234", nullptr, false, ""},
        {"EU", nullptr, nullptr, false, ""},
    };
    for (const Case &c : cases) {
        char out[DIRECT_CONNECT_RESULT_LEN + 1] = {};
        // A null env falls back to "production", so 2 + 8 + 4 characters give "EUAbCd1234prod".
        ASSERT_EQ(direct_connect_compose(c.region, c.token, c.env, "production", out), c.ok);
        if (c.ok) {
            EXPECT_STREQ(out, c.text);
        }
    }
}

// Guards g_results, which the connection's callback fills while the test reads it.
std::mutex g_mu;
std::vector<std::string> g_results;

void on_result(const char *result)
{
    std::lock_guard<std::mutex> lock(g_mu);
    // Stores a copy of the text, so the pointer is not needed after the callback returns.
    g_results.emplace_back(result);
}

size_t result_count()
{
    std::lock_guard<std::mutex> lock(g_mu);
    return g_results.size();
}

// The whole life of the connection, which runs once per process.
TEST(DirectConnect, WaitsForTheAnswerAndEnds)
{
    env_start();
    Cloud cloud;
    cloud.extra_accounts.push_back({std::string("acon_") + kDcId, md5_mid(kDcKey)});
    ASSERT_TRUE(cloud.start()) << cloud.broker.log_text();
    Gateway gw;
    gw.tls_mode = 1;
    gw.mq_url = "127.0.0.1:" + std::to_string(cloud.port());
    gw.stat = 0;
    set_gateway(gw);

    direct_connect_param_s param{kDcId, kDcKey, 0, "production", on_result};
    // Each entry lacks one pointer. These calls come before the valid one, whose success then
    // shows that a refusal does not use up the single start.
    for (auto bad : {direct_connect_param_s{nullptr, kDcKey, 0, "p", on_result},
                     direct_connect_param_s{kDcId, nullptr, 0, "p", on_result},
                     direct_connect_param_s{kDcId, kDcKey, 0, nullptr, on_result},
                     direct_connect_param_s{kDcId, kDcKey, 0, "p", nullptr}}) {
        EXPECT_EQ(direct_connect_vexo_cloud(&bad), -2);
    }
    EXPECT_EQ(direct_connect_vexo_cloud(nullptr), -2);

    // Capturing begins before the start, so the search for secrets at the end also covers the
    // login.
    vexo_test::LogCapture log;
    ASSERT_EQ(direct_connect_vexo_cloud(&param), 0);
    EXPECT_EQ(direct_connect_vexo_cloud(&param), 0);  // started once only
    ASSERT_TRUE(wait_until([] { return mqtt_direct_connected() == 1; }));

    mosquitto *m = mosquitto_new("dc-cloud", true, nullptr);
    mosquitto_username_pw_set(m, "cloud_tool", cloud.cloud_password.c_str());
    ASSERT_EQ(mosquitto_connect(m, "127.0.0.1", cloud.port(), 60), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(mosquitto_loop_start(m), MOSQ_ERR_SUCCESS);
    const std::string topic = std::string("d/ai/") + kDcId;
    // A failed ASSERT in here leaves only the lambda; the test itself goes on.
    auto publish = [&](const std::string &payload) {
        ASSERT_EQ(mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                                    false),
                  MOSQ_ERR_SUCCESS);
    };
    // The answer carries no env, so the expected result takes its last four characters from the
    // parameter.
    const std::string answer =
        std::string("{\"protocol\":46,\"t\":1,\"data\":{\"region\":\"EU\",\"token\":\"") + kToken + "\"}}";
    // Ignored, the session keeps waiting: another protocol, a malformed
    // region, a payload under another key.
    publish(encode_22(kDcKey, "{\"protocol\":5,\"t\":1,\"data\":{\"region\":\"EU\",\"token\":\"AbCd1234\"}}", 1));
    // Waiting for each refusal's log line proves the message was handled, so the zero count below
    // is not merely read too early.
    ASSERT_TRUE(log.wait_for("mqtt protocol is not 46. 5"));
    publish(encode_22(kDcKey, "{\"protocol\":46,\"t\":1,\"data\":{\"region\":\"E\",\"token\":\"AbCd1234\"}}", 2));
    ASSERT_TRUE(log.wait_for("param is no correct"));
    // The answer itself is valid and the key has the right length; only the key's content differs.
    publish(encode_22("another-key-0000", answer, 3));
    ASSERT_TRUE(log.wait_for("parse_data_with_cmd error"));
    EXPECT_EQ(result_count(), 0u);
    EXPECT_EQ(mqtt_direct_connected(), 1);

    // Two answers: the first ends the session, once.
    publish(encode_22(kDcKey, answer, 4));
    publish(encode_22(kDcKey, answer, 5));
    ASSERT_TRUE(wait_until([] { return result_count() == 1; }));
    EXPECT_TRUE(wait_until([] { return mqtt_direct_connected() == 0; }));
    {
        std::lock_guard<std::mutex> lock(g_mu);
        EXPECT_EQ(g_results[0], std::string("EU") + kToken + "prod");
    }
    mosquitto_disconnect(m);
    // Without force this waits for the network thread to end, which needs the disconnect before
    // it. The client may be destroyed only afterwards.
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
    // Counted again after the session's end, to catch a late callback from the second answer.
    EXPECT_EQ(result_count(), 1u);

    // The gateway's own local key was never touched.
    gw_actv_if_s ai{};
    gw_cntl_copy_actv_if(&ai);
    EXPECT_STREQ(ai.lckey, kLocalKey);
    // Neither the key, the password derived from it nor the token is logged.
    for (const std::string &line : log.lines()) {
        for (const std::string &secret : {std::string(kDcKey), md5_mid(kDcKey), std::string(kToken)}) {
            // A substring search also finds a secret inside a longer text, such as the token
            // within the composed result.
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
}

}  // namespace
