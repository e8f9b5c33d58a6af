// The Linux memory, mutex, semaphore, thread, output and system tables with
// real threads and semaphores, reached through the dispatch functions.
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "concurrency_helpers.h"
#include "elapsed.h"
#include "log_capture.h"
#include "platform_tables.h"
#include "thread_names.h"
#include "runtime_base.h"
#include "vexo_hal.h"
#include "vexo_os_adapt_linux.h"

namespace {

using Clock = std::chrono::steady_clock;

using os_adapter_test::ms_since;

using vexo_test::wait_until;

// Creates real mutexes, semaphores and threads through the dispatch functions, uses them and
// releases them again, and checks the clock, the random numbers and the heap the same way. Error
// codes are compared as exact numbers, so callers that depend on them are covered. Where a test
// needs another thread to reach some point, it waits on an atomic, a semaphore or a join and does
// not rely on a fixed delay.
class LinuxCore : public ::testing::Test {
protected:
    void SetUp() override { vexo_test::ensure_platform(); }
};

TEST_F(LinuxCore, MutexLifecycle)
{
    EXPECT_EQ(vexo_hal_mutex_create_init(nullptr), -2);
    EXPECT_EQ(vexo_hal_mutex_lock(nullptr), -2);
    EXPECT_EQ(vexo_hal_mutex_unlock(nullptr), -2);
    EXPECT_EQ(vexo_hal_mutex_release(nullptr), -2);

    mutex_handle m = nullptr;
    ASSERT_EQ(vexo_hal_mutex_create_init(&m), 0);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(vexo_hal_mutex_lock(m), 0);
#if !defined(__SANITIZE_THREAD__)  // ThreadSanitizer reports the misuse itself
    // The unlock and the second release below show that the handle survived this refusal.
    EXPECT_EQ(vexo_hal_mutex_release(m), -265);  // still locked: kept
#endif
    ASSERT_EQ(vexo_hal_mutex_unlock(m), 0);
    EXPECT_EQ(vexo_hal_mutex_release(m), 0);
}

TEST_F(LinuxCore, MutexExcludesOtherThreads)
{
    mutex_handle m = nullptr;
    ASSERT_EQ(vexo_hal_mutex_create_init(&m), 0);
    constexpr int kThreads = 4;
    constexpr int kRounds = 5000;
    long counter = 0;  // plain: only the mutex protects it
    vexo_test::run_threads(kThreads, [&](int) {
        for (int i = 0; i < kRounds; ++i) {
            vexo_hal_mutex_lock(m);
            ++counter;
            vexo_hal_mutex_unlock(m);
        }
    });
    // 4 threads times 5000 rounds make 20000; two increments that overlapped would lose one and
    // leave the sum short.
    EXPECT_EQ(counter, kThreads * kRounds);
    EXPECT_EQ(vexo_hal_mutex_release(m), 0);
}

TEST_F(LinuxCore, SemaphoreCounts)
{
    EXPECT_EQ(vexo_hal_semaphore_create_init(nullptr, 0, 1), -2);
    for (const auto op : {vexo_hal_semaphore_wait, vexo_hal_semaphore_post, vexo_hal_semaphore_release}) {
        EXPECT_EQ(op(nullptr), -2);
    }
    EXPECT_EQ(vexo_hal_semaphore_waittimeout(nullptr, 1), -2);

    sem_handle s = nullptr;
    ASSERT_EQ(vexo_hal_semaphore_create_init(&s, 1, 1), 0);
    EXPECT_EQ(vexo_hal_semaphore_wait(s), 0);  // the initial count lets it through
    // The maximum is not enforced: three posts give three takes.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(vexo_hal_semaphore_post(s), 0);
    }
    for (int i = 0; i < 3; ++i) {
        // A timeout of 0 takes a count that is there and does not wait. The three posts are used
        // up here, so the fourth call gets -24.
        EXPECT_EQ(vexo_hal_semaphore_waittimeout(s, 0), 0);
    }
    EXPECT_EQ(vexo_hal_semaphore_waittimeout(s, 0), -24);
    EXPECT_EQ(vexo_hal_semaphore_release(s), 0);
}

// A count the system cannot hold fails the creation: the output is emptied,
// nothing leaks, and the error names both counts.
TEST_F(LinuxCore, SemaphoreCreationFailureLeavesNoHandle)
{
    vexo_test::start_runtime_base();
    vexo_test::LogCapture log;
    // Starts as its own address, simply to be non-null, so the null check below proves that the
    // failed call wrote to it.
    sem_handle s = &s;
    EXPECT_EQ(vexo_hal_semaphore_create_init(&s, 0x80000000u, 1), -270);
    EXPECT_EQ(s, nullptr);
    // 0x80000000 is one more than 2147483647, the largest semaphore value on Linux, and printed as
    // a signed 32-bit number it reads -2147483648.
    EXPECT_EQ(log.count("semaphore init fails -2147483648 1"), 1);
    EXPECT_EQ(vexo_hal_semaphore_create_init(nullptr, 0, 1), -2);
    EXPECT_EQ(log.count("invalid param"), 1);
}

