// Soft-AP pairing over the pairing registry and the simulated Wi-Fi table:
// the soft AP's identity and start, the receiver on UDP 6669 fed by a phone
// stand-in, its drops, the finish contract, stop, and the concurrent form's
// beacon and sniffer watch on the test tick.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ap_netcfg.h"
#include "ap_phone.h"
#include "fake_clock.h"
#include "fake_host_tables.h"
#include "log_capture.h"
#include "log_seq_probe.h"
#include "netcfg_module.h"
#include "private_lan.h"
#include "runtime_base.h"
#include "sys_timer.h"
#include "thread_names.h"
#include "uni_module.h"
#include "vexo_settings.h"
#include "wait_until.h"
#include "wifi_netcfg_frame_sniffer.h"
#include "wifi_netcfg_frame_transporter.h"

using namespace vexo_test;
using lan_client::Bytes;

namespace
{

// UDP 6669 is fixed: the suite has a network namespace of its own.
struct PrivateNetwork {
    PrivateNetwork() { enter_private_lan("apv0", "apv1"); }
};
// Built during static initialization, so the constructor runs before main starts the tests.
const PrivateNetwork g_network;

// The last two bytes of the station's address give the "-ABCD" at the end of the soft AP's name.
// The soft AP's own address differs in the first and the last byte, so a mix-up of the two shows
// in the frame checks.
constexpr u8 kStationMac[6] = {0x11, 0x22, 0x33, 0x44, 0xAB, 0xCD};
constexpr u8 kApMac[6] = {0x12, 0x22, 0x33, 0x44, 0xAB, 0xCE};

// A result copied out of the callback's record, to be compared later on the test's thread. The
// lengths are kept beside the strings so that a length that does not fit its text is noticed.
struct Delivered {
    std::string ssid, passwd, token;
    int ssid_len, passwd_len, token_len;
    u32 type;
    bool operator==(const Delivered &o) const
    {
        return ssid == o.ssid && passwd == o.passwd && token == o.token && ssid_len == o.ssid_len &&
               passwd_len == o.passwd_len && token_len == o.token_len && type == o.type;
    }
};

// Guards delivered and answers, which finish() changes while the test thread reads or refills
// them.
std::mutex mu;
std::vector<Delivered> delivered;
std::vector<i32> answers;  // what the finish answers, in order; then 0

// Records the result before answering, so a refused one shows in got() too. A nonzero answer
// refuses the result and the receiver goes on; 0 accepts it and the receiver ends. A test that
// sends several frames to one receiver therefore has to load enough refusals first.
i32 finish(const netcfg_cred_s *c, u32 type)
{
    std::lock_guard<std::mutex> lock(mu);
    delivered.push_back({c->ssid, c->passwd, c->token, c->ssid_len, c->passwd_len, c->token_len, type});
    if (answers.empty()) {
        return 0;
    }
    const i32 rc = answers.front();
    answers.erase(answers.begin());
    return rc;
}

std::vector<Delivered> got()
{
    std::lock_guard<std::mutex> lock(mu);
    return delivered;
}

// Set by the callback that SetUp registers under drain_id.
std::atomic<bool> drained{false};
msg_id drain_id = 0xFFFF;

// Waits until "cmmod" has handled a message posted now, and with it the work queued there before.
// Starting a method is such work: its outcome can be checked after this call.
void drain()
{
    drained = false;
    ASSERT_EQ(cmmod_post_msg(drain_id, nullptr, 0), 0);
    ASSERT_TRUE(wait_until([] { return drained.load(); }));
}

// True when a socket without address reuse can take UDP 6669: the
// receiver's socket is closed.
bool port_free()
{
    // sin_addr stays zero, which is INADDR_ANY, so the bind collides with a receiver on whichever
    // local address it uses.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(AP_NETCFG_PORT);
    const bool ok = bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

// Smart pairing beside the soft AP, as its controller logs its stops.
LogCapture *smart_log = nullptr;

// The types smart pairing logged at its stops, in order. The number is read from right behind the
// key, so a line ending in "type:16" gives 16.
std::vector<u32> smart_stops()
{
    const std::string key = "smart cfg stop type:";
    std::vector<u32> out;
    for (const std::string &line : smart_log->lines()) {
        const size_t at = line.find(key);
        if (at != std::string::npos) {
            out.push_back(static_cast<u32>(std::stoul(line.substr(at + key.size()))));
        }
    }
    return out;
}

// Accepts whatever comes; the tests follow smart pairing through its log lines instead.
i32 smart_finish(const netcfg_cred_s *, u32)
{
    return 0;
}

// The runtime, the fake clock, the timer and "cmmod" are set up once per process; the fake Wi-Fi,
// the log probes and the result lists are fresh for each test. SetUp leaves the pairing registry
// alone, so a test calls start() or netcfg_module_init() itself, and TearDown takes the registry
// down.
class SoftAp : public ::testing::Test
{
   protected:
    void SetUp() override
    {
        // Becomes true after the last step, so when an ASSERT here ends SetUp early the next test
        // tries again.
        static bool once = false;
        if (!once) {
            start_runtime_base();
            fake_clock_install();
            (void)system_timer_init();
            ASSERT_EQ(cmmod_init(), 0);
            ASSERT_EQ(cmmod_reg_msgcb([](msg_entry_s *) { drained = true; }, &drain_id), 0);
            once = true;
        }
        wifi_ = &FakeWifi::instance();
        wifi_->reset();
        // Changed in a copy and written back with set_state(). The addresses have to be there
        // before netcfg_module_init(), which forms the soft AP's name from the station's.
        auto st = wifi_->state();
        std::memcpy(st.mac[WF_STATION].mac, kStationMac, 6);
        std::memcpy(st.mac[WF_AP].mac, kApMac, 6);
        wifi_->set_state(st);
        wifi_->install();
        // Pairing error items land in a "netcfg_log" of the test's own.
        seq_ = std::make_unique<LogSeqProbe>();
        // Reached through a global because smart_stops() is a free function; TearDown deletes it.
        smart_log = new LogCapture();
        std::lock_guard<std::mutex> lock(mu);
        delivered.clear();
        answers.clear();
    }
    void TearDown() override
    {
        // Starts still queued on "cmmod" run first, so the stop finds them done. The stop's result
        // is ignored, as a test may have stopped its methods already. The port check comes last
        // and shows that no receiver outlives its test.
        drain();
        (void)netcfg_stop(0);
        EXPECT_EQ(netcfg_module_uninit(), 0);
        EXPECT_TRUE(port_free());
        delete smart_log;
        smart_log = nullptr;
        seq_.reset();
    }
    // The registry in the start mode, the method started with the finish.
    void start(u8 mode, u32 type, const char *prefix = "gw")
    {
        ASSERT_EQ(netcfg_module_init(mode, prefix, nullptr, 1), 0);
        if (mode == 4) {
            // The radio is prepared once per process, by whichever start
            // came first: here the hopping and the sniffer beside the AP.
            ASSERT_EQ(wifiNetcfgFrameTransporterChannelInitAndStart(), 0);
            ASSERT_EQ(WifiNetcfgFrameSnifferCallbackSet(), 0);
        }
        // A return of 0 means the start was queued. Whether the method came up is known after
        // drain(), from started.
        ASSERT_EQ(netcfg_start(type, finish, nullptr), 0);
        drain();
        ASSERT_EQ(netcfg_module_get_handler(type)->started, 1);
    }
    // Sends datagram, then a good frame, and waits for the good frame's
    // delivery: everything before it has been handled.
    void send_then_sync(const Bytes &datagram)
    {
        // Taken before the first send. The size alone would not do for the wait, because datagram
        // may itself be delivered; the last entry has to be "sync" as well. The receiver must be
        // set to refuse results, or it ends at the first one.
        const size_t before = got().size();
        ASSERT_TRUE(ap_phone::send(datagram));
        ASSERT_TRUE(ap_phone::send(ap_phone::pairing_frame(1, ap_phone::credentials_json("sync", "", "t"))));
        ASSERT_TRUE(wait_until([&] { return got().size() > before && got().back().ssid == "sync"; }));
    }
    FakeWifi *wifi_ = nullptr;
    std::unique_ptr<LogSeqProbe> seq_;
};

// The configuration given in the latest ap_start call. Without a call it is an empty record, so
// the comparisons fail instead of reading from an empty list.
wifi_ap_cfg_s started_ap(FakeWifi &wifi)
{
    const auto calls = wifi.calls("ap_start");
    return calls.empty() ? wifi_ap_cfg_s{} : record_from<wifi_ap_cfg_s>(calls.back());
}

}  // namespace

TEST_F(SoftAp, IdentityFromPrefixAndStationMacRaisesTheSoftApOnChannelSix)
{
    // What goes into netcfg_module_init() and what the soft AP must then be started with.
    struct Case {
        const char *prefix;
        const char *passwd;
        const char *ssid;
        u32 md;
    };
    // A null prefix takes the default name, and an empty passphrase counts as none: md is 0
    // without one and 3 with one. The last prefix has 36 characters; the name is cut at 32, the
    // longest an SSID may be, so nothing of "-ABCD" is left.
    const Case cases[] = {
        {nullptr, nullptr, "Lumenhive-ABCD", 0},
        {"abc", "", "abc-ABCD", 0},
        {"abc", "appass12", "abc-ABCD", 3},
        {"a-prefix-longer-than-the-name-may-be", nullptr, "a-prefix-longer-than-the-name-ma", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ssid);
        ASSERT_EQ(netcfg_module_init(0, c.prefix, c.passwd, 1), 0);
        // Drops the calls recorded so far, so the counts below belong to this start.
        wifi_->forget();
        ASSERT_EQ(wifi_netcfg_start_ap_mode(), 0);
        ASSERT_EQ(wifi_->count("set_work_mode"), 1u);
        EXPECT_EQ(wifi_->calls("set_work_mode")[0].nums[0], WWM_SOFTAP);
        const wifi_ap_cfg_s cfg = started_ap(*wifi_);
        EXPECT_STREQ(cfg.ssid, c.ssid);
        EXPECT_EQ(cfg.s_len, std::strlen(c.ssid));
        EXPECT_STREQ(cfg.passwd, c.passwd == nullptr ? "" : c.passwd);
        EXPECT_EQ(cfg.md, c.md);
        EXPECT_EQ(cfg.chan, 6);
        EXPECT_GT(cfg.ms_interval, 0) << "the gateway core completes the configuration";
        EXPECT_EQ(netcfg_module_uninit(), 0);
    }
    // A failing work mode is returned; a soft AP that fails is only logged.
    ASSERT_EQ(netcfg_module_init(0, nullptr, nullptr, 1), 0);
    // The queued result is what the fake returns from its next set_work_mode call.
    wifi_->queue_results("set_work_mode", {-5});
    EXPECT_EQ(wifi_netcfg_start_ap_mode(), -5);
    wifi_->queue_results("ap_start", {-6});
    LogCapture log;
    EXPECT_EQ(wifi_netcfg_start_ap_mode(), 0);
    EXPECT_EQ(log.count("start ap failed:-6"), 1);
    EXPECT_EQ(netcfg_module_uninit(), 0);
    // An unreadable MAC leaves the name unset but the method registered.
    wifi_->queue_results("get_mac", {-1});
    ASSERT_EQ(netcfg_module_init(0, "x", nullptr, 1), 0);
    EXPECT_NE(netcfg_module_get_handler(NETCFG_AP), nullptr);
}

TEST_F(SoftAp, PlainAndEncryptedFramesDeliverTheSameCredentialsWithTheStartedType)
{
    const std::string json = ap_phone::credentials_json("home", nullptr, "AYtok123");
    // The passphrase is left out of the JSON, as for an open network, and arrives as an empty
    // string of length 0.
    const Delivered want_ap{"home", "", "AYtok123", 4, 0, 8, NETCFG_AP};
    // An accepted result ends the receiver, so each frame type gets a new start. The list is
    // cleared at the end of a round, or the next wait would be met by the old result.
    for (u32 frame_type : {1u, 20u, 21u}) {
        SCOPED_TRACE(frame_type);
        start(0, NETCFG_AP);
        ASSERT_TRUE(ap_phone::send(ap_phone::pairing_frame(frame_type, json)));
        ASSERT_TRUE(wait_until([] { return !got().empty(); }));
        EXPECT_EQ(got().back(), want_ap);
        ASSERT_EQ(netcfg_stop(0), 0);
        EXPECT_EQ(netcfg_module_uninit(), 0);
        std::lock_guard<std::mutex> lock(mu);
        delivered.clear();
    }
    // Beside smart pairing the result carries that type, with a passphrase.
    start(4, NETCFG_AP_BESIDE_SNIFF);
    ASSERT_TRUE(
        ap_phone::send(ap_phone::pairing_frame(20, ap_phone::credentials_json("home", "pw123456", "t"))));
    ASSERT_TRUE(wait_until([] { return !got().empty(); }));
    EXPECT_EQ(got().back(), (Delivered{"home", "pw123456", "t", 4, 8, 1, NETCFG_AP_BESIDE_SNIFF}));
}

// The same text is sent under the default key and then under the one from the settings; only the
// second may come through.
TEST_F(SoftAp, TheKeyIsASetting)
{
    ASSERT_EQ(vexo_settings_set("ap.key1_text", "AnotherKeyText16"), 0);
    start(0, NETCFG_AP);
    {
        std::lock_guard<std::mutex> lock(mu);
        // One refusal is enough: the sync frame uses it up, and the frame under the new key then
        // meets the empty list and is accepted.
        answers = {1};  // the sync frame is refused
    }
    const std::string json = ap_phone::credentials_json("home", "", "tok");
    send_then_sync(ap_phone::pairing_frame(20, json));  // the default key no longer opens it
    // The one entry is the sync frame, which is of type 1 and needs no key.
    EXPECT_EQ(got().size(), 1u);
    ASSERT_TRUE(ap_phone::send(ap_phone::pairing_frame(20, json, "AnotherKeyText16")));
    EXPECT_TRUE(wait_until([] { return got().size() == 2 && got().back().ssid == "home"; }));
    // The tests after this one encrypt with the default key again.
    ASSERT_EQ(vexo_settings_set("ap.key1_text", nullptr), 0);
}

// Each datagram is followed by a good sync frame, which shows both that the receiver survived it
// and that it has been dealt with. Errors in the frame itself add no error item; a member that is
// missing, of the wrong type, empty or too long adds one.
TEST_F(SoftAp, MalformedDatagramsAreDroppedAndOnlyBadMembersAddTheErrorItem)
{
    const LogSeqProbe &seq = *seq_;
    const std::string good = ap_phone::credentials_json("home", "pw", "tok");
    auto frame = [&](u32 type, const std::string &json) { return ap_phone::pairing_frame(type, json); };
    // A good frame whose length field, big-endian in bytes 12 to 15, is overwritten. The field
    // counts the payload and the 8 bytes of CRC and tail behind it; the whole frame is 16 bytes
    // longer than the field says.
    auto with_len = [&](u32 len) {
        Bytes b = frame(1, good);
        b[12] = static_cast<u8>(len >> 24);
        b[13] = static_cast<u8>(len >> 16);
        b[14] = static_cast<u8>(len >> 8);
        b[15] = static_cast<u8>(len);
        return b;
    };
    const Bytes whole = frame(1, good);
    // Flipping the last byte turns 0x55 into 0xAA, hence the 0xaaaa in the expected log line.
    Bytes bad_tail = frame(1, good);
    bad_tail.back() ^= 0xFF;
    Bytes bad_crc = frame(1, ap_phone::credentials_json("crc", "", "tok"));
    // The last four bytes are the tail, so this is the last byte of the CRC.
    bad_crc[bad_crc.size() - 5] ^= 0xFF;
    // 233 spaces and "{}" are 235 bytes, and 8 more make 243. The datagram is then cut to 256
    // bytes, so it is the claimed length that is refused.
    Bytes big = frame(1, std::string(233, ' ') + "{}");  // len 243: frame length 259
    big.resize(256);
    // The expected line has 4294967304, which is 4294967288 + 16 added in 64 bits. A 32-bit sum of
    // 8 would pass the upper limit.
    Bytes huge_len = with_len(0xFFFFFFF8u);  // len + 16 wraps to 8 in 32 bits
    Bytes short_tail = with_len(4);          // below the 8 bytes it counts
    // Claims more than arrived; the datagram's end holds a tail word.
    Bytes beyond = with_len(200);
    // One row is one datagram with the log line and the number of error items it must cause. For
    // beyond, 200 + 16 = 216 stays under the limit of 256, but just 67 bytes arrive, so the length
    // is checked against the datagram as well.
    struct Case {
        const char *name;
        Bytes datagram;
        const char *log;  // nullptr: no line to look for
        int items;        // pairing error items added
    };
    // Each is one longer than its member may be: 32 for the ssid, 64 for the passphrase, 16 for
    // the token.
    const std::string s33(33, 's'), p65(65, 'p'), t17(17, 't');
    // 23 bytes is one less than the shortest frame, 16 bytes of header and 8 of CRC and tail. The
    // rows without a log line are checked for the absence of "format err" instead.
    const Case cases[] = {
        {"type 2", frame(2, good), "Frame Type Cannot Parse:2", 0},
        {"23 bytes", Bytes(whole.begin(), whole.begin() + 23), "Rev Data Too short:23,24", 0},
        {"too big", big, "Frame is Too Big:259,256", 0},
        {"len wraps", huge_len, "Frame is Too Big:4294967304,256", 0},
        {"len below 8", short_tail, "Frame len invalid:4,", 0},
        {"longer than the datagram", beyond, "Frame len invalid:200,", 0},
        {"bad tail", bad_tail, "check tail fails:0xaaaa", 0},
        {"not JSON", frame(1, "not json"), "ap cfg data is not a JSON object", 0},
        {"wrong key", ap_phone::pairing_frame(20, good, "WrongKeyText1234"), nullptr, 0},
        {"no token", frame(1, ap_phone::credentials_json("home", "pw", nullptr)), "ap cfg data format err",
         1},
        {"no ssid", frame(20, ap_phone::credentials_json(nullptr, "pw", "tok")), "ap cfg data format err", 1},
        {"number passwd", frame(1, R"({"ssid":"home","passwd":1234,"token":"tok"})"),
         "ap cfg data format err", 1},
        {"empty ssid", frame(1, ap_phone::credentials_json("", "pw", "tok")), nullptr, 1},
        {"empty token", frame(1, ap_phone::credentials_json("home", "pw", "")), nullptr, 1},
        {"ssid 33", frame(1, ap_phone::credentials_json(s33.c_str(), "pw", "tok")), "too long", 1},
        {"passwd 65", frame(20, ap_phone::credentials_json("home", p65.c_str(), "tok")), "too long", 1},
        {"token 17", frame(1, ap_phone::credentials_json("home", "pw", t17.c_str())), "too long", 1},
    };
    start(0, NETCFG_AP);
    {
        std::lock_guard<std::mutex> lock(mu);
        // More than enough: 17 rows bring one sync frame each, and the CRC case at the end adds
        // two results.
        answers.assign(64, 1);  // keep the receiver waiting
    }
    // A running total, since the probe keeps its items from row to row: 1 after "no token", 2
    // after "no ssid", 8 after the last row.
    int items = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // New for each row, so a count of 1 means this row's datagram logged the line.
        LogCapture log;
        send_then_sync(c.datagram);
        const auto all = got();
        for (const auto &d : all) {
            EXPECT_EQ(d.ssid, "sync") << "only the sync frames are delivered";
        }
        if (c.log != nullptr) {
            EXPECT_EQ(log.count(c.log), 1);
        } else {
            EXPECT_EQ(log.count("format err"), 0);
        }
        items += c.items;
        seq.close_netcfg();
        EXPECT_EQ(seq.netcfg_count("10:1"), items);
    }
    // A wrong CRC with a right suffix is taken.
    send_then_sync(bad_crc);
    const auto all = got();
    // The last result is the sync frame; the one before it came from the frame with the changed
    // CRC.
    EXPECT_EQ(all[all.size() - 2].ssid, "crc");
}

