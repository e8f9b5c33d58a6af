// Astronomical timers: refreshes from the stand-in on the test tick, and
// the table's task run directly on a service whose timers are stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "astro_timer.h"
#include "astro_timer_priv.h"
#include "mem_pool.h"
#include "timer_env.h"
#include "uni_module.h"
#include "uni_time.h"
#include "wait_until.h"

using namespace timer_test;

namespace
{

// Checks how sunrise and sunset times are fetched, stored and fired. Some cases let the client
// refresh from the simulated cloud while the tick moves; others load a stored table, stop the
// timers and call the task with a chosen time, so a limit can be tested to the second. The table
// is walked by one index that takes two slots a day, sunrise then sunset: index 3 is the sunset of
// day 1. Work runs on "cmmod", so a test drains that queue before it reads the table.
constexpr const char *kList = "vexo.device.timer.astronomical.list";
// 2030-01-07 00:00:00 UTC: day 0 of the tables below.
constexpr u32 kDay0 = 1893974400;
constexpr u32 kDay = 86400;

// Builds a JSON array of n times at a fixed distance: first 100, step 10 and n 3 give
// [100,110,120].
std::string times_json(u32 first, u32 step, int n)
{
    std::string out = "[";
    for (int i = 0; i < n; ++i) {
        out += (i ? "," : "") + std::to_string(first + static_cast<u32>(i) * step);
    }
    return out + "]";
}

// The timers and dps arguments are pasted in as raw JSON, so they must already be valid array and
// object text.
std::string section(int id, const std::string &timers, const char *dps = R"({"1":true})")
{
    return R"({"id":)" + std::to_string(id) + R"(,"status":1,"timers":)" + timers + R"(,"dps":)" + dps + "}";
}

// Atomic because the callback counts on the "cmmod" thread while the test thread polls it.
std::atomic<int> g_drained{0};
void drained(msg_entry_s *) { g_drained.fetch_add(1); }

// Puts the astronomical service on top of the common timer bench. Each case begins without a
// service, so it must create one by init before it uses service() or table().
class Astro : public TimerBench
{
   protected:
    void SetUp() override
    {
        TimerBench::SetUp();
        astro::destroy();
        (void)vexo_astro_timer_reset();
        // The callback is registered once per process and its id kept in a static, so later cases
        // reuse it instead of adding another registration.
        static msg_id id = [] {
            msg_id m = 0;
            EXPECT_EQ(cmmod_reg_msgcb(drained, &m), 0);
            return m;
        }();
        drain_id_ = id;
    }
    void TearDown() override
    {
        astro::destroy();
        TimerBench::TearDown();
    }
    // Every message "cmmod" had before this one has run.
    void drain()
    {
        const int before = g_drained.load();
        ASSERT_EQ(cmmod_post_msg(drain_id_, nullptr, 0), 0);
        ASSERT_TRUE(vexo_test::wait_until([&] { return g_drained.load() > before; }));
    }
    void answer(const std::string &result)
    {
        // Changes only the astronomical answer in a copy of the current settings, so the other
        // answers of the cloud stay as they were.
        cloud_sim::TimerCloud c = cloud_sim::timer_cloud();
        c.astro = result;
        cloud_sim::set_timer_cloud(c);
    }
    // Moves the tick until the stand-in saw one more list call and its
    // refresh ended on "cmmod".
    void refresh_within(u32 ms)
    {
        const int before = calls(kList);
        // The timer queue posts an expiry a moment after the tick moved.
        for (u32 waited = 0; waited < ms && calls(kList) == before; waited += 1000) {
            advance(1000);
            (void)vexo_test::wait_until([&] { return calls(kList) != before; }, 20);
        }
        // The last step's refresh may still be on its way on a slow machine;
        // waiting moves no tick.
        (void)vexo_test::wait_until([&] { return calls(kList) != before; });
        // Exactly one call is expected; a second refresh inside the window fails here too. The
        // drain that follows lets the refresh finish writing the table.
        ASSERT_EQ(calls(kList), before + 1);
        drain();
    }
    astro_timer_s *service() { return astro::service(); }
    astro_timer_table_s &table() { return astro::table_of(astro::service()); }
    // A service on a stored table with its timers stopped: the test runs its task.
    void quiet_service(const std::string &stored_table)
    {
        // The order matters: init loads the stored table, so the store comes first; the reset then
        // stops the timers init started, and the drain lets messages already queued finish before
        // the test calls the task.
        store("astro_timer", stored_table, false);
        ASSERT_EQ(vexo_astro_timer_init(), 0);
        (void)vexo_astro_timer_reset();
        drain();
    }
    int executed() const { return log.count("astro timer execute {"); }

