// The session client against Debian's mosquitto: login with a password
// file, subscribe, QoS-1 publish, delivery from another client, the port in
// a host entry, a broker that dies and comes back, and TLS.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "mosquitto_peer.h"
#include "mqtt_test_env.h"
#include "vexo_tls.h"
#include "wait_until.h"

namespace
{

using namespace vexo_test;

// Finds the certificates relative to this source file, so the tests do not depend on the working
// directory. It needs a slash in __FILE__: without one rfind returns npos and erase throws.
std::string pki_path(const char *name)
{
    std::string dir = __FILE__;
    dir.erase(dir.rfind('/'));
    return dir + "/../mid_tls/pki/" + name;
}

// Runs each test against a real broker with one user and both a plain and a TLS port. Clients are
// locals of the test bodies, so they quit before the fixture destroys the broker.
class BrokerSession : public ::testing::Test
{
   protected:
    void SetUp() override
    {
        mqtt_env_start();
        const MosquittoTls tls{pki_path("ca.pem"), pki_path("server.pem"), pki_path("server.key")};
        broker_ = std::make_unique<MosquittoPeer>("user1", "pw1", &tls);
        if (!broker_->start()) {
            // Skipping in SetUp also keeps the test body from running, so no test sees opt_
            // without a port.
            GTEST_SKIP() << "mosquitto is not available";
        }
        // The port is read after the start and copied into the options each client is built from.
        opt_.port = broker_->port();
    }
    // Publishes at QoS 1 with a time-out of 5 s. The return value covers only the hand-over; the
    // outcome arrives later in the recorder through rec_result.
    static i32 publish(mqtt_hand_s *h, const char *topic, const std::string &data)
    {
        return mqtt_publish_async(h, topic, 1, reinterpret_cast<const u8 *>(data.data()),
                                  static_cast<u32>(data.size()), 5, rec_result, nullptr);
    }

    std::unique_ptr<MosquittoPeer> broker_;
    ClientOptions opt_;
};

TEST_F(BrokerSession, PublishesAndReceivesWhatAnotherClientSends)
{
    Client a(opt_);
    ASSERT_TRUE(a.wait_connected()) << broker_->log();
    EXPECT_EQ(publish(a.h(), "smart/device/out/dev1", "{\"dps\":{}}"), 0);
    // Waiting here keeps the two clients apart: the second one's publish reports to the same
    // recorder, and entry 0 must be the first one's.
    ASSERT_TRUE(wait_until([] { return recorder().result_count() == 1; }));
    EXPECT_EQ(recorder().results_copy()[0], 0);

    ClientOptions other = opt_;
    // A broker drops an existing session when the same client id logs in again, so the second
    // client needs its own id as well as its own topic.
    other.client_id = "dev2";
    other.topic = "smart/device/in/dev2";
    Client b(other);
    ASSERT_TRUE(b.wait_connected());
    // 700 bytes do not fit a 512-byte receive buffer, so the message has to be put together from
    // several reads.
    const std::string text(700, 'm');
    EXPECT_EQ(publish(b.h(), "smart/device/in/dev1", text), 0);
    ASSERT_TRUE(wait_until([] { return recorder().payload_count() == 1; }));
    EXPECT_EQ(recorder().payloads_copy()[0], text);
    EXPECT_EQ(recorder().recv_len_mismatch.load(), 0);
}

TEST_F(BrokerSession, WrongPasswordIsRefused)
{
    opt_.password = "wrong";
    Client c(opt_);
    // The refusal is awaited first; the two checks after it would also hold before the client had
    // tried to connect at all.
    ASSERT_TRUE(wait_until([] {
        std::lock_guard<std::mutex> lock(recorder().mu);
        return !recorder().denies.empty();
    }));
    EXPECT_EQ(get_mqtt_conn_stat(c.h()), 0u);
    EXPECT_EQ(recorder().conns.load(), 0);
}

TEST_F(BrokerSession, PortInHostEntryOverridesTablePort)
{
    opt_.hosts = {"127.0.0.1:" + std::to_string(broker_->port())};
    // Port 1 is a decoy: if the table's port were used, the connection would fail and the wait
    // would run out.
    opt_.port = 1;
    Client c(opt_);
    EXPECT_TRUE(c.wait_connected());
}

TEST_F(BrokerSession, ReconnectsAfterTheBrokerDiesAndReturns)
{
    Client c(opt_);
    ASSERT_TRUE(c.wait_connected());
    broker_->kill_hard();
    // The loss must be seen before the broker returns, so that the second connection is known to
    // be a reconnect.
    ASSERT_TRUE(wait_until([] { return recorder().disconns.load() == 1; }));
    ASSERT_TRUE(broker_->start());
    // The client still has the port it was created with, so this succeeds only if the restarted
    // broker listens there again. The longer limit leaves room for back-off and login.
    ASSERT_TRUE(wait_until([] { return recorder().conns.load() == 2; }, 20000));
    EXPECT_EQ(publish(c.h(), "smart/device/out/dev1", "again"), 0);
    ASSERT_TRUE(wait_until([] { return recorder().result_count() == 1; }));
    EXPECT_EQ(recorder().results_copy()[0], 0);
}

TEST_F(BrokerSession, ConnectsOverTls)
{
    std::ifstream in(pki_path("ca.pem"));
    std::stringstream ss;
    ss << in.rdbuf();
    static std::string ca;  // the adapter keeps the pointer
    ca = ss.str();
    ASSERT_EQ(vexo_tls_init(nullptr), 0);
    // The size includes the terminating NUL of the PEM text. The certificate is set before the
    // client exists, since its first connection already has to verify the broker.
    vexo_tls_set_coustom_cert(reinterpret_cast<const u8 *>(ca.c_str()), static_cast<i32>(ca.size() + 1));
    opt_.hosts = {"localhost"};
    opt_.port = broker_->tls_port();
    opt_.tls = 1;
    Client c(opt_);
    ASSERT_TRUE(c.wait_connected()) << broker_->log();
    EXPECT_EQ(publish(c.h(), "smart/device/out/dev1", "tls"), 0);
    ASSERT_TRUE(wait_until([] { return recorder().result_count() == 1; }));
    EXPECT_EQ(recorder().results_copy()[0], 0);
}

}  // namespace

