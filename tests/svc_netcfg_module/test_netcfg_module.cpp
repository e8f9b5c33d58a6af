// The pairing registry with the simulated Wi-Fi table: registrations per
// start mode, the radio preparation on the first start, starts on "cmmod",
// the stops, a start still queued when the registry goes, and the
// host-supplied credentials.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "fake_host_tables.h"
#include "gate.h"
#include "log_capture.h"
#include "mem_pool.h"
#include "netcfg_module.h"
#include "runtime_base.h"
#include "uni_module.h"
#include "user_netcfg.h"
#include "wait_until.h"
#include "wifi_netcfg_frame_sniffer.h"
#include "wifi_netcfg_frame_transporter.h"

using namespace vexo_test;

namespace
{

// Guards events: starts note themselves on the "cmmod" thread while the test thread reads and
// clears the list.
std::mutex mu;
std::vector<std::string> events;

i32 ignore_finish(const netcfg_cred_s *, u32)
{
    return 0;
}

void note(const std::string &e)
{
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(e);
}
// Returns a copy, so the caller can compare it without holding the lock.
std::vector<std::string> seen()
{
    std::lock_guard<std::mutex> lock(mu);
    return events;
}

std::atomic<bool> drained{false};
// Filled in by the one-time registration in SetUp; drain() cannot be used before that.
msg_id drain_id = 0xFFFF;

// Every message posted before this one has run on "cmmod".
void drain()
{
    // Has to be reset before the post. A flag left true by an earlier drain would end the wait at
    // once, with messages still queued.
    drained = false;
    ASSERT_EQ(cmmod_post_msg(drain_id, nullptr, 0), 0);
    ASSERT_TRUE(wait_until([] { return drained.load(); }));
}

// Keeps the order of the candidates, not that of registration, so a result can be compared
// directly with a list written in the same order.
std::vector<u32> registered(std::initializer_list<u32> candidates)
{
    std::vector<u32> out;
    for (u32 t : candidates) {
        if (netcfg_module_get_handler(t) != nullptr) {
            out.push_back(t);
        }
    }
    return out;
}

int rec_start(netcfg_finish_cb, void *, u32 type)
{
    note("start " + std::to_string(type));
    return 0;
}
int rec_stop(u32 type)
{
    note("stop " + std::to_string(type));
    return 0;
}
// Notes the call before it fails, so a test can tell a stop that failed from one that was not
// called.
int failing_stop(u32 type)
{
    note("stop " + std::to_string(type));
    return -9;
}
// A method that, like soft-AP pairing, stops the others from its own stop.
int stop_others(u32 type)
{
    // The note comes before the nested stops, which puts this type ahead of the others in events.
    note("stop " + std::to_string(type));
    return netcfg_stop_other_all(type);
}

// Gives each test a reset Wi-Fi table and an empty event list, and takes the registry down
// afterwards. Tests call netcfg_module_init themselves, since the start mode differs between them.
class Registry : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The runtime, "cmmod" and the drain message last for the whole process, so only the first
        // test sets them up. The Wi-Fi table is reset for each test.
        static bool once = false;
        if (!once) {
            start_runtime_base();
            ASSERT_EQ(cmmod_init(), 0);
            ASSERT_EQ(cmmod_reg_msgcb([](msg_entry_s *) { drained = true; }, &drain_id), 0);
            once = true;
        }
        wifi_ = &FakeWifi::instance();
        wifi_->reset();
        wifi_->install();
        std::lock_guard<std::mutex> lock(mu);
        events.clear();
    }
    void TearDown() override
    {
        // Lets starts that are still queued run while their registry exists. The uninit after it
        // also answers 0 when the test has already removed the registry or never made one.
        drain();
        EXPECT_EQ(netcfg_module_uninit(), 0);
        EXPECT_EQ(getWifiNetcfgFrameSniffer(), nullptr);
        EXPECT_EQ(getWifiNetcfgFrameTransporter(), nullptr);
    }
    FakeWifi *wifi_ = nullptr;
};

}  // namespace

