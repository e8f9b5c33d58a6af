// Smart pairing's controller over the simulated Wi-Fi table: phones'
// frames synthesised from the 802.11 and pairing formats reach it through
// the platform's sniffer callback, hops and the 30 s retry run on the test
// tick, authentication frames are the table's recorded sends.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_clock.h"
#include "fake_host_tables.h"
#include "log_capture.h"
#include "mc_key.h"
#include "mem_pool.h"
#include "netcfg_decoders.h"
#include "pairing_encoders.h"
#include "runtime_base.h"
#include "sys_timer.h"
#include "tick_env.h"
#include "uni_module.h"
#include "vexo_settings.h"
#include "wait_until.h"
#include "wf_nw_cfg.h"
#include "wf_nw_cfg_priv.h"
#include "wifi_netcfg_frame_sniffer.h"
#include "wifi_netcfg_frame_transporter.h"

using namespace vexo_test;

namespace
{

// The last two bytes matter. The soft-AP name is expected to end in FEFF, and the source address
// of the authentication frames is expected to differ from this one only there, as 06:07.
const u8 kStationMac[6] = {0x02, 0x00, 0x00, 0x00, 0xFE, 0xFF};
const u8 kAp1[6] = {0x0A, 0, 0, 0, 0, 1};
const u8 kAp6[6] = {0x0A, 0, 0, 0, 0, 6};
const u8 kAp11[6] = {0x0A, 0, 0, 0, 0, 11};
// It shares channel 6 with kAp6, so a visit to that channel meets one access point that gets
// authentication frames and one that must not.
const u8 kNoAuthAp[6] = {0x68, 0x57, 0x2D, 0, 0, 6};
const u8 kPairingPhone[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
const u8 kStranger[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x99};
const u8 kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Guards both vectors below. They grow together, so g_types[i] is the type delivered with
// g_creds[i].
std::mutex g_mu;
std::vector<netcfg_cred_s> g_creds;
std::vector<u32> g_types;

i32 on_controller_finish(const netcfg_cred_s *cred, u32 type)
{
    std::lock_guard<std::mutex> lock(g_mu);
    // The credential is copied by value, so the tests can read it after the callback has returned,
    // whatever becomes of the caller's struct.
    g_creds.push_back(*cred);
    g_types.push_back(type);
    return 0;
}

size_t finishes()
{
    std::lock_guard<std::mutex> lock(g_mu);
    return g_creds.size();
}

wifi_ap_info_s listed(const u8 *bssid, u8 channel)
{
    wifi_ap_info_s a{};
    a.channel = channel;
    memcpy(a.bssid, bssid, 6);
    // Each listed access point has the same name, so only its BSSID and channel tell it from the
    // others.
    strcpy(a.ssid, "home");
    a.ssid_len = 4;
    return a;
}

// Builds the arguments as two heap blocks. The tests that call __ap_netcfg_pre_init keep ownership
// and free both, ap_cfg first because it is reached through the outer block. The name is copied
// without a length check, so it must fit the ssid field with its terminator.
netcfg_ap_args_s *make_args(const char *ssid)
{
    auto *a = static_cast<netcfg_ap_args_s *>(Malloc(sizeof(netcfg_ap_args_s)));
    a->station_ap = 0;
    a->ap_cfg = static_cast<wifi_ap_cfg_s *>(Malloc(sizeof(wifi_ap_cfg_s)));
    memset(a->ap_cfg, 0, sizeof(wifi_ap_cfg_s));
    strcpy(a->ap_cfg->ssid, ssid);
    a->ap_cfg->s_len = static_cast<u8>(strlen(ssid));
    return a;
}

// A phone behind one access point: its frames carry rising sequence numbers.
struct Phone {
    const u8 *mac;
    const u8 *ap;
    // The number of the next frame, not of the last one sent. Frames carry its low 12 bits, so
    // 4095 is followed by 0. The 16-bit wrap from 65535 to 0 keeps that sequence unbroken, because
    // 65536 is a multiple of 4096.
    u16 seq = 0;
    u8 dir = 0;

    std::vector<u8> broadcast(u16 len) { return wifi_data_frame(dir, ap, mac, kBroadcast, seq++ & 0x0FFF, len); }
    // Here the data sits in the destination address that mc_mac makes from the packet, so the
    // length stays at 80, while broadcast() varies the length.
    std::vector<u8> multicast(const McPacket &p) { return wifi_data_frame(dir, ap, mac, mc_mac(p).data(), seq++ & 0x0FFF, 80); }
};

// Returns once "cmmod" has run everything posted before, the retry among it.
bool cmmod_done()
{
    // Static, so the callback needs no capture and is registered once. An id of 0 means not
    // registered yet.
    static std::atomic<int> marks{0};
    static msg_id id = 0;
    if (id == 0 && cmmod_reg_msgcb([](msg_entry_s *) { ++marks; }, &id) != 0) {
        return false;
    }
    // Read before posting. Read afterwards, it could already include this call's own mark, and the
    // wait would be for one that never comes.
    const int want = marks.load() + 1;
    return cmmod_post_msg(id, nullptr, 0) == 0 && wait_until([&] { return marks.load() >= want; });
}

class SmartController : public ::testing::Test
{
   protected:
    static void SetUpTestSuite() { ASSERT_TRUE(tick_env()); }
    void SetUp() override
    {
        {
            // The vectors outlive each test, so they are emptied here. The inner braces release
            // the lock before the rest of the setup runs.
            std::lock_guard<std::mutex> lock(g_mu);
            g_creds.clear();
            g_types.clear();
        }
        vexo_settings_set("netcfg.mc_key", kMcKey);
        wifi_ = &FakeWifi::instance();
        wifi_->reset();
        // A fresh state, so a channel tuned by an earlier test does not carry over.
        WifiState st;
        memcpy(st.mac[0].mac, kStationMac, 6);
        st.aps = {listed(kAp1, 1), listed(kAp6, 6), listed(kAp11, 11), listed(kNoAuthAp, 6)};
        wifi_->set_state(st);
        wifi_->install();
        ASSERT_EQ(WifiNetcfgFrameSnifferSessionInit(), 0);
        ASSERT_EQ(WifiNetcfgFrameTransporterSessionInit(), 0);
        ASSERT_EQ(wifiNetcfgFrameTransporterChannelInitAndStart(), 0);
        ASSERT_EQ(WifiNetcfgFrameSnifferEnable(), 0);
    }
    void TearDown() override
    {
        // The registry stops methods on "cmmod", where the retry runs too.
        static std::atomic<bool> stopped{false};
        // Registered on the first teardown and reused by later ones. The flag is static too, since
        // the callback captures nothing.
        static msg_id stop_id = 0;
        if (stop_id == 0) {
            ASSERT_EQ(cmmod_reg_msgcb(
                          [](msg_entry_s *) {
                              // The result is not checked. A test may have stopped the controller
                              // itself, and a second stop also returns 0.
                              wf_nw_cfg_stop(NETCFG_SMART);
                              stopped = true;
                          },
                          &stop_id),
                      0);
        }
        // Cleared before the post. Otherwise the true left by the previous teardown would end the
        // wait at once, and the sessions below would be destroyed while the stop was still to run.
        stopped = false;
        ASSERT_EQ(cmmod_post_msg(stop_id, nullptr, 0), 0);
        ASSERT_TRUE(wait_until([] { return stopped.load(); }));
        destroyWifiNetcfgFrameSniffer();
        destroyWifiNetcfgFrameTransporter();
    }

    void start(u32 type = NETCFG_SMART)
    {
        ASSERT_EQ(wf_nw_cfg_start(on_controller_finish, make_args("gw-ap"), type), 0);
    }
    // The radio's channel as the next frames are captured.
    void tune(u8 channel)
    {
        // Reads the whole state and writes it back with only the channel changed, because the
        // state also holds the sniffer callback that capture() calls.
        WifiState st = wifi_->state();
        st.channel = channel;
        wifi_->set_state(st);
    }
    void capture(const std::vector<u8> &frame)
    {
        // Fetched anew for each frame, since the callback is part of the table's state. It runs on
        // the calling thread, so tests can check the outcome of a frame right after this returns.
        // A null callback fails the test but only leaves this helper; the test body goes on.
        const sniffer_cb cb = wifi_->state().sniffer;
        ASSERT_NE(cb, nullptr);
        cb(frame.data(), static_cast<u16>(frame.size()), -40);
    }
    // Channels in the order they were set, so back() is where the radio was last sent.
    std::vector<int> tuned()
    {
        std::vector<int> out;
        for (const auto &c : wifi_->calls("set_cur_channel")) {
            out.push_back(static_cast<int>(c.nums[0]));
        }
        return out;
    }
    std::vector<std::vector<u8>> auth_frames()
    {
        std::vector<std::vector<u8>> out;
        for (const auto &c : wifi_->calls("send_mgnt")) {
            out.push_back(c.bytes);
        }
        return out;
    }
    bool hop()
    {
        // Counted before the clock moves, so a channel change that happens during the advance
        // still counts as new.
        const size_t before = wifi_->count("set_cur_channel");
        fake_clock_advance(110);
        return wait_until([&] { return wifi_->count("set_cur_channel") > before; });
    }

    FakeWifi *wifi_ = nullptr;
};

TEST_F(SmartController, AirKissLocksOnThePhoneAndDeliversDespiteEarlierFramesAndStrangers)
{
    start();
    tune(6);
    Phone phone{kPairingPhone, kAp6};
    // Long before the phone starts pairing its frames pass by.
    for (int i = 0; i < 3000; ++i) {
        capture(phone.broadcast(300));
    }
    // Opened after the 3000 early frames, so the counts below cover the pairing stream only.
    LogCapture log;
    const auto stream = ak_stream("Home-5G", "0123456789", 0x42);
    for (size_t i = 0; i < stream.size(); ++i) {
        // A value travels as the frame length above a constant 60: 0x155 goes out as 60 + 341 =
        // 401 bytes.
        capture(phone.broadcast(static_cast<u16>(60 + stream[i])));
        if (i == 12) {
            // After the lock: a stranger, and a repeat of the phone's last frame.
            Phone stranger{kStranger, kAp6, 0};
            capture(stranger.broadcast(60 + 0x155));
            Phone again = phone;
            // Phone keeps the next number, so the last frame's is one less. After 3000 early
            // frames and 13 of the stream seq is 3013, and the repeat carries 3012. Working on a
            // copy leaves the phone's own count alone. The length holds a different value, which
            // would spoil the credentials if it were decoded.
            --again.seq;
            capture(again.broadcast(60 + 0x166));
        }
    }
    capture(phone.broadcast(61));
    // Exactly one: the frame sent after the stream must not cause a second delivery.
    ASSERT_EQ(finishes(), 1u);
    EXPECT_STREQ(g_creds[0].ssid, "Home-5G");
    EXPECT_STREQ(g_creds[0].passwd, "0123456789");
    EXPECT_EQ(g_types[0], static_cast<u32>(NETCFG_AIRKISS_RESULT));
    EXPECT_EQ(log.count("lock channel cb 2 channel:6"), 1);
    EXPECT_EQ(log.count("lock BSSID 0A-00-00-00-00-06"), 1);
    EXPECT_EQ(log.count("last_seq_num:"), 1) << "the repeated frame";
    EXPECT_EQ(tuned().back(), 6);
}

TEST_F(SmartController, LocksTakeTheChannelOfTheListOrOfTheLastBeacon)
{
    struct Case {
        const char *name;
        const u8 *ap;
        int want;
        const char *log;
    };
    const u8 unlisted[6] = {0x0A, 0, 0, 0, 0, 0x33};
    const Case cases[] = {
        {"listed on 11, heard on 10", kAp11, 11, "BSSID In Param Reset channel:11"},
        {"unlisted, beacons on 3 then 4", unlisted, 4, "BSSID In Param Reset channel:4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Compares addresses to recognise the first case, which SetUp has already prepared. The
        // others need SetUp again, which also empties g_creds, so one finish is expected per case.
        if (&c != &cases[0]) {
            // A stopped run leaves the sniffer off: each case from scratch.
            TearDown();
            SetUp();
        }
        start();
        capture(wifi_beacon(unlisted, "other", 3));
        capture(wifi_beacon(unlisted, "other", 4));
        // Sent last on purpose: if channel 15 were stored, the unlisted case would not end on 4.
        capture(wifi_beacon(unlisted, "other", 15));  // refused
        // The radio hears on 10, which neither case wants, so a lock that kept the current channel
        // would fail both.
        tune(10);
        LogCapture log;
        Phone phone{kPairingPhone, c.ap};
        for (const McPacket &p : mc_stream("net", "pw", "tk", kMcKey)) {
            capture(phone.multicast(p));
        }
        capture(phone.multicast({0x78, 'X', 'V'}));
        ASSERT_EQ(finishes(), 1u);
        EXPECT_STREQ(g_creds[0].ssid, "net");
        EXPECT_EQ(g_types[0], static_cast<u32>(NETCFG_SMART));
        EXPECT_EQ(log.count(c.log), 1);
        EXPECT_EQ(tuned().back(), c.want);
    }
}

// Forged beacons, each from a BSSID of its own, among those of the access
// point the phone uses: the table keeps its bound, and the lock on that
// access point (not in the scan list) still takes the channel it beacons on.
TEST_F(SmartController, BeaconFloodStaysBoundedAndTheLockStillCorrects)
{
    start();
    const u8 unlisted[6] = {0x0A, 0, 0, 0, 0, 0x33};
    for (int i = 0; i < 3; ++i) {
        capture(wifi_beacon(unlisted, "other", 4));
    }
    constexpr u32 kForged = 5000;
    for (u32 i = 0; i < kForged; ++i) {
        // The counter fills the last four bytes, so the 5000 BSSIDs are all different.
        const u8 forged[6] = {0x12, 0x34, static_cast<u8>(i >> 24), static_cast<u8>(i >> 16), static_cast<u8>(i >> 8),
                              static_cast<u8>(i)};
        // Channels run from 1 to 13 and round again: i = 12 gives 13, i = 13 gives 1.
        capture(wifi_beacon(forged, "free-wifi", static_cast<u8>(1 + i % 13)));
        // The real access point beacons 50 more times, last at i = 4900. Its entry must then
        // outlast 99 forged beacons.
        if (i % 100 == 0) {
            capture(wifi_beacon(unlisted, "other", 4));
        }
    }
    EXPECT_LE(vexo::netcfg::controller_beacons(), vexo::netcfg::kBeaconEntries);
    // Rules out a table that keeps its bound by holding nothing.
    EXPECT_GT(vexo::netcfg::controller_beacons(), 0u);
    tune(10);
    LogCapture log;
    Phone phone{kPairingPhone, unlisted};
    for (const McPacket &p : mc_stream("net", "pw", "tk", kMcKey)) {
        capture(phone.multicast(p));
    }
    capture(phone.multicast({0x78, 'X', 'V'}));
    ASSERT_EQ(finishes(), 1u);
    EXPECT_EQ(log.count("BSSID In Param Reset channel:4"), 1);
    EXPECT_EQ(tuned().back(), 4);
}

TEST_F(SmartController, TheStepCodedLockLeavesOnlyItsDecoderAndThirtySecondsStartOver)
{
    start();
    tune(1);
    // One direction bit set and the frames built on 30 instead of 60, unlike the AirKiss test
    // above.
    Phone phone{kPairingPhone, kAp1, 0, 1};
    LogCapture log;
    for (const uint16_t v : qrb_header()) {
        capture(phone.broadcast(static_cast<u16>(30 + v)));
    }
    EXPECT_EQ(log.count("lock channel cb 1 channel:1"), 1);
    // An AirKiss header now goes unread.
    for (const uint16_t v : ak_header()) {
        capture(phone.broadcast(static_cast<u16>(30 + v)));
    }
    EXPECT_EQ(log.count("lock channel cb 2"), 0);
    // No answer that re-arms the retry for 30 s: everything starts over.
    fake_clock_advance(30000);
    ASSERT_TRUE(log.wait_for("wifi network config timeout, try again"));
    // The log line alone does not show that the retry has finished. The mark is posted behind it
    // on "cmmod", so its arrival does.
    ASSERT_TRUE(cmmod_done()) << "the retry has unlocked and started over";
    ASSERT_TRUE(hop()) << "hopping resumes";
    tune(1);
    // The full stream, header included, since the earlier lock is gone and the decoder must lock
    // again.
    const auto stream = qrb_stream("Office", "pass word!", "AYtok123");
    for (const uint16_t v : stream) {
        capture(phone.broadcast(static_cast<u16>(30 + v)));
    }
    capture(phone.broadcast(31));
    ASSERT_EQ(finishes(), 1u);
    EXPECT_STREQ(g_creds[0].token, "AYtok123");
    EXPECT_EQ(g_types[0], static_cast<u32>(NETCFG_SMART));
}

TEST_F(SmartController, FramesTheControllerCannotPlaceAreIgnored)
{
    start();
    tune(6);
    LogCapture refused;
    Phone phone{kPairingPhone, kAp6, 0, 3};  // both direction bits
    for (const uint16_t v : ak_header()) {
        capture(phone.broadcast(static_cast<u16>(60 + v)));
    }
    for (const uint16_t v : ak_header()) {
        capture(phone.broadcast(static_cast<u16>(60 + v)));
    }
    EXPECT_EQ(refused.count("lock channel cb"), 0);
    // Cut frames of every kind, a beacon whose first element is not the SSID.
    const auto beacon = wifi_beacon(kAp1, "x", 5);
    for (size_t len = 1; len < beacon.size(); ++len) {
        capture(std::vector<u8>(beacon.begin(), beacon.begin() + static_cast<long>(len)));
    }
    auto odd = beacon;
    // Byte 36 is the first element's id: 24 bytes of 802.11 header and 12 of fixed beacon fields
    // come before it. The SSID element has id 0.
    odd[36] = 7;
    capture(odd);
    const auto data = phone.broadcast(80);
    // Up to 23 bytes, so each cut falls inside the 24-byte 802.11 header.
    for (size_t len = 1; len < 24; ++len) {
        capture(std::vector<u8>(data.begin(), data.begin() + static_cast<long>(len)));
    }
    capture({0xFF, 1, 2});
    EXPECT_EQ(refused.count("lock channel cb"), 0);
    LogCapture log;
    // The counter-check: the same header with valid direction bits locks, so the silence above
    // came from the frames and not from a controller that had stopped listening.
    Phone ok{kPairingPhone, kAp6};
    for (const uint16_t v : ak_header()) {
        capture(ok.broadcast(static_cast<u16>(60 + v)));
    }
    EXPECT_EQ(log.count("lock channel cb 2 channel:6"), 1) << "only the well-formed frames lock";
}

TEST_F(SmartController, AuthenticationFramesFromTheDerivedAddressOnTheirCadence)
{
    start();
    // Access points on 1, 6 and 11: every = 35 / 3 = 11 visits.
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(hop());
    }
    std::vector<std::vector<u8>> to6;
    for (const auto &f : auth_frames()) {
        // 24 bytes of header, 6 of fixed authentication fields, 2 of element id and length, then
        // the 6 letters of "filter". In the header the destination starts at byte 4 and the source
        // at byte 10.
        ASSERT_EQ(f.size(), 38u);
        const std::vector<u8> head = {0xB0, 0x00, 0x01, 0x3A};
        EXPECT_EQ(std::vector<u8>(f.begin(), f.begin() + 4), head);
        EXPECT_EQ(std::vector<u8>(f.begin() + 10, f.begin() + 16),
                  (std::vector<u8>{0x02, 0x00, 0x00, 0x00, 0x06, 0x07}));
        EXPECT_NE(memcmp(&f[4], kNoAuthAp, 3), 0) << "never to 68:57:2D";
        EXPECT_EQ(std::string(f.begin() + 32, f.end()), "filter");
        if (memcmp(&f[4], kAp6, 6) == 0) {
            to6.push_back(f);
        }
    }
    // 40 hops over three channels visit 6 at least 13 times: visits 1 and 12.
    EXPECT_EQ(to6.size(), 2u);
    // Locked: the locked access point gets one every tick.
    tune(6);
    Phone phone{kPairingPhone, kAp11};
    for (int round = 0; round < 2; ++round) {
        for (const uint16_t v : ak_header()) {
            capture(phone.broadcast(static_cast<u16>(60 + v)));
        }
    }
    const size_t before = wifi_->count("send_mgnt");
    for (int i = 0; i < 3; ++i) {
        fake_clock_advance(110);
        // Each tick's frame is awaited before the clock moves again, so three advances must bring
        // three sends.
        ASSERT_TRUE(wait_until([&] { return wifi_->count("send_mgnt") >= before + i + 1; }));
    }
    const auto frames = auth_frames();
    EXPECT_EQ(memcmp(&frames.back()[4], kAp11, 6), 0);
}

TEST_F(SmartController, LifecycleAndTheSoftApBesideSniffing)
{
    // Expected before this test has started a controller, so the channel must be 6 when the test
    // begins.
    EXPECT_EQ(get_ap_channel(), 6);
    netcfg_ap_args_s *none = make_args("x");
    EXPECT_EQ(__ap_netcfg_pre_init(none), -1) << "no controller";
    Free(none->ap_cfg);
    Free(none);
    EXPECT_EQ(wf_nw_cfg_start(nullptr, make_args("x"), NETCFG_SMART), -2);
    start();
    EXPECT_EQ(wf_nw_cfg_start(on_controller_finish, make_args("second"), NETCFG_SMART), 0)
        << "the first run stays";
    // An empty name asks for a generated one, which ends in the last two bytes of the station
    // address, FE FF.
    netcfg_ap_args_s *args = make_args("");
    EXPECT_EQ(__ap_netcfg_pre_init(args), 0);
    EXPECT_STREQ(args->ap_cfg->ssid, "Lumenhive-FEFF");
    EXPECT_STREQ(get_ap_ssid(), "Lumenhive-FEFF");
    // Given back, the name is kept as it is.
    EXPECT_EQ(__ap_netcfg_pre_init(args), 0);
    EXPECT_STREQ(args->ap_cfg->ssid, "Lumenhive-FEFF");
    Free(args->ap_cfg);
    Free(args);
    EXPECT_EQ(stop_smt_timer(), 0);
    // The timer is already stopped, so a second stop reports an error, unlike wf_nw_cfg_stop
    // below, which returns 0 both times.
    EXPECT_EQ(stop_smt_timer(), -23);
    EXPECT_EQ(wf_nw_cfg_stop(NETCFG_SMART), 0);
    EXPECT_EQ(get_ap_ssid(), nullptr);
    EXPECT_EQ(wf_nw_cfg_stop(NETCFG_SMART), 0);
    set_ap_channel(11);
    EXPECT_EQ(get_ap_channel(), 11);
    // The channel outlives the controller, so the 6 that the first check of this test relies on is
    // put back.
    set_ap_channel(6);
}

TEST_F(SmartController, RetriesStartTheDecodersOverWhileFramesFlow)
{
    start();
    tune(6);
    std::atomic<bool> done{false};
    // Feeds whole streams from a second thread, so frames reach the decoders while the retry on
    // "cmmod" resets them.
    std::thread feeder([&] {
        Phone phone{kPairingPhone, kAp6};
        const auto stream = ak_stream("race", "pw", 1);
        while (!done.load()) {
            for (const uint16_t v : stream) {
                capture(phone.broadcast(static_cast<u16>(60 + v)));
            }
        }
    });
    LogCapture log;
    // Frames that answer "collecting" re-arm the retry: the clock moves on
    // until three retries ran.
    for (int step = 0; step < 200 && log.count("wifi network config timeout, try again") < 3; ++step) {
        // Read before the clock moves, so a retry that runs during the advance ends the wait.
        const int seen = log.count("wifi network config timeout, try again");
        fake_clock_advance(30000);
        // The result is ignored: a step without a retry is normal when a frame has just re-armed
        // it. The limit of 200 steps keeps the loop from running for ever.
        wait_until([&] { return log.count("wifi network config timeout, try again") > seen; }, 50);
    }
    // Not an ASSERT, which would return before the join. Destroying a thread that is still
    // joinable ends the whole process.
    EXPECT_GE(log.count("wifi network config timeout, try again"), 3);
    // Must come before the join, since the feeder loops until it sees this flag.
    done = true;
    feeder.join();
    // How many streams get through between retries depends on timing, so only a lower bound is
    // checked.
    EXPECT_GE(finishes(), 1u);
}

}  // namespace
