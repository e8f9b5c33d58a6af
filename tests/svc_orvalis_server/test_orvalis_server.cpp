// The server role against the cloud stand-in: the test plays the new
// devices from the wire format (its own AES, HMAC and CRC), handing probe
// requests to the management-frame receiver the server registered and
// reading the server's probe responses and beacons off the fake radio.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "api_env.h"
#include "assist_api.h"
#include "fake_host_tables.h"
#include "gw_intf.h"
#include "log_capture.h"
#include "orvalis_air.h"
#include "orvalis_frame_builder.h"
#include "orvalis_server.h"
#include "svc_orvalis.h"
#include "sys_timer.h"
#include "uni_module.h"
#include "wait_until.h"

namespace
{

namespace wire = vexo_test::orv_wire;
using wire::Bytes;
using vexo_test::wait_until;

// Differs from the addresses peer() makes, which start 02:CC, so frames addressed to a device are
// never mistaken for the server's own address.
const u8 kServerMac[6] = {0x02, 0x5E, 0x00, 0x00, 0x00, 0x01};
// The name and password are what the decrypted configuration must hold. The password carries a
// marker that a captured log can be searched for.
constexpr char kRouterSsid[] = "home-router";
constexpr char kRouterPass[] = "ROUTERPASS-marker";

// A new device as the test plays it.
struct Peer {
    std::string uuid;
    std::string key;  // auth key text
    u8 mac[6];
    // The device's challenge, sent encrypted in TLV 6. It is fixed rather than random, so every
    // check value made from it can be worked out again by the test.
    Bytes ra = Bytes(16, 0x21);
    // Key for the HMACs and the AES before a session key exists: the first 16 characters of the
    // auth key text, taken as raw bytes. For peer(1) these are "PEERKEY-marker-0".
    Bytes k16() const { return Bytes(key.begin(), key.begin() + 16); }
};

// The same number gives the same device each time, so a test may call peer(6) again instead of
// keeping the object. The number also ends the address: peer(7) has 02 cc 00 00 00 07. The key
// text is 15 characters and 17 digits, 32 in all.
Peer peer(int n)
{
    Peer p;
    char uuid[32];
    snprintf(uuid, sizeof(uuid), "uuid-new-dev%013d", n);  // 25 characters
    p.uuid = uuid;
    char key[40];
    snprintf(key, sizeof(key), "PEERKEY-marker-%017d", n);
    p.key = key;
    const u8 mac[6] = {0x02, 0xCC, 0, 0, static_cast<u8>(n >> 8), static_cast<u8>(n)};
    memcpy(p.mac, mac, 6);
    return p;
}

class OrvalisServer : public api_test::CloudApiTest
{
   protected:
    static void SetUpTestSuite()
    {
        CloudApiTest::SetUpTestSuite();
        ASSERT_EQ(system_timer_init(), 0);
        ASSERT_EQ(cmmod_init(), 0);
    }
    void SetUp() override
    {
        CloudApiTest::SetUp();
        cloud_sim::assist_reset();
        for (int i = 0; i < 20; ++i) {
            const Peer p = peer(i);
            cloud_sim::Device d;
            d.uuid = p.uuid;
            d.auth_key = p.key;
            d.dev_id = "dev-new-" + std::to_string(i);
            d.sec_key = "SECKEY-new-00001";
            d.local_key = "LOCALKEY-new0001";
            devices->put(d);
        }
        vexo_test::fake_wifi_station(kServerMac, 6);
        // Records every frame the server sends. The hook can run while the test thread is reading,
        // hence the lock, and it holds this fixture's pointer, so TearDown has to remove it before
        // the fixture goes away.
        vexo_test::fake_wifi_set_send_hook([this](const u8 *f, u32 n) {
            std::lock_guard<std::mutex> lock(mu_);
            sent_.emplace_back(f, f + n);
        });
        vexo_test::orvalis_online_gateway(kRouterSsid, kRouterPass);
    }
    void TearDown() override
    {
        if (orvalis_ctx().server.load() != nullptr) {
            // A server with clients ends at once only with its token flag:
            // second mode has it.
            // A server waiting for a token refuses the stop; a second-mode
            // restart has the token flag, with which the stop ends it.
            if (orvalis_server_stop_discovery() != 0) {
                orvalis_server_second_start(120, nullptr, nullptr);
                orvalis_server_stop_discovery();
            }
            EXPECT_EQ(orvalis_ctx().server.load(), nullptr);
        }
        vexo_test::fake_wifi_set_send_hook({});
        gw_nw_status_set_override(-1);
        cloud_sim::assist_reset();
        CloudApiTest::TearDown();
    }
    // Plays a cloud command and gives back the handler's result. The parsed message still belongs
    // to the caller, which deletes it after the call.
    static i32 command(const std::string &json)
    {
        cJSON *msg = cJSON_Parse(json.c_str());
        const i32 rc = orvalis_server_mqc_handle(msg);
        cJSON_Delete(msg);
        return rc;
    }
    // The frame reaches the server's receiver while one is registered (a
    // stopped server hears nothing, as on the air).
    static void hear(const Bytes &frame)
    {
        if (mgnt_recv_cb cb = vexo_test::FakeWifi::instance().state().mgnt) {
            cb(frame.data(), static_cast<u32>(frame.size()));
        }
    }
    // Sends one opening request: cmd 0 asks for first mode, 1 for second mode. TLV 5 signs the
    // challenge followed by the uuid, and TLV 6 carries the challenge encrypted, so the server can
    // check the first only after decrypting the second.
    static void request(const Peer &p, u8 cmd)
    {
        std::vector<wire::Tlv> tlvs = {{1, {cmd}},
                                       {2, wire::text("pidnewdev0000001")},
                                       {3, wire::text(p.uuid)},
                                       {4, Bytes(p.mac, p.mac + 6)},
                                       {5, wire::hmac_sha256(p.k16(), [&] {
                                            Bytes m = p.ra;
                                            m.insert(m.end(), p.uuid.begin(), p.uuid.end());
                                            return m;
                                        }())},
                                       {6, wire::aes_ecb(p.k16(), p.ra, true, true)}};
        // A second-mode request also carries a signature over the uuid alone.
        if (cmd == 1) {
            tlvs.push_back({10, wire::hmac_sha256(p.k16(), wire::text(p.uuid))});
        }
        // The checksum entry is passed empty, since wire::body works out its value. It has to come
        // last to cover everything before it.
        tlvs.push_back({254, {}});
        hear(wire::probe_request(wire::body(tlvs), p.mac));
    }
    // Sends a device's later messages: cmd 2 acknowledges the configuration, 3 answers the
    // recheck. The proof in tlv9 goes out only with cmd 3 and is ignored otherwise.
    static void reply(const Peer &p, u8 cmd, const Bytes &tlv9 = {})
    {
        std::vector<wire::Tlv> tlvs = {
            {1, {cmd}}, {2, wire::text("pidnewdev0000001")}, {3, wire::text(p.uuid)}, {4, Bytes(p.mac, p.mac + 6)}};
        if (cmd == 3) {
            tlvs.push_back({9, tlv9});
        }
        tlvs.push_back({254, {}});
        hear(wire::probe_request(wire::body(tlvs), p.mac));
    }
    // The server's elements for a device with that command, in order.
    std::vector<Bytes> to(const Peer &p, u8 cmd) const
    {
        std::vector<Bytes> out;
        std::lock_guard<std::mutex> lock(mu_);
        for (const Bytes &f : sent_) {
            // A probe response has its kind, 0x50, in the second byte, while a beacon has 0x80 in
            // the first. The receiver's address starts at byte 4.
            if (f.size() > 1 && f[1] == 0x50 && memcmp(&f[4], p.mac, 6) == 0) {
                const Bytes e = wire::element_of(f);
                if (wire::tlv_value(e, 1) == Bytes{cmd} && wire::tlv_value(e, 3) == wire::text(p.uuid)) {
                    out.push_back(e);
                }
            }
        }
        return out;
    }
    // Looks at everything recorded since the last clear_sent, so a frame that came before the call
    // satisfies it at once.
    bool wait_to(const Peer &p, u8 cmd, int timeout_ms = 10000) const
    {
        return wait_until([&] { return !to(p, cmd).empty(); }, timeout_ms);
    }
    std::vector<Bytes> beacons() const
    {
        std::vector<Bytes> out;
        std::lock_guard<std::mutex> lock(mu_);
        for (const Bytes &f : sent_) {
            if (!f.empty() && f[0] == 0x80) {
                out.push_back(wire::element_of(f));
            }
        }
        return out;
    }
    void clear_sent()
    {
        std::lock_guard<std::mutex> lock(mu_);
        sent_.clear();
    }
    // Request, ack, the server's recheck checked and answered; the session key.
    // Asks as a device does, every 250 ms, until the request ack comes.
    bool ask(const Peer &p, u8 cmd)
    {
        // Forty rounds of 250 ms give the server about ten seconds. The request is sent again each
        // round because a single one may go unanswered.
        for (int i = 0; i < 40; ++i) {
            request(p, cmd);
            if (wait_to(p, 0x82, 250)) {
                return true;
            }
        }
        return false;
    }
    // Checks are EXPECT because the fatal kind needs a function returning void. If no recheck
    // came, at(0) throws and ends the test there.
    Bytes through_check(const Peer &p, u8 cmd)
    {
        EXPECT_TRUE(ask(p, cmd));
        EXPECT_TRUE(wait_to(p, 0x83));
        const Bytes recheck = to(p, 0x83).at(0);
        // The server can sign the challenge only after decrypting it, so this value shows that it
        // holds the device's auth key.
        EXPECT_EQ(wire::tlv_value(recheck, 7), wire::hmac_sha256(p.k16(), p.ra));
        const Bytes rb = wire::aes_ecb(p.k16(), wire::tlv_value(recheck, 8), false, true);
        EXPECT_EQ(rb.size(), 16u);
        // The device proves itself the same way, by signing the server's decrypted challenge.
        reply(p, 3, wire::hmac_sha256(p.k16(), rb));
        std::string t;
        char two[3];
        // The two challenges are XORed and written as lower-case hex: 0x21 with 0x0f gives 0x2e,
        // added as "2e". The bound on rb keeps the loop in range when the size check above has
        // failed, as EXPECT does not stop.
        for (size_t i = 0; i < 16 && i < rb.size(); ++i) {
            snprintf(two, sizeof(two), "%02x", p.ra[i] ^ rb[i]);
            t += two;
        }
        // The 32 hex characters are encrypted as text, and the first cipher block is the session
        // key.
        const Bytes enc = wire::aes_ecb(p.k16(), wire::text(t), true, true);
        return Bytes(enc.begin(), enc.begin() + 16);
    }
    // Decrypts TLV 255 of a configuration with the session key. The plain text is a bare TLV list,
    // so the OUI is put in front to give tlvs_of the form it parses. Callers check the size of the
    // result before they index it.
    static std::vector<wire::Tlv> blob_tlvs(const Bytes &cfg, const Bytes &key)
    {
        const Bytes plain = wire::aes_ecb(key, wire::tlv_value(cfg, 255), false, true);
        std::vector<wire::Tlv> out;
        Bytes as_body = wire::kOui;
        as_body.insert(as_body.end(), plain.begin(), plain.end());
        wire::tlvs_of(as_body, &out);
        return out;
    }

