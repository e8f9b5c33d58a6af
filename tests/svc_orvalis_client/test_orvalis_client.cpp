// The client role on the test tick: the test plays the server (and, for
// the values only the cloud can make, the cloud) from the wire format, and
// the pairing sniffer and transporter through tables of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "fake_host_tables.h"
#include "log_capture.h"
#include "mem_pool.h"
#include "orvalis_client.h"
#include "role_env.h"
#include "vexo_guard.h"
#include "wait_until.h"

namespace
{

using namespace orv_test;
namespace wire = vexo_test::orv_wire;

// Only the first 16 of the auth key's 32 characters serve as the key, both for AES and for the
// HMACs below.
const Bytes kKey(kAuthKey, kAuthKey + 16);
const u8 kServerA[6] = {0x02, 0xAA, 0, 0, 0, 1};
const u8 kServerB[6] = {0x02, 0xBB, 0, 0, 0, 2};

// The pairing sniffer and transporter, as calls.
struct Tables {
    // The counters are atomic because the client may call the tables from the timer thread or
    // "cmmod" while the test reads them. They are global because the tables hold plain function
    // pointers, which lambdas with captures cannot become.
    std::atomic<int> stop_all_other{0}, start_all_other{0}, lock{0}, unlock{0}, stop_now{0}, stop_in_cb{0};
    void reset()
    {
        stop_all_other = start_all_other = lock = unlock = stop_now = stop_in_cb = 0;
    }
} g_tables;
netcfg_sniffer_intf_s g_sniffer = {
    0,
    [](u32, const sniffer_user_s *) { return 0; },
    [](u32) { return 0; },
    [](u8 in_cb) {
        (in_cb ? g_tables.stop_in_cb : g_tables.stop_now)++;
        return 0;
    },
    [](u32) { return 0; },
    [](u32 type, u8 no_lock) {
        EXPECT_EQ(type, 0x10080u);
        EXPECT_EQ(no_lock, 1);
        g_tables.start_all_other++;
        return 0;
    },
    [](u32, u8) {
        g_tables.stop_all_other++;
        return 0;
    },
};
netcfg_transporter_intf_s g_transporter{};

std::atomic<int> g_locks{0};
// Stands in for the host's lock callback, so g_locks counts how often the client claimed the
// radio: once for each server it takes up, and again after a restart.
i32 lock_hook()
{
    g_locks++;
    g_tables.stop_all_other++;
    return 0;
}

struct Finished {
    std::mutex mu;
    std::vector<std::pair<netcfg_cred_s, u32>> calls;
} g_finished;
// The credentials are copied by value, so the checks do not depend on how long the client keeps
// its own.
i32 finish_hook(const netcfg_cred_s *cred, u32 type)
{
    std::lock_guard<std::mutex> lock(g_finished.mu);
    g_finished.calls.push_back({*cred, type});
    return 0;
}

struct Connects {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> calls;  // "(null)" for none
} g_connects;
// A null argument is stored as the text "(null)", since a std::string cannot be built from a null
// pointer; the timeout check looks for that pair.
i32 connect_hook(const char *ssid, const char *passwd)
{
    std::lock_guard<std::mutex> lock(g_connects.mu);
    g_connects.calls.push_back({ssid ? ssid : "(null)", passwd ? passwd : "(null)"});
    return 0;
}

class OrvalisClient : public RoleTest
{
   protected:
    void SetUp() override
    {
        RoleTest::SetUp();
        g_tables.reset();
        g_locks = 0;
        g_transporter = {};
        g_transporter.lock_channel = [](u8 lock) {
            (lock ? g_tables.lock : g_tables.unlock)++;
            return 0;
        };
        std::lock_guard<std::mutex> l1(g_finished.mu);
        g_finished.calls.clear();
        std::lock_guard<std::mutex> l2(g_connects.mu);
        g_connects.calls.clear();
    }
    void TearDown() override
    {
        // The client goes first, while the send hook is still in place. A test that has already
        // called this itself comes through here again with no client left.
        orvalis_uninit();
        RoleTest::TearDown();
    }
    orvalis_client_t *client() const { return orvalis_ctx().client.load(); }
    // Gives -1 when there is no client. It takes the client's mutex, because ticks change the
    // state on another thread, so it must not be called with that mutex already held.
    i32 stat() const
    {
        orvalis_client_t *c = client();
        if (c == nullptr) {
            return -1;
        }
        vexo::MutexGuard g(c->mutex);
        return c->info.stat;
    }
    // Hands the frame straight to the client's receive callback, on the calling thread, so its
    // effects can be checked as soon as this returns.
    static void beacon(const u8 *bssid, u8 channel, u32 timeout, s8 rssi = -50)
    {
        const Bytes f = wire::beacon(bssid, channel, "", wire::beacon_body(timeout));
        orvalis_recv_data_handle_cb(nullptr, f.data(), static_cast<u16>(f.size()), rssi);
    }
    // A server message addressed to this client (or to another uuid).
    static void server_msg(u8 cmd, const std::vector<wire::Tlv> &extra, const std::string &uuid = kUuid)
    {
        std::vector<wire::Tlv> tlvs = {
            {1, {cmd}}, {2, wire::text(kPid)}, {3, wire::text(uuid)}, {4, Bytes(kMac, kMac + 6)}};
        tlvs.insert(tlvs.end(), extra.begin(), extra.end());
        const Bytes f = wire::probe_response(wire::body(tlvs), "router", kServerA, kMac);
        orvalis_recv_data_handle_cb(nullptr, f.data(), static_cast<u16>(f.size()), 0);
    }
    // The config request the client sent last: its RA, as the cloud finds it.
    Bytes ra_of_last_request(size_t from, u8 *cmd_out = nullptr)
    {
        // The search runs forward and stops at the first element with command 0 or 1, so from has
        // to be a mark taken just before the request of interest.
        for (const Bytes &e : elements_sent_since(from)) {
            const Bytes cmd = wire::tlv_value(e, 1);
            if (cmd.size() == 1 && cmd[0] <= 1) {
                if (cmd_out != nullptr) {
                    *cmd_out = cmd[0];
                }
                EXPECT_EQ(wire::tlv_value(e, 3), wire::text(kUuid));
                EXPECT_EQ(wire::tlv_value(e, 2), wire::text(kPid));
                // RA travels encrypted in element 6. The HMAC in element 5 covers the plain RA
                // followed by the uuid, so both the decryption and the order of joining must match
                // the client's.
                const Bytes ra = wire::aes_ecb(kKey, wire::tlv_value(e, 6), false, true);
                Bytes msg = ra;
                msg.insert(msg.end(), kUuid, kUuid + strlen(kUuid));
                EXPECT_EQ(wire::tlv_value(e, 5), wire::hmac_sha256(kKey, msg));
                return ra;
            }
        }
        ADD_FAILURE() << "no config request sent";
        // Sixteen zero bytes let callers that index the result go on after the recorded failure.
        return Bytes(16);
    }
    // Both sides derive the key alike: XOR RA with RB, write the result as lowercase hex, encrypt
    // that text and keep the first 16 bytes. With RA byte 0x5A and RB byte 0x3C the XOR is 0x66,
    // giving the two characters "66"; 16 bytes make 32 characters.
    static Bytes session_key(const Bytes &ra, const Bytes &rb)
    {
        std::string t;
        char two[3];
        for (int i = 0; i < 16; ++i) {
            snprintf(two, sizeof(two), "%02x", ra[i] ^ rb[i]);
            t += two;
        }
        Bytes enc = wire::aes_ecb(kKey, wire::text(t), true, true);
        return Bytes(enc.begin(), enc.begin() + 16);
    }
    // Request, recheck (before the ack: accepted), key, recheck response.
    Bytes through_check(const Bytes &rb)
    {
        const size_t from = sent_count();
        advance(250);
        const Bytes ra = ra_of_last_request(from);
        // The server proves itself with an HMAC over the client's RA and sends its own RB
        // encrypted. The client only moves to CALC_KEY here; the next tick sends command 3 with
        // the HMAC over RB and moves on to RECV_CHECK.
        server_msg(0x83, {{7, wire::hmac_sha256(kKey, ra)}, {8, wire::aes_ecb(kKey, rb, true, true)}, {254, {}}});
        EXPECT_EQ(stat(), ORVALIS_CLIENT_CALC_KEY);
        const size_t before = sent_count();
        advance(250);
        EXPECT_EQ(stat(), ORVALIS_CLIENT_RECV_CHECK);
        bool found = false;
        for (const Bytes &e : elements_sent_since(before)) {
            if (wire::tlv_value(e, 1) == Bytes{3}) {
                EXPECT_EQ(wire::tlv_value(e, 9), wire::hmac_sha256(kKey, rb));
                found = true;
            }
        }
        EXPECT_TRUE(found) << "recheck response";
        return session_key(ra, rb);
    }
    // Element 255 carries the credentials under the session key, so key must come from the same RA
    // and RB the client saw. Elements 7 and 8 are just filler of the right shape, and a null token
    // stands for a message without one, as in the second mode.
    static void cfg_info(u8 cmd, const Bytes &key, const std::string *token, const std::string &uuid = kUuid)
    {
        server_msg(cmd,
                   {{7, Bytes(32, 1)},
                    {8, Bytes(32, 2)},
                    {254, {}},
                    {255, wire::cfg_blob(key, "home-net", "pass-marker-9", token)},
                    {254, {}}},
                   uuid);
    }
    int ack_bursts_since(size_t from) const
    {
        int n = 0;
        for (const Bytes &e : elements_sent_since(from)) {
            // Each tick sends its ack five times, so 30 matching elements are 6 bursts; the
            // integer division drops an incomplete one.
            n += wire::tlv_value(e, 1) == Bytes{2};
        }
        return n / 5;
    }
};

TEST_F(OrvalisClient, FirstModeEndToEnd)
{
    vexo_test::LogCapture logs;
    ASSERT_EQ(orvalis_init(lock_hook, finish_hook, &g_sniffer, &g_transporter), 0);
    beacon(kServerA, 6, 30);
    EXPECT_EQ(g_locks.load(), 1);
    EXPECT_EQ(stat(), ORVALIS_CLIENT_SEND_REQ);
    EXPECT_EQ(vexo_test::FakeWifi::instance().state().channel, 6);
    // The client adds 2 s to the advertised time: 30 becomes 32, and 0 becomes 2 in the timeout
    // test below.
    EXPECT_EQ(logs.count("orvalis client config timeout:32 s"), 1);

    const Bytes rb(16, 0x3C);
    const Bytes key = through_check(rb);
    // Config info for another device changes nothing.
    const std::string token = "TOKEN-marker-01";
    cfg_info(0x80, key, &token, "uuid-someone-else");
    EXPECT_EQ(stat(), ORVALIS_CLIENT_RECV_CHECK);
    cfg_info(0x80, key, &token);
    EXPECT_EQ(stat(), ORVALIS_CLIENT_RECV_CFG);
    EXPECT_EQ(g_tables.stop_in_cb.load(), 1) << "the sniffer goes off from inside its callback";

    const size_t from = sent_count();
    advance(6 * 250);
    EXPECT_EQ(ack_bursts_since(from), 6);
    {
        // The lock is confined to this block: finish_hook needs the same mutex, and holding it
        // across the next advance() could leave the tick waiting for ever.
        std::lock_guard<std::mutex> lock(g_finished.mu);
        EXPECT_TRUE(g_finished.calls.empty());
    }
    advance(5 * 250);
    std::lock_guard<std::mutex> lock(g_finished.mu);
    ASSERT_EQ(g_finished.calls.size(), 1u);
    EXPECT_EQ(g_finished.calls[0].second, 4u);
    EXPECT_STREQ(g_finished.calls[0].first.ssid, "home-net");
    EXPECT_STREQ(g_finished.calls[0].first.passwd, "pass-marker-9");
    EXPECT_STREQ(g_finished.calls[0].first.token, "TOKEN-marker-01");
    EXPECT_EQ(g_finished.calls[0].first.token_len, 15);
    // Still six bursts after eleven ticks, so the acks end before the result is handed over and do
    // not start again.
    EXPECT_EQ(ack_bursts_since(from), 6);
    // Nothing secret in the log.
    EXPECT_EQ(logs.count("pass-marker"), 0);
    EXPECT_EQ(logs.count("TOKEN-marker"), 0);
    EXPECT_EQ(logs.count("ORVKEY-marker"), 0);
}

TEST_F(OrvalisClient, ConfigTimeoutHandsTheRadioBackAndABeaconRestarts)
{
    vexo_test::LogCapture logs;
    ASSERT_EQ(orvalis_init(lock_hook, finish_hook, &g_sniffer, &g_transporter), 0);
    // A server started with a token used to advertise 0: the client waits 2 s.
    beacon(kServerA, 3, 0);
    EXPECT_EQ(logs.count("orvalis client config timeout:2 s"), 1);
    // Seven ticks of 250 ms stay short of the 2 s; the eighth reaches them and releases the
    // channel.
    advance(1750);
    EXPECT_EQ(g_tables.unlock.load(), 0);
    advance(250);
    EXPECT_EQ(g_tables.unlock.load(), 1);
    EXPECT_EQ(g_tables.start_all_other.load(), 1);
    const size_t from = sent_count();
    advance(500);
    EXPECT_EQ(sent_count(), from) << "a stopped client sends nothing";
    beacon(kServerA, 3, 30);
    EXPECT_EQ(g_locks.load(), 2);
    advance(250);
    EXPECT_GT(sent_count(), from);

    // A cancel hands the radio back too.
    server_msg(0x84, {{254, {}}});
    EXPECT_EQ(g_tables.unlock.load(), 2);
    EXPECT_EQ(g_tables.start_all_other.load(), 2);
}

TEST_F(OrvalisClient, AStrongerServerTakesOver)
{
    ASSERT_EQ(orvalis_init(lock_hook, finish_hook, &g_sniffer, &g_transporter), 0);
    beacon(kServerA, 3, 30, -70);
    beacon(kServerA, 3, 30, -30);  // the same server louder: no change
    EXPECT_EQ(g_locks.load(), 1);
    beacon(kServerB, 11, 30, -75);  // weaker: no change
    EXPECT_EQ(g_locks.load(), 1);
    // A's stored strength must still be the -70 of its first beacon: -40 beats that but not the
    // -30 of the repeat, so a repeat that raised it would make this check fail.
    beacon(kServerB, 11, 30, -40);
    EXPECT_EQ(g_locks.load(), 2);
    EXPECT_EQ(vexo_test::FakeWifi::instance().state().channel, 11);
    vexo::MutexGuard g(client()->mutex);
    EXPECT_EQ(client()->ap.bssid[1], 0xBB);
}

TEST_F(OrvalisClient, RecheckWithAWrongProofIsIgnoredAndTheRequestRepeats)
{
    ASSERT_EQ(orvalis_init(lock_hook, finish_hook, &g_sniffer, &g_transporter), 0);
    beacon(kServerA, 6, 30);
    advance(250);
    server_msg(0x82, {{254, {}}});
    EXPECT_EQ(stat(), ORVALIS_CLIENT_RECV_ACK);
    server_msg(0x83, {{7, Bytes(32, 0xEE)}, {8, Bytes(32, 0)}, {254, {}}});
    EXPECT_EQ(stat(), ORVALIS_CLIENT_RECV_ACK);
    // The limit is exact: after 21 ticks the client still waits, and the 22nd sends it back to
    // asking. The wrong proof must not have restarted the count.
    advance(21 * 250);
    EXPECT_EQ(stat(), ORVALIS_CLIENT_RECV_ACK);
    advance(250);
    EXPECT_EQ(stat(), ORVALIS_CLIENT_SEND_REQ) << "22 ticks without recheck: ask again";
}

TEST_F(OrvalisClient, FirstModeTakesAndGivesBackNoLowPowerHold)
{
    auto &wifi = vexo_test::FakeWifi::instance();
    ASSERT_EQ(orvalis_init(lock_hook, finish_hook, &g_sniffer, &g_transporter), 0);
    beacon(kServerA, 6, 30);
    advance(250);
    ASSERT_EQ(orvalis_uninit(), 0);
    EXPECT_EQ(g_tables.stop_now.load(), 1);
    EXPECT_EQ(wifi.count("set_lp_mode"), 0u) << "another component's hold stays taken";
    EXPECT_EQ(client(), nullptr);
}

TEST_F(OrvalisClient, SecondModeReportsEveryTickAndTimesOutAt45s)
{
    auto &wifi = vexo_test::FakeWifi::instance();
    auto *ap = static_cast<wifi_ap_info_s *>(Malloc(sizeof(wifi_ap_info_s)));
    memset(ap, 0, sizeof(*ap));
    ap->channel = 9;
    memcpy(ap->bssid, kServerA, 6);
    ASSERT_EQ(orvalis_second_init(connect_hook, ap), 0);
    EXPECT_EQ(wifi.state().mode, WWM_SNIFFER);
    EXPECT_NE(wifi.state().sniffer, nullptr);
    // The second config request carries the uuid HMAC.
    const size_t from = sent_count();
    advance(250);
    // Starts as neither 0 nor 1, so the check for 1 cannot pass unless a request was really found.
    u8 cmd = 9;
    const Bytes ra = ra_of_last_request(from, &cmd);
    EXPECT_EQ(cmd, 1);
    bool has_uuid_hmac = false;
    for (const Bytes &e : elements_sent_since(from)) {
        has_uuid_hmac |= wire::tlv_value(e, 10) == wire::hmac_sha256(kKey, wire::text(kUuid));
    }
    EXPECT_TRUE(has_uuid_hmac);
    const Bytes rb(16, 0x71);
    server_msg(0x83, {{7, wire::hmac_sha256(kKey, ra)}, {8, wire::aes_ecb(kKey, rb, true, true)}, {254, {}}});
    advance(250);
    cfg_info(0x81, session_key(ra, rb), nullptr);
    EXPECT_EQ(stat(), ORVALIS_CLIENT_RECV_CFG);
    // Six ticks go to acks, as in the first mode, and the seventh makes the first connect call;
    // from then on each tick makes one, hence 3 after two more.
    advance(7 * 250);
    {
        std::lock_guard<std::mutex> lock(g_connects.mu);
        ASSERT_EQ(g_connects.calls.size(), 1u);
        EXPECT_EQ(g_connects.calls[0].first, "home-net");
    }
    advance(2 * 250);
    {
        std::lock_guard<std::mutex> lock(g_connects.mu);
        EXPECT_EQ(g_connects.calls.size(), 3u) << "every tick in ORVALIS_CONNECT";
    }
    // Eleven ticks have passed since the start (1 + 1 + 7 + 2), which is 2750 ms. Moving on 42000
    // ms brings the total to 44750; the 500 after that crosses 45000.
    advance(45000 - 11 * 250 - 250);  // 250 ms before the 45 s
    {
        std::lock_guard<std::mutex> lock(g_connects.mu);
        EXPECT_NE(g_connects.calls.back().first, "(null)");
    }
    advance(500);
    {
        std::lock_guard<std::mutex> lock(g_connects.mu);
        bool timed_out = false;
        // The timeout is reported as a connect call with both arguments null. The whole list is
        // searched because that call need not be the last one.
        for (const auto &c : g_connects.calls) {
            timed_out |= c.first == "(null)" && c.second == "(null)";
        }
        EXPECT_TRUE(timed_out);
    }
    ASSERT_EQ(orvalis_uninit(), 0);
    EXPECT_EQ(wifi.state().mode, WWM_STATION);
    EXPECT_EQ(wifi.state().sniffer, nullptr);
    // One hold taken, one given back.
    const auto lp = wifi.calls("set_lp_mode");
    ASSERT_EQ(lp.size(), 2u);
    EXPECT_EQ(lp[0].nums.at(0), 0);
    EXPECT_EQ(lp[1].nums.at(0), 1);
}

TEST_F(OrvalisClient, SecondModeRefusals)
{
    EXPECT_EQ(orvalis_second_init(nullptr, static_cast<wifi_ap_info_s *>(Malloc(sizeof(wifi_ap_info_s)))), -2);
    EXPECT_EQ(orvalis_second_init(connect_hook, nullptr), -1);
    EXPECT_EQ(client(), nullptr);
    auto &wifi = vexo_test::FakeWifi::instance();
    const auto lp = wifi.calls("set_lp_mode");
    // Two refusals make two calls together, one pair, so one of them has to refuse before it
    // touches the hold.
    ASSERT_EQ(lp.size(), 2u) << "the hold of the refused start is given back";
}

TEST_F(OrvalisClient, MessagesRaceTheTick)
{
    ASSERT_EQ(orvalis_init(lock_hook, finish_hook, &g_sniffer, &g_transporter), 0);
    // The 300 s are far beyond the 10 s of ticks below, so the config timeout cannot end the
    // client in the middle of the race.
    beacon(kServerA, 6, 300);
    std::atomic<bool> stop{false};
    std::thread air([&] {
        while (!stop) {
            server_msg(0x82, {{254, {}}});
            server_msg(0x83, {{7, Bytes(32, 0xEE)}, {8, Bytes(32, 0)}, {254, {}}});
            // The client starts on A at -50, B at -20 takes over and A at -10 takes it back, so
            // server changes also race the tick.
            beacon(kServerB, 11, 300, -20);
            beacon(kServerA, 6, 300, -10);
        }
    });
    advance(40 * 250);
    stop = true;
    // The thread must be gone before TearDown() removes the client it feeds. Where the race ends
    // depends on timing, so only a lower bound of the state is checked.
    air.join();
    EXPECT_GE(stat(), ORVALIS_CLIENT_SEND_REQ);
}

}  // namespace
