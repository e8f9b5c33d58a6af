// The channel-hopping transporter over the simulated Wi-Fi table, its ticks
// on "sys_timer" driven by the test tick.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "fake_clock.h"
#include "fake_host_tables.h"
#include "log_capture.h"
#include "runtime_base.h"
#include "sys_timer.h"
#include "wait_until.h"
#include "wifi_netcfg_frame_transporter.h"

using namespace vexo_test;

namespace
{

// Record of transportee callbacks in the order they ran. They arrive on the timer's thread while
// the test reads, so each access locks and get() hands out a copy.
struct Calls {
    std::mutex mu;
    std::vector<std::pair<char, int>> seen;  // 'h' hop, 'c' channel, 'd' dwell end
    void add(char what, u8 ch)
    {
        std::lock_guard<std::mutex> lock(mu);
        seen.emplace_back(what, ch);
    }
    std::vector<std::pair<char, int>> get()
    {
        std::lock_guard<std::mutex> lock(mu);
        return seen;
    }
    size_t count(char what)
    {
        std::lock_guard<std::mutex> lock(mu);
        size_t n = 0;
        for (auto &s : seen) {
            n += s.first == what;
        }
        return n;
    }
};

// The three callbacks receive the Calls object through the data pointer of their transportee, so
// each test has its own record.
int on_hop(void *d, u8 ch)
{
    static_cast<Calls *>(d)->add('h', ch);
    return 0;
}
int on_channel(void *d, u8 ch)
{
    static_cast<Calls *>(d)->add('c', ch);
    return 0;
}
int on_dwell_end(void *d, u8 ch)
{
    static_cast<Calls *>(d)->add('d', ch);
    return 0;
}

// A last_bssid_byte of 0 leaves the whole BSSID zero, which makes the access point unusable for
// the hop list whatever its channel.
wifi_ap_info_s ap(u8 channel, u8 last_bssid_byte)
{
    wifi_ap_info_s a{};
    a.channel = channel;
    a.bssid[5] = last_bssid_byte;
    std::strcpy(a.ssid, "x");
    a.ssid_len = 1;
    return a;
}

// Gives each test a new transporter over a reset Wi-Fi table, while the runtime, the fake clock
// and the timer are set up once per process. Nothing hops until the test calls
// wifiNetcfgFrameTransporterChannelInitAndStart.
class Transporter : public ::testing::Test
{
protected:
    void SetUp() override
    {
        static bool once = false;
        if (!once) {
            start_runtime_base();
            fake_clock_install();
            ASSERT_EQ(system_timer_init(), 0);
            once = true;
        }
        wifi_ = &FakeWifi::instance();
        wifi_->reset();
        wifi_->install();
        ASSERT_EQ(WifiNetcfgFrameTransporterSessionInit(), 0);
        tp_ = getWifiNetcfgFrameTransporter();
        ASSERT_NE(tp_, nullptr);
    }
    void TearDown() override
    {
        EXPECT_EQ(destroyWifiNetcfgFrameTransporter(), 0);
        EXPECT_EQ(getWifiNetcfgFrameTransporter(), nullptr);
        // Each scan result taken from the table must have been given back by now.
        EXPECT_EQ(wifi_->state().scans_outstanding, 0);
    }
    // Must be called before hopping is started, as the hop list is built from the scan made there.
    // The other settings of the simulated table are kept.
    void scan(std::vector<wifi_ap_info_s> aps)
    {
        auto st = wifi_->state();
        st.aps = std::move(aps);
        wifi_->set_state(st);
    }
    std::vector<int> channels()
    {
        std::vector<int> out;
        for (const auto &c : wifi_->calls("set_cur_channel")) {
            out.push_back(static_cast<int>(c.nums[0]));
        }
        return out;
    }
    // One hop period on the test tick; true once n channels were tuned.
    bool hop_to(size_t n)
    {
        // The first channel is tuned when hopping starts, without a tick. The first call therefore
        // asks for n = 2, and n counts all tunings so far, not those of this period.
        fake_clock_advance(110);
        return wait_until([&] { return wifi_->count("set_cur_channel") >= n; });
    }
    void register_started(Calls &calls, u32 type = 0x10001)
    {
        // The callbacks keep using calls until hopping ends, so tests stop the transporter before
        // their Calls object goes out of scope.
        const transportee_s t{on_hop, on_channel, on_dwell_end, &calls};
        ASSERT_EQ(tp_->reg(type, &t), 0);
        ASSERT_EQ(tp_->start(type), 0);
    }

