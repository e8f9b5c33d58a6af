// The session client against a scripted broker: refusals, withheld
// acknowledgements, packets split, batched, oversized or malformed, and
// quitting. Long timers run on the test tick.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "fake_broker.h"
#include "log_capture.h"
#include "malformed_packets.h"
#include "mosquitto_peer.h"
#include "mqtt_test_env.h"
#include "mqtt_wire.h"
#include "sys_timer.h"
#include "uni_log.h"
#include "vexo_settings.h"
#include "wait_until.h"

namespace
{

using namespace vexo_test;
using mqtt_wire::text;

// Each test plays the broker's side step by step. client_ is declared last and so destroyed first:
// it quits while the broker object still exists.
class FakeSession : public ::testing::Test
{
   protected:
    void SetUp() override
    {
        mqtt_env_start();
        ASSERT_NE(broker_.port(), 0);
        opt_.port = broker_.port();
    }
    void start()
    {
        client_ = std::make_unique<Client>(opt_);
        ASSERT_TRUE(client_->ok());
    }
    // The handshake has to come between start and the wait, because the client's thread cannot
    // finish its login until the scripted broker answers CONNECT and SUBSCRIBE.
    void connect()
    {
        start();
        ASSERT_TRUE(broker_.handshake());
        ASSERT_TRUE(client_->wait_connected());
    }
    // Time-out 0 leaves the choice to the library; in the tests such a publish expires once the
    // tick has moved by 3000 ms.
    i32 publish(u32 timeout_s = 0)
    {
        static const u8 data[] = {'{', '}'};
        return mqtt_publish_async(client_->h(), "smart/device/out/dev1", 1, data, 2, timeout_s, rec_result,
                                  nullptr);
    }
    u16 read_publish_id()
    {
        Bytes pkt;
        EXPECT_TRUE(broker_.expect(3, &pkt));
        // Counts from the end, which works because publish() sends exactly two payload bytes: the
        // last four bytes are id high, id low and the two braces. Packets with another payload
        // size need next_publish instead.
        return pkt.size() >= 2 ? static_cast<u16>((pkt[pkt.size() - 4] << 8) | pkt[pkt.size() - 3]) : 0;
    }

