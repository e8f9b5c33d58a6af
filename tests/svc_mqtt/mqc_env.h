// What the cloud message layer's tests share: the runtime on a tick the test
// advances (library sleeps of seconds pass in milliseconds), "cmmod" and the
// work queue, the gateway record of one activated device, the codec's
// configuration reader, and the cloud: a real mosquitto with the device's
// account and the stand-in's cloud-side client.
#pragma once

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud_sim/cloud_sim.h"
#include "mqc_app.h"
#include "temp_dir.h"
#include "vexo_types.h"

namespace mqc_test
{

constexpr char kDevId[] = "mqcdev0001";
constexpr char kSecKey[] = "SECKEY-mqc-mark1";
constexpr char kLocalKey[] = "LOCALKEY-mqc-001";

void env_start();
void tick_advance(u64 ms);

struct Gateway {
    u8 tls_mode = 4;
    std::string mq_url;
    std::string mqs_url;
    std::string mq_psk;
    std::string mq_ip;  // "mq_ip": the address stored with mq_url
    std::string key = kSecKey;
    std::string lckey = kLocalKey;
    u8 stat = 2;
};
void set_gateway(const Gateway &gw);

// The cloud's answer to the dynamic configuration: {"timezone":{"validTime":n}},
// or a failure when n < 0.
void set_valid_time(long long n);

// Broker with the device's and the cloud's accounts, and the cloud client.
class Cloud
{
   public:
    Cloud();
    bool start();
    uint16_t port() const { return broker.port(); }
    uint16_t tls_port() const { return broker.tls_port(); }
    std::vector<cloud_sim::MqttRecord> records(const std::string &topic_prefix = "") const;
    // Waits until a record of the protocol arrived; the last such one.
    bool wait_record(int protocol, cloud_sim::MqttRecord *out, int timeout_ms = 10000) const;

    vexo_test::TempDir dir;
    std::string cloud_password = "cloud-pass-marker-77";
    std::vector<cloud_sim::Broker::Account> extra_accounts;  // set before start()
    std::shared_ptr<cloud_sim::DeviceTable> devices = std::make_shared<cloud_sim::DeviceTable>();
    cloud_sim::Broker broker{dir.path()};
    cloud_sim::MqttCloud cloud{devices};
};

// Protocol handlers that record what they get.
struct Seen {
    int protocol;
    std::string data;  // the "data" member as JSON text
    int handler;       // which handler got it
};
class Handlers
{
   public:
    static Handlers &get();
    void reset();
    void add(int protocol, const cJSON *data, int handler);
    std::vector<Seen> seen();
    size_t count();
    bool wait_count(size_t n, int timeout_ms = 10000);

   private:
    std::mutex mu_;
    std::vector<Seen> seen_;
};
i32 handler_a(cJSON *root);
i32 handler_b(cJSON *root);
i32 ext_app(cJSON *data);
i32 ext_sdk(cJSON *data);

// Starts a session and waits for it to connect.
bool start_session(int timeout_ms = 15000);

uint32_t crc32(const std::string &bytes);

// The cloud's 2.2 payload of a plain text under key (source 2), encrypted
// here with mbedtls.
std::string encode_22(const std::string &key, const std::string &plain, uint32_t sequence);

// A suite whose tests share one broker and cloud client; each test starts
// from a fresh message layer and quits it at the end.
class CloudSuite : public ::testing::Test
{
   protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    static Cloud *cloud_;
};

}  // namespace mqc_test
