// The sub-device heartbeat on the test tick: its configuration checks, a
// silent device going offline and coming back, the pause, the spacing, and
// many devices lost at once, and host threads racing the manager. The first
// test runs before the manager starts.
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "concurrency_helpers.h"
#include "fake_clock.h"

#include "gw_dev_priv.h"
#include "hb_fixture.h"
#include "sf_priv.h"
#include "uni_time.h"

using namespace dp_test;
using namespace hb_test;

namespace
{

class HbBeforeInit : public DpTest
{
};

TEST_F(HbBeforeInit, CallsBeforeTheManagerStartsAreRefused)
{
    EXPECT_EQ(sf_set_dev_hb_cfg(kSubId, 60, 2, 1), -1);
    EXPECT_EQ(sf_set_dev_hb_timeout(kSubId, 60, 2), -1);
    EXPECT_EQ(sf_set_dev_hb_timeout(kSubId, 59, 2), -2);
    EXPECT_EQ(sf_refresh_dev_hb(kSubId), -1);
    EXPECT_EQ(sf_set_hb_status(1), -1);
    EXPECT_EQ(heartbeat_init(), -1);
    gw_dev_lock();
    // The no-query flag is stored before the manager check.
    EXPECT_EQ(get_dev_cntl_unlock(kSubId)->hb_no_query, 1u);
    EXPECT_EQ(get_dev_cntl_unlock(kSubId)->hb_timeout, 0u);
    gw_dev_unlock();
}

class Heartbeat : public HbTest
{
   protected:
    void SetUp() override
    {
        HbTest::SetUp();
        ASSERT_EQ(sf_sys_mag_hb_init(on_query, 0), 0);
    }
};

TEST_F(Heartbeat, ConfigurationAndRefreshCheckTheirDevice)
{
    dev_desc_if_s unbound{};
    strncpy(unbound.id, "hb_unbound", sizeof(unbound.id) - 1);
    strncpy(unbound.s_id, "hb_unbound", sizeof(unbound.s_id) - 1);
    unbound.tp = 1;
    ASSERT_EQ(__gw_lc_bind_device(&unbound, kSchema, 1), 0);

    struct Case {
        const char *id;
        u32 timeout;
        i32 set;      // sf_set_dev_hb_timeout
        i32 refresh;  // sf_refresh_dev_hb
    };
    const Case cases[] = {
        {kSubId, 59, -2, 0},
        {kSubId, 60, 0, 0},
        {kSubId, 0xFFFFFFFFu, 0, 0},
        {nullptr, 60, -2, -1},
        {kGwId, 60, -1, -1},
        {"GW00000000000001", 60, -1, -1},
        {"nobody", 60, -1, -6},
        {"hb_unbound", 60, 0, OPRT_SF_DEV_NOT_BIND},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id != nullptr ? c.id : "(null)");
        EXPECT_EQ(sf_set_dev_hb_timeout(c.id, c.timeout, 3), c.set);
        EXPECT_EQ(sf_set_dev_hb_cfg(c.id, c.timeout, 3, 0), c.set);
        EXPECT_EQ(sf_refresh_dev_hb(c.id), c.refresh);
    }
    gw_dev_lock();
    const dev_cntl_s *d = get_dev_cntl_unlock(kSubId);
    EXPECT_EQ(d->hb_timeout, 0xFFFFFFFFu);
    EXPECT_EQ(d->hb_miss_max, 3u);
    EXPECT_EQ(d->online, 1);
    gw_dev_unlock();
}

TEST_F(Heartbeat, ASilentDeviceGoesOfflineAndComesBackWhenItAnswers)
{
    bring_online({kSubId});
    ASSERT_TRUE(step_until([&] { return reported("offline").count(kSubId) != 0; }, 40));
    const size_t asked = query_count(kSubId);
    EXPECT_GE(asked, 2u);
    {
        gw_dev_lock();
        EXPECT_EQ(get_dev_cntl_unlock(kSubId)->online, 0);
        gw_dev_unlock();
    }
    // Offline devices are still asked in the next passes; the first answer
    // brings the device back.
    set_answering(kSubId, true);
    ASSERT_TRUE(step_until([&] { return query_count(kSubId) > asked; }, 10));
    ASSERT_TRUE(step_until([&] { return reported("online").count(kSubId) != 0; }, 5));
    gw_dev_lock();
    const dev_cntl_s *d = get_dev_cntl_unlock(kSubId);
    EXPECT_EQ(d->online, 1);
    EXPECT_EQ(d->hb_miss_cnt, 0u);
    EXPECT_EQ(d->hb_off_cnt, 0u);
    gw_dev_unlock();
}

