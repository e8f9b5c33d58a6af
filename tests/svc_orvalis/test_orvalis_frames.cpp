// The assisted-pairing carrier in this process: element bodies against the
// wire-format builder, CRC rules, the element and beacon readers, parsing
// into the peer record and the dispatch to the roles, the low-power toggles.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "fake_host_tables.h"
#include "log_capture.h"
#include "orvalis_frame_builder.h"
#include "orvalis_internal.h"
#include "runtime_env.h"
#include "svc_orvalis.h"
#include "sys_timer.h"

namespace
{

namespace wire = vexo_test::orv_wire;
using wire::Bytes;

// GoogleTest takes ownership of the environment object and runs its SetUp once, before the first
// test. The variable is there so that the registration happens during static initialisation, ahead
// of main.
const auto *const g_env = ::testing::AddGlobalTestEnvironment(new vexo_test::RuntimeEnv(false));

// The leading 0x02 marks both addresses as locally administered unicast ones. They differ in every
// byte after the first, so a swapped source and destination shows up in a comparison.
const u8 kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const u8 kPeer[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};

// What the role hooks saw.
struct Seen {
    // Guards the other fields. The hooks take it while a frame is being received, so a test must
    // lock it after receive() returns; holding it across the call would hang.
    std::mutex mu;
    // Pairs of command and peer record in order of arrival. The records are copies, so the checks
    // don't depend on how long the carrier keeps its own.
    std::vector<std::pair<u8, orvalis_client_info_t>> server, client;
    Bytes blob;
    int beacons = 0;
};
Seen g_seen;

i32 server_hook(orvalis_server_t *, u8 cmd, orvalis_client_info_t *rec)
{
    std::lock_guard<std::mutex> lock(g_seen.mu);
    g_seen.server.push_back({cmd, *rec});
    return 0;
}
i32 client_hook(orvalis_client_t *, u8 cmd, const orvalis_client_info_t *rec, const u8 *blob, u32 n)
{
    std::lock_guard<std::mutex> lock(g_seen.mu);
    g_seen.client.push_back({cmd, *rec});
    // assign() replaces the old content, so after several frames the blob is that of the last one,
    // while the records pile up.
    g_seen.blob.assign(blob, blob + n);
    return 0;
}
i32 beacon_hook(orvalis_client_t *, const u8 *, u32, s8)
{
    std::lock_guard<std::mutex> lock(g_seen.mu);
    ++g_seen.beacons;
    return 0;
}

// Fixture that joins the carrier to the fakes on both sides: frames it sends are collected in
// sent, and frames handed to receive() end up in g_seen through the role hooks. The fake wifi, the
// carrier context and g_seen outlive a test, so SetUp and TearDown have to reset them.
class OrvalisFrames : public ::testing::Test
{
   protected:
    void SetUp() override
    {
        auto &wifi = vexo_test::FakeWifi::instance();
        wifi.reset();
        // st is a copy of the fake's state, so the new address has no effect until set_state().
        vexo_test::WifiState st = wifi.state();
        memcpy(st.mac[0].mac, kMac, 6);
        wifi.set_state(st);
        wifi.install();
        // The hook captures this fixture, so it must be gone before the fixture is destroyed;
        // TearDown clears it first.
        vexo_test::fake_wifi_set_send_hook([this](const u8 *f, u32 n) {
            std::lock_guard<std::mutex> lock(sent_mu);
            sent.emplace_back(f, f + n);
        });
        std::lock_guard<std::mutex> lock(g_seen.mu);
        g_seen.server.clear();
        g_seen.client.clear();
        g_seen.blob.clear();
        g_seen.beacons = 0;
    }
    void TearDown() override
    {
        vexo_test::fake_wifi_set_send_hook({});
        // The context is global and may still point at role_a and role_b, which die with this
        // fixture.
        detach_roles();
    }
    // Stand-in role objects: the receive path only passes them on.
    void attach_roles(bool server, bool client)
    {
        auto &ctx = orvalis_ctx();
        ctx.server_cmd = server_hook;
        ctx.client_cmd = client_hook;
        ctx.beacon_check = beacon_hook;
        // The two int members merely lend distinct non-null addresses; a null pointer stands for a
        // role that is not running.
        ctx.server = server ? reinterpret_cast<orvalis_server_t *>(&role_a) : nullptr;
        ctx.client = client ? reinterpret_cast<orvalis_client_t *>(&role_b) : nullptr;
    }
    static void detach_roles()
    {
        auto &ctx = orvalis_ctx();
        // The role pointers go before the hooks, so at no step is a role set whose hook is already
        // null.
        ctx.server = nullptr;
        ctx.client = nullptr;
        ctx.server_cmd = nullptr;
        ctx.client_cmd = nullptr;
        ctx.beacon_check = nullptr;
    }
    // Feeds one raw frame to the carrier's receive callback. The default signal is not 0 because a
    // beacon with rssi 0 is not passed to the client. The length is cut to 16 bits, so frames must
    // stay below 65536 bytes.
    static void receive(const Bytes &f, s8 rssi = -40)
    {
        orvalis_recv_data_handle_cb(nullptr, f.data(), static_cast<u16>(f.size()), rssi);
    }
    std::mutex sent_mu;
    std::vector<Bytes> sent;
    int role_a = 0, role_b = 0;
};

TEST_F(OrvalisFrames, ConfigInfoBodyWithTwoCrcsMatchesTheWireFormat)
{
    const Bytes uuid = wire::text("uuid-0001"), pid = wire::text("pid001"), a(32, 0xA1), b(32, 0xB2);
    const Bytes blob = wire::cfg_blob(Bytes(16, 7), "router", "secret", nullptr);
    u8 *buf = nullptr;
    i32 pos = orvalis_frame_malloc(&buf);
    // Writing starts after the three OUI bytes. Each setter returns the position behind its TLV,
    // which is type, length and value: the one-byte command moves it from 3 to 6.
    ASSERT_EQ(pos, 3);
    u8 cmd = 0x81;
    u16 at = static_cast<u16>(pos);
    at = orvalis_frame_data_set(buf, at, 1, &cmd, 1);
    at = orvalis_frame_data_set(buf, at, 2, pid.data(), static_cast<u8>(pid.size()));
    at = orvalis_frame_data_set(buf, at, 3, uuid.data(), static_cast<u8>(uuid.size()));
    at = orvalis_frame_data_set(buf, at, 4, kPeer, 6);
    at = orvalis_frame_data_set(buf, at, 7, a.data(), 32);
    at = orvalis_frame_data_set(buf, at, 8, b.data(), 32);
    // The setter takes no value because it computes the CRC from the bytes already in the buffer,
    // so it has to follow everything it covers. The second call, after the blob, closes the whole
    // body.
    at = orvalis_frame_crc_set(buf, at);
    at = orvalis_frame_data_set(buf, at, 255, blob.data(), static_cast<u8>(blob.size()));
    at = orvalis_frame_crc_set(buf, at);
    const Bytes want = wire::body({{1, {0x81}},
                                   {2, pid},
                                   {3, uuid},
                                   {4, Bytes(kPeer, kPeer + 6)},
                                   {7, a},
                                   {8, b},
                                   {wire::kCrc, {}},
                                   {255, blob},
                                   {wire::kCrc, {}}});
    EXPECT_EQ(Bytes(buf, buf + at), want);
    EXPECT_EQ(orvalis_frame_crc_check(buf, at), 1);
    orvalis_frame_free(buf);
}

TEST_F(OrvalisFrames, EveryMessageGoesOutFiveTimesInItsFrameKind)
{
    const Bytes uuid = wire::text("uuid-0002");
    const u8 cmd = ORVALIS_CMD_ACK_RSP;
    // The CRC entry has neither data nor length; the sender works out the value, and its place in
    // the list decides where it goes.
    const orvalis_tlv_s tlvs[] = {{ORVALIS_TLV_CMD, &cmd, 1},
                                  {ORVALIS_TLV_UUID, uuid.data(), static_cast<u8>(uuid.size())},
                                  {ORVALIS_TLV_CRC, nullptr, 0}};
    // true sends probe requests, here without SSID or destination; false sends probe responses,
    // which name both. Five copies of each give frames 0 to 4 and 5 to 9.
    ASSERT_EQ(orvalis_frame_send(tlvs, 3, true, nullptr, kMac, nullptr), 0);
    ASSERT_EQ(orvalis_frame_send(tlvs, 3, false, "router", kMac, kPeer), 0);
    std::lock_guard<std::mutex> lock(sent_mu);
    ASSERT_EQ(sent.size(), 10u);
    const Bytes body = wire::body({{1, {cmd}}, {3, uuid}, {wire::kCrc, {}}});
    for (size_t i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i][0], 0x00);
        // The frame control field lies high byte first in these buffers, so the frame kind is in
        // byte 1: 0x40 is a probe request, 0x50 a probe response.
        EXPECT_EQ(sent[i][1], i < 5 ? 0x40 : 0x50);
        EXPECT_EQ(wire::element_of(sent[i]), body);
        EXPECT_EQ(0, memcmp(&sent[i][10], kMac, 6));
    }
    // The receiver address starts at byte 4 and the sender address at byte 10.
    EXPECT_EQ(0, memcmp(&sent[5][4], kPeer, 6));
}

