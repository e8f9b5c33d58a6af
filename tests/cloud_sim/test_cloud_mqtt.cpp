// The stand-in's MQTT side on a real mosquitto: the broker checks the
// device's credentials from the generated password file, commands published
// by the cloud client reach a device subscriber as 2.2 payloads, and what a
// device reports is decoded and recorded. The device's side is built here
// independently on libmosquitto and mbedtls.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include "cloud_sim/cloud_sim.h"
#include "sim_test_client.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace
{

using sim_test::ecb;

// Serves as client id, user name and last part of the topics, so the three always agree.
const char *const kDevId = "dev-mqtt-1";
const char *const kMqttSecKey = "SECKEY-mqtt-marker";
// As long as the "another-key-0000" used in ReportsAreDecoded, so that case fails on the key's
// value and not on its length.
const char *const kMqttLocalKey = "LOCALKEY-mqtt-01";

uint32_t crc32(const std::string &data)
{
    return oracle::crc32(sim_test::u8(data), data.size());
}

uint32_t read_be32(const std::string &s, size_t at)
{
    return oracle::get_be32(sim_test::u8(s) + at);
}

// Builds a report as a device sends it: the text is padded, encrypted with the key and given the
// sequence number and source 1, which ReportsAreDecoded expects to read back.
std::string payload22(const std::string &key, uint32_t sequence, const std::string &plain)
{
    const oracle::Bytes p = oracle::binary_payload("2.2", key, oracle::pkcs7(plain), sequence, 1, true);
    return std::string(p.begin(), p.end());
}

// A device on MQTT 3.1, as the library connects.
class TestDevice
{
   public:
    TestDevice()
    {
        mosquitto_lib_init();
        // The callbacks are plain C functions and get the object through this pointer, so a
        // TestDevice has to stay at one address while the client exists. They run on the network
        // thread that login() starts.
        mosq_ = mosquitto_new(kDevId, true, this);
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V31);
        mosquitto_connect_callback_set(mosq_, [](mosquitto *, void *self, int rc) {
            auto *d = static_cast<TestDevice *>(self);
            std::lock_guard<std::mutex> lock(d->mu_);
            d->connack_ = rc;
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto *, void *self, int, int, const int *) {
            static_cast<TestDevice *>(self)->subscribed_ = true;
        });
        mosquitto_message_callback_set(mosq_, [](mosquitto *, void *self, const mosquitto_message *m) {
            auto *d = static_cast<TestDevice *>(self);
            std::lock_guard<std::mutex> lock(d->mu_);
            // The library owns the message only for the length of the callback, so the bytes are
            // copied. The length is passed because a 2.2 payload is binary and may contain zero
            // bytes.
            d->messages_.emplace_back(static_cast<const char *>(m->payload),
                                      static_cast<size_t>(m->payloadlen));
        });
    }
    ~TestDevice()
    {
        // The disconnect comes first because loop_stop() without force waits for the network
        // thread, which ends only after a requested disconnect. The client is destroyed once no
        // callback can run any more.
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }
    // The CONNACK code, or -1 when none came.
    int login(uint16_t port, const std::string &password, bool tls = false)
    {
        mosquitto_username_pw_set(mosq_, kDevId, password.c_str());
        if (tls) {
            // The CA has to be set before connecting, as the TLS handshake checks the broker's
            // certificate against it.
            mosquitto_tls_set(mosq_, vexo_test::HttpTestServer::pki_path("ca.pem").c_str(), nullptr, nullptr,
                              nullptr, nullptr);
        }
        if (mosquitto_connect(mosq_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
            return -1;
        }
        // A successful mosquitto_connect() does not yet mean the broker accepted the login. The
        // verdict comes later through the connect callback: 0 for accepted, above 0 for refused.
        vexo_test::wait_until([this] { return connack() >= 0; });
        return connack();
    }
    int connack()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return connack_;
    }
    std::vector<std::string> messages()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return messages_;
    }
    mosquitto *mosq_ = nullptr;
    std::atomic<bool> subscribed_{false};

   private:
    std::mutex mu_;
    // Stays at -1 until the callback stores a code, which is how login() tells "no answer yet"
    // from 0, the accepted login.
    int connack_ = -1;
    std::vector<std::string> messages_;
};