// Two methods run side by side, each with its own finish, so it can be seen which results stop the
// other one.
TEST_F(SoftAp, ARefusedResultKeepsWaitingAndTheAcceptedOneStopsTheOthers)
{
    ASSERT_EQ(netcfg_module_init(4, "gw", nullptr, 1), 0);
    ASSERT_EQ(netcfg_start(NETCFG_SMART_BESIDE_AP, smart_finish, nullptr), 0);
    ASSERT_EQ(netcfg_start(NETCFG_AP_BESIDE_SNIFF, finish, nullptr), 0);
    drain();
    {
        std::lock_guard<std::mutex> lock(mu);
        // A single refusal: the first frame gets -7, the second finds the list empty and gets 0.
        answers = {-7};
    }
    LogCapture log;
    const Bytes f = ap_phone::pairing_frame(1, ap_phone::credentials_json("home", "pw", "tok"));
    ASSERT_TRUE(ap_phone::send(f));
    // The refusal has been handled before the same frame is sent again.
    ASSERT_TRUE(log.wait_for("Send Parsed rslt err:-7"));
    ASSERT_TRUE(ap_phone::send(f));
    ASSERT_TRUE(wait_until([] { return got().size() == 2; }));
    // The accepted result ends the receiver; its stop stops smart pairing.
    EXPECT_EQ(netcfg_stop(NETCFG_AP_BESIDE_SNIFF), 0);
    EXPECT_EQ(smart_stops(), std::vector<u32>({NETCFG_SMART_BESIDE_AP}));
}