// A broker with an access list: the device reads its two topics and writes
// its own; a second user publishes to the device.
class AclBrokerSession : public ::testing::Test
{
   protected:
    void SetUp() override
    {
        mqtt_env_start();
        broker_ = std::make_unique<MosquittoPeer>("user1", "pw1");
        // User and access list are set before start, so the broker has them from its first
        // connection on.
        broker_->add_user("cloud", "pwc");
        broker_->set_acl(
            "user user1\n"
            "topic read smart/device/in/dev1\n"
            "topic read smart/device/extra/dev1\n"
            "topic write smart/device/out/dev1\n"
            "user cloud\n"
            "topic readwrite smart/#\n");
        if (!broker_->start()) {
            GTEST_SKIP() << "mosquitto is not available";
        }
        opt_.port = broker_->port();
        // Booked before the client starts, so each login subscribes two topics and waits for two
        // SUBACKs.
        opt_.extra_topic = "smart/device/extra/dev1";
    }
    // A QoS-1 round trip through the broker: afterwards every packet the
    // broker sent before its PUBACK has been handled.
    void round_trip(size_t expect_results)
    {
        // expect_results is the total since the recorder was reset, not the number for this call:
        // a test's second round trip passes 2.
        const std::string data = "ping";
        ASSERT_EQ(mqtt_publish_async(client_->h(), "smart/device/out/dev1", 1,
                                     reinterpret_cast<const u8 *>(data.data()), 4, 5, rec_result, nullptr),
                  0);
        ASSERT_TRUE(wait_until([expect_results] { return recorder().result_count() == expect_results; }));
        EXPECT_EQ(recorder().results_copy().back(), 0);
    }

    std::unique_ptr<MosquittoPeer> broker_;
    ClientOptions opt_;
    std::unique_ptr<Client> client_;
};

TEST_F(AclBrokerSession, RetainedMessageBetweenTheSubacksIsDelivered)
{
    // Stored before the client exists, so the broker sends it as soon as the first subscription is
    // made, possibly while the second is still unanswered. Login must deliver it rather than take
    // it for a wrong SUBACK.
    ASSERT_TRUE(broker_->publish("cloud", "pwc", "smart/device/in/dev1", "retained-1", true));
    client_ = std::make_unique<Client>(opt_);
    ASSERT_TRUE(client_->wait_connected()) << broker_->log();
    ASSERT_TRUE(wait_until([] { return recorder().payload_count() == 1; }));
    EXPECT_EQ(recorder().payloads_copy()[0], "retained-1");
    // Once the PUBACK is handled, a late second "connected" or a disconnect caused by the retained
    // message would already show in the counters.
    round_trip(1);
    EXPECT_EQ(recorder().conns.load(), 1);
    EXPECT_EQ(recorder().disconns.load(), 0);
    // Both subscriptions stand: the second topic is served too.
    ASSERT_TRUE(broker_->publish("cloud", "pwc", "smart/device/extra/dev1", "second", false));
    ASSERT_TRUE(wait_until([] { return recorder().payload_count() == 2; }));
    EXPECT_EQ(recorder().payloads_copy()[1], "second");
}

TEST_F(AclBrokerSession, ConnectedOncePerConnectionAndDisconnectedOncePerLoss)
{
    client_ = std::make_unique<Client>(opt_);
    ASSERT_TRUE(client_->wait_connected()) << broker_->log();
    // The round trip before the count gives a second report for the other topic time to arrive; a
    // bare check could pass too early.
    round_trip(1);
    EXPECT_EQ(recorder().conns.load(), 1);
    broker_->kill_hard();
    ASSERT_TRUE(wait_until([] { return recorder().disconns.load() == 1; }));
    ASSERT_TRUE(broker_->start());
    ASSERT_TRUE(wait_until([] { return recorder().conns.load() == 2; }, 20000));
    // The total is 2 because the recorder keeps the result from before the loss. It also shows
    // that publishing works again on the new connection.
    round_trip(2);
    EXPECT_EQ(recorder().conns.load(), 2);
    EXPECT_EQ(recorder().disconns.load(), 1);
}
