// The stand-in's broker holds devices to what a cloud broker allows them:
// a device account publishes only to its own report topic and hears only
// its own command topic, only the cloud's accounts publish commands, and a
// login under another account's client id takes over nothing. The clients
// here are plain libmosquitto clients.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud_sim/cloud_sim.h"
#include "sim_test_client.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace
{

using vexo_test::wait_until;

const char *const kDevA = "dev-acl-a";
const char *const kDevB = "dev-acl-b";
const char *const kCloudUser = "cloud";
const char *const kCloudPass = "cloud-acl-pass-01";
const std::string kOut = "smart/device/out/";
const std::string kIn = "smart/device/in/";

std::string password_of(const std::string &dev)
{
    return sim_test::md5hex("SECKEY-" + dev).substr(8, 16);
}

// A client under any account and client id; what it hears, by topic.
class Client
{
   public:
    explicit Client(const std::string &client_id)
    {
        mosquitto_lib_init();
        mosq_ = mosquitto_new(client_id.c_str(), true, this);
        mosquitto_connect_callback_set(mosq_, [](mosquitto *, void *self, int rc) {
            static_cast<Client *>(self)->connack_ = rc;
        });
        mosquitto_disconnect_callback_set(mosq_, [](mosquitto *, void *self, int) {
            static_cast<Client *>(self)->drops_.fetch_add(1);
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto *, void *self, int, int, const int *) {
            static_cast<Client *>(self)->subacks_.fetch_add(1);
        });
        mosquitto_message_callback_set(mosq_, [](mosquitto *, void *self, const mosquitto_message *m) {
            auto *c = static_cast<Client *>(self);
            std::lock_guard<std::mutex> lock(c->mu_);
            c->heard_.push_back(m->topic);
        });
    }
    ~Client()
    {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }
    // The CONNACK code, or -1 when none came.
    int login(uint16_t port, const std::string &user, const std::string &password)
    {
        mosquitto_username_pw_set(mosq_, user.c_str(), password.c_str());
        if (mosquitto_connect(mosq_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
            return -1;
        }
        wait_until([this] { return connack_.load() >= 0; });
        return connack_.load();
    }
    bool subscribe(const std::vector<std::string> &topics)
    {
        const int before = subacks_.load();
        for (const std::string &t : topics) {
            mosquitto_subscribe(mosq_, nullptr, t.c_str(), 1);
        }
        return wait_until([&] { return subacks_.load() >= before + static_cast<int>(topics.size()); });
    }
    void publish(const std::string &topic, const std::string &payload = "x")
    {
        ASSERT_EQ(mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                    payload.data(), 1, false),
                  MOSQ_ERR_SUCCESS);
    }
    std::vector<std::string> heard()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return heard_;
    }
    bool hears(const std::string &topic)
    {
        return wait_until([&] {
            const auto h = heard();
            return std::find(h.begin(), h.end(), topic) != h.end();
        });
    }
    int drops() const { return drops_.load(); }

   private:
    mosquitto *mosq_ = nullptr;
    std::atomic<int> connack_{-1};
    std::atomic<int> drops_{0};
    std::atomic<int> subacks_{0};
    std::mutex mu_;
    std::vector<std::string> heard_;
};

class BrokerAcl : public ::testing::TestWithParam<bool>
{
   protected:
    void start(bool strict)
    {
        broker_ = std::make_unique<cloud_sim::Broker>(dir_.path(), "", strict);
        std::vector<cloud_sim::Device> devices(2);
        devices[0].dev_id = kDevA;
        devices[0].sec_key = std::string("SECKEY-") + kDevA;
        devices[1].dev_id = kDevB;
        devices[1].sec_key = std::string("SECKEY-") + kDevB;
        auto accounts = cloud_sim::Broker::device_accounts(devices);
        accounts.push_back({kCloudUser, kCloudPass});
        broker_->set_accounts(accounts);
        ASSERT_TRUE(broker_->start()) << broker_->log_text();
    }
    uint16_t port() const { return broker_->port(); }

    vexo_test::TempDir dir_;
    std::unique_ptr<cloud_sim::Broker> broker_;
};

TEST_F(BrokerAcl, DeviceAccountReachesOnlyItsOwnTopics)
{
    start(true);
    Client cloud("cloud-acl");
    ASSERT_EQ(cloud.login(port(), kCloudUser, kCloudPass), 0);
    ASSERT_TRUE(cloud.subscribe({kOut + "#"}));
    Client a(kDevA);
    Client b(kDevB);
    ASSERT_EQ(a.login(port(), kDevA, password_of(kDevA)), 0);
    ASSERT_EQ(b.login(port(), kDevB, password_of(kDevB)), 0);
    ASSERT_TRUE(b.subscribe({kIn + kDevB, kIn + kDevA, kOut + kDevA}));

    // A device account refused: a report in another device's name, a
    // command to another device, a command to itself.
    a.publish(kOut + kDevB);
    a.publish(kIn + kDevB);
    a.publish(kIn + kDevA);
    // Its own report goes through; messages of one client keep their order.
    a.publish(kOut + kDevA);
    ASSERT_TRUE(cloud.hears(kOut + kDevA));
    EXPECT_EQ(cloud.heard(), std::vector<std::string>{kOut + kDevA});

    // The cloud's commands: a device hears its own, not another's, and
    // never another device's reports.
    cloud.publish(kIn + kDevA);
    cloud.publish(kIn + kDevB);
    ASSERT_TRUE(b.hears(kIn + kDevB));
    EXPECT_EQ(b.heard(), std::vector<std::string>{kIn + kDevB});
}

// A second login under the gateway's client id: on the strict broker the id
// a client asks for is replaced by its user name, so the gateway's session
// stands; without the list, the broker hands the session over.
TEST_P(BrokerAcl, LoginUnderAnotherAccountsClientIdTakesOverNothing)
{
    const bool strict = GetParam();
    start(strict);
    Client gateway(kDevA);
    ASSERT_EQ(gateway.login(port(), kDevA, password_of(kDevA)), 0);
    ASSERT_TRUE(gateway.subscribe({kIn + kDevA}));
    for (const std::string &user : {std::string(kDevB), std::string(kCloudUser)}) {
        SCOPED_TRACE(user);
        Client intruder(kDevA);
        ASSERT_EQ(intruder.login(port(), user, user == kCloudUser ? kCloudPass : password_of(kDevB)), 0);
        if (!strict) {
            EXPECT_TRUE(wait_until([&] { return gateway.drops() > 0; }));
            return;
        }
        // The gateway still hears the cloud's commands on its session.
        Client cloud("cloud-acl-" + user);
        ASSERT_EQ(cloud.login(port(), kCloudUser, kCloudPass), 0);
        const std::string topic = kIn + kDevA;
        const size_t before = gateway.heard().size();
        cloud.publish(topic);
        EXPECT_TRUE(wait_until([&] { return gateway.heard().size() > before; }));
        EXPECT_EQ(gateway.drops(), 0) << broker_->log_text();
    }
}

INSTANTIATE_TEST_SUITE_P(Broker, BrokerAcl, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "Strict" : "WithoutList";
                         });

}  // namespace