// The counterpart of the test before: with no accepted result, stopping the soft AP method must
// leave smart pairing running.
TEST_F(SoftAp, StopWaitsForTheReceiverWithoutAResultAndStopsNoOther)
{
    ASSERT_EQ(netcfg_module_init(4, "gw", nullptr, 1), 0);
    ASSERT_EQ(netcfg_start(NETCFG_SMART_BESIDE_AP, smart_finish, nullptr), 0);
    ASSERT_EQ(netcfg_start(NETCFG_AP_BESIDE_SNIFF, finish, nullptr), 0);
    drain();
    // Shows that the receiver has the port, without which the check after the stop would prove
    // nothing.
    EXPECT_FALSE(port_free());
    EXPECT_TRUE(wait_until([] { return count_threads_named("udp_ap_v3") >= 1; }));
    EXPECT_EQ(lan_ap_nw_cfg_start(finish, NETCFG_AP), 0) << "running already: nothing changes";
    EXPECT_EQ(lan_ap_nw_cfg_start(nullptr, NETCFG_AP), -3);
    EXPECT_EQ(netcfg_stop(NETCFG_AP_BESIDE_SNIFF), 0);
    // Checked without waiting: netcfg_stop() may return only when the receiver's socket is closed.
    // The thread's name may stay visible a little longer, so that check polls.
    EXPECT_TRUE(port_free());
    EXPECT_TRUE(wait_until([] { return count_threads_named("udp_ap_v3") == 0; }));
    EXPECT_TRUE(smart_stops().empty());
}