class CloudMqtt : public ::testing::Test
{
   protected:
    void SetUp() override
    {
        cloud_sim::Device d;
        d.uuid = "uuid-mqtt-1";
        d.auth_key = "AUTHKEY-mqtt";
        d.dev_id = kDevId;
        d.sec_key = kMqttSecKey;
        d.local_key = kMqttLocalKey;
        devices->put(d);
        // The accounts are derived from the table, so the device must be in it first, and the
        // broker gets the list before it starts.
        auto accounts = cloud_sim::Broker::device_accounts(devices->all());
        accounts.push_back({"cloud", cloud_password});
        broker.set_accounts(accounts);
        ASSERT_TRUE(broker.start()) << broker.log_text();
        ASSERT_TRUE(cloud.connect("127.0.0.1", broker.port(), "cloud", cloud_password));
        ASSERT_TRUE(cloud.wait_ready());
    }

    // md5 bytes 4..11 of the secret key, as hex: the device's password.
    static std::string device_password() { return sim_test::md5hex(kMqttSecKey).substr(8, 16); }

    // The order of these members matters: the broker is built with the directory's path, and
    // destruction runs backwards, so the cloud client goes first, then the broker, then the
    // directory with its files.
    vexo_test::TempDir dir;
    std::string cloud_password = "cloud-pass-marker";
    std::shared_ptr<cloud_sim::DeviceTable> devices = std::make_shared<cloud_sim::DeviceTable>();
    cloud_sim::Broker broker{dir.path()};
    cloud_sim::MqttCloud cloud{devices};
};

TEST_F(CloudMqtt, BrokerChecksDeviceCredentials)
{
    TestDevice wrong;
    EXPECT_NE(wrong.login(broker.port(), "0000000000000000"), 0);
    TestDevice right;
    EXPECT_EQ(right.login(broker.port(), device_password()), 0);
    TestDevice over_tls;
    EXPECT_EQ(over_tls.login(broker.tls_port(), device_password(), true), 0);
    // No password in the broker's files in the clear.
    std::ifstream in(dir.join("passwd"));
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().find(device_password()), std::string::npos);
    EXPECT_EQ(text.str().find(cloud_password), std::string::npos);
}

// Commands reach the device as 2.2 with source 2 and rising sequence
// numbers.
TEST_F(CloudMqtt, CommandsReachTheDevice)
{
    TestDevice device;
    ASSERT_EQ(device.login(broker.port(), device_password()), 0);
    mosquitto_subscribe(device.mosq_, nullptr, (std::string("smart/device/in/") + kDevId).c_str(), 1);
    // The broker forwards a command only to subscriptions it already has, so publishing waits for
    // the subscription to be confirmed.
    ASSERT_TRUE(vexo_test::wait_until([&] { return device.subscribed_.load(); }));

    // The return value is the sequence number used, or -1 for a device that is not in the table.
    // The refused call sends nothing, so exactly two messages are awaited.
    EXPECT_EQ(cloud.publish_command(kDevId, 5, "{\"dps\":{\"1\":true}}", "a1"), 1);
    EXPECT_EQ(cloud.publish_command(kDevId, 5, "{\"dps\":{\"2\":3}}"), 2);
    EXPECT_EQ(cloud.publish_command("nobody", 5, "{}"), -1);
    ASSERT_TRUE(vexo_test::wait_until([&] { return device.messages().size() == 2; }));
    const auto messages = device.messages();
    const long now = static_cast<long>(time(nullptr));
    for (size_t i = 0; i < messages.size(); ++i) {
        const std::string &m = messages[i];
        // The header takes 15 bytes: version at 0, CRC at 3, sequence at 7, source at 11. Checking
        // the size first keeps the reads below inside the message.
        ASSERT_GT(m.size(), 15u);
        EXPECT_EQ(m.substr(0, 3), "2.2");
        // The CRC covers everything behind itself, which is the sequence, the source and the
        // encrypted text.
        EXPECT_EQ(read_be32(m, 3), crc32(m.substr(7)));
        EXPECT_EQ(read_be32(m, 7), i + 1);
        EXPECT_EQ(read_be32(m, 11), 2u);
        const std::string plain = ecb(kMqttLocalKey, m.substr(15), false);
        cJSON *json = cJSON_Parse(plain.c_str());
        ASSERT_NE(json, nullptr) << plain;
        EXPECT_EQ(cJSON_GetObjectItem(json, "protocol")->valueint, 5);
        EXPECT_NEAR(cJSON_GetObjectItem(json, "t")->valuedouble, now, 5);
        // Only the first command was given an ack id, so the member must be missing from the
        // second.
        EXPECT_EQ(cJSON_IsString(cJSON_GetObjectItem(json, "ackId")), i == 0);
        cJSON_Delete(json);
    }
}