TEST_F(OrvalisFrames, CrcRules)
{
    // Five bytes cannot hold the six-byte CRC TLV, so the check fails instead of reading before
    // the buffer.
    EXPECT_EQ(orvalis_frame_crc_check(Bytes(5, 0).data(), 5), 0);
    // The two bytes before the value are not looked at.
    Bytes b = wire::body({{1, {2}}, {wire::kCrc, {}}});
    // The CRC TLV fills the last six bytes: type at size - 6, length at size - 5, then the four
    // value bytes. The checker finds the value by its distance from the end, not by its type.
    b[b.size() - 6] = 0x33;
    b[b.size() - 5] = 0x44;
    EXPECT_EQ(orvalis_frame_crc_check(b.data(), static_cast<u32>(b.size())), 1);
    b.back() ^= 1;
    EXPECT_EQ(orvalis_frame_crc_check(b.data(), static_cast<u32>(b.size())), 0);

    // A config info whose last CRC is wrong is dropped though its first is right.
    attach_roles(true, true);
    Bytes info = wire::body({{1, {0x80}}, {3, wire::text("u")}, {wire::kCrc, {}}, {255, Bytes(16, 1)},
                             {wire::kCrc, {}}});
    // The flip hits the last byte of the final CRC and leaves the first CRC intact, which shows
    // that the frame is judged by the one at its end.
    info.back() ^= 0x80;
    vexo_test::LogCapture logs;
    receive(wire::probe_response(info, "r", kPeer, kMac));
    EXPECT_EQ(logs.count("orvalis_frame_crc_check err!"), 1);
    // Frames of other makers are ignored without a line.
    Bytes other = wire::body({{1, {0}}, {wire::kCrc, {}}});
    // With a changed OUI byte the element is no longer recognised, so the CRC check isn't reached
    // and the log count below stays at 1.
    other[0] = 0x00;
    receive(wire::probe_request(other, kPeer));
    EXPECT_EQ(logs.count("orvalis_frame_crc_check"), 1);
    std::lock_guard<std::mutex> lock(g_seen.mu);
    EXPECT_TRUE(g_seen.server.empty());
    EXPECT_TRUE(g_seen.client.empty());
}

