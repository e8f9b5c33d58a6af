// Cloud timer tasks on the test tick against the cloud stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "timer_env.h"
#include "timer_task.h"
#include "timer_task_priv.h"
#include "uni_time.h"
#include "wait_until.h"

using namespace timer_test;

namespace
{

// The counts call carries the cloud's list version and is made on each refresh the tests trigger.
// The get call follows when that version differs from the one held, so counting the two apart
// shows whether a refresh downloaded anything.
constexpr const char *kCount = "vexo.device.timer.count";
constexpr const char *kGet = "vexo.device.timer.get";

// Builds one cloud entry as JSON text. The mask goes out in decimal, so 0x3E becomes "loops":62,
// and dps is pasted in raw, so it must already be a JSON object.
std::string weekly(const char *id, const char *time, int mask, const char *dps = R"({"1":true})")
{
    return std::string(R"({"id":")") + id + R"(","time":")" + time + R"(","loops":)" + std::to_string(mask) +
           R"(,"dps":)" + dps + "}";
}

// A dated entry is marked by loops 0 and carries its day as eight digits, YYYYMMDD, in "date".
std::string single(const char *id, const char *time, const char *date)
{
    return std::string(R"({"id":")") + id + R"(","time":")" + time + R"(","loops":0,"date":")" + date +
           R"(","dps":{"2":5}})";
}

// Drives the real task in steps of one tick and judges it by its counters, the stored "timer_arr"
// text and the captured log. The helpers use ASSERT, which leaves the helper but not the test that
// called it.
class TimerTasks : public TimerBench
{
   protected:
    void SetUp() override
    {
        TimerBench::SetUp();
        // The service is stopped and its stored list cleared before each test, because init loads
        // what is stored and a list saved by an earlier test of the same process would come back.
        timer_task::stop();
        (void)vexo_svc_timer_task_clear_db();
    }
    void TearDown() override
    {
        // Stopped first, while the network state and the cloud fixture that the base class takes
        // down are still in place.
        timer_task::stop();
        TimerBench::TearDown();
    }
    void start(u32 capacity = 10) { ASSERT_EQ(vexo_svc_timer_task_init(capacity), 0); }
    // Stops and starts without clearing the store, so the list that comes back is the saved one.
    void restart()
    {
        timer_task::stop();
        start();
    }
    // One 15 s tick, waited for to its end.
    void tick()
    {
        // The count is read before the clock moves. Read afterwards, it could already include the
        // new tick, and the wait would then run into its timeout.
        const u32 before = timer_task::tick_count();
        advance(15000);
        ASSERT_TRUE(vexo_test::wait_until([&] { return timer_task::tick_count() > before; }));
    }
    // Each tick is waited for before the next advance, so n ticks mean n separate runs at 15 s
    // steps and not one late run covering them all.
    void ticks(int n)
    {
        for (int i = 0; i < n; ++i) {
            tick();
        }
    }
    // Fired records uploaded so far (they leave after the tick's own work).
    int fired(const std::string &id)
    {
        const std::string mark = "upload timer log:{\"dps\":";
        int n = 0;
        for (const std::string &l : log.lines()) {
            // Both marks must be in the same line. The closing quote after the id keeps "g1" from
            // matching "g10".
            n += l.find(mark) != std::string::npos && l.find("\"id\":\"" + id + "\"") != std::string::npos ? 1 : 0;
        }
        return n;
    }
    // Waits for at least n, since uploads trail the tick. Tests that must rule out an extra firing
    // follow it with an exact comparison of fired().
    void wait_fired(const std::string &id, int n)
    {
        EXPECT_TRUE(vexo_test::wait_until([&] { return fired(id) >= n; })) << id;
    }
};

