/*
 * Prepares a device that looks activated and online, and lets the timer tests steer its clock, its
 * stored data and the cloud's timer list. Modules are started once per process on a fake clock,
 * while the connection state, the list and the log are set afresh for each test. A test sets clock
 * and cloud first, then moves time on, which makes the timers under test run.
 */
#include "timer_env.h"

#include <gtest/gtest.h>

#include "fake_clock.h"
#include "gw_intf.h"
#include "mqc_pending.h"
#include "smart_frame.h"
#include "uni_module.h"
#include "uni_time.h"
#include "uni_work_queue.h"
#include "vexo_ws_db.h"

namespace timer_test
{

// Copies the bytes out and frees the database's buffer. The length is taken as stored, so a saved
// terminating NUL is part of the result.
std::string stored(const char *key)
{
    u8 *data = nullptr;
    u32 len = 0;
    if (wd_common_read(key, &data, &len) != 0 || data == nullptr) {
        return "<none>";
    }
    std::string out(reinterpret_cast<char *>(data), len);
    wd_common_free_data(data);
    return out;
}

void store(const char *key, const std::string &text, bool with_nul)
{
    // With with_nul, the terminator behind c_str() is written too: five characters give six bytes.
    ASSERT_EQ(wd_common_write(key, reinterpret_cast<const u8 *>(text.c_str()),
                              static_cast<i32>(text.size() + (with_nul ? 1 : 0))),
              0);
}

void TimerBench::SetUpTestSuite()
{
    HttpClientTest::SetUpTestSuite();
    // Static, because the modules outlive a suite and must not be started again by the next suite
    // in the process.
    static bool fake = false;
    if (!fake) {
        fake = true;
        // Installed before the modules start, so that they run on the fake tick from the
        // beginning.
        vexo_test::fake_clock_install(1000000);
        ASSERT_EQ(cmmod_init(), 0);
        ASSERT_EQ(vx_work_queue_init(), 0);
        // The DP engine takes the timers' commands.
        ASSERT_EQ(smart_frame_init(), 0);
    }
}

void TimerBench::SetUp()
{
    CloudApiTest::SetUp();
    set_mode(DYNAMIC_TLS_MODE_PLAIN);
    mqc_pending_set_nw_status(2);
    gw_nw_status_set_override(GW_NW_CLOUD);
    gw_cntl_set_wsm_stat(GW_WSM_ACTIVATED);
    cloud_sim::set_timer_cloud(cloud_sim::TimerCloud{});
    // Last, so that lines logged during the setup are not counted by a test.
    log.clear();
}

void TimerBench::TearDown()
{
    gw_nw_status_set_override(-1);
    mqc_pending_set_nw_status(0);
    CloudApiTest::TearDown();
}

void TimerBench::set_clock(u32 posix)
{
    ASSERT_EQ(uni_time_set_posix(posix, TIME_SOURCE_CLOUD), 0);
}

void TimerBench::advance(u32 ms)
{
    vexo_test::fake_clock_advance(ms);
}

void TimerBench::cloud(unsigned last_fetch, const std::vector<std::string> &timers)
{
    // Starts from the current state, so fields other than version and list keep their values.
    cloud_sim::TimerCloud c = cloud_sim::timer_cloud();
    c.last_fetch_time = last_fetch;
    c.timers = timers;
    cloud_sim::set_timer_cloud(c);
}

}  // namespace timer_test