TEST_F(LinuxCore, SemaphoreWaitBlocksUntilPosted)
{
    sem_handle s = nullptr;
    ASSERT_EQ(vexo_hal_semaphore_create_init(&s, 0, 1), 0);
    std::atomic<bool> through{false};
    std::thread waiter([&] {
        EXPECT_EQ(vexo_hal_semaphore_wait(s), 0);
        through = true;
    });
    // Whatever the scheduler does, the waiter cannot pass before the post.
    EXPECT_EQ(vexo_hal_semaphore_waittimeout(s, 50), -24);
    EXPECT_FALSE(through.load());
    // The timed wait above has already given up, so this single post can only go to the waiter.
    EXPECT_EQ(vexo_hal_semaphore_post(s), 0);
    waiter.join();
    EXPECT_TRUE(through.load());
    EXPECT_EQ(vexo_hal_semaphore_release(s), 0);
}

TEST_F(LinuxCore, SemaphoreTimedWait)
{
    sem_handle s = nullptr;
    ASSERT_EQ(vexo_hal_semaphore_create_init(&s, 0, 1), 0);
    const auto start = Clock::now();
    EXPECT_EQ(vexo_hal_semaphore_waittimeout(s, 120), -24);
    // Leaves 5 ms of slack below the 120 asked for; ms_since drops fractions, so 119.9 ms would
    // count as 119.
    EXPECT_GE(ms_since(start), 115);

    // A post from another thread ends a long wait early.
    std::thread poster([&] { vexo_hal_semaphore_post(s); });
    // The order of post and wait does not matter, since the semaphore keeps the count until it is
    // taken.
    EXPECT_EQ(vexo_hal_semaphore_waittimeout(s, 60000), 0);
    poster.join();
    EXPECT_EQ(vexo_hal_semaphore_release(s), 0);
}

// Shared by a test and the thread it starts. self and is_self are plain fields ordered by the
// atomics: self is written before release is set, and is_self before ran. The initial 2 is neither
// of the two answers, so an unwritten is_self shows.
struct ThreadRun {
    std::atomic<bool> ran{false};
    std::atomic<bool> release{false};
    std::atomic<int> tid{0};
    os_thread_handle self = nullptr;
    u32 is_self = 2;
};

