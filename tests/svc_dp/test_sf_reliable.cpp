// Reliable re-sending on the test tick: the schedule by device kind, what a
// report confirms, and devices that take no part.
#include <string.h>

#include <string>
#include <vector>

#include "dp_fixture.h"
#include "fake_clock.h"
#include "gw_dev_priv.h"
#include "sf_priv.h"
#include "sys_timer.h"
#include "wait_until.h"

using namespace dp_test;

namespace
{

// Drives the re-send checks by a fake clock, 200 ms at a time, and reads the outcome from the
// commands the host received. Devices are bound per case, since the re-send schedule depends on
// their kind.
class Reliable : public DpTest
{
   protected:
    void SetUp() override
    {
        DpTest::SetUp();
        // The timer thread looks at the tick every millisecond, so a long
        // schedule runs through quickly.
        saved_sleep_ = system_timer_get_sleep_interval();
        system_timer_set_sleep_interval(1);
    }
    void TearDown() override
    {
        // The interval is process-wide, so it is put back for the tests that follow.
        system_timer_set_sleep_interval(saved_sleep_);
        DpTest::TearDown();
    }
    static void bind_kind(const char *id, i32 abi, i32 uddd)
    {
        // Zeroed first, and the copies stop one byte short of the field, so both ids stay
        // terminated.
        dev_desc_if_s d{};
        strncpy(d.id, id, sizeof(d.id) - 1);
        strncpy(d.s_id, "rt_schema", sizeof(d.s_id) - 1);
        d.bind = 1;
        d.tp = 1;
        d.abi = abi;
        d.uddd = uddd;
        ASSERT_EQ(__gw_lc_bind_device(&d, kSchema, 1), 0);
    }
    // Advances one check period and waits until its pass and the re-sends
    // it posted were handled.
    void pass()
    {
        // Must be read before the clock moves; otherwise the pass could finish first and the wait
        // would look for one that does not come.
        const u32 before = sf_rt_pass_count();
        vexo_test::fake_clock_advance(200);
        ASSERT_TRUE(vexo_test::wait_until([&] { return sf_rt_pass_count() > before; }));
        flush();
    }
    // Tells re-sends from the original command by their source, and counts for one device only, as
    // the record also holds commands of earlier cases.
    static size_t resends(const std::string &id)
    {
        std::lock_guard<std::mutex> l(seen().mu);
        size_t n = 0;
        for (const HostCmd &c : seen().cmds) {
            n += c.src == DP_CMD_RELIABLE_TRANSFER && c.cid == id ? 1 : 0;
        }
        return n;
    }
    // Runs the checks for span ms after now and returns the offsets (from
    // now) of the re-sends to id.
    std::vector<u64> run(const std::string &id, u64 span)
    {
        const u64 start = vexo_test::fake_clock_now();
        std::vector<u64> at;
        size_t seen_n = resends(id);
        while (vexo_test::fake_clock_now() - start < span) {
            pass();
            // Looked at once per pass, so the offsets are multiples of 200 ms.
            if (resends(id) != seen_n) {
                seen_n = resends(id);
                at.push_back(vexo_test::fake_clock_now() - start);
            }
        }
        return at;
    }