TEST_F(TimerTasks, NothingFiresBeforeTheClockIsSetFromTheCloud)
{
    // CTest runs each test in its own process: the clock is not synchronised
    // yet, and without the cloud nothing sets it. A run of the whole binary
    // has set it in an earlier test.
    if (uni_time_check_time_sync() == 0) {
        GTEST_SKIP() << "the clock was set by an earlier test of this process";
    }
    // The mask 127 sets all seven weekday bits, so the weekday cannot be what keeps this task
    // quiet.
    store("timer_arr", R"({"lastFetchTime":1,"cnt":1,"arr":[{"last_time":0,"hour":0,"min":0,"loop":1,"y":0,)"
                       R"("m":0,"d":127,"dps":"{\"1\":true}","id":"w1"}]})");
    // Set before start() so that not even the first tick can reach the cloud, whose answers would
    // set the clock.
    gw_nw_status_set_override(GW_NW_OFFLINE);
    start();
    ticks(2);
    // The list was loaded, so the missing firing is not due to an empty list.
    EXPECT_EQ(timer_task::valid_count(), 1u);
    EXPECT_GT(log.count("get timer err or time not sync"), 0);
    EXPECT_EQ(fired("w1"), 0);
}

TEST_F(TimerTasks, AWeekdayTaskFiresOnceInItsMinuteOnItsDaysOnly)
{
    set_clock(kMonday0659);
    // 0x3E sets bits 1 to 5 and 0x40 sets bit 6, so the two tasks share no day although their
    // times are equal.
    cloud(1000, {weekly("w1", "07:00", 0x3E), weekly("sun", "07:00", 0x40)});
    start();
    ticks(1);  // 06:59:35, the list arrives
    ASSERT_EQ(timer_task::valid_count(), 2u);
    ticks(5);  // 06:59:50 .. 07:00:50: four ticks inside 07:00
    wait_fired("w1", 1);
    // This tick runs at 07:01:05, past the minute. It also gives a wrong second upload time to
    // appear in the log before the exact count.
    ticks(1);
    EXPECT_EQ(fired("w1"), 1);
    EXPECT_EQ(fired("sun"), 0) << "Monday is not Sunday";
    // The clock starts at 06:59:20 and the third tick is the first one inside the minute: 3 x 15 =
    // 45 s later, at 07:00:05. That second is what must be stored as last_time.
    EXPECT_NE(stored("timer_arr").find(R"("last_time":)" + std::to_string(kMonday0659 + 45)), std::string::npos)
        << stored("timer_arr");

    // Saturday 06:59:50: the mask 0x3E leaves Saturday out.
    set_clock(1894431590);
    ticks(4);
    EXPECT_EQ(fired("w1"), 1);
    // Tuesday: fires again.
    set_clock(kMonday0659 + 86400 + 30);
    ticks(4);
    wait_fired("w1", 2);
}

TEST_F(TimerTasks, ASingleDateTaskFiresOnceAndStaysInTheList)
{
    set_clock(1894363190);  // Friday 2030-01-11 11:59:50
    cloud(7, {single("s1", "12:00", "20300111")});
    start();
    // The first tick is at 12:00:05 and the fifth at 12:01:05, so the whole minute is passed and
    // three further ticks inside it could have fired the task again.
    ticks(5);
    wait_fired("s1", 1);
    // 2030 has 365 days, so this is 2031-01-11 at 11:59:50. Month, day and minute match again and
    // just the year differs.
    set_clock(1894363190 + 365 * 86400);  // the same day and minute a year later
    ticks(4);
    EXPECT_EQ(fired("s1"), 1);
    // A task that has run is not removed from the list.
    EXPECT_EQ(timer_task::valid_count(), 1u);
}