void thread_body(void *arg)
{
    auto *run = static_cast<ThreadRun *>(arg);
    vexo_hal_thread_set_self_name("vexo-named-thread-1234");
    // Published after the renaming, because the test reads the name as soon as tid is non-zero.
    run->tid = static_cast<int>(gettid());
    // Keeps the thread alive while the test inspects it and until self holds the handle.
    while (!run->release.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    vexo_hal_thread_is_self(run->self, &run->is_self);
    run->ran = true;
}

// Reads the name the kernel holds for one thread of this process. If the task has gone, the file
// does not open and the result is empty.
std::string comm_of_task(int tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

TEST_F(LinuxCore, ThreadRunsNamedAndDetached)
{
    ThreadRun run;
    os_thread_handle h = nullptr;
    ASSERT_EQ(vexo_hal_thread_create(&h, "worker", 4096, 5, thread_body, &run), 0);
    ASSERT_NE(h, nullptr);
    run.self = h;

    ASSERT_TRUE(wait_until([&] { return run.tid.load() != 0; }));
    // The kernel keeps the first 15 characters.
    EXPECT_EQ(comm_of_task(run.tid.load()), "vexo-named-thre");
    EXPECT_EQ(vexo_test::count_threads_named("vexo-named-thre"), 1);

    u32 is_self = 2;
    EXPECT_EQ(vexo_hal_thread_is_self(h, &is_self), 0);
    EXPECT_EQ(is_self, 0u);
    EXPECT_EQ(vexo_hal_thread_is_self(h, nullptr), -2);
    EXPECT_EQ(vexo_hal_thread_is_self(nullptr, &is_self), -2);

    run.release = true;
    // Setting ran is the body's last use of run, so from here on the thread no longer needs this
    // stack object.
    ASSERT_TRUE(wait_until([&] { return run.ran.load(); }));
    EXPECT_EQ(run.is_self, 1u);
    // Detached: it leaves the task list without being joined.
    ASSERT_TRUE(wait_until([&] { return vexo_test::count_threads_named("vexo-named-thre") == 0; }));
    EXPECT_EQ(vexo_hal_thread_release(h), 0);
    EXPECT_EQ(vexo_hal_thread_release(nullptr), -2);
    EXPECT_EQ(vexo_hal_thread_set_self_name(nullptr), 0);
}

TEST_F(LinuxCore, OutputWritesTheLineAsItIs)
{
    testing::internal::CaptureStdout();
    vexo_hal_output_log("[01-02 03:04:05 VEXO Err][f.c:1] 50% done\r\n");
    // Used as a printf format, the "% d" inside "50% done" would be taken for a conversion and
    // change the text.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[01-02 03:04:05 VEXO Err][f.c:1] 50% done\r\n");
    EXPECT_EQ(vexo_hal_log_open(), 0);
    EXPECT_EQ(vexo_hal_log_close(), 0);
}

TEST_F(LinuxCore, SystemTable)
{
    EXPECT_EQ(vexo_hal_get_tickratems(), 1u);
    const u64 t0 = vexo_hal_get_systemtickcount();
    const auto start = Clock::now();
    vexo_hal_system_sleep(25);
    EXPECT_GE(vexo_hal_get_systemtickcount() - t0, 24u);
    EXPECT_GE(ms_since(start), 24);
    vexo_hal_system_sleep(0);

    EXPECT_EQ(vexo_hal_watchdog_init_start(30), 30u);
    // The return value is the interval granted: 30 passes unchanged, 120 is cut to 60.
    EXPECT_EQ(vexo_hal_watchdog_init_start(120), 60u);
    vexo_hal_watchdog_refresh();
    vexo_hal_watchdog_stop();
    vexo_hal_system_reset();  // the host's business on Linux: returns
    EXPECT_EQ(vexo_hal_system_getheapsize(), -1);
    EXPECT_EQ(vexo_hal_system_get_rst_info(), 255);
    char *text = nullptr;
    EXPECT_EQ(vexo_hal_system_get_rst_ext_info(&text), 255);  // no restart text here
    EXPECT_EQ(text, nullptr);

    // The refused request leaves the flag at 0, the first accepted one sets it to 1, and switching
    // the mode off again does not clear it.
    EXPECT_EQ(vexo_hal_set_cpu_lp_mode(true, 1), -4);
    EXPECT_EQ(cpu_lp_flag, 0);
    EXPECT_EQ(vexo_hal_set_cpu_lp_mode(true, 0), 0);
    EXPECT_EQ(cpu_lp_flag, 1);
    EXPECT_EQ(vexo_hal_set_cpu_lp_mode(false, 0), 0);
    EXPECT_EQ(cpu_lp_flag, 1);
}

TEST_F(LinuxCore, RandomNumbersStayInRangeAndSpread)
{
    EXPECT_EQ(vexo_hal_get_random_data(0), 0u);
    EXPECT_EQ(vexo_hal_get_random_data(1), 0u);
    constexpr int kDraws = 25500;
    std::array<int, 255> seen{};
    for (int i = 0; i < kDraws; ++i) {
        const u32 r = vexo_hal_get_random_data(255);
        // Must stop the test on failure, since r is the index into seen on the next line and 255
        // would be past its end.
        ASSERT_LT(r, 255u);
        ++seen[r];
    }
    // 100 expected per value; a value outside 40-180 is astronomically
    // unlikely unless the draw is biased or stuck.
    for (size_t v = 0; v < seen.size(); ++v) {
        // With a mean of 100 the standard deviation is about 10, so the limits lie six and eight
        // deviations away.
        EXPECT_GT(seen[v], 40) << v;
        EXPECT_LT(seen[v], 180) << v;
    }
    const u32 big = 0x80000001u;  // half the words would be rejected: still in range
    for (int i = 0; i < 100; ++i) {
        ASSERT_LT(vexo_hal_get_random_data(big), big);
    }
}

TEST_F(LinuxCore, ForkedChildDrawsOtherRandomNumbersThanItsParent)
{
    // Leave words buffered in this thread, then fork: the child must not
    // hand out the words its parent still holds.
    (void)vexo_hal_get_random_data(0x7FFFFFFF);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    std::array<u32, 8> mine{};
    if (pid == 0) {
        for (u32 &w : mine) {
            w = vexo_hal_get_random_data(0x7FFFFFFF);
        }
        const ssize_t n = write(fds[1], mine.data(), sizeof(mine));
        // _exit ends the child here, so it neither runs the remaining tests nor flushes stdio
        // buffers copied from its parent.
        _exit(n == static_cast<ssize_t>(sizeof(mine)) ? 0 : 1);
    }
    for (u32 &w : mine) {
        w = vexo_hal_get_random_data(0x7FFFFFFF);
    }
    std::array<u32, 8> childs{};
    // Eight u32 values are 32 bytes, less than PIPE_BUF, so the child's write arrives in one piece
    // and one read takes it all.
    ASSERT_EQ(read(fds[0], childs.data(), sizeof(childs)), static_cast<ssize_t>(sizeof(childs)));
    int status = 0;
    waitpid(pid, &status, 0);
    close(fds[0]);
    close(fds[1]);
    EXPECT_NE(mine, childs);
}

TEST_F(LinuxCore, MemoryComesFromTheHeap)
{
    void *p = vexo_hal_system_malloc(64);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xA5, 64);
    vexo_hal_system_free(p);
    vexo_hal_system_free(nullptr);
}

}  // namespace