TEST_F(SoftAp, AConcurrentSetupThatFailsStopsItsReceiver)
{
    ASSERT_EQ(netcfg_module_init(4, "gw", nullptr, 1), 0);
    // Queued after netcfg_module_init() has read the station's address, so the failure hits the
    // read made during the start.
    wifi_->queue_results("get_mac", {-1});  // the soft AP's MAC
    LogCapture log;
    // Still 0, because the setup runs later on "cmmod"; its failure shows in started and in the
    // log after drain().
    ASSERT_EQ(netcfg_start(NETCFG_AP_BESIDE_SNIFF, finish, nullptr), 0);
    drain();
    EXPECT_EQ(netcfg_module_get_handler(NETCFG_AP_BESIDE_SNIFF)->started, 0);
    EXPECT_EQ(log.count("start 0x10020 ret:-1"), 1);
    EXPECT_TRUE(port_free()) << "the receiver is not left running";
    EXPECT_TRUE(wait_until([] { return count_threads_named("udp_ap_v3") == 0; }));
    EXPECT_EQ(getWifiNetcfgFrameTransporter()->unreg(NETCFG_AP_BESIDE_SNIFF), -2)
        << "nothing left registered";
}

// Runs in three parts on one start: a beacon at the end of a dwell, no beacons while the channel
// is locked, and then sniffed frames, of which a probe for the soft AP's own name ends the
// hopping.
TEST_F(SoftAp, BesideSmartPairingBeaconsAfterEachDwellAndAPhoneStopsTheHopping)
{
    start(4, NETCFG_AP_BESIDE_SNIFF);
    netcfg_transporter_intf_s *tp = getWifiNetcfgFrameTransporter();
    ASSERT_EQ(tp->is_run(NETCFG_AP_BESIDE_SNIFF), 1);
    // One hop, then the dwell's end 60 ms later: back to 6 and one beacon.
    wifi_->forget();
    fake_clock_advance(110);
    ASSERT_TRUE(wait_until([&] { return wifi_->count("set_cur_channel") == 1; }));
    EXPECT_EQ(wifi_->count("send_mgnt"), 0u);
    // The clock moves 5 ms at each poll, and may move on further before the timer thread gets to
    // send. So stepped can come out too large but not too small, and a lower bound is what is
    // checked.
    u64 stepped = 0;
    ASSERT_TRUE(wait_until([&] {
        fake_clock_advance(5);
        stepped += 5;
        return wifi_->count("send_mgnt") >= 1;
    }));
    EXPECT_GE(stepped, 60u) << "not before the dwell's end";
    // The beacon goes out on channel 6, tuned right before it.
    const auto all = wifi_->all_calls();
    // Finds the first beacon in the order of all calls, to look at the call just before it.
    size_t sent_at = 0;
    while (sent_at < all.size() && all[sent_at].slot != "send_mgnt") {
        ++sent_at;
    }
    // Keeps sent_at - 1 from wrapping when the beacon is the very first call.
    ASSERT_GE(sent_at, 1u);
    EXPECT_EQ(all[sent_at - 1].slot, "set_cur_channel");
    EXPECT_EQ(all[sent_at - 1].nums[0], 6);
    const std::vector<u8> beacon = wifi_->calls("send_mgnt")[0].bytes;
    // A 24-byte header and 12 bytes of fixed fields come first, then the SSID element: its id at
    // 36, its length at 37, the 7 characters of the name from 38. Bytes 10 and 16 begin the
    // sender's address and the BSSID, both the soft AP's.
    ASSERT_GT(beacon.size(), 38u + 7);
    EXPECT_EQ(beacon[0], 0x80);
    EXPECT_EQ(std::vector<u8>(beacon.begin() + 10, beacon.begin() + 16), std::vector<u8>(kApMac, kApMac + 6));
    EXPECT_EQ(std::vector<u8>(beacon.begin() + 16, beacon.begin() + 22), std::vector<u8>(kApMac, kApMac + 6));
    EXPECT_EQ(beacon[37], 7);
    EXPECT_EQ(std::string(beacon.begin() + 38, beacon.begin() + 45), "gw-ABCD");
    // Locked: the hops go on (a second transportee counts them), no dwell
    // end and no beacon.
    static std::atomic<int> hops{0};
    hops = 0;
    // A lambda without captures converts to the function pointer needed here, which is why hops is
    // static.
    const transportee_s counter{[](void *, u8) {
                                    ++hops;
                                    return 0;
                                },
                                nullptr, nullptr, nullptr};
    ASSERT_EQ(tp->reg(0x999, &counter), 0);
    ASSERT_EQ(tp->start(0x999), 0);
    ASSERT_EQ(tp->lock_channel(1), 0);
    wifi_->forget();
    // Three hops show that the timer kept running under the lock; without them the zero counts
    // below could just mean that nothing was due.
    ASSERT_TRUE(wait_until([&] {
        fake_clock_advance(10);
        return hops.load() >= 3;
    }));
    EXPECT_EQ(wifi_->count("send_mgnt"), 0u);
    EXPECT_EQ(wifi_->count("set_cur_channel"), 0u);
    ASSERT_EQ(tp->unreg(0x999), 0);

    // The watch: frames as the sniffer would hand them over.
    const sniffer_cb cb = wifi_->state().sniffer;
    ASSERT_NE(cb, nullptr);
    // A probe request: type byte 0x40, the rest of the 24-byte header zero, then the SSID element
    // with id 0, its length and the name.
    auto probe = [](const std::string &ssid) {
        std::vector<u8> f(24, 0);
        f[0] = 0x40;
        f.push_back(0);
        f.push_back(static_cast<u8>(ssid.size()));
        f.insert(f.end(), ssid.begin(), ssid.end());
        return f;
    };
    // A name of the same length with another last letter, a name that is the beginning of the
    // right one, and a frame shorter than its header.
    for (const auto &other : {probe("gw-ABCE"), probe("gw-ABC"), std::vector<u8>{0x40, 0, 0}}) {
        cb(other.data(), static_cast<u16>(other.size()), -40);
    }
    // The soft AP's name, cut short by the capture.
    const auto full = probe("gw-ABCD");
    // The cuts leave the bare header, the element's id, its id and length without a name, and the
    // name without its last letter (32 of 33 bytes). Each cut has a buffer of exactly its size.
    for (size_t n : {size_t{24}, size_t{25}, size_t{26}, full.size() - 1}) {
        const std::vector<u8> cut(full.begin(), full.begin() + static_cast<long>(n));
        cb(cut.data(), static_cast<u16>(cut.size()), -40);
    }
    EXPECT_EQ(tp->is_run(NETCFG_AP_BESIDE_SNIFF), 1) << "other names and cut frames change nothing";
    wifi_->forget();
    const auto mine = probe("gw-ABCD");
    // The callback runs on this thread, so the stop and the return to channel 6 are checked right
    // after it. The sniffer goes off later and is waited for.
    cb(mine.data(), static_cast<u16>(mine.size()), -40);
    EXPECT_EQ(tp->is_run(NETCFG_AP_BESIDE_SNIFF), 0);
    ASSERT_GE(wifi_->count("set_cur_channel"), 1u);
    EXPECT_EQ(wifi_->calls("set_cur_channel")[0].nums[0], 6);
    EXPECT_TRUE(wait_until([] { return wifi_netcfg_sniffer_is_on() == 0; }));
}

