// The work queue: the global single worker "wk_th-0", FIFO jobs, removal of
// queued jobs, and a creation that fails after some workers have started.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "bounded_semaphore.h"
#include "fake_thread_table.h"
#include "gate.h"
#include "log_capture.h"
#include "thread_names.h"
#include "uni_thread.h"
#include "uni_work_queue.h"
#include "wait_until.h"

namespace
{

using vexo_test::Gate;

struct Journal {
    std::mutex mu;
    std::vector<std::string> jobs;
    std::vector<std::string> threads;
    std::atomic<int> running{0};
    bool overlapped = false;

    std::vector<std::string> get()
    {
        std::lock_guard<std::mutex> lock(mu);
        return jobs;
    }
};

Journal g_journal;

struct Job {
    std::string name;
    Gate *hold = nullptr;     // the job waits here when set
    Gate *entered = nullptr;  // opened when the job starts
};

void run_job(void *data)
{
    auto *job = static_cast<Job *>(data);
    if (++g_journal.running != 1) {
        g_journal.overlapped = true;
    }
    if (job->entered != nullptr) {
        job->entered->open();
    }
    if (job->hold != nullptr) {
        job->hold->pass();
    }
    {
        std::lock_guard<std::mutex> lock(g_journal.mu);
        g_journal.jobs.push_back(job->name);
        g_journal.threads.push_back(vexo_test::current_thread_name());
    }
    --g_journal.running;
}

class WorkQueue : public ::testing::Test
{
   protected:
    void SetUp() override
    {
        ASSERT_EQ(vx_work_queue_init(), 0);
        std::lock_guard<std::mutex> lock(g_journal.mu);
        g_journal.jobs.clear();
        g_journal.threads.clear();
        g_journal.overlapped = false;
    }
    // Adds a marker job and waits until it has run: every earlier job ran.
    void drain()
    {
        Job mark{"mark"};
        ASSERT_EQ(vx_work_queue_add(run_job, &mark), 0);
        ASSERT_TRUE(vexo_test::wait_until([] {
            const auto jobs = g_journal.get();
            return !jobs.empty() && jobs.back() == "mark";
        }));
        std::lock_guard<std::mutex> lock(g_journal.mu);
        g_journal.jobs.pop_back();
    }
};

using Names = std::vector<std::string>;

TEST(WorkQueueGlobal, CallsBeforeInitAndTheSingleNamedWorker)
{
    vexo_test::LogCapture log;
    int data = 0;
    // Until a test has initialised it (tests may run in any order).
    if (vx_work_queue_check_and_del(&data) == -1) {
        EXPECT_EQ(vx_work_queue_add(run_job, &data), -1);
        EXPECT_EQ(vx_work_queue_depth(), 0);
        EXPECT_EQ(log.count("vx work queue is NOT inited"), 2);
        const int workers = vexo_test::count_threads_named("wk_th-0");
        ASSERT_EQ(vx_work_queue_init(), 0);
        EXPECT_FALSE(
            log.find_regex(
                   R"(\] thread_create name:wk_th-0,stackDepth:5120,totalstackDepth:\d+,priority:3\r\n$)")
                .empty());
        EXPECT_TRUE(
            vexo_test::wait_until([&] { return vexo_test::count_threads_named("wk_th-0") == workers + 1; }));
    }
    log.clear();
    EXPECT_EQ(vx_work_queue_init(), 0);
    EXPECT_EQ(log.count("thread_create"), 0);
    EXPECT_EQ(vx_work_queue_add(nullptr, nullptr), -2);
    EXPECT_EQ(vx_work_queue_check_and_del(nullptr), -2);
}

TEST_F(WorkQueue, JobsRunInOrderOneAfterAnotherOnTheWorker)
{
    Gate hold;
    Job a{"A", &hold};
    Job b{"B"};
    Job c{"C"};
    ASSERT_EQ(vx_work_queue_add(run_job, &a), 0);
    ASSERT_EQ(vx_work_queue_add(run_job, &b), 0);
    ASSERT_EQ(vx_work_queue_add(run_job, &c), 0);
    hold.open();
    drain();
    EXPECT_EQ(g_journal.get(), (Names{"A", "B", "C"}));
    EXPECT_FALSE(g_journal.overlapped);
    for (const std::string &thread : g_journal.threads) {
        EXPECT_EQ(thread, "wk_th-0");
    }
}

TEST_F(WorkQueue, RemovalTakesTheOlderOfTwoQueuedJobs)
{
    Gate hold;
    Gate entered;
    Job running{"running", &hold, &entered};
    Job twice{"twice"};
    Job other{"other"};
    ASSERT_EQ(vx_work_queue_add(run_job, &running), 0);
    entered.pass();
    ASSERT_EQ(vx_work_queue_add(run_job, &twice), 0);
    ASSERT_EQ(vx_work_queue_add(run_job, &other), 0);
    ASSERT_EQ(vx_work_queue_add(run_job, &twice), 0);
    // The running job is not counted and cannot be removed.
    EXPECT_EQ(vx_work_queue_depth(), 3);
    vexo_test::LogCapture log;
    EXPECT_EQ(vx_work_queue_check_and_del(&running), 0);
    EXPECT_EQ(log.count("vx work queue check don't found."), 1);
    EXPECT_EQ(vx_work_queue_check_and_del(&twice), 0);
    EXPECT_EQ(vx_work_queue_depth(), 2);
    hold.open();
    drain();
    EXPECT_EQ(g_journal.get(), (Names{"running", "other", "twice"}));
    // The removed job's wake-up finds nothing; the queue goes on.
    Job after{"after"};
    ASSERT_EQ(vx_work_queue_add(run_job, &after), 0);
    drain();
    EXPECT_EQ(g_journal.get(), (Names{"running", "other", "twice", "after"}));
    EXPECT_EQ(vx_work_queue_depth(), 0);
}

void add_follow_up(void *data)
{
    run_job(data);
    static Job follow{"follow-up"};
    vx_work_queue_add(run_job, &follow);
}

TEST_F(WorkQueue, AJobMayAddJobsThatRunAfterIt)
{
    // The first job is held until the second is queued, so its follow-up
    // is added after the second whatever the scheduling.
    Gate hold;
    Job first{"first", &hold};
    Job second{"second"};
    ASSERT_EQ(vx_work_queue_add(add_follow_up, &first), 0);
    ASSERT_EQ(vx_work_queue_add(run_job, &second), 0);
    hold.open();
    ASSERT_TRUE(vexo_test::wait_until([] { return g_journal.get().size() == 3; }));
    EXPECT_EQ(g_journal.get(), (Names{"first", "second", "follow-up"}));
}

TEST(WorkQueueGeneric, JobsSpreadOverSeveralWorkers)
{
    work_queue_s *q = nullptr;
    ASSERT_EQ(work_queue_create(&q, 4096, 3, 2), 0);
    // Two jobs that each wait for the other to have started: only two
    // workers running at once let both finish.
    Gate a_in;
    Gate b_in;
    std::atomic<int> done{0};
    struct Pair {
        Gate *mine;
        Gate *other;
        std::atomic<int> *done;
    } a{&a_in, &b_in, &done}, b{&b_in, &a_in, &done};
    const auto meet = [](void *data) {
        auto *p = static_cast<Pair *>(data);
        p->mine->open();
        p->other->pass();
        p->other->open();
        ++*p->done;
    };
    ASSERT_EQ(work_queue_add(q, meet, &a), 0);
    ASSERT_EQ(work_queue_add(q, meet, &b), 0);
    EXPECT_TRUE(vexo_test::wait_until([&] { return done.load() == 2; }));
    EXPECT_EQ(work_queue_get_depth(q), 0);
    EXPECT_EQ(work_queue_check_and_del(q, &a), OPRT_WORK_NOT_FOUND);
    EXPECT_EQ(work_queue_release(), 0);
}

// The second worker cannot start: the first one, already waiting for jobs,
// ends and frees the queue as the last one holding it.
TEST(WorkQueueGeneric, AFailedCreationIsNotFreedUnderItsStartedWorker)
{
    work_queue_s *q = reinterpret_cast<work_queue_s *>(0x1);
    const int workers = vexo_test::count_threads_named("wk_th-0");
    vexo_test::fake_thread_table_install(1, -9);
    const i32 rc = work_queue_create(&q, 4096, 3, 3);
    vexo_test::fake_thread_table_uninstall();
    EXPECT_EQ(rc, OPRT_THRD_CREATE_FAILED);
    EXPECT_EQ(q, reinterpret_cast<work_queue_s *>(0x1));
    EXPECT_TRUE(vexo_test::wait_until([&] { return vexo_test::count_threads_named("wk_th-0") == workers; }));
}

// Under a port whose semaphores stop counting at their maximum, a backlog
// larger than that maximum still runs to the last job.
TEST(WorkQueueGeneric, BacklogBeyondTheSemaphoreMaximumRunsCompletely)
{
    constexpr int kJobs = 250;
    vexo_test::BoundedSemaphores sems;
    work_queue_s *q = nullptr;
    ASSERT_EQ(work_queue_create(&q, 4096, 3, 1), 0);
    Gate hold;
    Gate entered;
    std::atomic<int> ran{0};
    struct Held {
        Gate *hold;
        Gate *entered;
    } held{&hold, &entered};
    ASSERT_EQ(work_queue_add(
                  q,
                  [](void *data) {
                      static_cast<Held *>(data)->entered->open();
                      static_cast<Held *>(data)->hold->pass();
                  },
                  &held),
              0);
    entered.pass();
    for (int i = 0; i < kJobs; ++i) {
        ASSERT_EQ(work_queue_add(q, [](void *data) { ++*static_cast<std::atomic<int> *>(data); }, &ran), 0);
    }
    EXPECT_GT(sems.refused_posts(), 0u) << "the backlog must exceed the maximum";
    hold.open();
    EXPECT_TRUE(vexo_test::wait_until([&] { return ran.load() == kJobs; })) << ran.load() << " jobs ran";
    EXPECT_EQ(work_queue_get_depth(q), 0);
    // The worker must be back waiting before its semaphore leaves the table.
    ASSERT_TRUE(vexo_test::wait_until([&] { return sems.parked(1); }));
}

TEST(WorkQueueGeneric, ErrorCodes)
{
    EXPECT_EQ(work_queue_create(nullptr, 4096, 3, 1), -2);
    EXPECT_EQ(work_queue_add(nullptr, run_job, nullptr), -2);
    EXPECT_EQ(work_queue_check_and_del(nullptr, &g_journal), -2);
    EXPECT_EQ(work_queue_get_depth(nullptr), -2);
}

}  // namespace