TEST_F(OrvalisFrames, FindOuiWalksFromTheFrameKindsFirstElement)
{
    const Bytes body = wire::body({{1, {0}}, {wire::kCrc, {}}});
    const Bytes req = wire::probe_request(body, kPeer);
    const u8 *e = orvalis_find_oui(req.data(), static_cast<u32>(req.size()), wire::kOui.data());
    ASSERT_NE(e, nullptr);
    // 24 bytes of header plus the two-byte empty SSID element.
    EXPECT_EQ(e - req.data(), 26);  // after the empty SSID element
    const Bytes rsp = wire::probe_response(body, "abc", kMac, kPeer);
    e = orvalis_find_oui(rsp.data(), static_cast<u32>(rsp.size()), wire::kOui.data());
    ASSERT_NE(e, nullptr);
    // 24 bytes of header and 12 of fixed fields make 36; the SSID element "abc" adds 2 + 3.
    EXPECT_EQ(e - rsp.data(), 36 + 5);
    const Bytes bcn = wire::beacon(kMac, 6, "", wire::beacon_body(30));
    EXPECT_NE(orvalis_find_oui(bcn.data(), static_cast<u32>(bcn.size()), wire::kOui.data()), nullptr);
    // Another frame kind has none; an element cut short is not returned.
    Bytes data_frame = req;
    data_frame[1] = 0x08;
    EXPECT_EQ(orvalis_find_oui(data_frame.data(), static_cast<u32>(data_frame.size()), wire::kOui.data()), nullptr);
    // The element ends with the frame, so dropping one byte makes its length run past the end.
    EXPECT_EQ(orvalis_find_oui(req.data(), static_cast<u32>(req.size() - 1), wire::kOui.data()), nullptr);
    // An element of another OUI comes first and is skipped.
    Bytes two = req;
    const Bytes foreign = {0xDD, 4, 0x00, 0x50, 0xF2, 0x01};
    two.insert(two.begin() + 26, foreign.begin(), foreign.end());
    e = orvalis_find_oui(two.data(), static_cast<u32>(two.size()), wire::kOui.data());
    ASSERT_NE(e, nullptr);
    // The foreign element takes six bytes, id, length and four of content, which moves the match
    // from 26 to 32.
    EXPECT_EQ(e - two.data(), 32);
}