// Runs first: the radio is prepared once per process, on the first start,
// also when that start then fails.
TEST_F(Registry, FirstStartPreparesTheRadioOnceForSmartPairing)
{
    // One access point with a non-zero BSSID gives a hop list of just channel 4, so the scan's
    // effect shows in the recorded calls.
    auto st = wifi_->state();
    wifi_ap_info_s ap{};
    ap.channel = 4;
    ap.bssid[0] = 1;
    st.aps = {ap};
    wifi_->set_state(st);
    ASSERT_EQ(netcfg_module_init(1, nullptr, nullptr, 0), 0);
    // No method has type 0x777, hence -2, yet the calls checked below show that the radio was
    // prepared before the type was refused.
    EXPECT_EQ(netcfg_start(0x777, nullptr, nullptr), -2);
    std::vector<std::string> radio;
    // Turns each call into its slot name and first number, such as "set_cur_channel 4"; further
    // numbers are left out.
    for (const auto &c : wifi_->all_calls()) {
        radio.push_back(c.slot + (c.nums.empty() ? "" : " " + std::to_string(c.nums[0])));
    }
    // Channel hopping from the scan, then the sniffer in its work mode.
    EXPECT_EQ(radio, (std::vector<std::string>{"set_work_mode 2", "all_ap_scan", "set_cur_channel 4", "set_work_mode 1",
                                               "sniffer_set 1"}));
    EXPECT_EQ(wifi_netcfg_sniffer_is_on(), 1);
    // The failed start left hopping and sniffing on. Both are ended before the recorded calls are
    // forgotten, so that the counts below belong to the second start alone.
    ASSERT_EQ(getWifiNetcfgFrameTransporter()->stop_transporter(), 0);
    getWifiNetcfgFrameSniffer()->stop(0);
    wifi_->forget();
    EXPECT_EQ(netcfg_module_uninit(), 0);
    ASSERT_EQ(netcfg_module_init(1, nullptr, nullptr, 0), 0);
    EXPECT_EQ(netcfg_start(NETCFG_SMART, ignore_finish, nullptr), 0);
    drain();
    EXPECT_EQ(wifi_->count("set_work_mode"), 0u) << "the table does not run again";
    EXPECT_EQ(get_netcfg_register_started_count(), 1);
    EXPECT_EQ(netcfg_stop(NETCFG_SMART), 0);
}

// One start mode with the method types it must register. The types stand in the order of the
// candidate list in the test, because registered() returns them in that order.
struct ModeRow {
    const char *name;
    u8 mode;
    i32 ap_flag;
    std::vector<u32> types;
};

class RegistryModes : public Registry, public ::testing::WithParamInterface<ModeRow>
{
};

TEST_P(RegistryModes, RegisterTheMethodsOfTheStartMode)
{
    ASSERT_EQ(netcfg_module_init(GetParam().mode, "ap", "pw", GetParam().ap_flag), 0);
    // Asks for all five built-in types, so a method registered in excess fails the comparison just
    // as a missing one does.
    EXPECT_EQ(registered({NETCFG_SMART, NETCFG_SMART_BESIDE_AP, NETCFG_AP, NETCFG_AP_BESIDE_SNIFF, NETCFG_HOST}),
              GetParam().types);
    EXPECT_EQ(get_netcfg_register_count(), static_cast<i32>(GetParam().types.size()));
    EXPECT_NE(getWifiNetcfgFrameSniffer(), nullptr);
    EXPECT_NE(getWifiNetcfgFrameTransporter(), nullptr);
    // A second init changes nothing, also with another mode.
    EXPECT_EQ(netcfg_module_init(0, nullptr, nullptr, 1), 0);
    EXPECT_EQ(get_netcfg_register_count(), static_cast<i32>(GetParam().types.size()));
}

// Modes 2 and 3 choose by ap_flag: 1 gives the soft AP, 0 smart pairing. The rows for modes 0 and
// 1 carry the opposite flag, which shows that those modes do not follow it. Mode 5 makes a
// registry without methods.
INSTANTIATE_TEST_SUITE_P(
    StartModes, RegistryModes,
    ::testing::Values(ModeRow{"soft_ap", 0, 0, {NETCFG_AP}}, ModeRow{"smart", 1, 1, {NETCFG_SMART}},
                      ModeRow{"mode2_ap", 2, 1, {NETCFG_AP}}, ModeRow{"mode2_smart", 2, 0, {NETCFG_SMART}},
                      ModeRow{"mode3_ap", 3, 1, {NETCFG_AP}}, ModeRow{"mode3_smart", 3, 0, {NETCFG_SMART}},
                      ModeRow{"concurrent", 4, 0, {NETCFG_SMART_BESIDE_AP, NETCFG_AP_BESIDE_SNIFF, NETCFG_HOST}},
                      ModeRow{"none", 5, 1, {}}),
    [](const ::testing::TestParamInfo<ModeRow> &i) { return std::string(i.param.name); });