// Like the watch in the test before, but with an authentication frame, which is recognized by the
// receiver's address and not by a name.
TEST_F(SoftAp, AnAuthenticationToTheSoftApStopsTheHoppingToo)
{
    start(4, NETCFG_AP_BESIDE_SNIFF);
    const sniffer_cb cb = wifi_->state().sniffer;
    ASSERT_NE(cb, nullptr);
    std::vector<u8> auth(30, 0);
    // The type byte of an authentication frame. Address 1, the receiver's, fills bytes 4 to 9.
    auth[0] = 0xB0;
    std::memcpy(&auth[4], kStationMac, 6);  // another station
    cb(auth.data(), static_cast<u16>(auth.size()), -40);
    // Cut before the end of the address, in a buffer of its own size, so a
    // read past the capture is caught.
    const std::vector<u8> cut(auth.begin(), auth.begin() + 9);
    // With 9 bytes the last one of the address is missing, so the frame cannot be matched.
    cb(cut.data(), static_cast<u16>(cut.size()), -40);
    EXPECT_EQ(getWifiNetcfgFrameTransporter()->is_run(NETCFG_AP_BESIDE_SNIFF), 1);
    // The same frame again with nothing but the address changed, so it is the address that
    // decides.
    std::memcpy(&auth[4], kApMac, 6);
    cb(auth.data(), static_cast<u16>(auth.size()), -40);
    EXPECT_EQ(getWifiNetcfgFrameTransporter()->is_run(NETCFG_AP_BESIDE_SNIFF), 0);
    EXPECT_TRUE(wait_until([] { return wifi_netcfg_sniffer_is_on() == 0; }));
}

