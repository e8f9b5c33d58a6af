// Managed threads: the state machine, deletion and its manager, thread names
// and the creation line, and the platform refusing a thread.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "fake_thread_table.h"
#include "gate.h"
#include "log_capture.h"
#include "thread_names.h"
#include "uni_thread.h"
#include "wait_until.h"

namespace
{

using vexo_test::Gate;

// Shared by a test and the managed thread it starts. It lives on the test's stack, so a test must
// see the thread gone before it returns.
struct Probe {
    Gate enter_gate;  // the enter hook waits here (keeps the thread in state 0)
    Gate body_gate;   // the body waits here before it returns
    std::atomic<bool> in_body{false};
    std::atomic<bool> body_done{false};
    std::atomic<int> exits{0};
    std::atomic<int> is_self{-1};
    THRD_HANDLE handle = nullptr;
};

// The enter and exit hooks take no argument and find their probe here, so it has to be set before
// the thread is created.
Probe *g_probe = nullptr;

void gated_enter()
{
    g_probe->enter_gate.pass();
}

void counting_exit()
{
    ++g_probe->exits;
}

void gated_body(void *arg)
{
    auto *p = static_cast<Probe *>(arg);
    i32 self = -1;
    // The answer is 1 when asked from the thread itself and 0 from another thread.
    ThreadRunSelfSpace(p->handle, &self);
    p->is_self = self;
    p->in_body = true;  // last: the test reads is_self once it sees this
    p->body_gate.pass();
    p->body_done = true;
}

void return_at_once(void *) {}

// Fills the structure in its own order: stack depth, priority, name.
thrd_param_s params(const char *name, u32 stack = 4096, u32 prio = 3)
{
    return thrd_param_s{stack, prio, name};
}

// Waits for the thread to disappear from the system, since deletion is only requested by the
// caller and completes later. Tests use different names so that one test's thread does not keep
// another waiting.
bool gone(const std::string &name)
{
    return vexo_test::wait_until([&] { return vexo_test::count_threads_named(name) == 0; });
}

TEST(ManagedThread, CreationLogsItsLineAndNamesTheThread)
{
    vexo_test::LogCapture log;
    THRD_HANDLE h = nullptr;
    const thrd_param_s p = params("exec_named", 3072, 2);
    ASSERT_EQ(CreateAndStart(&h, nullptr, nullptr, return_at_once, nullptr, &p), 0);
    ASSERT_NE(h, nullptr);
    // The total is matched as any number because it depends on the threads created earlier in the
    // process.
    EXPECT_FALSE(
        log.find_regex(R"(^\[\d\d-\d\d \d\d:\d\d:\d\d VEXO Info\]\[uni_thread\.cpp:\d+\] )"
                       R"(thread_create name:exec_named,stackDepth:3072,totalstackDepth:\d+,priority:2\r\n$)")
            .empty());
    // Deletion is refused before the body is entered, so the test waits for the running state
    // first.
    ASSERT_TRUE(vexo_test::wait_until([&] { return GetThrdSta(h) == THRD_STA_RUNNING; }));
    EXPECT_EQ(vexo_test::count_threads_named("exec_named"), 1);
    EXPECT_EQ(DeleteThrdHandle(h), 0);
    EXPECT_TRUE(gone("exec_named"));
}

TEST(ManagedThread, TotalStackGrowsByEachRequest)
{
    vexo_test::LogCapture log;
    THRD_HANDLE a = nullptr;
    THRD_HANDLE b = nullptr;
    const thrd_param_s pa = params("exec_stack_a", 1000);
    const thrd_param_s pb = params("exec_stack_b", 24);
    ASSERT_EQ(CreateAndStart(&a, nullptr, nullptr, return_at_once, nullptr, &pa), 0);
    ASSERT_EQ(CreateAndStart(&b, nullptr, nullptr, return_at_once, nullptr, &pb), 0);
    const std::string la = log.find_regex("name:exec_stack_a,");
    const std::string lb = log.find_regex("name:exec_stack_b,");
    // 16 is the length of "totalstackDepth:". A line without it gives -1, and if both lines lack
    // it the difference is 0 and the test still fails.
    const auto total = [](const std::string &line) {
        const size_t at = line.find("totalstackDepth:");
        return at == std::string::npos ? -1L : std::stol(line.substr(at + 16));
    };
    // The difference between the two lines is the second thread's own request of 24. The first
    // request of 1000 is already in both totals.
    EXPECT_EQ(total(lb) - total(la), 24);
    ASSERT_TRUE(vexo_test::wait_until([&] { return GetThrdSta(a) == 1 && GetThrdSta(b) == 1; }));
    DeleteThrdHandle(a);
    DeleteThrdHandle(b);
    EXPECT_TRUE(gone("exec_stack_a"));
    EXPECT_TRUE(gone("exec_stack_b"));
}

TEST(ManagedThread, DeletionIsRefusedUntilTheBodyIsEntered)
{
    Probe probe;
    g_probe = &probe;
    const thrd_param_s p = params("exec_gated");
    ASSERT_EQ(CreateAndStart(&probe.handle, gated_enter, counting_exit, gated_body, &probe, &p), 0);
    // The enter hook holds the wrapper before the body: state 0.
    EXPECT_EQ(GetThrdSta(probe.handle), THRD_STA_CREATED);
    // A refusal must leave no trace: the state is still 0 afterwards, and the thread goes on to
    // run normally once the gate opens.
    EXPECT_EQ(DeleteThrdHandle(probe.handle), -1);
    EXPECT_EQ(GetThrdSta(probe.handle), THRD_STA_CREATED);

    probe.enter_gate.open();
    ASSERT_TRUE(vexo_test::wait_until([&] { return probe.in_body.load(); }));
    EXPECT_EQ(GetThrdSta(probe.handle), THRD_STA_RUNNING);
    EXPECT_EQ(probe.is_self.load(), 1);
    i32 self = -1;
    EXPECT_EQ(ThreadRunSelfSpace(probe.handle, &self), 0);
    EXPECT_EQ(self, 0);

    // Deletion is accepted while the body is still held at its gate. The body is not cut short,
    // and the thread ends after it returns.
    EXPECT_EQ(DeleteThrdHandle(probe.handle), 0);
    probe.body_gate.open();
    EXPECT_TRUE(gone("exec_gated"));
    EXPECT_EQ(probe.exits.load(), 1);
}

TEST(ManagedThread, ABodyThatReturnsWaitsForItsDeletion)
{
    Probe probe;
    g_probe = &probe;
    // The gate is opened in advance, so the body passes it without stopping and returns by itself.
    probe.body_gate.open();
    const thrd_param_s p = params("exec_waits");
    vexo_test::LogCapture log;
    ASSERT_EQ(CreateAndStart(&probe.handle, nullptr, counting_exit, gated_body, &probe, &p), 0);
    ASSERT_TRUE(vexo_test::wait_until([&] { return probe.body_done.load(); }));
    // The body has returned; the thread stays until its deletion.
    ASSERT_TRUE(vexo_test::wait_until([&] { return log.count("Thread:exec_waits Exec Start") == 1; }));
    EXPECT_EQ(GetThrdSta(probe.handle), THRD_STA_RUNNING);
    EXPECT_EQ(vexo_test::count_threads_named("exec_waits"), 1);
    // The exit hook belongs to the deletion, not to the body's return, so it has not run yet.
    EXPECT_EQ(probe.exits.load(), 0);

    EXPECT_EQ(DeleteThrdHandle(probe.handle), 0);
    EXPECT_TRUE(gone("exec_waits"));
    EXPECT_EQ(probe.exits.load(), 1);
    EXPECT_TRUE(log.wait_for("exit Thread:exec_waits func call"));
    EXPECT_TRUE(log.wait_for("Final Free Thread:exec_waits"));
}

TEST(ManagedThread, LongNamesKeepTheirFirstFifteenCharacters)
{
    vexo_test::LogCapture log;
    THRD_HANDLE h = nullptr;
    // The name has 20 characters. Linux allows a thread name 15 and a terminator, so the record
    // and the system both hold the shortened form.
    const thrd_param_s p = params("exec_twenty_chars_xx");
    ASSERT_EQ(CreateAndStart(&h, nullptr, nullptr, return_at_once, nullptr, &p), 0);
    EXPECT_STREQ(h->name, "exec_twenty_cha");
    // The creation line prints the caller's full name, unlike the later lines, which take the
    // shortened one.
    EXPECT_EQ(log.count("thread_create name:exec_twenty_chars_xx,"), 1);
    EXPECT_TRUE(log.wait_for("Thread:exec_twenty_cha Exec Start. Set to Running Stat"));
    EXPECT_EQ(vexo_test::count_threads_named("exec_twenty_cha"), 1);
    // The line comes just before the state turns 1.
    ASSERT_TRUE(vexo_test::wait_until([&] { return GetThrdSta(h) == THRD_STA_RUNNING; }));
    EXPECT_EQ(DeleteThrdHandle(h), 0);
    // Waiting for the full name would succeed at once, as no thread in the system ever carries it.
    EXPECT_TRUE(gone("exec_twenty_cha"));
}

TEST(ManagedThread, ASecondDeleteDoesNotQueueTheRecordTwice)
{
    Probe probe;
    g_probe = &probe;
    const thrd_param_s p = params("exec_twice");
    probe.enter_gate.open();
    ASSERT_EQ(CreateAndStart(&probe.handle, gated_enter, nullptr, gated_body, &probe, &p), 0);
    ASSERT_TRUE(vexo_test::wait_until([&] { return probe.in_body.load(); }));
    // The body is still held, so the thread cannot finish between the two calls and the second one
    // meets a live record. It reports success as well, and the state stays at the deletion
    // request.
    EXPECT_EQ(DeleteThrdHandle(probe.handle), 0);
    EXPECT_EQ(DeleteThrdHandle(probe.handle), 0);
    EXPECT_EQ(GetThrdSta(probe.handle), THRD_STA_DEL_REQ);
    probe.body_gate.open();
    EXPECT_TRUE(gone("exec_twice"));

    // A record linked twice would corrupt the deletion list for every
    // later thread: this one must still come and go cleanly.
    THRD_HANDLE next = nullptr;
    const thrd_param_s q = params("exec_after");
    ASSERT_EQ(CreateAndStart(&next, nullptr, nullptr, return_at_once, nullptr, &q), 0);
    ASSERT_TRUE(vexo_test::wait_until([&] { return GetThrdSta(next) == 1; }));
    EXPECT_EQ(DeleteThrdHandle(next), 0);
    EXPECT_TRUE(gone("exec_after"));
}

// All eight threads share one name, so the wait at the end is over only when the last of them has
// gone.
TEST(ManagedThread, ThreadsFinishingTogetherAreEachFreedOnce)
{
    constexpr int kThreads = 8;
    THRD_HANDLE handles[kThreads] = {};
    const thrd_param_s p = params("exec_swarm");
    for (THRD_HANDLE &h : handles) {
        ASSERT_EQ(CreateAndStart(&h, nullptr, nullptr, return_at_once, nullptr, &p), 0);
    }
    // Waiting for all of them before deleting any puts the eight requests close together, so that
    // several threads are being ended at the same time.
    for (THRD_HANDLE h : handles) {
        ASSERT_TRUE(vexo_test::wait_until([&] { return GetThrdSta(h) == 1; }));
    }
    for (THRD_HANDLE h : handles) {
        EXPECT_EQ(DeleteThrdHandle(h), 0);
    }
    // A double free or a record left behind shows under the sanitizers.
    EXPECT_TRUE(gone("exec_swarm"));
}

TEST(ManagedThread, APlatformRefusalLeavesNothingBehind)
{
    vexo_test::LogCapture log;
    vexo_test::fake_thread_table_install(0, -7);
    // A handle that is not null at the start shows that the failed call clears it. The value is
    // never used as a pointer.
    THRD_HANDLE h = reinterpret_cast<THRD_HANDLE>(0x1);
    const thrd_param_s p = params("exec_refused");
    // The platform's own code, -7, appears only in the log, while the caller gets the library's
    // error. The check does not return on failure, so the real thread table is always put back
    // below.
    EXPECT_EQ(CreateAndStart(&h, nullptr, nullptr, return_at_once, nullptr, &p), OPRT_THRD_CREATE_FAILED);
    vexo_test::fake_thread_table_uninstall();
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(log.count("Create Thrd Fail:-7"), 1);
    // The creation line is written only for a thread that really started.
    EXPECT_EQ(log.count("thread_create name:exec_refused"), 0);
}

TEST(ManagedThread, BadArguments)
{
    const thrd_param_s p = params("exec_bad");
    THRD_HANDLE h = nullptr;
    EXPECT_EQ(CreateAndStart(nullptr, nullptr, nullptr, return_at_once, nullptr, &p), -2);
    EXPECT_EQ(CreateAndStart(&h, nullptr, nullptr, nullptr, nullptr, &p), -2);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(GetThrdSta(nullptr), -1);
    EXPECT_EQ(DeleteThrdHandle(nullptr), -2);
    // The value 7 shows that a refused call leaves the output untouched.
    i32 self = 7;
    EXPECT_EQ(ThreadRunSelfSpace(nullptr, &self), -2);
    EXPECT_EQ(self, 7);
}

}  // namespace
