// The beacon scan over the fake radio: the test plays the air, handing
// beacons to the sniffer callback once the sweep has switched it on.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <vector>

#include "fake_host_tables.h"
#include "gw_intf.h"
#include "log_capture.h"
#include "mem_pool.h"
#include "orvalis_frame_builder.h"
#include "svc_orvalis.h"
#include "sys_timer.h"
#include "wait_until.h"

namespace
{

namespace wire = vexo_test::orv_wire;
using wire::Bytes;

// The results are copied here so that the sweep's own buffers can be freed before the checks run;
// best_set tells whether the sweep replaced the pointer it was given.
struct Sweep {
    i32 rc = 0;
    u32 count = 0;
    std::vector<wifi_ap_info_s> aps;
    bool best_set = false;
    wifi_ap_info_s best{};
};

wifi_ap_info_s g_untouched;

class OrvalisScan : public ::testing::Test
{
   protected:
    static void SetUpTestSuite() { ASSERT_EQ(system_timer_init(), 0); }
    void SetUp() override
    {
        auto &wifi = vexo_test::FakeWifi::instance();
        wifi.reset();
        wifi.install();
        set_country("");
        timers_before = sys_get_timer_num();
    }
    static void set_country(const char *code)
    {
        gw_base_if_s bi = {};
        strcpy(bi.country_code, code);
        gw_cntl_set_base_if(&bi);
    }
    // Runs one sweep; air() plays beacons while the sniffer is on.
    Sweep run(const std::function<void(sniffer_cb)> &air)
    {
        auto &wifi = vexo_test::FakeWifi::instance();
        // The sweep blocks its caller until it has finished, so it gets a thread of its own and
        // leaves this one free to play the air.
        auto fut = std::async(std::launch::async, [] {
            Sweep s;
            wifi_ap_info_s *aps = nullptr;
            // The sentinel's address is passed in, so a pointer the sweep left alone can be told
            // from one it set; any other value is read and freed as a heap block.
            wifi_ap_info_s *best = &g_untouched;
            s.rc = vexo_scan_all_ap(&aps, &s.count, nullptr, &best);
            if (aps != nullptr) {
                s.aps.assign(aps, aps + s.count);
                Free(aps);
            }
            if (best != &g_untouched) {
                s.best_set = true;
                s.best = *best;
                Free(best);
            }
            return s;
        });
        if (air) {
            // The callback exists only once the sweep has switched the sniffer on. A failed wait
            // does not end the test, hence the second look for null before air() runs.
            EXPECT_TRUE(vexo_test::wait_until([&] { return wifi.state().sniffer != nullptr; }));
            if (sniffer_cb cb = wifi.state().sniffer) {
                air(cb);
            }
        }
        return fut.get();
    }
    static void hear(sniffer_cb cb, const Bytes &f, s8 rssi = 0)
    {
        cb(f.data(), static_cast<u16>(f.size()), rssi);
    }
    // Everything the sweep set up is gone and the radio is a station again.
    void expect_released()
    {
        const auto st = vexo_test::FakeWifi::instance().state();
        EXPECT_EQ(st.sniffer, nullptr);
        EXPECT_EQ(st.mode, WWM_STATION);
        EXPECT_EQ(sys_get_timer_num(), timers_before);
    }
    std::vector<i64> channels() const
    {
        // Keeps the first argument of each recorded call in call order, so a channel skipped,
        // repeated or out of turn shows up in the comparison.
        std::vector<i64> out;
        for (const auto &c : vexo_test::FakeWifi::instance().calls("set_cur_channel")) {
            out.push_back(c.nums.at(0));
        }
        return out;
    }
    int timers_before = 0;
};

u8 g_b[6] = {0x02, 0, 0, 0, 0, 0};
// Each call rewrites the same six bytes, so the address has to go into a frame before the next
// call; two results held together would be equal.
const u8 *bssid(u8 n)
{
    g_b[5] = n;
    return g_b;
}

TEST_F(OrvalisScan, NoBeaconsLeavesBestUntouchedAndVisitsEveryChannel)
{
    const Sweep s = run(nullptr);
    EXPECT_EQ(s.rc, 0);
    EXPECT_EQ(s.count, 0u);
    EXPECT_TRUE(s.aps.empty());
    EXPECT_FALSE(s.best_set);
    EXPECT_EQ(channels(), (std::vector<i64>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
    expect_released();
}

TEST_F(OrvalisScan, FirstServerHeardIsTheBestAndOnlyExactNamesCount)
{
    // Seven frames make five entries: the repeat of 2 adds nothing and the last is dropped. The
    // best is 2 on channel 3, since 1 has no server body and 5 is heard later.
    const Sweep s = run([&](sniffer_cb cb) {
        hear(cb, wire::beacon(bssid(1), 1, "plain", {}));
        hear(cb, wire::beacon(bssid(2), 3, "", wire::beacon_body(30)));
        hear(cb, wire::beacon(bssid(3), 4, "", wire::beacon_body(30, "orvalisx")));
        Bytes ten = wire::beacon_body(30);
        ten.resize(10);
        hear(cb, wire::beacon(bssid(4), 5, "", ten));
        hear(cb, wire::beacon(bssid(5), 9, "", wire::beacon_body(60)));
        hear(cb, wire::beacon(bssid(2), 3, "", wire::beacon_body(30)));  // repeated
        Bytes bad = wire::beacon(bssid(6), 7, "x", {});
        // Offset 36 is 24 bytes of management header plus 12 of fixed beacon fields, where the
        // first element's id stands; 0 would be the SSID.
        bad[36] = 1;  // the SSID element missing: dropped
        hear(cb, bad);
    });
    EXPECT_EQ(s.rc, 0);
    ASSERT_EQ(s.count, 5u);
    ASSERT_EQ(s.aps.size(), 5u);
    EXPECT_STREQ(s.aps[0].ssid, "plain");
    EXPECT_EQ(s.aps[1].channel, 3);
    EXPECT_EQ(s.aps[4].channel, 9);
    ASSERT_TRUE(s.best_set);
    EXPECT_EQ(s.best.channel, 3);
    EXPECT_EQ(s.best.bssid[5], 2);
    expect_released();
}

TEST_F(OrvalisScan, FiftyAccessPointsAtMost)
{
    const Sweep s = run([&](sniffer_cb cb) {
        // These are 51 different addresses, on channels 2 to 13 and round again from 1; address 51
        // is turned away, so the last entry kept is 50.
        for (u8 i = 1; i <= 51; ++i) {
            hear(cb, wire::beacon(bssid(i), 1 + i % 13, "ap", {}));
        }
    });
    EXPECT_EQ(s.count, 50u);
    EXPECT_EQ(s.aps.back().bssid[5], 50);
}

TEST_F(OrvalisScan, UsEndsAfterChannel11)
{
    set_country("US");
    const Sweep s = run(nullptr);
    EXPECT_EQ(s.rc, 0);
    EXPECT_EQ(channels(), (std::vector<i64>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

TEST_F(OrvalisScan, FailuresReleaseEverythingAndRestoreTheStation)
{
    auto &wifi = vexo_test::FakeWifi::instance();
    // Sniffer mode, then the station restore fails: the error comes back
    // and nothing of the sweep is left behind.
    wifi.queue_results("set_work_mode", {0, -7});
    Sweep s = run(nullptr);
    EXPECT_EQ(s.rc, -7);
    // The mode is not checked here, as the restore to station is the very call made to fail.
    auto st = wifi.state();
    EXPECT_EQ(st.sniffer, nullptr);
    EXPECT_EQ(sys_get_timer_num(), timers_before);

    // The sniffer cannot be switched on: sniffer mode is undone at once.
    wifi.forget();
    wifi.queue_results("sniffer_set", {-5});
    // No beacons are played, because run() would wait for a sniffer that never comes on.
    s = run(nullptr);
    EXPECT_EQ(s.rc, -5);
    expect_released();
    EXPECT_EQ(wifi.count("set_cur_channel"), 0u);

    // A later sweep works.
    wifi.forget();
    s = run(nullptr);
    EXPECT_EQ(s.rc, 0);
    expect_released();
}

}  // namespace