TEST_F(TimerTasks, NeitherARestartNorARefreshInTheMinuteFiresTheTaskAgain)
{
    set_clock(kMonday0659);
    cloud(1000, {weekly("w1", "07:00", 0x3E)});
    start();
    ticks(3);  // 07:00:05
    wait_fired("w1", 1);
    // All of this happens inside the minute 07:00, where nothing but the remembered last_time
    // holds the task back.
    restart();  // the stored last_time comes back
    ticks(1);   // 07:00:20
    EXPECT_EQ(fired("w1"), 1);
    // A new cloud version in the same minute: the task keeps its last_time by id.
    cloud(1001, {weekly("w1", "07:00", 0x3E), weekly("w2", "08:00", 0x3E)});
    timer_task::mqtt_notice(nullptr);
    // The ticks are at 07:00:35 and 07:00:50, and the refresh comes with the second. The new list
    // is therefore taken while w1 still matches the clock.
    ticks(2);  // 07:00:50
    EXPECT_EQ(timer_task::last_fetch_time(), 1001u);
    // w2 shows that the new list really replaced the old one, so the unchanged count for w1 is not
    // the result of a refresh that did nothing.
    EXPECT_EQ(timer_task::valid_count(), 2u);
    EXPECT_EQ(fired("w1"), 1);
}

TEST_F(TimerTasks, RefreshRules)
{
    set_clock(kMonday0659);
    cloud(1000, {weekly("w1", "09:00", 0x3E)});
    start();
    ticks(1);
    ASSERT_EQ(timer_task::valid_count(), 1u);
    EXPECT_EQ(timer_task::query_counter(), 0u);
    // Downloads are compared with this number, because the first refresh has already made some.
    const int gets = calls(kGet);

    // The same version: nothing downloaded, the list untouched.
    timer_task::mqtt_notice(nullptr);
    ticks(2);
    EXPECT_EQ(calls(kGet), gets);
    EXPECT_EQ(timer_task::valid_count(), 1u);

    // 31 timers are refused: nothing downloaded, old list kept, retry in 600 s.
    std::vector<std::string> many;
    // One more than the 30 that the refresh accepts.
    for (int i = 0; i < 31; ++i) {
        many.push_back(weekly(("m" + std::to_string(i)).c_str(), "10:00", 1));
    }
    cloud(2000, many);
    timer_task::mqtt_notice(nullptr);
    ticks(2);
    EXPECT_EQ(calls(kGet), gets);
    EXPECT_EQ(timer_task::valid_count(), 1u);
    // The counter goes up to a refresh at 100, one step a tick. A notice sets 98, which leaves two
    // ticks; a refusal sets 60, which leaves 40 ticks, and 40 x 15 s are the 600 s.
    EXPECT_EQ(timer_task::query_counter(), 60u);
    EXPECT_GT(log.count("timer cnt 31 > MAX 30"), 0);

    // Count 0 with a new version empties the list and stores it so.
    cloud(3000, {});
    timer_task::mqtt_notice(nullptr);
    ticks(2);
    EXPECT_EQ(timer_task::valid_count(), 0u);
    // An empty list is stored without an "arr" member. The stored bytes include the terminating
    // NUL, so the expected text needs it too.
    EXPECT_EQ(stored("timer_arr"), std::string(R"({"lastFetchTime":3000,"cnt":0})") + '\0');
}

TEST_F(TimerTasks, ANoticeRefreshesOnTheSecondTickAfterIt)
{
    set_clock(kMonday0659);
    cloud(1000, {});
    start();
    ticks(1);
    // Counted after the first tick, whose own refresh would otherwise be mistaken for the one the
    // notice asks for.
    const int counts = calls(kCount);
    timer_task::mqtt_notice(nullptr);
    ticks(1);
    EXPECT_EQ(calls(kCount), counts) << "never at once, nor on the first tick";
    ticks(1);
    EXPECT_EQ(calls(kCount), counts + 1);
}