// Passphrases and tokens cross the receiver in plain and encrypted frames,
// good and refused: no log line carries them.
TEST_F(SoftAp, PassphrasesTokensAndTheKeyAreNeverLogged)
{
    // Made before start(), so the lines logged while starting are searched too.
    LogCapture log;
    start(0, NETCFG_AP, "gw");
    {
        std::lock_guard<std::mutex> lock(mu);
        // Six results come in: four sync frames and the first two frames of the list.
        answers.assign(8, 1);
    }
    // 68 characters, over the limit of 64, to reach the refusal of a member that is too long.
    const std::string long_pw = "MARKERpw" + std::string(60, 'x');
    // The four cover a plain frame, an encrypted one, a refused passphrase and a text without its
    // closing brace, which does not parse.
    for (const Bytes &f :
         {ap_phone::pairing_frame(1, ap_phone::credentials_json("home", "MARKERpw", "MARKERtk")),
          ap_phone::pairing_frame(20, ap_phone::credentials_json("home", "MARKERpw", "MARKERtk")),
          ap_phone::pairing_frame(1, ap_phone::credentials_json("home", long_pw.c_str(), "MARKERt")),
          ap_phone::pairing_frame(21, "{\"passwd\":\"MARKERpw\",\"token\":\"MARKERtk\"")}) {
        send_then_sync(f);
    }
    // Without this line the search below would also pass on a log that holds nothing of the
    // frames.
    EXPECT_GT(log.count("Rev Data:{\"ssid\":\"home\"}"), 0) << "the rest of the text is logged";
    for (const auto &line : log.lines()) {
        EXPECT_EQ(line.find("MARKER"), std::string::npos) << line;
        EXPECT_EQ(line.find(ap_phone::kKeyText), std::string::npos) << line;
    }
}