   private:
    i32 saved_sleep_ = 10;
};

struct ScheduleCase {
    const char *name;
    i32 abi;
    i32 uddd;
    std::vector<u64> at;
};

// The first two re-sends follow at the interval of the device kind, 1, 3 or 10 s, and the other
// three at 10200 ms each, which is 51 checks: 2000, 12200, 22400, 32600. A sleepy flag of kind 2
// does not change the slow radio schedule.
TEST_F(Reliable, AnUnconfirmedCommandIsResentFiveTimesOnTheScheduleOfItsDeviceKind)
{
    constexpr i32 kSleepy = 1 << 24;
    const ScheduleCase cases[] = {
        {"plain", 0, 0, {1000, 2000, 12200, 22400, 32600}},
        {"slow radio", 1024, 0, {3000, 6000, 16200, 26400, 36600}},
        {"sleepy device", 0, kSleepy | (5 << 8), {10000, 20000, 30200, 40400, 50600}},
        {"sleepy flag of kind 2 on a slow radio", 1024, kSleepy | (2 << 8), {3000, 6000, 16200, 26400, 36600}},
    };
    int n = 0;
    for (const ScheduleCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The record is not cleared between cases, so each one needs a device id of its own.
        const std::string id = "rt_sched_" + std::to_string(n++);
        bind_kind(id.c_str(), c.abi, c.uddd);
        // Without this the device counts as offline and nothing would be re-sent.
        ASSERT_EQ(sf_dev_online_stat_update(id.c_str(), 1, 0), 0);
        command(R"({"devId":")" + id + R"(","dps":{"2":55}})");
        // Runs 12 s past the last expected re-send, longer than the 10200 ms gap, so a sixth one
        // would be caught.
        EXPECT_EQ(run(id, c.at.back() + 12000), c.at);
        std::lock_guard<std::mutex> l(seen().mu);
        for (const HostCmd &h : seen().cmds) {
            if (h.cid == id && h.src == DP_CMD_RELIABLE_TRANSFER) {
                ASSERT_EQ(h.dps.size(), 1u);
                EXPECT_EQ(h.dps[0].dpid, 2);
                EXPECT_EQ(h.dps[0].value.dp_value, 55);
            }
        }
    }
}

struct ConfirmCase {
    const char *name;
    const char *cmd;     // dps of the command
    const char *report;  // dps reported 400 ms later
    size_t resends;      // within 3 s of the command
};

// Bool and enum are confirmed only by the commanded value, while a value or text DP accepts
// another one reported later. An unconfirmed command shows 2 re-sends, at 1000 and 2000 ms; the
// third is due at 12200, beyond the 3 s watched.
TEST_F(Reliable, AReportConfirmsByValueOrForValueAndTextByComingLater)
{
    const ConfirmCase cases[] = {
        {"bool confirmed", R"({"1":true})", R"({"1":true})", 0},
        {"bool other value", R"({"1":true})", R"({"1":false})", 2},
        {"value other value", R"({"2":55})", R"({"2":20})", 0},
        {"text other text", R"({"3":"abc"})", R"({"3":"zzz"})", 0},
        {"enum other name", R"({"4":"high"})", R"({"4":"low"})", 2},
        {"bitmap confirmed", R"({"5":9})", R"({"5":9})", 0},
        {"read-only DP never remembered", R"({"7":true})", R"({"2":1})", 0},
        {"write-only DP never remembered", R"({"8":true})", R"({"2":1})", 0},
    };
    int n = 0;
    for (const ConfirmCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "rt_conf_" + std::to_string(n++);
        bind_kind(id.c_str(), 0, 0);
        ASSERT_EQ(sf_dev_online_stat_update(id.c_str(), 1, 0), 0);
        command(R"({"devId":")" + id + R"(","dps":)" + c.cmd + "}");
        // Two passes put the report 400 ms after the command, before the first re-send is due;
        // with the 2600 ms below that makes 3 s.
        pass();
        pass();
        ASSERT_EQ(sf_obj_dp_report_async(id.c_str(), c.report, 0), 0);
        run(id, 2600);
        EXPECT_EQ(resends(id), c.resends);
        if (c.resends == 0) {
            // Once confirmed, no DP may still be marked as remembered. The lock is held for as
            // long as the device pointer is in use.
            gw_dev_lock();
            const dev_cntl_s *d = get_dev_cntl_unlock(id.c_str());
            for (u32 i = 0; i < d->dp_num; ++i) {
                EXPECT_EQ(d->dps[i].is_set, 0) << int(d->dps[i].desc.dp_id);
            }
            gw_dev_unlock();
        }
    }
}

// The device rt_off is bound but not set online, while rt_on is online and gets only an untracked
// and a group command. The 3 s cover both early re-send times.
TEST_F(Reliable, GroupAndUntrackedCommandsAndOfflineDevicesAreNeverResent)
{
    bind_kind("rt_off", 0, 0);
    bind_kind("rt_on", 0, 0);
    ASSERT_EQ(sf_dev_online_stat_update("rt_on", 1, 0), 0);
    command(R"({"devId":"rt_off","dps":{"2":55}})");
    command(R"({"devId":"rt_on","ctype":1,"dps":{"2":55}})");
    command(R"({"devId":"rt_on","ctype":2,"mbid":"4","dps":{"2":55}})");
    run("rt_on", 3000);
    EXPECT_EQ(resends("rt_off"), 0u);
    EXPECT_EQ(resends("rt_on"), 0u);
    gw_dev_lock();
    EXPECT_EQ(get_dev_cntl_unlock("rt_off")->rt_pending, 0);
    // An offline device still has the command remembered; it is just not queued for re-sending, as
    // rt_pending 0 shows.
    EXPECT_EQ(get_dev_dp_cntl("rt_off", 2)->is_set, 1);
    gw_dev_unlock();
}

// The second command comes 2 s in, after two re-sends. Had the count gone on, the next would come
// only at 12200 ms; instead the offsets start over at 1000 and 2000 ms, now with 66.
TEST_F(Reliable, ANewerCommandRestartsTheCountAndDropsTheOldValue)
{
    bind_kind("rt_new", 0, 0);
    ASSERT_EQ(sf_dev_online_stat_update("rt_new", 1, 0), 0);
    command(R"({"devId":"rt_new","dps":{"2":55}})");
    EXPECT_EQ(run("rt_new", 2000), (std::vector<u64>{1000, 2000}));
    command(R"({"devId":"rt_new","dps":{"2":66}})");
    EXPECT_EQ(run("rt_new", 2000), (std::vector<u64>{1000, 2000}));
    std::lock_guard<std::mutex> l(seen().mu);
    EXPECT_EQ(seen().cmds.back().dps[0].value.dp_value, 66);
}

}  // namespace