// A device never configured (time-out 0) is polled like any other; its
// answers must keep it online.
TEST_F(Heartbeat, AnAnsweringDeviceWithoutATimeoutStaysOnline)
{
    bring_online({kSubId});
    set_answering(kSubId, true);
    ASSERT_TRUE(step_until([&] { return query_count(kSubId) >= 4; }, 40));
    for (int i = 0; i < 4; ++i) {
        step();
    }
    EXPECT_EQ(reported("offline").count(kSubId), 0u);
    gw_dev_lock();
    EXPECT_EQ(get_dev_cntl_unlock(kSubId)->online, 1);
    EXPECT_LE(get_dev_cntl_unlock(kSubId)->hb_miss_cnt, 1u);
    gw_dev_unlock();
}

TEST_F(Heartbeat, ANoQueryDeviceIsOnlyTimedOut)
{
    ASSERT_EQ(sf_refresh_dev_hb(kSubId), 0);
    ASSERT_EQ(sf_set_dev_hb_cfg(kSubId, 60, 2, 1), 0);
    ASSERT_TRUE(step_until([&] { return reported("offline").count(kSubId) != 0; }, 40));
    EXPECT_EQ(query_count(kSubId), 0u);
}

// The online report and the heartbeat share the uptime clock: setting the
// calendar time (as the cloud does) must not push an offline device's next
// query into the far future.
TEST_F(Heartbeat, AfterTheCalendarIsSetAnOfflineDeviceIsStillPolledByItsBackOff)
{
    ASSERT_EQ(uni_time_set_posix(1700000000u, 1), 0);
    bring_online({kSubId});
    ASSERT_TRUE(step_until([&] { return reported("offline").count(kSubId) != 0; }, 40));
    // Three passes without waiting, then the one the report scheduled
    // (at most 90 s later).
    const size_t asked = query_count(kSubId);
    EXPECT_TRUE(step_until([&] { return query_count(kSubId) >= asked + 4; }, 40)) << asked << " " << query_count(kSubId);
}

TEST_F(Heartbeat, PausedQueriesResumeWhenAskedTo)
{
    ASSERT_TRUE(step_until([&] { return query_count(kSubId) >= 1; }, 40));
    ASSERT_EQ(sf_set_hb_status(1), 0);
    // Once the sleep in progress ends, the thread only checks the pause.
    step();
    const size_t asked = query_count(kSubId);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(step(), 3000u);
    }
    EXPECT_EQ(query_count(kSubId), asked);
    ASSERT_EQ(sf_set_hb_status(0), 0);
    EXPECT_TRUE(step_until([&] { return query_count(kSubId) > asked; }, 10));
}

TEST_F(Heartbeat, OneActiveDeviceIsAskedEveryFiveSecondsOrTheHostsMinimum)
{
    set_answering(kSubId, true);
    for (u32 min : {0u, 8000u}) {
        SCOPED_TRACE(min);
        ASSERT_EQ(sf_sys_mag_hb_init(on_query, min), 0);
        // Past the next interval computation.
        const size_t start = query_count(kSubId);
        ASSERT_TRUE(step_until([&] { return query_count(kSubId) >= start + 3; }, 60));
        // With one device, the pause after a query leads to the next one.
        for (int i = 0; i < 2; ++i) {
            const size_t asked = query_count(kSubId);
            EXPECT_EQ(step(), min == 0 ? 5000u : 8000u);
            EXPECT_EQ(query_count(kSubId), asked + 1);
        }
    }
    ASSERT_EQ(sf_sys_mag_hb_init(on_query, 0), 0);
}