// No init comes first, so each call meets an absent registry. The count and the handler lookup
// have no error code and answer 0 and null.
TEST_F(Registry, WithoutARegistryEverythingAnswersMinusOne)
{
    EXPECT_EQ(netcfg_module_register(1, rec_start, rec_stop), -1);
    EXPECT_EQ(netcfg_module_unregister(1), -1);
    EXPECT_EQ(netcfg_start(1, nullptr, nullptr), -1);
    EXPECT_EQ(netcfg_stop(0), -1);
    EXPECT_EQ(netcfg_stop(1), -1);
    EXPECT_EQ(netcfg_stop_other_all(1), -1);
    EXPECT_EQ(get_netcfg_register_count(), 0);
    EXPECT_EQ(netcfg_module_get_handler(1), nullptr);
}

TEST_F(Registry, StartsRunOnCmmodAndStopsFollowTheStartedFlag)
{
    // Mode 5 registers nothing by itself, so types 1 to 3 are the only methods and the counts
    // below are exact.
    ASSERT_EQ(netcfg_module_init(5, nullptr, nullptr, 0), 0);
    ASSERT_EQ(netcfg_module_register(1, rec_start, rec_stop), 0);
    ASSERT_EQ(netcfg_module_register(2, rec_start, failing_stop), 0);
    ASSERT_EQ(netcfg_module_register(3, rec_start, stop_others), 0);
    // A type can be registered once; the second attempt answers -2 and the first pair of functions
    // stays in use, as "stop 3" with its nested stops shows later.
    EXPECT_EQ(netcfg_module_register(3, rec_start, rec_stop), -2);
    EXPECT_EQ(netcfg_stop(0), 0);
    EXPECT_EQ(netcfg_stop(1), 0);  // not started: its stop is not called
    EXPECT_TRUE(seen().empty());
    for (u32 t : {1u, 2u, 3u}) {
        ASSERT_EQ(netcfg_start(t, nullptr, nullptr), 0);
    }
    drain();
    EXPECT_EQ(get_netcfg_register_started_count(), 3);
    // The method of the type given is spared, even when alone.
    EXPECT_EQ(netcfg_stop_other_all(3), 0);  // a failing stop does not end the walk
    // The walk goes from the last registered method to the first: 3 is spared, then 2 and 1 are
    // stopped.
    EXPECT_EQ(seen(), (std::vector<std::string>{"start 1", "start 2", "start 3", "stop 2", "stop 1"}));
    // Type 2 counts as stopped although its stop returned -9; otherwise 2 would be left here.
    EXPECT_EQ(get_netcfg_register_started_count(), 1);
    ASSERT_EQ(netcfg_start(2, nullptr, nullptr), 0);
    drain();
    // A stop of a single type passes on the method's own result. The second call answers 0 because
    // the started flag is already cleared and the method is not called again.
    EXPECT_EQ(netcfg_stop(2), -9);
    EXPECT_EQ(netcfg_stop(2), 0);
    EXPECT_EQ(netcfg_stop(3), 0);
    // A stop that stops the others itself: nobody stops twice.
    for (u32 t : {1u, 2u, 3u}) {
        ASSERT_EQ(netcfg_start(t, nullptr, nullptr), 0);
    }
    drain();
    {
        // The inner block frees the mutex before netcfg_stop, whose stop functions lock it again
        // in note(). Holding it across that call would deadlock.
        std::lock_guard<std::mutex> lock(mu);
        events.clear();
    }
    // Type 0 stands for all. The walk calls the stop of 3 first, which stops 2 and 1 from inside;
    // the outer walk then finds their flags cleared and passes over them.
    EXPECT_EQ(netcfg_stop(0), 0);
    EXPECT_EQ(seen(), (std::vector<std::string>{"stop 3", "stop 2", "stop 1"}));
    EXPECT_EQ(get_netcfg_register_started_count(), 0);
    EXPECT_EQ(netcfg_module_unregister(2), 0);
    EXPECT_EQ(netcfg_module_unregister(2), -2);
}

