// Async notify handles: timeout on "sys_timer", finish and error on the
// caller's thread, and deletion while the timeout callback runs.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "fake_clock.h"
#include "log_capture.h"
#include "mem_pool.h"
#include "sys_timer_probe.h"
#include "thread_names.h"
#include "uni_notify.h"
#include "wait_until.h"

namespace
{

using timeq_test::Gate;
using timeq_test::PassCounter;

// The thread name is a plain string guarded by order: note() writes it before it raises the atomic
// call count, so a test may read it once it has seen the count rise.
struct Outcome {
    std::atomic<int> calls{0};
    std::atomic<int> last{-1};
    std::string thread;
};

void note(i32 result, void *user)
{
    auto *out = static_cast<Outcome *>(user);
    out->thread = vexo_test::current_thread_name();
    out->last = result;
    ++out->calls;
}

// TearDown skips the handle if the test has deleted it, which works because a successful delete
// nulls the variable. The timer service is left running for the tests that follow.
class Notify : public ::testing::Test
{
   protected:
    void SetUp() override
    {
        ASSERT_EQ(system_timer_init(), 0);
        ASSERT_EQ(create_notify_handle(&handle_), 0);
    }
    void TearDown() override
    {
        if (handle_ != nullptr) {
            EXPECT_EQ(delete_notify_handle(&handle_), 0);
        }
    }

    NOTIFY_HANDLE handle_ = nullptr;
    Outcome out_;
};

TEST_F(Notify, SilenceEndsInATimeoutOnTheTimerThread)
{
    PassCounter passes;
    ASSERT_EQ(register_notify_handle(handle_, note, &out_, 300), 0);
    vexo_test::fake_clock_advance(299);
    // One tick short of the 300, a full pass proves that the timer thread looked at the timeout
    // and found it not due, so a count of 0 is not just a matter of being early.
    ASSERT_TRUE(passes.wait_full_pass());
    EXPECT_EQ(out_.calls.load(), 0);
    vexo_test::fake_clock_advance(1);
    ASSERT_TRUE(vexo_test::wait_until([&] { return out_.calls.load() == 1; }));
    EXPECT_EQ(out_.last.load(), NOTIFY_TIMEOUT);
    EXPECT_EQ(out_.thread, "sys_timer");
}

TEST_F(Notify, FinishIsReportedAtOnceAndCancelsTheTimeout)
{
    PassCounter passes;
    ASSERT_EQ(register_notify_handle(handle_, note, &out_, 300), 0);
    vexo_test::fake_clock_advance(100);
    EXPECT_EQ(notify_handle_finish(handle_), 0);
    // No waiting is needed: the callback runs inside notify_handle_finish(), on this thread.
    EXPECT_EQ(out_.calls.load(), 1);
    EXPECT_EQ(out_.last.load(), NOTIFY_FINISH);
    EXPECT_EQ(out_.thread, vexo_test::current_thread_name());
    // The clock now stands 400 past the registration, beyond the timeout of 300, so a timer that
    // was still armed would fire in the pass below and raise the count to 2.
    vexo_test::fake_clock_advance(300);
    ASSERT_TRUE(passes.wait_full_pass());
    EXPECT_EQ(out_.calls.load(), 1);

    // The handle serves the next operation too.
    ASSERT_EQ(register_notify_handle(handle_, note, &out_, 50), 0);
    EXPECT_EQ(notify_handle_error(handle_), 0);
    EXPECT_EQ(out_.last.load(), NOTIFY_ERROR);
}

TEST_F(Notify, ReportsWithoutACallbackFail)
{
    vexo_test::LogCapture log;
    EXPECT_EQ(notify_handle_error(handle_), -1);
    // Counted before the finish call, because the message checked after it contains these words
    // too.
    EXPECT_EQ(log.count("func null"), 1);
    EXPECT_EQ(notify_handle_finish(handle_), -1);
    EXPECT_EQ(log.count("pHandler->func null."), 1);
    EXPECT_EQ(notify_handle_finish(nullptr), -2);
    EXPECT_EQ(register_notify_handle(handle_, nullptr, nullptr, 10), -2);
    EXPECT_EQ(register_notify_handle(nullptr, note, nullptr, 10), -2);
}

TEST_F(Notify, TimeoutZeroOnANewHandleFiresAtTheNextPass)
{
    // The fake clock is not advanced: with a timeout of 0 the timer is due at once.
    ASSERT_EQ(register_notify_handle(handle_, note, &out_, 0), 0);
    EXPECT_TRUE(vexo_test::wait_until([&] { return out_.calls.load() == 1; }));
    EXPECT_EQ(out_.last.load(), NOTIFY_TIMEOUT);
}

TEST_F(Notify, DeleteClearsTheCallersVariable)
{
    const i32 timers = sys_get_timer_num();
    EXPECT_EQ(delete_notify_handle(&handle_), 0);
    EXPECT_EQ(handle_, nullptr);
    EXPECT_EQ(delete_notify_handle(&handle_), -2);
    EXPECT_EQ(delete_notify_handle(nullptr), -2);
    // Each handle holds one timer of the service, and deleting the handle gives it back.
    EXPECT_EQ(sys_get_timer_num(), timers - 1);
}

struct HeldOutcome {
    Gate entered;
    Gate release;
    std::atomic<bool> done{false};
};

// Blocks the timer thread between the two gates, so the test can act while the callback is known
// to be running.
void held(i32, void *user)
{
    auto *h = static_cast<HeldOutcome *>(user);
    h->entered.open();
    h->release.pass();
    h->done = true;
}

// The handle is not freed while its timeout callback runs: a block of its
// size allocated meanwhile is not the handle's (the pools hand back the
// latest freed block first).
TEST_F(Notify, DeleteDuringTheTimeoutCallbackFreesTheHandleAfterIt)
{
    HeldOutcome h;
    ASSERT_EQ(register_notify_handle(handle_, held, &h, 0), 0);
    h.entered.pass();
    void *const old = handle_;
    // The delete must return without waiting for the callback. The gate that lets the callback end
    // is opened further down on this same thread, so a waiting delete would hang the test.
    EXPECT_EQ(delete_notify_handle(&handle_), 0);
    EXPECT_EQ(handle_, nullptr);
    void *probe = Malloc(sizeof(notify_handle_s));
    EXPECT_NE(probe, old);
    Free(probe);
    h.release.open();
    EXPECT_TRUE(vexo_test::wait_until([&] { return h.done.load(); }));
    PassCounter passes;
    EXPECT_TRUE(passes.wait_full_pass());
}

// Touches nothing, since it may run while its handle is being deleted.
void quiet(i32, void *) {}

// Deletes racing timeouts that are just being dispatched: the sanitizers
// see any use of a freed handle.
TEST(NotifyRace, DeleteRacingItsTimeout)
{
    ASSERT_EQ(system_timer_init(), 0);
    for (int i = 0; i < 300; ++i) {
        NOTIFY_HANDLE h = nullptr;
        ASSERT_EQ(create_notify_handle(&h), 0);
        ASSERT_EQ(register_notify_handle(h, quiet, nullptr, 0), 0);
        // Varies the timing: 100 of the 300 rounds delete at once, while the other 200 yield first
        // and give the timer thread a chance to start the dispatch.
        if (i % 3 != 0) {
            std::this_thread::yield();
        }
        ASSERT_EQ(delete_notify_handle(&h), 0);
    }
    // A last full pass lets dispatches still under way finish before the test ends.
    PassCounter passes;
    EXPECT_TRUE(passes.wait_full_pass());
}

}  // namespace