TEST_F(Heartbeat, MoreThanAHundredAndTwentySevenSilentDevicesAreAllReportedOffline)
{
    std::vector<std::string> ids;
    for (int i = 0; i < 130; ++i) {
        char id[26];
        snprintf(id, sizeof(id), "hb_many_%03d", i);
        ids.emplace_back(id);
        bind_device(id);
    }
    bring_online(ids);
    ASSERT_TRUE(step_until(
        [&] {
            const std::set<std::string> off = reported("offline");
            for (const std::string &id : ids) {
                if (off.count(id) == 0) {
                    return false;
                }
            }
            return true;
        },
        700));
}

// The count of lost devices waiting for the online report hands every one
// of them over, however many there are.
TEST(HeartbeatLostDevices, EveryNoticedDeviceIsHandedToTheReport)
{
    for (u32 n : {1u, 127u, 128u, 200u, 1024u}) {
        SCOPED_TRACE(n);
        LostDevices lost;
        for (u32 i = 0; i < n; ++i) {
            lost.note(100 + i / 50);
        }
        EXPECT_FALSE(lost.take(101));
        u32 handed = 0;
        for (u32 t = 103; lost.take(t) && handed <= n; t += 3) {
            ++handed;
        }
        EXPECT_EQ(handed, n);
        EXPECT_EQ(lost.pending(), 0u);
    }
}

// Two hundred sub-devices heartbeating and reporting from four host threads
// while devices are unbound and bound again, with the heartbeat thread, the
// re-send passes and the online report running (ThreadSanitizer too).
constexpr int kDevices = 200;
constexpr int kThreads = 4;
constexpr int kRounds = 30;

class HbConcurrency : public HbTest
{
   protected:
    void SetUp() override
    {
        HbTest::SetUp();
        ASSERT_EQ(sf_sys_mag_hb_init(on_query, 0), 0);
    }
};

std::string dev_name(int i)
{
    return "hb_cc_" + std::to_string(i);
}

TEST_F(HbConcurrency, HostThreadsRefreshReportAndRebindWhileTheManagerRuns)
{
    for (int i = 0; i < kDevices; ++i) {
        bind_device(dev_name(i));
        if (i % 3 == 0) {
            set_answering(dev_name(i), true);
        }
    }
    std::atomic<bool> done{false};
    std::thread driver([&] {
        // The heartbeat, the re-send checks and the online report move on
        // with the tick while the host threads work.
        while (!done.load()) {
            vexo_test::fake_clock_advance(200);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    vexo_test::run_threads(kThreads, [&](int t) {
        for (int r = 0; r < kRounds; ++r) {
            for (int i = t; i < kDevices; i += kThreads) {
                const std::string id = dev_name(i);
                sf_refresh_dev_hb(id.c_str());
                const std::string dps = R"({"1":)" + std::string(r % 2 == 0 ? "true" : "false") +
                                        R"(,"2":)" + std::to_string(r) + "}";
                sf_obj_dp_report_async(id.c_str(), dps.c_str(), 0);
                if (r % 5 == 0 && i % 8 == t) {
                    cJSON *tree = cJSON_Parse((R"({"devId":")" + id + R"(","dps":{"2":99}})").c_str());
                    const sf_gw_dev_cmd_s cmd{DP_CMD_MQ, tree};
                    if (sf_send_gw_dev_cmd(&cmd) != 0) {
                        cJSON_Delete(tree);
                    }
                }
                if (r % 7 == 3 && i % 16 == t) {
                    gw_lc_unbind_device(id.c_str());
                    sf_set_dev_hb_timeout(id.c_str(), 60, 2);
                    bind_device(id);
                    sf_set_dev_hb_cfg(id.c_str(), 120, 3, r % 2);
                }
            }
        }
    });
    done = true;
    driver.join();
    flush();
    gw_dev_lock();
    int bound = 0;
    for (dev_cntl_s *d = get_gw_cntl()->dev_list; d != nullptr; d = d->next) {
        bound += d->deleted == 0 && d->dev_if.tp == 1 ? 1 : 0;
    }
    gw_dev_unlock();
    EXPECT_EQ(bound, kDevices + 1);  // and the fixture's own sub-device
}

}  // namespace