// The registry goes while a start waits on "cmmod": the start finds its
// method gone and is dropped, its argument released (ASan watches).
TEST_F(Registry, AStartQueuedWhenTheRegistryGoesIsDropped)
{
    ASSERT_EQ(netcfg_module_init(1, nullptr, nullptr, 0), 0);
    LogCapture starts;
    Gate gate;
    // The message callback is a plain function pointer, so its lambda cannot capture the gate and
    // reaches it through this static.
    static Gate *held = &gate;
    msg_id hold_id = 0;
    ASSERT_EQ(cmmod_reg_msgcb([](msg_entry_s *) { held->pass(); }, &hold_id), 0);
    // Has to be posted before the start: it keeps "cmmod" waiting at the gate, so the start stays
    // queued behind it until the registry is gone.
    ASSERT_EQ(cmmod_post_msg(hold_id, nullptr, 0), 0);
    // Both blocks come from Malloc and pass to netcfg_start. The test does not free them, as the
    // dropped start releases them.
    auto *args = static_cast<netcfg_ap_args_s *>(Malloc(sizeof(netcfg_ap_args_s)));
    args->station_ap = 0;
    args->ap_cfg = static_cast<wifi_ap_cfg_s *>(Malloc(sizeof(wifi_ap_cfg_s)));
    ASSERT_EQ(netcfg_start(NETCFG_SMART, nullptr, args), 0);
    EXPECT_EQ(netcfg_module_uninit(), 0);
    LogCapture log;
    gate.open();
    // Returns once the queued start has been handled, so the two log counts below are final.
    drain();
    EXPECT_EQ(starts.count("smart cfg start"), 0);
    EXPECT_EQ(log.count("netcfg type 0x10001 is gone, start dropped"), 1);
    (void)cmmod_unreg_msgcb(hold_id);
}

TEST_F(Registry, HostCredentialsReachTheRememberedFinish)
{
    ASSERT_EQ(netcfg_module_init(4, nullptr, nullptr, 0), 0);
    // Static because the finish callback cannot capture; cleared since it outlives the test body.
    static std::vector<std::string> got;
    got.clear();
    netcfg_finish_cb finish = [](const netcfg_cred_s *c, u32 type) {
        got.push_back(std::string(c->ssid) + "/" + c->passwd + "/" + c->token + "/" + std::to_string(c->passwd_len) +
                      "/" + std::to_string(type));
        return 1;  // not looked at
    };
    // Answers -23 since no start has handed over a finish callback yet.
    EXPECT_EQ(user_netcfg_cfg("home", "pw", "tok"), -23);
    ASSERT_EQ(netcfg_start(NETCFG_HOST, finish, nullptr), 0);
    drain();
    // Stopping the host method does not forget the callback: the credentials given next still
    // reach it.
    ASSERT_EQ(netcfg_stop(NETCFG_HOST), 0);
    EXPECT_EQ(user_netcfg_cfg("home", "", "tok"), 0);
    // The longest values accepted: 32 characters of SSID, 64 of passphrase and 16 of token. The
    // set after it is one character longer in each.
    const std::string s32(32, 's'), p64(64, 'p'), t16(16, 't');
    EXPECT_EQ(user_netcfg_cfg(s32.c_str(), p64.c_str(), t16.c_str()), 0);
    const std::string s33(33, 's'), p65(65, 'p'), t17(17, 't');
    EXPECT_EQ(user_netcfg_cfg(nullptr, "pw", "tok"), -2);
    EXPECT_EQ(user_netcfg_cfg("home", nullptr, "tok"), -2);
    EXPECT_EQ(user_netcfg_cfg("home", "pw", nullptr), -2);
    EXPECT_EQ(user_netcfg_cfg(s33.c_str(), "pw", "tok"), -2);
    EXPECT_EQ(user_netcfg_cfg("home", p65.c_str(), "tok"), -2);
    EXPECT_EQ(user_netcfg_cfg("home", "pw", t17.c_str()), -2);
    // Just the two accepted calls arrive. 65792 is 0x10100, the type the host method was started
    // with, and an empty passphrase arrives with length 0.
    EXPECT_EQ(got, (std::vector<std::string>{"home//tok/0/65792", s32 + "/" + p64 + "/" + t16 + "/64/65792"}));
}

// Passphrases and tokens pass through the registry and the host method on
// their way to the finish callback: no log line carries them.
TEST_F(Registry, HostPassphrasesAndTokensAreNeverLogged)
{
    // Opened before the init so that the soft AP's passphrase given there is covered too.
    LogCapture log;
    ASSERT_EQ(netcfg_module_init(4, "ap-name", "MARKERapPASS", 0), 0);
    netcfg_finish_cb finish = [](const netcfg_cred_s *, u32) { return 0; };
    ASSERT_EQ(netcfg_start(NETCFG_HOST, finish, nullptr), 0);
    drain();
    EXPECT_EQ(user_netcfg_cfg("home", "MARKERpassphrase", "MARKERtok"), 0);
    // The refused call matters as well: an error message must not quote the value it rejects.
    EXPECT_EQ(user_netcfg_cfg("home", "MARKERpassphrase-too-long-for-its-field-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                              "MARKERtok"),
              -2);
    EXPECT_EQ(netcfg_stop(0), 0);
    // Without any captured line the loop below would pass without checking anything.
    EXPECT_FALSE(log.lines().empty());
    for (const auto &line : log.lines()) {
        EXPECT_EQ(line.find("MARKER"), std::string::npos) << line;
    }
}