TEST_F(OrvalisFrames, BeaconReaderNeedsSsidRatesAndChannelInOrder)
{
    const std::string long_ssid(40, 'S');
    Bytes bcn = wire::beacon(kMac, 11, "home", wire::beacon_body(0));
    wifi_ap_info_s ap;
    ASSERT_EQ(orvalis_beacon_info_get(bcn.data(), static_cast<u32>(bcn.size()), -33, &ap), 0);
    EXPECT_EQ(ap.channel, 11);
    EXPECT_EQ(ap.rssi, -33);
    EXPECT_STREQ(ap.ssid, "home");
    EXPECT_EQ(ap.ssid_len, 4);
    EXPECT_EQ(0, memcmp(ap.bssid, kMac, 6));

    Bytes cut = wire::beacon(kMac, 2, long_ssid, {});
    ASSERT_EQ(orvalis_beacon_info_get(cut.data(), static_cast<u32>(cut.size()), -1, &ap), 0);
    EXPECT_EQ(ap.ssid_len, 32);
    // Building a string from ap.ssid also shows that a terminator follows the 32nd character,
    // though the element carried 40.
    EXPECT_EQ(std::string(ap.ssid), long_ssid.substr(0, 32));

    Bytes swapped = bcn;
    swapped[36] = 1;  // the first element is not the SSID
    vexo_test::LogCapture logs;
    EXPECT_EQ(orvalis_beacon_info_get(swapped.data(), static_cast<u32>(swapped.size()), -1, &ap), -1);
    EXPECT_EQ(logs.count("beacon rate id error:1"), 1);
    Bytes no_ds = bcn;
    // The SSID element at 36 takes 2 + 4 bytes and the rates element six more, so byte 48 is the
    // id of the channel element.
    no_ds[36 + 6 + 6] = 5;
    EXPECT_EQ(orvalis_beacon_info_get(no_ds.data(), static_cast<u32>(no_ds.size()), -1, &ap), -1);
    EXPECT_EQ(logs.count("beacon channel id error:5"), 1);

    // The fill pattern makes any write visible. A result of 0 alone does not mean that the record
    // was filled: a frame of another kind also returns 0.
    memset(&ap, 0x5A, sizeof(ap));
    Bytes rsp = wire::probe_response(wire::beacon_body(0), "x", kMac, kPeer);
    EXPECT_EQ(orvalis_beacon_info_get(rsp.data(), static_cast<u32>(rsp.size()), -1, &ap), 0);
    EXPECT_EQ(ap.channel, 0x5A) << "not a beacon: untouched";
    EXPECT_EQ(orvalis_beacon_info_get(nullptr, 10, -1, &ap), -2);
    EXPECT_EQ(orvalis_beacon_info_get(bcn.data(), 0, -1, &ap), -2);
    // Cut anywhere, the reader never reads past the end.
    for (size_t n = 1; n < 50; ++n) {
        orvalis_beacon_info_get(bcn.data(), static_cast<u32>(n), -1, &ap);
    }
}