TEST_F(TimerTasks, AFailedSecondPageKeepsTheOldListWhole)
{
    set_clock(kMonday0659);
    std::vector<std::string> seven;
    for (int i = 0; i < 7; ++i) {
        seven.push_back(weekly(("a" + std::to_string(i)).c_str(), "09:00", 0x3E));
    }
    cloud(1000, seven);
    start();
    ticks(1);
    ASSERT_EQ(timer_task::valid_count(), 7u);
    // The exact stored bytes are kept, so that a partial write in the failed refresh would show as
    // well.
    const std::string before = stored("timer_arr");

    std::vector<std::string> next;
    for (int i = 0; i < 8; ++i) {
        next.push_back(weekly(("b" + std::to_string(i)).c_str(), "09:00", 0x3E));
    }
    cloud(2000, next);
    std::string page0 = R"({"timers":[)";
    for (int i = 0; i < 6; ++i) {
        page0 += (i ? "," : "") + next[static_cast<size_t>(i)];
    }
    page0 += "]}";
    cloud_sim::Answer first;
    first.result = page0;
    first.times = 1;
    sim->script(kGet, first);
    cloud_sim::Answer broken;
    broken.error_code = "SYSTEM_ERROR";
    broken.times = 1;
    sim->script(kGet, broken);
    timer_task::mqtt_notice(nullptr);
    ticks(2);
    EXPECT_EQ(timer_task::valid_count(), 7u) << "no partial list in memory";
    // The old version number has to stay with the old list. If 2000 were kept here, the next
    // refresh would see no change and never download the missing timers.
    EXPECT_EQ(timer_task::last_fetch_time(), 1000u);
    EXPECT_EQ(timer_task::query_counter(), 60u);
    EXPECT_EQ(stored("timer_arr"), before);
    // A later refresh downloads everything.
    timer_task::mqtt_notice(nullptr);
    ticks(2);
    EXPECT_EQ(timer_task::valid_count(), 8u);
    EXPECT_EQ(timer_task::last_fetch_time(), 2000u);
}

TEST_F(TimerTasks, IncompleteCloudEntriesAreSkippedAndTheRestStays)
{
    set_clock(kMonday0659);
    // The five bad entries have a time that is too short, no date with loops 0, a date of seven
    // digits, no dps and no id. The good ones stand first and last, and with pages of 6 the
    // seventh entry, ok2, comes on the second page, so skipping must not end the parsing.
    cloud(1000, {weekly("ok1", "07:00", 0x3E), R"({"id":"short","time":"7:0","loops":1,"dps":{}})",
                 R"({"id":"nodate","time":"07:00","loops":0,"dps":{}})",
                 R"({"id":"shortdate","time":"07:00","loops":0,"date":"2026121","dps":{}})",
                 R"({"id":"nodps","time":"07:00","loops":1})", R"({"time":"07:00","loops":1,"dps":{}})",
                 weekly("ok2", "07:00", 0x3E)});
    start();
    ticks(1);
    EXPECT_EQ(timer_task::valid_count(), 2u);
    EXPECT_EQ(log.count("incomplete, skipped"), 5);
    // The second of these ticks is at 07:00:05, where both remaining tasks are due at once.
    ticks(2);
    wait_fired("ok1", 1);
    wait_fired("ok2", 1);
}

TEST_F(TimerTasks, TheArrayGrowsByItsStepPastTheInitialCapacity)
{
    set_clock(kMonday0659);
    std::vector<std::string> eleven;
    for (int i = 0; i < 11; ++i) {
        eleven.push_back(weekly(("g" + std::to_string(i)).c_str(), "09:00", 0x3E));
    }
    cloud(1000, eleven);
    start(10);
    EXPECT_EQ(timer_task::capacity(), 10u);
    ticks(1);
    EXPECT_EQ(timer_task::valid_count(), 11u);
    // The eleventh timer does not fit into 10 places, so the array grows once, 10 + 10 = 20.
    EXPECT_EQ(timer_task::capacity(), 20u);
    // 11 timers are 6 on the first page and 5 on the second.
    EXPECT_EQ(calls(kGet), 2) << "pages of 6";
}