    // Guards sent_; mutable so that the const readers can lock it.
    mutable std::mutex mu_;
    std::vector<Bytes> sent_;
};

TEST_F(OrvalisServer, FirstModeWithTokenAtStartEndToEnd)
{
    vexo_test::LogCapture logs;
    ASSERT_EQ(command(R"({"data":{"devConfig":"start","serverTimeout":120,"clientTimeout":30,"token":"TOKmark9"}})"),
              0);
    ASSERT_TRUE(wait_until([&] { return !beacons().empty(); }));
    // The beacon advertises the command's client timeout, token or not.
    EXPECT_EQ(beacons()[0], wire::beacon_body(30));
    const Peer p = peer(1);
    const Bytes key = through_check(p, 0);
    ASSERT_TRUE(wait_to(p, 0x80));
    const Bytes cfg = to(p, 0x80).at(0);
    // Two CRCs: the first over the body up to TLV 8, the last over all.
    std::vector<wire::Tlv> tlvs;
    ASSERT_TRUE(wire::tlvs_of(cfg, &tlvs));
    ASSERT_EQ(tlvs.size(), 9u);
    EXPECT_EQ(tlvs[6].type, 254);
    EXPECT_EQ(tlvs[8].type, 254);
    // Rebuilds the element with both checksum entries empty, so that wire::body computes them
    // anew. Equality of all bytes then proves both checksums and the order of the TLVs.
    EXPECT_EQ(cfg, wire::body({tlvs[0], tlvs[1], tlvs[2], tlvs[3], tlvs[4], tlvs[5], {254, {}}, tlvs[7], {254, {}}}));
    const auto plain = blob_tlvs(cfg, key);
    ASSERT_EQ(plain.size(), 3u);
    EXPECT_EQ(plain[0].value, wire::text(kRouterSsid));
    EXPECT_EQ(plain[1].value, wire::text(kRouterPass));
    EXPECT_EQ(plain[2].value, wire::text("TOKmark9"));
    EXPECT_EQ(count(cloud_sim::kAssistConfigApi), 1);
    EXPECT_EQ(count(cloud_sim::kAssistRelationApi), 0);

    // The ack ends the exchange: nothing more goes to the device.
    reply(p, 2);
    const size_t n = to(p, 0x80).size();
    // Copies sent before the ack took effect are dropped here. The twelve new beacons then give
    // the server time in which a further copy would have shown.
    clear_sent();
    ASSERT_TRUE(wait_until([&] { return beacons().size() >= 12; }));
    EXPECT_TRUE(to(p, 0x80).empty()) << n;

    // With the token the stop ends the server at once; holds balanced.
    ASSERT_EQ(command(R"({"data":{"devConfig":"stop"}})"), 0);
    EXPECT_EQ(orvalis_ctx().server.load(), nullptr);
    const auto lp = vexo_test::FakeWifi::instance().calls("set_lp_mode");
    ASSERT_EQ(lp.size(), 2u);
    EXPECT_EQ(lp[0].nums.at(0), 0);
    EXPECT_EQ(lp[1].nums.at(0), 1);
    for (const char *secret : {"ROUTERPASS-marker", "TOKmark9", "PEERKEY-marker"}) {
        EXPECT_EQ(logs.count(secret), 0) << secret;
    }
}

TEST_F(OrvalisServer, FirstModeWithoutTokenReportsTheDeviceAndWaitsForTheCloud)
{
    vexo_test::LogCapture logs;
    ASSERT_EQ(command(R"({"data":{"devConfig":"start","serverTimeout":120,"clientTimeout":30}})"), 0);
    const Peer p = peer(7);
    // Called for the exchange only: without a token no configuration follows, so the session key
    // is not needed.
    through_check(p, 0);
    // The report goes out as protocol 63; with MQTT offline it is retried
    // every 50 ticks while the device waits without its configuration.
    const std::string report = std::string("rsp:{\"uuid\":\"") + p.uuid +
                               "\",\"pid\":\"pidnewdev0000001\",\"mac\":\"02cc00000007\"}";
    ASSERT_TRUE(logs.wait_for(report));
    EXPECT_TRUE(logs.wait_for("orvalis_server_mqc_reply err: -5890"));
    EXPECT_TRUE(to(p, 0x80).empty());
    // The cloud's permission for an unlisted device changes nothing; for the
    // listed one the server stops beaconing and waits for the report's end.
    EXPECT_EQ(orvalis_server_add_device("TOKmark9", "uuid-unknown"), -6);
    EXPECT_EQ(orvalis_server_add_device("TOKmark9", p.uuid.c_str()), 0);
    EXPECT_EQ(orvalis_server_add_device("TOKmark9", p.uuid.c_str()), 3);
    // The handler returns 0 although the stop is refused; the refusal shows only in the log line
    // checked next.
    EXPECT_EQ(command(R"({"data":{"devConfig":"stop"}})"), 0);
    EXPECT_TRUE(logs.wait_for("orvalis_server_discover_stop err:-1")) << "no stop while waiting for the token";
    // Another start serves again.
    ASSERT_EQ(command(R"({"data":{"devConfig":"start","serverTimeout":120,"clientTimeout":30,"token":"TOKmark9"}})"),
              0);
    EXPECT_TRUE(wait_to(p, 0x84)) << "the listed device is cancelled";
    EXPECT_TRUE(ask(peer(8), 0));
}

TEST_F(OrvalisServer, WrongRbProofKeepsTheDeviceInTheRecheck)
{
    ASSERT_EQ(command(R"({"data":{"devConfig":"start","serverTimeout":120,"clientTimeout":30,"token":"TOKmark9"}})"),
              0);
    const Peer p = peer(2);
    ASSERT_TRUE(ask(p, 0));
    ASSERT_TRUE(wait_to(p, 0x83));
    // The proof has the 32 bytes of a real HMAC-SHA256, so it is refused for its value and not its
    // length.
    reply(p, 3, Bytes(32, 0x77));
    const size_t rechecks = to(p, 0x83).size();
    // Ten more rechecks after the wrong proof show that the device is still being asked, not
    // dropped or moved on.
    ASSERT_TRUE(wait_until([&] { return to(p, 0x83).size() >= rechecks + 10; }));
    EXPECT_TRUE(to(p, 0x80).empty());
}

// The budget: a device that keeps failing the proof is asked again every
// third tick for 600 ticks (a minute), then cancelled and no longer served.
TEST_F(OrvalisServer, AWrongProofUntilTheBudgetEndsCancelsTheDevice)
{
    ASSERT_EQ(command(R"({"data":{"devConfig":"start","serverTimeout":120,"clientTimeout":30,"token":"TOKmark9"}})"),
              0);
    const Peer p = peer(3);
    ASSERT_TRUE(ask(p, 0));
    ASSERT_TRUE(wait_to(p, 0x83));
    reply(p, 3, Bytes(32, 0x77));
    // A minute of frames to scan: looked at five times a second.
    ASSERT_TRUE(wait_until([&] { return !to(p, ORVALIS_CMD_CANCEL).empty(); }, 120000, 200))
        << "cancelled when its budget is spent";
    const size_t rechecks = to(p, 0x83).size();
    // One recheck every third tick makes about 200 in 600 ticks; half of that is demanded, to
    // leave room for a slow machine.
    EXPECT_GE(rechecks, 100u) << "asked again while the budget lasted";
    EXPECT_TRUE(to(p, 0x80).empty()) << "never configured";
}

TEST_F(OrvalisServer, SecondModeServesOnlyTheFamily)
{
    ASSERT_EQ(orvalis_server_second_start(120, nullptr, nullptr), 0);
    const Peer in = peer(3), out = peer(4), first = peer(5);
    // Has to be set before the device's request, since the server's answer depends on what the
    // cloud says about the family.
    cloud_sim::assist_set_family(out.uuid, false);
    // A first config request is refused by a second-mode server.
    request(first, 0);
    const Bytes key = through_check(in, 1);
    ASSERT_TRUE(wait_to(in, 0x81));
    const auto plain = blob_tlvs(to(in, 0x81).at(0), key);
    ASSERT_EQ(plain.size(), 2u) << "no token in second mode";
    EXPECT_EQ(plain[1].value, wire::text(kRouterPass));
    request(out, 1);
    ASSERT_TRUE(wait_to(out, 0x84));
    EXPECT_TRUE(to(out, 0x83).empty());
    // Checked last, after two other devices were answered, so the server has had time to reply to
    // the first-mode request if it were going to.
    EXPECT_TRUE(to(first, 0x82).empty());
}

TEST_F(OrvalisServer, CommandsWithoutTheirMembersAreRefused)
{
    vexo_test::LogCapture logs;
    // A missing client timeout and, next, a server timeout given as text are both refused with -2,
    // and neither leaves a server behind.
    EXPECT_EQ(command(R"({"data":{"devConfig":"start","serverTimeout":120}})"), -2);
    EXPECT_EQ(command(R"({"data":{"devConfig":"start","serverTimeout":"120","clientTimeout":30}})"), -2);
    EXPECT_EQ(orvalis_ctx().server.load(), nullptr);
    EXPECT_EQ(command(R"({"data":{"devConfig":"addDevice","devIds":["a"]}})"), -2);
    EXPECT_EQ(command(R"({"data":{"devConfig":"cancel"}})"), -9);
    EXPECT_EQ(command(R"({"data":{"devConfig":"cancel","devIds":["x",5]}})"), -9);
    // A devConfig that is not text, or a message without data, is passed over with 0 rather than
    // refused.
    EXPECT_EQ(command(R"({"data":{"devConfig":7}})"), 0);
    EXPECT_EQ(command(R"({"nodata":1})"), 0);
    EXPECT_EQ(orvalis_server_stop_discovery(), -1);
}

TEST_F(OrvalisServer, CancelReachesOnlyListedDevices)
{
    ASSERT_EQ(orvalis_server_second_start(120, nullptr, nullptr), 0);
    const Peer listed = peer(9), unlisted = peer(10);
    ASSERT_TRUE(ask(listed, 1));
    // The unlisted uuid comes first, so the cancel of the listed one also shows that an unknown
    // entry does not end the walk through the list.
    const std::string cmd = R"({"data":{"devConfig":"cancel","devIds":[")" + unlisted.uuid + R"(",")" + listed.uuid +
                            R"("]}})";
    ASSERT_EQ(command(cmd), 0);
    EXPECT_TRUE(wait_to(listed, 0x84));
    EXPECT_TRUE(to(unlisted, 0x84).empty());
}