// Overlong values are cut to their field, 40 uuid characters to 25, 20 pid characters to 16 and 40
// hash bytes to 32, and an unknown type is logged and skipped without ending the walk.
TEST_F(OrvalisFrames, ParsingFillsThePeerRecordForBothRoles)
{
    attach_roles(true, true);
    const Bytes uuid40(40, 'u');
    const Bytes pid20 = wire::text("pppppppppppppppppppp");
    const Bytes blob(32, 0x42);
    const Bytes body = wire::body({{2, pid20},
                                   {3, uuid40},
                                   {11, Bytes(3, 9)},
                                   {4, Bytes(kPeer, kPeer + 6)},
                                   {9, Bytes(32, 0x99)},
                                   {10, Bytes(40, 0x10)},
                                   {255, blob},
                                   {wire::kCrc, {}}});
    vexo_test::LogCapture logs;
    receive(wire::probe_request(body, kPeer));
    EXPECT_EQ(logs.count("UNSUPPORT TYPE 11, len 3"), 1);
    std::lock_guard<std::mutex> lock(g_seen.mu);
    ASSERT_EQ(g_seen.server.size(), 1u);
    ASSERT_EQ(g_seen.client.size(), 1u);
    const orvalis_client_info_t &rec = g_seen.server[0].second;
    EXPECT_EQ(g_seen.server[0].first, 0) << "no TLV 1 counts as command 0";
    EXPECT_EQ(std::string(rec.uuid), std::string(25, 'u'));
    EXPECT_EQ(std::string(rec.pid), std::string(16, 'p'));
    EXPECT_EQ(0, memcmp(rec.mac, kPeer, 6));
    EXPECT_EQ(Bytes(rec.hmac_random_b, rec.hmac_random_b + 32), Bytes(32, 0x99));
    EXPECT_EQ(Bytes(rec.uuid_hmac, rec.uuid_hmac + 32), Bytes(32, 0x10));
    EXPECT_EQ(g_seen.blob, blob);
}

TEST_F(OrvalisFrames, AnOverrunningTlvEndsTheWalk)
{
    attach_roles(true, false);
    // The CRC is right, but TLV 3 claims more bytes than follow it.
    Bytes body = wire::kOui;
    body.insert(body.end(), {1, 1, 3, 2, 2, 'a', 'b', 3, 200, 'x'});
    // The CRC covers the OUI and all TLVs before its own, and its value is stored low byte first.
    const u32 c = wire::crc32(body.data(), body.size());
    body.insert(body.end(), {254, 4, u8(c), u8(c >> 8), u8(c >> 16), u8(c >> 24)});
    receive(wire::probe_request(body, kPeer));
    std::lock_guard<std::mutex> lock(g_seen.mu);
    ASSERT_EQ(g_seen.server.size(), 1u);
    // TLV 3 claims 200 bytes where 7 follow: the 'x' and the six-byte CRC TLV. The walk stops
    // there, yet the frame is still dispatched with the command and pid read so far, and the uuid
    // stays empty.
    EXPECT_EQ(g_seen.server[0].first, 3);
    EXPECT_STREQ(g_seen.server[0].second.pid, "ab");
    EXPECT_STREQ(g_seen.server[0].second.uuid, "");
}

TEST_F(OrvalisFrames, BeaconsReachTheClientOnlyWithSignal)
{
    const Bytes bcn = wire::beacon(kMac, 6, "", wire::beacon_body(30));
    receive(bcn, -40);  // no client yet
    attach_roles(true, true);
    // An rssi of 0 counts as no signal. Of the three beacons, the first finds no client and this
    // one is dropped, which leaves a count of 1.
    receive(bcn, 0);
    receive(bcn, -40);
    std::lock_guard<std::mutex> lock(g_seen.mu);
    EXPECT_EQ(g_seen.beacons, 1);
    EXPECT_TRUE(g_seen.server.empty());
}

TEST_F(OrvalisFrames, NestedHoldsRestoreTheIntervalOfTheFirst)
{
    const i32 before = system_timer_get_sleep_interval();
    // 50 differs from the 10 that a hold sets, so the checks can tell a restored interval from a
    // held one.
    system_timer_set_sleep_interval(50);
    orvalis_lp_mode_disable();
    EXPECT_EQ(system_timer_get_sleep_interval(), 10);
    // The second hold finds the interval already at 10. Saving that value would lose the 50, so
    // the interval kept is the one from before the first hold, and it returns when the last hold
    // is released.
    orvalis_lp_mode_disable();
    orvalis_lp_mode_enable();
    EXPECT_EQ(system_timer_get_sleep_interval(), 10) << "one hold is still taken";
    orvalis_lp_mode_enable();
    EXPECT_EQ(system_timer_get_sleep_interval(), 50);
    // The interval is shared by the whole process, so the value found at the start is put back for
    // later tests.
    system_timer_set_sleep_interval(before);
}

}  // namespace