TEST_F(TimerTasks, TheStoredListRoundTripsBothKinds)
{
    // A stored list in the stored form: a weekly mask split over y/m/d and a date.
    store("timer_arr",
          R"({"lastFetchTime":42,"cnt":3,"arr":[)"
          R"({"last_time":0,"hour":7,"min":0,"loop":1,"y":0,"m":0,"d":62,"dps":"{\"1\":true}","id":"w1"},)"
          R"({"last_time":5,"hour":7,"min":0,"loop":0,"y":2030,"m":1,"d":7,"dps":"{\"2\":1}","id":"s1"},)"
          R"({"hour":7,"min":0,"loop":1,"y":0,"m":0,"d":62,"id":"nodps"}]})");
    gw_nw_status_set_override(GW_NW_OFFLINE);  // no refresh: only the stored list
    set_clock(kMonday0659);
    start();
    EXPECT_EQ(timer_task::valid_count(), 2u) << "the entry without dps is skipped";
    EXPECT_EQ(timer_task::last_fetch_time(), 42u);
    ticks(3);
    wait_fired("w1", 1);
    wait_fired("s1", 1);
    const std::string t = std::to_string(kMonday0659 + 45);
    // The comparison is exact, so member order counts as well. Both last_time values, 0 and 5,
    // give way to the tick at 07:00:05, the version 42 is kept, and the entry skipped at load is
    // gone from cnt and arr.
    EXPECT_EQ(stored("timer_arr"),
              std::string(R"({"lastFetchTime":42,"cnt":2,"arr":[)"
                          R"({"last_time":)") +
                  t + R"(,"hour":7,"min":0,"loop":1,"y":0,"m":0,"d":62,"dps":"{\"1\":true}","id":"w1"},)" +
                  R"({"last_time":)" + t +
                  R"(,"hour":7,"min":0,"loop":0,"y":2030,"m":1,"d":7,"dps":"{\"2\":1}","id":"s1"}]})" + '\0');
}

TEST_F(TimerTasks, AResetEmptiesTheListAndStoresItWhileTicksRun)
{
    set_clock(kMonday0659);
    std::vector<std::string> list;
    for (int i = 0; i < 12; ++i) {
        // All seven weekday bits and 07:00, so the tasks come due while the resets run: of the 13
        // ticks before the join, the third to the sixth lie inside that minute.
        list.push_back(weekly(("r" + std::to_string(i)).c_str(), "07:00", 0x7f));
    }
    cloud(1000, list);
    start();
    ticks(1);
    ASSERT_EQ(timer_task::valid_count(), 12u);
    std::atomic<bool> done{false};
    // Resets without pause from a second thread, so that they meet the ticks while these load,
    // fire and store the list.
    std::thread resets([&] {
        while (!done.load()) {
            EXPECT_EQ(vexo_svc_timer_task_reset(), 0);
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 6; ++i) {
        // Each round brings a refresh at its second tick. Without it the list would stay empty
        // after the first reset and the later rounds would have nothing to race over.
        timer_task::mqtt_notice(nullptr);
        ticks(2);
    }
    done.store(true);
    resets.join();
    // Once the thread is joined and no tick is running, this last reset decides the state alone.
    // Before it, a refresh could have filled the list again.
    EXPECT_EQ(vexo_svc_timer_task_reset(), 0);
    EXPECT_EQ(timer_task::valid_count(), 0u);
    EXPECT_EQ(timer_task::capacity(), 0u);
    // The version goes back to 0 with the list, so the cloud's unchanged version 1000 counts as
    // new in the refresh below.
    EXPECT_EQ(stored("timer_arr"), std::string(R"({"lastFetchTime":0,"cnt":0})") + '\0');
    // The next refresh downloads the list again.
    ticks(1);
    timer_task::mqtt_notice(nullptr);
    ticks(2);
    EXPECT_EQ(timer_task::valid_count(), 12u);
}

}  // namespace
