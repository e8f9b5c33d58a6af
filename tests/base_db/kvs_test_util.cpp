// Shared pieces of the storage tests (see kvs_test_util.h).
#include "kvs_test_util.h"

#include <deque>

#include "platform_tables.h"
#include "simplekv_sched.h"

namespace kvs_test {
namespace {

// Room for one timer only: adding another replaces the callback and its argument. The mutex guards
// all fields.
struct SchedState {
    std::mutex mu;
    vexo::kvs::BackupTimerCb cb = nullptr;
    void *arg = nullptr;
    bool armed = false;
    u32 delay = 0;
    u32 starts = 0;
    std::deque<std::pair<vexo::kvs::BackupJob, void *>> jobs;
};

SchedState &sched()
{
    static SchedState s;
    return s;
}

i32 add_timer(vexo::kvs::BackupTimerCb cb, void *arg, u16 *id)
{
    std::lock_guard<std::mutex> lock(sched().mu);
    sched().cb = cb;
    sched().arg = arg;
    sched().armed = false;
    *id = 7;
    return 0;
}

i32 start_once(u16, u32 ms)
{
    std::lock_guard<std::mutex> lock(sched().mu);
    // Starting an armed timer again just replaces its delay, but still adds to the count.
    sched().armed = true;
    sched().delay = ms;
    sched().starts += 1;
    return 0;
}

i32 is_armed(u16)
{
    std::lock_guard<std::mutex> lock(sched().mu);
    return sched().armed ? 1 : 0;
}

i32 delete_timer(u16)
{
    std::lock_guard<std::mutex> lock(sched().mu);
    // Jobs already queued stay in the queue.
    sched().cb = nullptr;
    sched().armed = false;
    return 0;
}

i32 queue_job(vexo::kvs::BackupJob job, void *data)
{
    std::lock_guard<std::mutex> lock(sched().mu);
    sched().jobs.emplace_back(job, data);
    return 0;
}

// The functions go by position in the table.
constexpr vexo::kvs::SchedOps kManual = {add_timer, start_once, is_armed, delete_timer, queue_job};


}  // namespace

void ManualSched::install()
{
    {
        std::lock_guard<std::mutex> lock(sched().mu);
        sched().cb = nullptr;
        sched().armed = false;
        sched().starts = 0;
        sched().jobs.clear();
    }
    vexo::kvs::set_sched_ops(&kManual);
}

void ManualSched::uninstall() { vexo::kvs::set_sched_ops(nullptr); }

// The id is ignored, as there is a single timer.
bool ManualSched::armed() { return is_armed(0) == 1; }

u32 ManualSched::last_delay_ms()
{
    std::lock_guard<std::mutex> lock(sched().mu);
    return sched().delay;
}

u32 ManualSched::starts()
{
    std::lock_guard<std::mutex> lock(sched().mu);
    return sched().starts;
}

void ManualSched::fire()
{
    vexo::kvs::BackupTimerCb cb = nullptr;
    void *arg = nullptr;
    {
        std::lock_guard<std::mutex> lock(sched().mu);
        if (!sched().armed) {
            return;
        }
        // Disarmed before the callback runs, so that the callback can arm the timer again.
        sched().armed = false;
        cb = sched().cb;
        arg = sched().arg;
    }
    if (cb != nullptr) {
        // Called without the lock: the callback queues a job, and queue_job() takes the same
        // non-recursive mutex. The id is the one add_timer() handed out.
        cb(7, arg);
    }
}

int ManualSched::run_jobs()
{
    int ran = 0;
    for (;;) {
        std::pair<vexo::kvs::BackupJob, void *> job;
        {
            // The lock covers only the removal. A job can thus queue another or start the timer,
            // and what it queues runs and counts in this same call.
            std::lock_guard<std::mutex> lock(sched().mu);
            if (sched().jobs.empty()) {
                return ran;
            }
            job = sched().jobs.front();
            sched().jobs.pop_front();
        }
        job.first(job.second);
        ++ran;
    }
}

size_t ManualSched::queued()
{
    std::lock_guard<std::mutex> lock(sched().mu);
    return sched().jobs.size();
}

i32 read_kv(const std::string &key, std::vector<u8> *out)
{
    u8 *value = nullptr;
    u32 len = 0;
    const i32 rc = simplekv_read(key.c_str(), &value, &len);
    // Cleared first, so a failed read leaves no old value in out.
    out->clear();
    if (rc == 0) {
        // The value is copied before its buffer goes back to the store.
        out->assign(value, value + len);
        simplekv_free_data(value);
    }
    return rc;
}

i32 write_kv(const std::string &key, const std::string &value)
{
    return simplekv_write(key.c_str(), reinterpret_cast<const u8 *>(value.data()), static_cast<u32>(value.size()));
}

vexo::kvs::HdImage file_header()
{
    vexo::kvs::HdImage img{};
    const std::vector<u8> data = FakeFs::get().content(kData);
    // A missing or too short file gives an all-zero header.
    if (data.size() >= sizeof(img)) {
        memcpy(&img, data.data(), sizeof(img));
    }
    return img;
}

void StoreTest::SetUp()
{
    vexo_test::ensure_platform();
    // Both tables have to be in place before a test opens the store.
    FakeFs::get().install();
    ManualSched::install();
}

void StoreTest::TearDown()
{
    // The store closes while the fake tables are still in place, so its last writes and timer
    // calls go to them.
    simplekv_deinit();
    ManualSched::uninstall();
    FakeFs::get().uninstall();
}

void StoreTest::reopen()
{
    // The files stay as they are in between. A failed ASSERT leaves only this function; the
    // calling test goes on.
    ASSERT_EQ(simplekv_deinit(), 0);
    ASSERT_EQ(open_store(), 0);
}

}  // namespace kvs_test
