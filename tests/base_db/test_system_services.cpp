// The store on the library's own timer, work queue and event bus.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "base_event.h"
#include "concurrency_helpers.h"
#include "kvs_test_util.h"
#include "platform_tables.h"
#include "sys_timer.h"
#include "temp_dir.h"
#include "uni_work_queue.h"
#include "vexo_settings.h"
#include "vexo_ws_db.h"

using namespace kvs_test;

namespace {

std::atomic<int> g_db_init_events{0};

i32 on_db_init(void *)
{
    g_db_init_events.fetch_add(1);
    return 0;
}

class SystemServices : public ::testing::Test {
protected:
    void SetUp() override
    {
        vexo_test::ensure_platform();
        // Base utilities first, as the library's start-up does: the bus
        // brings them up, and they must not start under running threads.
        ASSERT_EQ(vx_event_init(), 0);
        ASSERT_EQ(vexo_settings_set("kvs.backup_delay_ms", "50"), 0);
        ASSERT_EQ(vx_work_queue_init(), 0);
        dir_ = tmp_.path() + "/";
    }
    void TearDown() override
    {
        ws_db_uninit();
        vexo_settings_set("kvs.backup_delay_ms", nullptr);
    }
    vexo_test::TempDir tmp_;
    std::string dir_;
};

TEST_F(SystemServices, BackupIsCopiedByTheWorkQueueAfterTheDelay)
{
    ASSERT_EQ(ws_db_init(dir_.c_str(), nullptr), 0);
    const std::string bak = dir_ + "vexo_user.db_bak";
    EXPECT_NE(access(bak.c_str(), F_OK), 0);
    ASSERT_EQ(wd_common_write("k", reinterpret_cast<const u8 *>("v"), 1), 0);
    EXPECT_TRUE(vexo_test::wait_until([&] { return access(bak.c_str(), F_OK) == 0; }));
}

TEST_F(SystemServices, DbInitIsPublishedOncePerOpening)
{
    ASSERT_EQ(vx_subscribe_event("db.init", "kvs test", on_db_init, 0), 0);
    g_db_init_events = 0;
    EXPECT_EQ(ws_db_init(nullptr, nullptr), -2);
    EXPECT_EQ(g_db_init_events.load(), 0);
    ASSERT_EQ(ws_db_init(dir_.c_str(), nullptr), 0);
    EXPECT_EQ(g_db_init_events.load(), 1);
    vx_unsubscribe_event("db.init", "kvs test", on_db_init);
}

// Closing the store while its timer is armed: the timer is gone and no job
// touches the closed store. Two barriers stand in for waiting: a timer due
// after the backup delay has fired (the backup timer, had it survived, was
// due first), then a job queued behind any backup job has run (FIFO).
TEST_F(SystemServices, ClosingWithAnArmedTimerLeavesNoBackupBehind)
{
    ASSERT_EQ(vexo_settings_set("kvs.backup_delay_ms", "200"), 0);
    ASSERT_EQ(ws_db_init(dir_.c_str(), nullptr), 0);
    ASSERT_EQ(wd_common_write("k", reinterpret_cast<const u8 *>("v"), 1), 0);
    ASSERT_EQ(ws_db_uninit(), 0);

    static std::atomic<bool> timer_fired{false};
    static std::atomic<bool> job_ran{false};
    timer_fired = false;
    job_ran = false;
    timer_id barrier = 0;
    ASSERT_EQ(sys_add_timer([](timer_id, void *) { timer_fired = true; }, nullptr, &barrier), 0);
    ASSERT_EQ(sys_start_timer(barrier, 300, TIMER_ONCE), 0);
    ASSERT_TRUE(vexo_test::wait_until([] { return timer_fired.load(); }));
    ASSERT_EQ(vx_work_queue_add([](void *) { job_ran = true; }, nullptr), 0);
    ASSERT_TRUE(vexo_test::wait_until([] { return job_ran.load(); }));
    sys_delete_timer(barrier);

    EXPECT_NE(access((dir_ + "vexo_user.db_bak").c_str(), F_OK), 0);
}

}  // namespace