    msg_id drain_id_ = 0;
};

TEST_F(Astro, ARefreshBetweenSunriseAndSunsetStartsAtTheSunsetAndThePollFiresIt)
{
    const u32 rise = kDay0 + 7 * 3600;
    const u32 set = kDay0 + 17 * 3600;
    answer(R"({"code":200,"data":{"sunrise":)" + section(11, times_json(rise, kDay, 28)) +
           R"(,"sunset":)" + section(12, times_json(set, kDay, 28), R"({"2":false})") + "}}");
    set_clock(kDay0 + 12 * 3600);
    ASSERT_EQ(vexo_astro_timer_init(), 0);
    // The worst case is 119 s, so 130 s leaves some room.
    refresh_within(130000);  // 60 s plus up to 59 s
    // At noon the 07:00 sunrise of day 0 is over, so its slot is zeroed and the count falls to 27.
    // Index 1 is the 17:00 sunset of the same day.
    EXPECT_EQ(table().index, 1);
    EXPECT_EQ(table().times[0][0], 0u);
    EXPECT_EQ(table().count[0], 27);
    EXPECT_EQ(table().count[1], 28);
    EXPECT_EQ(astro::pending_type(service()), 0u) << "a refresh schedules no next one";
    EXPECT_EQ(stored("astro_timer").rfind(R"({"timestamp":)", 0), 0u);

    // The clock moves to 5 s before the sunset; a poll comes every 45 s.
    set_clock(set - 5);
    for (int i = 0; i < 100 && executed() == 0; ++i) {
        advance(1000);
        (void)vexo_test::wait_until([&] { return executed() != 0; }, 20);
    }
    ASSERT_EQ(executed(), 1);
    EXPECT_NE(log.find_regex(R"(astro timer execute \{"id":"12","dps":\{"2":false\},"time":\d+\})"), "");
    drain();
    EXPECT_EQ(table().index, 2);
    // It is the firing that schedules the weekly refresh; before it no refresh was pending.
    EXPECT_EQ(astro::pending_type(service()), astro::kRefreshWeek);
}

TEST_F(Astro, AnInstantFiresAtMost60SecondsLate)
{
    const u32 v = kDay0 + 8 * 3600;
    std::string both_late = R"({"timestamp":1,"index":0,"sunrise":{"timers":)" + times_json(v, kDay, 28) +
                            R"(,"id":5,"status":1,"dps":{"1":true}}})";
    quiet_service(both_late);
    // The time is passed in, so the limit is tested to the second without moving the clock: 61 s
    // is skipped here, 60 s still fires below.
    EXPECT_EQ(astro::task(service(), v + 61), 0);
    EXPECT_EQ(executed(), 0) << "61 s late: skipped";
    EXPECT_EQ(table().index, 2) << "past the skipped slot and day 0's empty sunset";
    EXPECT_EQ(astro::task(service(), v + kDay + 60), 0);
    EXPECT_EQ(executed(), 1) << "60 s late: fired";
    // Slot 2 is the sunrise of day 1; once it has fired the index stands at that day's sunset.
    EXPECT_EQ(table().index, 3);
}

TEST_F(Astro, AOneTimeTimerSwitchesItsKindOffAndPollingEnds)
{
    const u32 v = kDay0 + 9 * 3600;
    quiet_service(R"({"timestamp":1,"index":0,"sunset":{"timers":[)" + std::to_string(v) +
                  ",0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],\"id\":3,\"status\":1,\"dps\":{\"1\":true}}}");
    // Zero entries are empty days and do not count, so this table holds a single instant.
    EXPECT_EQ(table().count[1], 1);
    EXPECT_EQ(astro::task(service(), v + 1), 0);
    EXPECT_EQ(executed(), 1);
    EXPECT_EQ(table().status[1], 0);
    // The command text is released together with the status, so nothing remains that could fire
    // again.
    EXPECT_EQ(table().dps[1], nullptr);
    EXPECT_GT(log.count("astro timer once stop"), 0);
    EXPECT_EQ(astro::task(service(), v + 2), -2) << "nothing left to run";
}

TEST_F(Astro, PastTheTableTheLastWeekIsProjected)
{
    const u32 t21 = kDay0 + 21 * kDay + 6 * 3600;
    std::string timers = "[";
    for (int d = 0; d < 28; ++d) {
        // Days 0 to 20 are empty and only the last week holds times, the part the projection
        // copies forward.
        timers += (d ? "," : "") + std::to_string(d >= 21 ? t21 + static_cast<u32>(d - 21) * kDay : 0);
    }
    timers += "]";
    quiet_service(R"({"timestamp":1,"index":56,"sunrise":{"timers":)" + timers +
                  R"(,"id":1,"status":1,"dps":{"1":true}}})");
    const u32 t27 = t21 + 6 * kDay;
    EXPECT_EQ(astro::task(service(), t27 + kDay), 0);
    EXPECT_EQ(executed(), 0) << "nothing fires in the projecting call";
    // Index 56 was past the end of 28 x 2 slots. The last seven days move on by a week and the
    // index returns to 42, the sunrise slot of day 21.
    EXPECT_EQ(table().index, 42);
    EXPECT_EQ(table().times[21][0], t27 + kDay);
    EXPECT_EQ(table().times[27][0], t27 + 7 * kDay);
}

TEST_F(Astro, Code31RetriesIn12HoursAndAnEqualPendingTypeStays)
{
    answer(R"({"code":31})");
    set_clock(kDay0);
    ASSERT_EQ(vexo_astro_timer_init(), 0);
    refresh_within(130000);
    EXPECT_EQ(astro::pending_type(service()), astro::kRefreshRetry);
    EXPECT_GT(log.count("astro timer try next time"), 0);
    // Asked for the same type, nothing changes; a week's type re-arms.
    EXPECT_EQ(astro::update(service(), astro::kRefreshRetry), 0);
    // 43200000 ms is 12 hours.
    EXPECT_GT(log.count("update time tp:43200000"), 0);
    const int armed = log.count("update time tp:");
    EXPECT_EQ(astro::update(service(), astro::kRefreshRetry), 0);
    EXPECT_EQ(log.count("update time tp:"), armed);
    EXPECT_EQ(astro::update(service(), astro::kRefreshWeek), 0);
    EXPECT_EQ(astro::pending_type(service()), astro::kRefreshWeek);
    // A type outside the known ones is refused.
    EXPECT_EQ(astro::update(service(), 12345), -1);
}

TEST_F(Astro, AResetForgetsThePendingRefreshSoALaterNoticeRefreshes)
{
    answer(R"({"code":200,"data":{}})");
    set_clock(kDay0);
    ASSERT_EQ(vexo_astro_timer_init(), 0);
    astro_timer_test_update();  // short delays: a notice refreshes after 1 s
    ASSERT_EQ(vexo_astro_timer_mqc_notify(), 0);
    EXPECT_EQ(astro::pending_type(service()), astro::kRefreshNotice);
    (void)vexo_astro_timer_reset();
    // If the old type stayed pending, the next notice would ask for an equal type, which leaves
    // the schedule alone, and no refresh would follow.
    EXPECT_EQ(astro::pending_type(service()), 0u);
    const int before = calls(kList);
    ASSERT_EQ(vexo_astro_timer_mqc_notify(), 0);
    refresh_within(2000);
    EXPECT_EQ(calls(kList), before + 1);
    // No section: the table is emptied and stored so.
    EXPECT_EQ(stored("astro_timer"), R"({"timestamp":)" + std::to_string(table().timestamp) + R"(,"index":0})");
}

TEST_F(Astro, TheStoreRoundTripsTenDigitIdsAndTimesAfter2038)
{
    astro_timer_table_s t{};
    t.index = 55;
    // Times from 4000000000 exceed a signed 32-bit value, so they come back intact only if written
    // and read as unsigned.
    t.timestamp = 4000000000u;
    for (int k = 0; k < 2; ++k) {
        t.id[k] = k == 0 ? 2147483647 : -2147483647;
        t.status[k] = 1;
        for (int d = 0; d < ASTRO_TIMER_DAYS; ++d) {
            // Each slot gets its own value, so swapped days or kinds would show.
            t.times[d][k] = 4000000000u + static_cast<u32>(d * 2 + k);
        }
    }
    char rise[] = R"({"1":true,"3":"long text value for the command"})";
    char set[] = R"({"2":4294967295})";
    t.dps[0] = rise;
    t.dps[1] = set;
    ASSERT_EQ(astro_timer_table_write(&t), 0);
    astro_timer_table_s back{};
    ASSERT_EQ(astro_timer_table_read(&back), 0);
    EXPECT_EQ(back.index, 55);
    EXPECT_EQ(back.timestamp, 4000000000u);
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(back.id[k], t.id[k]);
        // The count is not set in t; the reader works it out from the times that are not zero.
        EXPECT_EQ(back.count[k], 28);
        for (int d = 0; d < ASTRO_TIMER_DAYS; ++d) {
            EXPECT_EQ(back.times[d][k], t.times[d][k]) << k << " " << d;
        }
    }
    EXPECT_STREQ(back.dps[0], rise);
    EXPECT_STREQ(back.dps[1], R"({"2":4294967295})");
    // The reader allocates the command texts and the caller releases them. Those in t point to
    // local arrays and must not be freed.
    for (char *d : back.dps) {
        Free(d);
    }
}

TEST_F(Astro, A29thTimerIsDroppedAndLogged)
{
    const u32 rise = kDay0 + 7 * 3600;
    answer(R"({"code":200,"data":{"sunrise":)" + section(4, times_json(rise, kDay, 29)) + "}}");
    set_clock(kDay0);
    ASSERT_EQ(vexo_astro_timer_init(), 0);
    refresh_within(130000);
    // The table has room for 28 days, so the first 28 times are kept in order and day 27 is the
    // last one stored. The clock is at midnight, so no sunrise has passed that would lower the
    // count.
    EXPECT_EQ(table().count[0], 28);
    EXPECT_EQ(table().times[27][0], rise + 27 * kDay);
    EXPECT_GT(log.count("sunrise: 29 timers, the last 1 dropped"), 0);
}

}  // namespace