    FakeWifi *wifi_ = nullptr;
    netcfg_transporter_intf_s *tp_ = nullptr;
};

}  // namespace

TEST_F(Transporter, StartBeforeHoppingAnswersMinus23)
{
    const transportee_s t{};
    ASSERT_EQ(tp_->reg(1, &t), 0);
    // Refused because type 1 is already registered, not because of the null: a new type is
    // accepted with a null transportee further down.
    EXPECT_EQ(tp_->reg(1, nullptr), -2);
    EXPECT_EQ(tp_->start(1), -23);
    EXPECT_EQ(tp_->lock_channel(1), -23);
    EXPECT_EQ(tp_->stop_transporter(), -23);
    EXPECT_EQ(tp_->is_run(1), 0);
    // A transportee that is registered but not started does not count here.
    EXPECT_FALSE(wifiNetcfgFrameTransporterHasTransportee());
}

TEST_F(Transporter, HopListKeepsFirstAppearanceOfUsableChannels)
{
    // Of these, 6, 1 and 11 remain. Channel 0 and channel 15 lie outside 1 to 14, the second 6 is
    // a duplicate, and the access point on 9 has an all-zero BSSID.
    scan({ap(6, 1), ap(1, 2), ap(0, 3), ap(6, 4), ap(15, 5), ap(9, 0), ap(11, 6)});
    ASSERT_EQ(wifiNetcfgFrameTransporterChannelInitAndStart(), 0);
    EXPECT_EQ(wifi_->calls("set_work_mode")[0].nums[0], WWM_STATION);
    Calls calls;
    register_started(calls);
    // Four ticks after the initial tuning to 6 give 1, 11, 6, 1, which passes the end of the list
    // once.
    for (size_t n = 2; n <= 5; ++n) {
        ASSERT_TRUE(hop_to(n));
    }
    EXPECT_EQ(channels(), (std::vector<int>{6, 1, 11, 6, 1}));
    wifi_ap_info_s *list = nullptr;
    u32 count = 0;
    ASSERT_EQ(tp_->get_ap_info(&list, &count), 0);
    // The transportee sees the whole scan; the filter applies only to the hop list.
    EXPECT_EQ(count, 7u);
    EXPECT_EQ(list[6].channel, 11);
    ASSERT_EQ(tp_->stop_transporter(), 0);
}

// A scan that yields no usable channel, either by its result code or by its contents.
struct EmptyScan {
    const char *name;
    int scan_result;
    std::vector<wifi_ap_info_s> aps;
};

class TransporterAllChannels : public Transporter, public ::testing::WithParamInterface<EmptyScan>
{
};

// Also when every access point found is unusable: a hop list of none would
// leave nothing to hop over.
TEST_P(TransporterAllChannels, CyclesOneToFourteen)
{
    scan(GetParam().aps);
    if (GetParam().scan_result != 0) {
        wifi_->set_result("all_ap_scan", GetParam().scan_result);
    }
    ASSERT_EQ(wifiNetcfgFrameTransporterChannelInitAndStart(), 0);
    Calls calls;
    register_started(calls);
    // Fourteen ticks after the initial channel 1 cover 2 to 14 and the return to 1.
    for (size_t n = 2; n <= 15; ++n) {
        ASSERT_TRUE(hop_to(n));
    }
    std::vector<int> want;
    for (int ch = 1; ch <= 14; ++ch) {
        want.push_back(ch);
    }
    want.push_back(1);
    EXPECT_EQ(channels(), want);
    ASSERT_EQ(tp_->stop_transporter(), 0);
}

// The failing scan still has an access point on channel 3 in the table, so hopping over it would
// show that a failed result was used. The last row has one entry for each reason to drop it:
// channel 0, a zero BSSID and a channel above 14.
INSTANTIATE_TEST_SUITE_P(Scans, TransporterAllChannels,
                         ::testing::Values(EmptyScan{"scan_fails", -1, {ap(3, 1)}}, EmptyScan{"none_found", 0, {}},
                                           EmptyScan{"none_usable", 0, {ap(0, 1), ap(4, 0), ap(20, 2)}}),
                         [](const ::testing::TestParamInfo<EmptyScan> &i) { return std::string(i.param.name); });