TEST_F(OrvalisServer, SeventeenthDeviceIsIgnored)
{
    vexo_test::LogCapture logs;
    ASSERT_EQ(command(R"({"data":{"devConfig":"start","serverTimeout":120,"clientTimeout":30,"token":"TOKmark9"}})"),
              0);
    ASSERT_TRUE(wait_until([&] { return !beacons().empty(); }));
    // Numbers 0 to 15 fill the sixteen places and 16 finds the list full. The loop below repeats
    // only the first sixteen, so the last device stays outside.
    for (int i = 0; i < 17; ++i) {
        request(peer(i), 0);
    }
    for (int i = 0; i < 16; ++i) {
        EXPECT_TRUE(ask(peer(i), 0)) << i;
    }
    EXPECT_TRUE(logs.wait_for("orvalis client list full"));
    // No device here answers a recheck, so the configuration is fetched from the cloud before the
    // proof. The exact count below rules out a seventeenth fetch.
    ASSERT_TRUE(wait_until([&] { return count(cloud_sim::kAssistConfigApi) >= 16; }, 30000));
    EXPECT_TRUE(to(peer(16), 0x82).empty());
    EXPECT_EQ(count(cloud_sim::kAssistConfigApi), 16);
}

TEST_F(OrvalisServer, NoBeaconsWhileTheStationIsDisconnected)
{
    auto &wifi = vexo_test::FakeWifi::instance();
    auto st = wifi.state();
    st.station = WSS_IDLE;
    wifi.set_state(st);
    ASSERT_EQ(orvalis_server_second_start(120, nullptr, nullptr), 0);
    EXPECT_FALSE(wait_until([&] { return !beacons().empty(); }, 600));
    // The state is read afresh, because it also holds the receiver registered by the start;
    // writing back the older copy would undo that.
    st = wifi.state();
    st.station = WSS_GOT_IP;
    wifi.set_state(st);
    EXPECT_TRUE(wait_until([&] { return !beacons().empty(); }));
}