    FakeBroker broker_;
    ClientOptions opt_;
    std::unique_ptr<Client> client_;
};

TEST_F(FakeSession, LogsInAndSubscribesWithExactBytes)
{
    start();
    Bytes connect;
    ASSERT_TRUE(broker_.handshake(&connect));
    Bytes expected{0x10, 33, 0x00, 0x06, 'M', 'Q', 'I', 's', 'd', 'p', 0x03, 0xC2, 0x00, 60};
    for (const char *field : {"dev1", "user1", "pw1"}) {
        const Bytes t = text(field);
        expected.insert(expected.end(), t.begin(), t.end());
    }
    // The length is computed once the fields are in: 14 fixed bytes plus 6, 7 and 5 make 32, less
    // the two header bytes gives 30.
    expected[1] = static_cast<u8>(expected.size() - 2);
    EXPECT_EQ(connect, expected);
    ASSERT_TRUE(client_->wait_connected());
    // The host hears of the connection after the session counts as up.
    EXPECT_TRUE(wait_until([] { return recorder().conns.load() == 1; }));
    EXPECT_EQ(mqtt_get_alive_time_s(client_->h()), 60);
    EXPECT_EQ(mqtt_get_socket_ip(client_->h()), 0x7F000001u);
}

// Each case spoils one argument of an otherwise valid call, so the -2 can be tied to that
// argument.
TEST_F(FakeSession, CreationChecksItsArguments)
{
    const char *hosts[] = {"127.0.0.1"};
    const mqtt_login_s login{"t", "id", "user", nullptr};
    struct Case {
        const char *name;
        const char **hosts;
        u8 host_cnt;
        const mqtt_login_s *login;
        mqtt_recv_cb cb;
    };
    const mqtt_login_s no_topic{nullptr, "id", "user", nullptr};
    const mqtt_login_s no_id{"t", nullptr, "user", nullptr};
    const mqtt_login_s no_user{"t", "id", nullptr, nullptr};
    // One character above the longest accepted values, which are 40 for the user name and 16 for
    // the password.
    const std::string user41(41, 'u');
    const std::string pass17(17, 'p');
    const mqtt_login_s long_user{"t", "id", user41.c_str(), nullptr};
    const mqtt_login_s long_pass{"t", "id", "user", pass17.c_str()};
    const Case cases[] = {
        {"user name too long", hosts, 1, &long_user, rec_recv},
        {"password too long", hosts, 1, &long_pass, rec_recv},
        {"no hosts", nullptr, 1, &login, rec_recv},
        {"no host count", hosts, 0, &login, rec_recv},
        {"no login", hosts, 1, nullptr, rec_recv},
        {"no topic", hosts, 1, &no_topic, rec_recv},
        {"no client id", hosts, 1, &no_id, rec_recv},
        {"no user", hosts, 1, &no_user, rec_recv},
        {"no callback", hosts, 1, &login, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mqtt_hand_s *h = nullptr;
        EXPECT_EQ(create_mqtt_hand(c.hosts, c.host_cnt, 1883, 0, c.login, 0, c.cb, nullptr, 0, 0, &h), -2);
        EXPECT_EQ(h, nullptr);
    }
    // A missing password is allowed; keep-alive 0 means 60 s.
    mqtt_hand_s *h = nullptr;
    ASSERT_EQ(create_mqtt_hand(hosts, 1, 1883, 0, &login, 0, rec_recv, nullptr, 0, 0, &h), 0);
    EXPECT_EQ(mqtt_get_alive_time_s(h), 60);
    EXPECT_EQ(mqtt_get_socket_fd(h), -1);
    EXPECT_EQ(get_mqtt_conn_stat(h), 0u);
    // The length limit holds for later updates too, and a null user name is accepted when only the
    // password changes.
    EXPECT_EQ(mqtt_update_auth(h, nullptr, pass17.c_str()), -2);
    EXPECT_EQ(mqtt_update_auth(h, nullptr, std::string(16, 'p').c_str()), 0);
    release_mqtt_hand(h);
}

TEST_F(FakeSession, DisconnectSendsDisconnectAndClearsTheState)
{
    connect();
    mq_disconnect(client_->h());
    // Packet type 14 is DISCONNECT: the broker is told before the connection goes.
    EXPECT_TRUE(broker_.expect(14));
    EXPECT_EQ(get_mqtt_conn_stat(client_->h()), 0u);
}

TEST_F(FakeSession, RefusalsAreCountedAndResetByAcceptance)
{
    start();
    // One refused login: CONNACK with return code 5, not authorised. Waiting for the close keeps
    // the next accept from racing with the old connection.
    auto refuse = [this] {
        ASSERT_TRUE(broker_.accept());
        ASSERT_TRUE(broker_.expect(1));
        ASSERT_TRUE(broker_.send({0x20, 0x02, 0x00, 0x05}));
        ASSERT_TRUE(broker_.wait_closed());
    };
    refuse();
    refuse();
    ASSERT_TRUE(broker_.handshake());
    ASSERT_TRUE(client_->wait_connected());
    broker_.drop();
    refuse();
    std::lock_guard<std::mutex> lock(recorder().mu);
    // The count climbs over refusals in a row and falls back after a login succeeds, so the third
    // refusal reports 1 and not 3.
    EXPECT_EQ(recorder().denies, (std::vector<u8>{1, 2, 1}));
}

TEST_F(FakeSession, SeveralPacketsInOneReadAndUnmatchedTopicsSkipped)
{
    connect();
    Bytes batch;
    // Five packets in one write: a match, a foreign topic, a match in capitals, a prefix of the
    // topic and an empty payload. Both QoS-1 packets are acknowledged, even the foreign one with
    // id 7, but only three payloads reach the callback.
    for (const Bytes &p :
         {publish_packet("smart/device/in/dev1", "a"), publish_packet("other/topic", "x", 1, 7),
          publish_packet("SMART/DEVICE/IN/DEV1", "b", 1, 8), publish_packet("smart/device/in/", "c"),
          publish_packet("smart/device/in/dev1", "")}) {
        batch.insert(batch.end(), p.begin(), p.end());
    }
    ASSERT_TRUE(broker_.send(batch));
    Bytes ack;
    ASSERT_TRUE(broker_.expect(4, &ack));
    EXPECT_EQ(ack, (Bytes{0x40, 0x02, 0x00, 0x07}));
    ASSERT_TRUE(broker_.expect(4, &ack));
    EXPECT_EQ(ack, (Bytes{0x40, 0x02, 0x00, 0x08}));
    ASSERT_TRUE(wait_until([] { return recorder().payload_count() == 3; }));
    EXPECT_EQ(recorder().payloads_copy(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(FakeSession, LargePublishAcrossReadsIsDeliveredOnceWhole)
{
    connect();
    std::string big(2000, 'x');
    // The repeating alphabet makes a lost, doubled or swapped chunk visible in the comparison;
    // equal bytes would hide a swap.
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>('a' + i % 26);
    }
    const Bytes pkt = publish_packet("smart/device/in/dev1", big, 1, 9);
    // The packet is 2027 bytes: 3 of fixed header, 22 for the topic field, 2 for the id and 2000
    // of payload. It goes out as 700, 700 and 627.
    for (size_t off = 0; off < pkt.size(); off += 700) {
        ASSERT_TRUE(broker_.send(Bytes(pkt.begin() + off, pkt.begin() + std::min(pkt.size(), off + 700))));
    }
    // A packet that ends exactly at the last byte of the receive buffer.
    const std::string topic = "smart/device/in/dev1";
    // At QoS 0 there is no id, so 512 less 3 header bytes, 2 length bytes and 20 of topic leaves
    // 487 payload bytes. The terminator that the callback relies on then has no spare byte behind
    // the packet.
    const Bytes edge = publish_packet(topic, std::string(512 - 3 - 2 - topic.size(), 'e'));
    ASSERT_EQ(edge.size(), 512u);
    // The big packet must be finished first, so that the edge packet starts in an empty buffer and
    // really ends at its last byte.
    ASSERT_TRUE(broker_.expect(4));
    ASSERT_TRUE(wait_until([] { return recorder().payload_count() == 1; }));
    ASSERT_TRUE(broker_.send(edge));
    ASSERT_TRUE(broker_.send(publish_packet(topic, "after")));
    ASSERT_TRUE(wait_until([] { return recorder().payload_count() == 3; }));
    const auto payloads = recorder().payloads_copy();
    EXPECT_EQ(payloads[0], big);
    EXPECT_EQ(payloads[1], std::string(edge.size() - 5 - topic.size(), 'e'));
    EXPECT_EQ(payloads[2], "after");
    EXPECT_EQ(recorder().recv_len_mismatch.load(), 0);
}

TEST_F(FakeSession, UnacknowledgedPublishTimesOutAndThreeInARowClose)
{
    connect();
    ASSERT_EQ(publish(), 0);
    read_publish_id();
    // The id is read first, so the publish is known to be on the wire before the tick passes its
    // time-out.
    mqtt_tick_advance(3000);
    ASSERT_TRUE(wait_until([] { return recorder().result_count() == 1; }));

    // An acknowledgement in between starts the count again.
    ASSERT_EQ(publish(), 0);
    const u16 id = read_publish_id();
    ASSERT_TRUE(broker_.send({0x40, 0x02, static_cast<u8>(id >> 8), static_cast<u8>(id)}));
    ASSERT_TRUE(wait_until([] { return recorder().result_count() == 2; }));

    for (size_t n = 3; n <= 5; ++n) {
        // Checked before each of the three: the connection must survive the first time-out and the
        // next two, and close only on the third after the acknowledgement.
        ASSERT_EQ(recorder().disconns.load(), 0);
        ASSERT_EQ(publish(), 0);
        read_publish_id();
        mqtt_tick_advance(3000);
        ASSERT_TRUE(wait_until([n] { return recorder().result_count() == n; }));
    }
    // -2318 is the time-out result. There are four in all, but the 0 in second place separates the
    // first from the three that count together.
    EXPECT_EQ(recorder().results_copy(), (std::vector<i32>{-2318, 0, -2318, -2318, -2318}));
    EXPECT_TRUE(broker_.wait_closed());
    EXPECT_TRUE(wait_until([] { return recorder().disconns.load() == 1; }));
}

TEST_F(FakeSession, PublishBeyondTheWindowQueuesAndReconnectCompletesAll)
{
    connect();
    // Eight publishes fill the window and the ninth is queued. None is acknowledged, and the tick
    // stands still, so the 30 s time-out cannot be what completes them.
    for (int i = 0; i < 9; ++i) {
        ASSERT_EQ(publish(30), 0);
    }
    EXPECT_EQ(recorder().result_count(), 0u);
    broker_.drop();
    // Losing the connection completes the queued publish as well as the eight sent ones; none is
    // carried over to the next connection.
    ASSERT_TRUE(wait_until([] { return recorder().result_count() == 9; }));
    for (i32 r : recorder().results_copy()) {
        EXPECT_EQ(r, -2318);
    }
    ASSERT_TRUE(broker_.handshake());
    ASSERT_TRUE(client_->wait_connected());
    EXPECT_EQ(publish(30), 0);
}

// Results by context: which publish got which result, and how often.
struct ByContext {
    std::mutex mu;
    std::vector<std::pair<intptr_t, i32>> got;
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mu);
        return got.size();
    }
    std::vector<std::pair<intptr_t, i32>> copy()
    {
        std::lock_guard<std::mutex> lock(mu);
        return got;
    }
};
// Filled on the client's threads through ctx_result and read by the test, hence the lock inside.
// It outlives each test, so SendQueue::SetUp has to empty it.
ByContext g_by_ctx;

void ctx_result(i32 op_ret, void *context)
{
    std::lock_guard<std::mutex> lock(g_by_ctx.mu);
    // The context is no address but the publish's number, cast to a pointer and back.
    g_by_ctx.got.emplace_back(reinterpret_cast<intptr_t>(context), op_ret);
}

class SendQueue : public FakeSession
{
   protected:
    void SetUp() override
    {
        // Overriding SetUp replaces the base version, so it is called here to start the
        // environment and set the port.
        FakeSession::SetUp();
        std::lock_guard<std::mutex> lock(g_by_ctx.mu);
        g_by_ctx.got.clear();
    }
    // TearDown runs even when an assertion ends the test early, so a changed queue length does not
    // leak into the next test.
    void TearDown() override { vexo_settings_set("mqtt.send_queue", nullptr); }
    i32 publish_n(intptr_t n, u32 timeout_s = 30)
    {
        // The payload names the publish, "m12" for 12. The string is gone when this returns, so a
        // queued message that only kept the pointer would fail the payload check later.
        const std::string data = "m" + std::to_string(n);
        return mqtt_publish_async(client_->h(), "smart/device/out/dev1", 1,
                                  reinterpret_cast<const u8 *>(data.data()), static_cast<u32>(data.size()),
                                  timeout_s, ctx_result, reinterpret_cast<void *>(n));
    }
    // The next PUBLISH's payload and id.
    bool next_publish(std::string *payload, u16 *id)
    {
        Bytes pkt;
        if (!broker_.expect(3, &pkt)) {
            return false;
        }
        // Offsets 2 and 3 assume a remaining length of one byte, so this suits packets with less
        // than 128 bytes after the header. The 21-byte topic puts the id at 25 and the payload at
        // 27.
        const size_t topic_len = (pkt[2] << 8) | pkt[3];
        const size_t id_at = 4 + topic_len;
        *id = static_cast<u16>((pkt[id_at] << 8) | pkt[id_at + 1]);
        payload->assign(pkt.begin() + static_cast<long>(id_at) + 2, pkt.end());
        return true;
    }
    // Builds a PUBACK: type 4, length 2, then the id with its high byte first.
    bool ack(u16 id) { return broker_.send({0x40, 0x02, static_cast<u8>(id >> 8), static_cast<u8>(id)}); }
};

// Thirty at once: eight go out, the rest wait and follow in their order as
// acknowledgements free slots; each keeps its own callback and context.
TEST_F(SendQueue, QueuedPublishesGoOutInOrderAsSlotsFree)
{
    connect();
    for (intptr_t n = 0; n < 30; ++n) {
        ASSERT_EQ(publish_n(n), 0) << n;
    }
    // Each message is acknowledged before the next is read. From the ninth on, a publish can
    // arrive only because an earlier acknowledgement freed a slot.
    for (intptr_t n = 0; n < 30; ++n) {
        std::string payload;
        u16 id = 0;
        ASSERT_TRUE(next_publish(&payload, &id)) << n;
        EXPECT_EQ(payload, "m" + std::to_string(n));
        ASSERT_TRUE(ack(id));
    }
    ASSERT_TRUE(wait_until([] { return g_by_ctx.count() == 30; }));
    std::vector<int> seen(30, 0);
    for (const auto &r : g_by_ctx.copy()) {
        EXPECT_EQ(r.second, 0);
        // at() throws on a context outside 0 to 29, so a mangled context cannot pass unnoticed.
        ++seen.at(static_cast<size_t>(r.first));
    }
    EXPECT_EQ(seen, std::vector<int>(30, 1));
}

// With room for three behind the eight, the twelfth is refused with one log
// line, and the query says so beforehand; a freed slot makes room again.
TEST_F(SendQueue, FullQueueRefusesWithOneLine)
{
    ASSERT_EQ(vexo_settings_set("mqtt.send_queue", "3"), 0);
    connect();
    // Eight in flight and three queued make eleven. The query is asked before each publish, so its
    // answer is checked against what the call then does.
    for (intptr_t n = 0; n < 11; ++n) {
        EXPECT_EQ(mqtt_publish_can_accept(client_->h()), 1);
        ASSERT_EQ(publish_n(n), 0) << n;
    }
    EXPECT_EQ(mqtt_publish_can_accept(client_->h()), 0);
    LogCapture capture;
    EXPECT_EQ(publish_n(11), -1);
    // The client's thread may log a ping meanwhile.
    EXPECT_EQ(capture.lines_of_this_thread().size(), 1u);
    EXPECT_EQ(capture.count("can't find free mqmde"), 1);
    std::string payload;
    u16 id = 0;
    ASSERT_TRUE(next_publish(&payload, &id));
    ASSERT_TRUE(ack(id));
    // The acknowledgement is handled on the client's thread, so room appears a little after it was
    // sent.
    ASSERT_TRUE(wait_until([this] { return mqtt_publish_can_accept(client_->h()) == 1; }));
    EXPECT_EQ(publish_n(12), 0);
    // Quitting completes whatever is still open, so the counts below are final without another
    // wait.
    client_->quit();
    // The refused one never reports; every accepted one reports once.
    std::vector<int> seen(13, 0);
    for (const auto &r : g_by_ctx.copy()) {
        ++seen.at(static_cast<size_t>(r.first));
    }
    std::vector<int> expected(13, 1);
    expected[11] = 0;
    EXPECT_EQ(seen, expected);
}

// Quitting completes what is in flight and what is queued with the time-out
// error, so nobody waits for them for ever.
TEST_F(SendQueue, QuitCompletesInFlightAndQueued)
{
    connect();
    // Twelve exceed the window of eight, which leaves four in the queue when the client quits.
    for (intptr_t n = 0; n < 12; ++n) {
        ASSERT_EQ(publish_n(n), 0);
    }
    client_->quit();
    // Read without waiting: the callbacks must have run by the time quit returns.
    const auto got = g_by_ctx.copy();
    ASSERT_EQ(got.size(), 12u);
    for (const auto &r : got) {
        EXPECT_EQ(r.second, -2318);
    }
    EXPECT_EQ(recorder().result_count(), 0u);
}

// A publish whose write stalls past its time-out (the broker reads nothing)
// has one outcome: the call fails and its callback never runs, or the call
// succeeds and its callback runs once.
TEST_F(SendQueue, StalledWriteHasOneOutcome)
{
    connect();
    // 16 MiB is meant to exceed what the socket buffers take, so the write stays stuck while the
    // broker reads nothing.
    const std::string big(16u << 20, 'b');
    std::atomic<bool> done{false};
    // Starts at 1 so that a value never written is not taken for success.
    std::atomic<i32> rc{1};
    // The call blocks in its write, so it needs a thread of its own while the test moves the tick.
    std::thread writer([&] {
        rc = mqtt_publish_async(client_->h(), "smart/device/out/dev1", 1,
                                reinterpret_cast<const u8 *>(big.data()), static_cast<u32>(big.size()), 1,
                                ctx_result, reinterpret_cast<void *>(7));
        done = true;
    });
    // Time passes for the time-out pass while the write hangs.
    for (int i = 0; i < 60 && !done.load(); ++i) {
        mqtt_tick_advance(500);
        wait_until([&] { return done.load(); }, 50);
    }
    // The join comes before anything reads the result or quits, so the client is not torn down
    // under the running call.
    writer.join();
    if (rc.load() == 0) {
        ASSERT_TRUE(wait_until([] { return g_by_ctx.count() == 1; }));
    } else {
        // The time-out pass may still run: give it its chances.
        for (int i = 0; i < 4; ++i) {
            mqtt_tick_advance(1000);
            wait_until([] { return g_by_ctx.count() > 0; }, 100);
        }
        EXPECT_EQ(g_by_ctx.count(), 0u) << "the call failed with " << rc.load() << " and reported as well";
    }
    client_->quit();
    // Quitting completes open publishes too, so this catches a second report for one that has
    // already had its outcome.
    EXPECT_LE(g_by_ctx.count(), 1u);
}

TEST_F(FakeSession, SilentBrokerClosesAfterResponseTimeoutAndKeepAlivePings)
{
    LogCapture capture;
    start();
    ASSERT_TRUE(broker_.accept());
    ASSERT_TRUE(broker_.expect(1));
    // CONNECT has been read but not answered; 42 s on the tick is past the response time-out, and
    // the client gives up on the login.
    mqtt_tick_advance(42000);
    ASSERT_TRUE(broker_.wait_closed());

    ASSERT_TRUE(broker_.handshake());
    ASSERT_TRUE(client_->wait_connected());
    // The options set a keep-alive of 60 s, so this makes the first ping due. Packet type 12 is
    // PINGREQ and 0xD0 the answer to it.
    mqtt_tick_advance(60000);
    ASSERT_TRUE(broker_.expect(12));
    ASSERT_TRUE(broker_.send({0xD0, 0x00}));
    // The answered ping re-arms the keep-alive. The answer is logged before
    // its time-out stops and the keep-alive is armed again: the tick moves
    // on once both are done.
    ASSERT_TRUE(capture.wait_for("ping respond."));
    mqtt_hand_s *h = client_->h();
    ASSERT_TRUE(wait_until(
        [h] { return IsThisSysTimerRun(h->resp_tm) == 0 && IsThisSysTimerRun(h->alive_tm->timer) == 1; }));
    mqtt_tick_advance(60000);
    ASSERT_TRUE(broker_.expect(12));
    // The second ping stays unanswered, so the same response time-out that ended the login now
    // ends an established session.
    mqtt_tick_advance(42000);
    EXPECT_TRUE(broker_.wait_closed());
}

TEST_F(FakeSession, SecondTopicIsSubscribedAndServed)
{
    opt_.extra_topic = "smart/device/extra/dev1";
    start();
    ASSERT_TRUE(broker_.accept_login());
    for (int n = 1; n <= 2; ++n) {
        Bytes sub;
        ASSERT_TRUE(broker_.expect(8, &sub));
        // The SUBACK must repeat the identifier of its SUBSCRIBE, which stands in bytes 2 and 3
        // behind a one-byte length. Two rounds serve the main and the extra topic.
        ASSERT_TRUE(broker_.send({0x90, 0x03, sub[2], sub[3], 0x00}));
    }
    ASSERT_TRUE(client_->wait_connected());
    ASSERT_TRUE(broker_.send(publish_packet("smart/device/extra/dev1", "x")));
    ASSERT_TRUE(wait_until([] { return recorder().payload_count() == 1; }));
    // "connected" once for the connection, not once per topic.
    EXPECT_EQ(recorder().conns.load(), 1);
}

// Packets the broker sends in one go while the session is still being set
// up: the first SUBACK, a message on the first topic and the start of a
// second one, whose rest comes later. Each is handled in order.
TEST_F(FakeSession, PacketsAroundTheSubacksAreHandledInOrder)
{
    opt_.extra_topic = "smart/device/extra/dev1";
    start();
    ASSERT_TRUE(broker_.accept());
    ASSERT_TRUE(broker_.expect(1));
    Bytes sub;
    // CONNACK and a message in one segment, before any SUBSCRIBE is answered.
    Bytes first{0x20, 0x02, 0x00, 0x00};
    ASSERT_TRUE(broker_.send(first));
    ASSERT_TRUE(broker_.expect(8, &sub));
    // The answer to the first SUBSCRIBE leads the batch, so the client finds the message behind it
    // in the same read and must not drop those bytes.
    Bytes batch{0x90, 0x03, sub[2], sub[3], 0x00};
    const Bytes m1 = publish_packet("smart/device/in/dev1", "m1", 1, 21);
    const Bytes m2 = publish_packet("smart/device/in/dev1", "m2", 1, 22);
    batch.insert(batch.end(), m1.begin(), m1.end());
    // Five bytes hold the type, the length, the topic length and one character of the topic: the
    // header is whole but the packet is not.
    batch.insert(batch.end(), m2.begin(), m2.begin() + 5);
    ASSERT_TRUE(broker_.send(batch));
    Bytes ack;
    // The PUBACK for id 21 arrives before the second SUBSCRIBE, which shows that the message was
    // handled during the login and not put off until its end.
    ASSERT_TRUE(broker_.expect(4, &ack));
    EXPECT_EQ(ack, (Bytes{0x40, 0x02, 0x00, 21}));
    ASSERT_TRUE(broker_.expect(8, &sub));
    // The rest is sent only after the second SUBSCRIBE was seen, so the client has to keep the
    // five bytes while it goes on with the login.
    ASSERT_TRUE(broker_.send(Bytes(m2.begin() + 5, m2.end())));
    ASSERT_TRUE(broker_.expect(4, &ack));
    EXPECT_EQ(ack, (Bytes{0x40, 0x02, 0x00, 22}));
    Bytes last{0x90, 0x03, sub[2], sub[3], 0x00};
    const Bytes m3 = publish_packet("smart/device/extra/dev1", "m3");
    last.insert(last.end(), m3.begin(), m3.end());
    ASSERT_TRUE(broker_.send(last));
    ASSERT_TRUE(client_->wait_connected());
    ASSERT_TRUE(wait_until([] { return recorder().payload_count() == 3; }));
    EXPECT_EQ(recorder().payloads_copy(), (std::vector<std::string>{"m1", "m2", "m3"}));
    EXPECT_EQ(recorder().conns.load(), 1);
    EXPECT_EQ(recorder().disconns.load(), 0);
}

// A packet above "mqtt.max_inbound" closes the connection before its body
// is read (the announced size is never allocated); one within it passes.
TEST_F(FakeSession, InboundPacketsAreBoundedBySetting)
{
    LogCapture capture;
    ASSERT_EQ(vexo_settings_set("mqtt.max_inbound", "4096"), 0);
    connect();
    const std::string topic = "smart/device/in/dev1";
    // A packet of exactly the limit: 4096 less 3 header bytes, 22 of topic field and 2 of id
    // leaves 4069 payload bytes. The limit counts the whole packet, and reaching it is still
    // allowed.
    const Bytes fits = publish_packet(topic, std::string(4096 - 3 - 2 - topic.size() - 2, 'f'), 1, 3);
    ASSERT_EQ(fits.size(), 4096u);
    ASSERT_TRUE(broker_.send(fits));
    ASSERT_TRUE(wait_until([] { return recorder().payload_count() == 1; }));
    // Only the header of a 200 MiB message: the client must not wait for it.
    Bytes huge{0x30};
    const u32 rem = 200u * 1024 * 1024;
    // Encodes the length seven bits at a time. 200 MiB is 100 times 128 cubed, so the bytes are
    // 0x80, 0x80, 0x80 and 0x64.
    for (u32 r = rem; r > 0; r /= 128) {
        huge.push_back(static_cast<u8>((r % 128) | (r >= 128 ? 0x80 : 0)));
    }
    huge.insert(huge.end(), {0x00, 0x01, 's'});
    ASSERT_TRUE(broker_.send(huge));
    EXPECT_TRUE(broker_.wait_closed());
    EXPECT_TRUE(capture.wait_for("exceeds 4096, connection closed"));
    EXPECT_TRUE(wait_until([] { return recorder().disconns.load() == 1; }));
    vexo_settings_set("mqtt.max_inbound", nullptr);
    EXPECT_EQ(recorder().payload_count(), 1u);
}

TEST_F(FakeSession, SubackWithAnotherIdIsRefused)
{
    opt_.extra_topic = "smart/device/extra/dev1";
    start();
    ASSERT_TRUE(broker_.accept_login());
    Bytes sub;
    ASSERT_TRUE(broker_.expect(8, &sub));
    // Only the identifier is wrong, by one in its low byte; the packet is otherwise a valid
    // SUBACK. The host must not hear of a connection.
    ASSERT_TRUE(broker_.send({0x90, 0x03, sub[2], static_cast<u8>(sub[3] + 1), 0x00}));
    EXPECT_TRUE(broker_.wait_closed());
    EXPECT_EQ(recorder().conns.load(), 0);
}

TEST_F(FakeSession, RestartClosesOneSecondLater)
{
    connect();
    mqtt_restart(client_->h());
    // The restart waits on a timer, so nothing closes until the tick has moved by 1000 ms.
    mqtt_tick_advance(1000);
    ASSERT_TRUE(broker_.wait_closed());
    ASSERT_TRUE(broker_.handshake());
    EXPECT_TRUE(wait_until([] { return recorder().conns.load() == 2; }));
}

// Kept outside the test because the permit lambda captures nothing and gets no context.
std::atomic<int> g_permit_calls{0};

TEST_F(FakeSession, PermitHoldsTheConnectionBack)
{
    LogCapture capture;
    // -1 twice (short waits, no back-off), 0 once (a back-off), then go.
    opt_.permit = [] {
        const int n = g_permit_calls.fetch_add(1);
        return n < 2 ? -1 : (n == 2 ? 0 : 1);
    };
    connect();
    EXPECT_EQ(capture.count("mqtt not permit. short sleep.."), 2);
    EXPECT_EQ(capture.count("mqtt not permit, random sleep.."), 1);
    // One failure is counted although permission was withheld three times: the two answers of -1
    // leave the failure count alone, the single 0 raises it.
    EXPECT_EQ(capture.count("mqtt fail_cnt:1,"), 1);
}

TEST_F(FakeSession, WakeupModeMovesToTheWakeupBroker)
{
    FakeBroker wake;
    // The second broker has its own port, so it goes into the host entry, which takes precedence
    // over the port in the options.
    opt_.wakeup_hosts = {"127.0.0.1:" + std::to_string(wake.port())};
    connect();
    std::atomic<i32> booked{1};
    // Booking runs on its own thread because the test has to act as both brokers while the call is
    // under way.
    std::thread booking(
        [this, &booked] { booked = mqtt_book_wakeup_topic(client_->h(), "smart/wakeup/dev1"); });
    // The expected order is: the normal connection closes, the client logs in at the wake-up
    // broker, then sends UNSUBSCRIBE (type 10) and SUBSCRIBE (type 8).
    EXPECT_TRUE(broker_.wait_closed());
    ASSERT_TRUE(wake.handshake());
    Bytes unsub;
    EXPECT_TRUE(wake.expect(10, &unsub));
    Bytes sub;
    EXPECT_TRUE(wake.expect(8, &sub));
    booking.join();
    EXPECT_EQ(booked.load(), 0);
    const std::string wake_topic = "smart/wakeup/dev1";
    // The topic starts after 2 header bytes, 2 of identifier and 2 of length; the last byte is the
    // requested QoS.
    EXPECT_EQ(std::string(sub.begin() + 6, sub.end() - 1), wake_topic);
    // Acknowledged, not delivered: the wake-up topic is no subscribed slot.
    ASSERT_TRUE(wake.send(publish_packet(wake_topic, "w", 1, 5)));
    ASSERT_TRUE(wake.expect(4));
    EXPECT_EQ(recorder().payload_count(), 0u);
}

TEST_F(FakeSession, WakeupWithoutWakeupTableIsRefused)
{
    connect();
    EXPECT_EQ(mqtt_book_wakeup_topic(client_->h(), "smart/wakeup/dev1"), -1);
    // The refusal comes before anything is torn down, so the session in use goes on undisturbed.
    EXPECT_EQ(get_mqtt_conn_stat(client_->h()), 1u);
    EXPECT_EQ(recorder().disconns.load(), 0);
}

// Lengths that contradict the packet: the connection is closed and
// nothing is delivered or read out of bounds.
TEST_F(FakeSession, MalformedPacketsCloseTheConnection)
{
    start();
    for (const MalformedPacket &c : malformed_packets()) {
        SCOPED_TRACE(c.name);
        // One client serves the whole list: it reconnects after each close, so every case begins
        // with a new login.
        ASSERT_TRUE(broker_.handshake());
        ASSERT_TRUE(broker_.send(c.bytes));
        EXPECT_TRUE(broker_.wait_closed());
    }
    EXPECT_EQ(recorder().payload_count(), 0u);
}

TEST_F(FakeSession, QuitFromTheReceiveCallbackEndsTheClient)
{
    connect();
    // The handle is stored before the hook, since rec_recv looks for the hook first and then loads
    // the handle.
    g_hook_hand.store(client_->h());
    g_recv_hook.store([](mqtt_hand_s *h) { mqtt_client_quit(h); });
    ASSERT_TRUE(broker_.send(publish_packet("smart/device/in/dev1", "bye")));
    // The callback has quit the client, so the wrapper lets go of the handle; otherwise its
    // destructor would quit it a second time.
    client_->forget();
    EXPECT_TRUE(broker_.wait_closed());
    EXPECT_EQ(recorder().payload_count(), 1u);
}

TEST_F(FakeSession, QuitDuringBackOffReturnsPromptly)
{
    LogCapture capture;
    opt_.port = free_loopback_port();  // nothing listens: every connect fails
    start();
    // The failure line shows that the first attempt is over, so the quit meets the client in its
    // retry cycle and not before it has started.
    ASSERT_TRUE(capture.wait_for("mqtt fail_cnt:"));
    client_->quit();
    EXPECT_EQ(recorder().conns.load(), 0);
}

TEST_F(FakeSession, SecretsNeverReachTheLog)
{
    // Raises the log level for this test so that more lines are checked; 4 is set again at the
    // end.
    SetLogManageAttr(5);
    LogCapture capture;
    opt_.password = "Pw9MarkerX";
    connect();
    // The marker is sent as a message too, so the check covers received payloads as well as
    // credentials.
    ASSERT_TRUE(broker_.send(publish_packet("smart/device/in/dev1", "Pw9MarkerX")));
    ASSERT_TRUE(wait_until([] { return recorder().payload_count() == 1; }));
    mqtt_update_auth(client_->h(), nullptr, "Pw9MarkerY");
    broker_.drop();
    // The reconnect makes the client log in once more after the password update, which brings the
    // second marker into play.
    ASSERT_TRUE(broker_.handshake());
    client_->quit();
    SetLogManageAttr(4);
    // Makes sure that the capture saw real output, since a count of 0 in an empty log would prove
    // nothing. The search uses the part that both markers share.
    EXPECT_GT(capture.lines().size(), 5u);
    EXPECT_EQ(capture.count("Pw9Marker"), 0);
}

}  // namespace