TEST_F(Transporter, EachHopCallsOnArrivalAndSixtyMsLater)
{
    scan({ap(3, 1), ap(8, 2)});
    ASSERT_EQ(wifiNetcfgFrameTransporterChannelInitAndStart(), 0);
    Calls calls;
    register_started(calls);
    ASSERT_TRUE(hop_to(2));
    // The clock may move only after the arrival callback has run; the 60 ms are measured from this
    // tick.
    ASSERT_TRUE(wait_until([&] { return calls.count('c') == 1; }));
    fake_clock_advance(59);
    fake_clock_advance(0);
    EXPECT_EQ(calls.count('d'), 0u);
    fake_clock_advance(1);
    ASSERT_TRUE(wait_until([&] { return calls.count('d') == 1; }));
    // Channel 3 was tuned at the start without a callback, so the first entries are for 8. The
    // dwell end is given channel 0, not the channel being left.
    EXPECT_EQ(calls.get(), (std::vector<std::pair<char, int>>{{'h', 8}, {'c', 8}, {'d', 0}}));
    EXPECT_EQ(tp_->is_run(0x10001), 1);
    ASSERT_EQ(tp_->stop_transporter(), 0);
    EXPECT_EQ(tp_->is_run(0x10001), 0);
    // Stopped: no callback runs again, and start waits for new hopping.
    const size_t seen = calls.get().size();
    // More than four hop periods of 110 ms, so a timer left running would add entries.
    fake_clock_advance(500);
    EXPECT_EQ(tp_->start(0x10001), -23);
    EXPECT_EQ(calls.get().size(), seen);
}

TEST_F(Transporter, AnUnstartedTransporteeHaltsHoppingForAll)
{
    scan({ap(3, 1), ap(8, 2)});
    ASSERT_EQ(wifiNetcfgFrameTransporterChannelInitAndStart(), 0);
    Calls calls;
    register_started(calls);
    // The type takes part as soon as it is registered, even without callbacks, and holds up the
    // hopping until it is started.
    ASSERT_EQ(tp_->reg(0x10020, nullptr), 0);
    LogCapture log;
    fake_clock_advance(110);
    ASSERT_TRUE(log.wait_for("netcfg[0x10020] NOT started"));
    // The one tuning is that of the start; the tick itself neither changed the channel nor called
    // the started transportee.
    EXPECT_EQ(wifi_->count("set_cur_channel"), 1u);
    EXPECT_TRUE(calls.get().empty());
    ASSERT_EQ(tp_->start(0x10020), 0);
    EXPECT_TRUE(wifiNetcfgFrameTransporterHasTransportee());
    EXPECT_EQ(getListCount(), 2);
    ASSERT_TRUE(hop_to(2));
    ASSERT_EQ(tp_->stop_transporter(), 0);
}

TEST_F(Transporter, LockedTicksGiveChannelZeroWithoutDwellEndAndUnlockHopsOn)
{
    scan({ap(1, 1), ap(6, 2), ap(11, 3)});
    ASSERT_EQ(wifiNetcfgFrameTransporterChannelInitAndStart(), 0);
    Calls calls;
    register_started(calls);
    ASSERT_TRUE(hop_to(2));  // on 6
    ASSERT_EQ(tp_->lock_channel(1), 0);
    // Each locked tick adds two entries, a hop and a channel callback, both with channel 0. Two
    // ticks are therefore awaited as before + 2 and before + 4.
    const size_t before = calls.get().size();
    fake_clock_advance(110);
    ASSERT_TRUE(wait_until([&] { return calls.get().size() >= before + 2; }));
    fake_clock_advance(110);
    ASSERT_TRUE(wait_until([&] { return calls.get().size() >= before + 4; }));
    const auto seen = calls.get();
    for (size_t i = before; i < seen.size(); ++i) {
        EXPECT_NE(seen[i].first, 'd');
        EXPECT_EQ(seen[i].second, 0);
    }
    // The radio stays on 6 during the lock: the count still has only the tunings to 1 and 6.
    EXPECT_EQ(wifi_->count("set_cur_channel"), 2u);
    // The place in the hop list was kept during the lock, so the next tick goes on to 11 rather
    // than skipping it.
    ASSERT_EQ(tp_->lock_channel(0), 0);
    ASSERT_TRUE(hop_to(3));
    EXPECT_EQ(channels(), (std::vector<int>{1, 6, 11}));
    ASSERT_EQ(tp_->stop_transporter(), 0);
}