TEST_F(OrvalisServer, StopWithoutDevicesEndsAtOnceAndWithDevicesLater)
{
    ASSERT_EQ(command(R"({"data":{"devConfig":"start","serverTimeout":120,"clientTimeout":30}})"), 0);
    ASSERT_TRUE(wait_until([&] { return !beacons().empty(); }));
    ASSERT_EQ(orvalis_server_stop_discovery(), 0);
    EXPECT_EQ(orvalis_ctx().server.load(), nullptr);

    ASSERT_EQ(command(R"({"data":{"devConfig":"start","serverTimeout":120,"clientTimeout":30}})"), 0);
    ASSERT_TRUE(wait_until([&] { return beacons().size() >= 2; }));
    ASSERT_TRUE(ask(peer(6), 0));
    ASSERT_EQ(orvalis_server_stop_discovery(), 0);
    // With a device listed and no token, the stop ends discovery but keeps the server, unlike the
    // stop above with an empty list.
    EXPECT_NE(orvalis_ctx().server.load(), nullptr) << "ends 100 s later";
    EXPECT_EQ(orvalis_server_stop_discovery(), -1) << "discovery already ended";
    // A restart cancels the listed device.
    ASSERT_EQ(orvalis_server_second_start(120, nullptr, nullptr), 0);
    EXPECT_TRUE(wait_to(peer(6), 0x84));
}

TEST_F(OrvalisServer, HostStartsAndStopsRaceTheTick)
{
    std::atomic<bool> done{false};
    // Feeds requests from four devices on a thread of its own, so they can arrive at any point of
    // a start or stop, including when no receiver is registered.
    std::thread air([&] {
        int i = 0;
        while (!done) {
            request(peer(i++ % 4), 1);
            std::this_thread::yield();
        }
    });
    for (int round = 0; round < 15; ++round) {
        ASSERT_EQ(orvalis_server_second_start(120, nullptr, nullptr), 0);
        // Counted after the start, so the wait needs a further beacon and each round stops a
        // server that is really running.
        const size_t seen = beacons().size();
        ASSERT_TRUE(wait_until([&] { return beacons().size() > seen; }));
        ASSERT_EQ(orvalis_server_stop_discovery(), 0);
    }
    done = true;
    // Joined before the last check, so no request is still inside the receiver when the fixture is
    // taken down.
    air.join();
    EXPECT_EQ(orvalis_ctx().server.load(), nullptr);
}

}  // namespace