// Reports are decoded with the device's local key; what does not decode is
// recorded as refused.
TEST_F(CloudMqtt, ReportsAreDecoded)
{
    TestDevice device;
    ASSERT_EQ(device.login(broker.port(), device_password()), 0);
    const std::string plain = "{\"protocol\":4,\"t\":1700000000,\"data\":{\"dps\":{\"1\":true}}}";
    const std::string good = payload22(kMqttLocalKey, 7, plain);
    std::string bad_crc = good;
    // Byte 20 lies in the encrypted part, which starts at 15. Flipping one bit there while the CRC
    // field stays as it was makes the two disagree.
    bad_crc[20] ^= 1;
    struct Case {
        const char *name;
        std::string payload;
        const char *refused;
    };
    // Each row fails at a different stage. The wrong-key payload has a correct CRC and so gets as
    // far as decryption, while "2.2abc" has the right version but is shorter than the 15-byte
    // header.
    const std::vector<Case> cases = {
        {"good", good, ""},
        {"bad crc", bad_crc, "crc mismatch"},
        {"wrong key", payload22("another-key-0000", 8, plain), "decryption failed"},
        {"short", "2.2abc", "not a 2.2 payload"},
    };
    const std::string topic = std::string("smart/device/out/") + kDevId;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        mosquitto_publish(device.mosq_, nullptr, topic.c_str(), static_cast<int>(cases[i].payload.size()),
                          cases[i].payload.data(), 1, false);
        // Refused payloads are recorded too, so every case adds one record. Waiting for it before
        // the next publish keeps back() on the current case.
        ASSERT_TRUE(vexo_test::wait_until([&] { return cloud.records().size() == i + 1; }));
        const cloud_sim::MqttRecord rec = cloud.records().back();
        EXPECT_EQ(rec.topic, topic);
        EXPECT_EQ(rec.dev_id, kDevId);
        EXPECT_EQ(rec.refused, cases[i].refused);
        if (rec.refused.empty()) {
            EXPECT_EQ(rec.sequence, 7u);
            EXPECT_EQ(rec.source, 1u);
            EXPECT_EQ(rec.protocol, 4);
            EXPECT_EQ(rec.t, 1700000000);
            EXPECT_EQ(rec.data, "{\"dps\":{\"1\":true}}");
        }
    }
}

// A broker stopped and started on the same port: the cloud client is back
// without being told.
TEST_F(CloudMqtt, CloudClientSurvivesBrokerRestart)
{
    const uint16_t port = broker.port();
    const pid_t first = broker.pid();
    broker.stop();
    ASSERT_TRUE(broker.start());
    EXPECT_EQ(broker.port(), port);
    // A new process id proves that the broker really was restarted, so the cloud client's old
    // connection cannot have survived.
    EXPECT_NE(broker.pid(), first);
    // Connects only after the restart, so its subscription is held by the new broker and a missing
    // message points to the cloud client.
    TestDevice device;
    ASSERT_EQ(device.login(broker.port(), device_password()), 0);
    mosquitto_subscribe(device.mosq_, nullptr, (std::string("smart/device/in/") + kDevId).c_str(), 1);
    ASSERT_TRUE(vexo_test::wait_until([&] { return device.subscribed_.load(); }));
    // Until the client is back its publishes may be lost: resend until one
    // arrives.
    EXPECT_TRUE(vexo_test::wait_until(
        [&] {
            // Each round publishes once and gives the message a short wait before trying again.
            // Several copies may arrive in the end, so the test asks only for at least one.
            cloud.publish_command(kDevId, 5, "{}");
            return vexo_test::wait_until([&] { return !device.messages().empty(); }, 200);
        },
        15000));
}

}  // namespace
