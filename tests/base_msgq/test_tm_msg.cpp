// The shared module "cmmod" and timer messages: their life cycle, expiry on
// the module's thread, the two creation argument orders, and releases that
// race expiries already being dispatched.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "fake_clock.h"
#include "gate.h"
#include "held_loop.h"
#include "log_capture.h"
#include "mem_pool.h"
#include "sys_timer.h"
#include "thread_names.h"
#include "uni_module.h"
#include "wait_until.h"

namespace
{

using vexo_test::Gate;

bool cmmod_threads_are(int n)
{
    return vexo_test::wait_until([n] { return vexo_test::count_threads_named("cmmod") == n; });
}

void ignore(msg_entry_s *) {}

TEST(Cmmod, SharedCallsNeedTheModule)
{
    ASSERT_EQ(cmmod_release(), 0);
    ASSERT_TRUE(cmmod_threads_are(0));
    msg_id id = 0;
    u32 n = 0;
    tm_msg_s *tm = nullptr;
    EXPECT_EQ(cmmod_post_msg(0, nullptr, 0), -2);
    EXPECT_EQ(cmmod_post_instancy_msg(0, nullptr, 0), -2);
    EXPECT_EQ(cmmod_post_msg_malloc(0, "x", 1), -2);
    EXPECT_EQ(cmmod_reg_msgcb(ignore, &id), -2);
    EXPECT_EQ(cmmod_unreg_msgcb(0), -2);
    EXPECT_EQ(cmmod_get_msg_node_num(&n), -2);
    EXPECT_EQ(cmmod_cr_tm_msg_hand([](tm_msg_s *) {}, nullptr, &tm), -2);

    vexo_test::LogCapture log;
    ASSERT_EQ(cmmod_init(), 0);
    EXPECT_EQ(cmmod_init(), 0);
    EXPECT_TRUE(cmmod_threads_are(1));
    EXPECT_FALSE(
        log.find_regex(R"(\] thread_create name:cmmod,stackDepth:4096,totalstackDepth:\d+,priority:4\r\n$)")
            .empty());
    EXPECT_EQ(log.count("thread_create name:cmmod"), 1);
    EXPECT_EQ(cmmod_get_msg_node_num(&n), 0);
    EXPECT_EQ(n, 0u);

    EXPECT_EQ(cmmod_release(), 0);
    EXPECT_EQ(cmmod_post_msg(0, nullptr, 0), -2);
    EXPECT_TRUE(cmmod_threads_are(0));
    ASSERT_EQ(cmmod_init(), 0);
}

struct Fired {
    std::atomic<int> count{0};
    std::atomic<void *> data{nullptr};
    std::string thread;
};

Fired *g_fired = nullptr;

void on_tm(tm_msg_s *tm)
{
    g_fired->thread = vexo_test::current_thread_name();
    g_fired->data = tm->data;
    ++g_fired->count;
}

class TimerMessage : public ::testing::Test
{
   protected:
    void SetUp() override
    {
        g_fired = &fired_;
        ASSERT_EQ(cmmod_init(), 0);
    }

    Fired fired_;
};

TEST_F(TimerMessage, ExpiryRunsTheCallbackOnTheModuleThread)
{
    int data = 7;
    tm_msg_s *tm = nullptr;
    ASSERT_EQ(cmmod_cr_tm_msg_hand(on_tm, &data, &tm), 0);
    ASSERT_EQ(cmmod_start_tm_msg(tm, 100, TIMER_ONCE), 0);
    vexo_test::fake_clock_advance(100);
    ASSERT_TRUE(vexo_test::wait_until([&] { return fired_.count.load() == 1; }));
    EXPECT_EQ(fired_.thread, "cmmod");
    EXPECT_EQ(fired_.data.load(), &data);
    EXPECT_EQ(cmmod_stop_tm_msg(tm), 0);
    EXPECT_EQ(cmmod_release_tm_msg(tm), 0);
}

TEST_F(TimerMessage, ModuleLevelCreationTakesTheDataFirst)
{
    const thrd_param_s param = {4096, 3, "exec_tm_mod"};
    module_s *mod = nullptr;
    ASSERT_EQ(CreateModuleAndStart(&mod, nullptr, nullptr, &param), 0);
    int data = 9;
    tm_msg_s *tm = nullptr;
    ASSERT_EQ(module_cr_tm_msg_hand(mod, &data, on_tm, &tm), 0);
    EXPECT_EQ(tm->data, &data);
    EXPECT_EQ(tm->cb, on_tm);
    // The handle is started through any family alike.
    ASSERT_EQ(start_tm_msg(tm, 50, TIMER_ONCE), 0);
    vexo_test::fake_clock_advance(50);
    ASSERT_TRUE(vexo_test::wait_until([&] { return fired_.count.load() == 1; }));
    EXPECT_EQ(fired_.thread, "exec_tm_mod");
    EXPECT_EQ(fired_.data.load(), &data);
    EXPECT_EQ(module_release_tm_msg(tm), 0);
    EXPECT_EQ(ReleaseModule(mod), 0);
    EXPECT_EQ(module_cr_tm_msg_hand(nullptr, &data, on_tm, &tm), -2);
    EXPECT_EQ(module_start_tm_msg(nullptr, 1, TIMER_ONCE), -2);
    EXPECT_EQ(module_stop_tm_msg(nullptr), -2);
    EXPECT_EQ(module_release_tm_msg(nullptr), 0);
}

using msgq_test::g_held;
using msgq_test::g_hold;
using msgq_test::hold;

class BlockedCmmod : public TimerMessage
{
   protected:
    void SetUp() override
    {
        TimerMessage::SetUp();
        g_hold = &gate_;
        g_held = 0;
        ASSERT_EQ(cmmod_reg_msgcb(hold, &hold_), 0);
        ASSERT_EQ(cmmod_cr_tm_msg_hand(on_tm, nullptr, &tm_), 0);
    }
    void TearDown() override
    {
        if (tm_ != nullptr) {
            cmmod_release_tm_msg(tm_);
        }
        EXPECT_EQ(cmmod_unreg_msgcb(hold_), 0);
    }

    void block()
    {
        ASSERT_EQ(cmmod_post_msg(hold_, nullptr, 0), 0);
        ASSERT_TRUE(vexo_test::wait_until([] { return g_held.load() == 1; }));
    }
    u32 queued()
    {
        u32 n = 0;
        cmmod_get_msg_node_num(&n);
        return n;
    }
    // One expiry of a started 100 ms timer message, once it has posted.
    void expire_once()
    {
        const u32 before = queued();
        vexo_test::fake_clock_advance(100);
        ASSERT_TRUE(vexo_test::wait_until([&] { return queued() == before + 1; }));
    }
    // A message behind everything queued, handled.
    void drain()
    {
        std::atomic<bool> done{false};
        msg_id id = 0;
        ASSERT_EQ(
            cmmod_reg_msgcb(
                [](msg_entry_s *m) { static_cast<std::atomic<bool> *>(m->pMsgData)->store(true); }, &id),
            0);
        ASSERT_EQ(cmmod_post_msg(id, &done, 0), 0);
        ASSERT_TRUE(vexo_test::wait_until([&] { return done.load(); }));
        cmmod_unreg_msgcb(id);
    }

    Gate gate_;
    msg_id hold_ = INVALID_MSG_ID;
    tm_msg_s *tm_ = nullptr;
};

// Every expiry posts one message: a busy module runs the callback once per
// expiry, back to back, when it is free again.
TEST_F(BlockedCmmod, ABusyModuleCatchesUpOncePerExpiry)
{
    ASSERT_EQ(cmmod_start_tm_msg(tm_, 100, TIMER_CYCLE), 0);
    block();
    for (int i = 0; i < 10; ++i) {
        expire_once();
    }
    ASSERT_EQ(cmmod_stop_tm_msg(tm_), 0);
    EXPECT_EQ(fired_.count.load(), 0);
    gate_.open();
    drain();
    EXPECT_EQ(fired_.count.load(), 10);
}

TEST_F(BlockedCmmod, ReleasingDropsTheQueuedExpiries)
{
    ASSERT_EQ(cmmod_start_tm_msg(tm_, 100, TIMER_CYCLE), 0);
    block();
    expire_once();
    expire_once();
    vexo_test::LogCapture log;
    EXPECT_EQ(cmmod_release_tm_msg(tm_), 0);
    tm_ = nullptr;
    EXPECT_EQ(log.count("<InvalidMsgNodeInQueue> there are invalid msgid!!"), 2);
    gate_.open();
    drain();
    EXPECT_EQ(fired_.count.load(), 0);
}

TEST_F(BlockedCmmod, StoppingKeepsAnExpiryAlreadyPosted)
{
    ASSERT_EQ(cmmod_start_tm_msg(tm_, 100, TIMER_ONCE), 0);
    block();
    expire_once();
    ASSERT_EQ(cmmod_stop_tm_msg(tm_), 0);
    gate_.open();
    drain();
    EXPECT_EQ(fired_.count.load(), 1);
}

void release_self(tm_msg_s *tm)
{
    ++g_fired->count;
    cmmod_release_tm_msg(tm);
}

// A one-shot timer message that releases itself from its own callback.
TEST_F(TimerMessage, ACallbackMayReleaseItsOwnHandle)
{
    tm_msg_s *tm = nullptr;
    ASSERT_EQ(cmmod_cr_tm_msg_hand(release_self, nullptr, &tm), 0);
    const i32 timers = sys_get_timer_num();
    ASSERT_EQ(cmmod_start_tm_msg(tm, 0, TIMER_ONCE), 0);
    ASSERT_TRUE(vexo_test::wait_until([&] { return fired_.count.load() == 1; }));
    EXPECT_TRUE(vexo_test::wait_until([&] { return sys_get_timer_num() == timers - 1; }));
}

struct HeldTimer {
    Gate entered;
    Gate release;
    std::atomic<int> data_after{0};
};

void held_tm(tm_msg_s *tm)
{
    auto *h = static_cast<HeldTimer *>(tm->data);
    h->entered.open();
    h->release.pass();
    // Reads the handle again after another thread has released it.
    h->data_after = tm->data == h ? 1 : -1;
}

// Released on another thread while its callback runs: the handle is freed
// only after that callback (a block of its size taken meanwhile is not it:
// the pools hand back the latest freed block first).
TEST_F(TimerMessage, ReleaseWhileItsCallbackRunsFreesTheHandleAfterIt)
{
    HeldTimer held;
    tm_msg_s *tm = nullptr;
    ASSERT_EQ(cmmod_cr_tm_msg_hand(held_tm, &held, &tm), 0);
    ASSERT_EQ(cmmod_start_tm_msg(tm, 0, TIMER_ONCE), 0);
    held.entered.pass();
    EXPECT_EQ(cmmod_release_tm_msg(tm), 0);
    void *probe = Malloc(sizeof(tm_msg_s));
    EXPECT_NE(probe, tm);
    Free(probe);
    held.release.open();
    ASSERT_TRUE(vexo_test::wait_until([&] { return held.data_after.load() != 0; }));
    EXPECT_EQ(held.data_after.load(), 1);
}

// While A's callback runs, A is released (its free waits for the callback),
// B takes A's freed message slot and is released too: B is freed at once,
// not parked in place of A's pending free (which would leak A).
TEST_F(TimerMessage, ASlotReusedDuringADeferredReleaseKeepsBothFrees)
{
    HeldTimer held;
    tm_msg_s *a = nullptr;
    ASSERT_EQ(cmmod_cr_tm_msg_hand(held_tm, &held, &a), 0);
    ASSERT_EQ(cmmod_start_tm_msg(a, 0, TIMER_ONCE), 0);
    held.entered.pass();
    const msg_id slot = a->msgID;
    EXPECT_EQ(cmmod_release_tm_msg(a), 0);

    tm_msg_s *b = nullptr;
    ASSERT_EQ(cmmod_cr_tm_msg_hand(on_tm, nullptr, &b), 0);
    ASSERT_EQ(b->msgID, slot);
    EXPECT_EQ(cmmod_release_tm_msg(b), 0);
    // The pools hand back the latest freed block first: B's, when it was
    // freed by its release.
    void *probe = Malloc(sizeof(tm_msg_s));
    EXPECT_EQ(probe, b);
    Free(probe);

    held.release.open();
    ASSERT_TRUE(vexo_test::wait_until([&] { return held.data_after.load() != 0; }));
    EXPECT_EQ(held.data_after.load(), 1);
}

constexpr int kMagic = 0x5eed;

void check_magic(tm_msg_s *tm)
{
    // Reading a freed handle shows under the sanitizers.
    if (*static_cast<const int *>(tm->data) != kMagic) {
        ADD_FAILURE() << "timer message delivered with foreign data";
    }
    ++g_fired->count;
}

// Timer messages due at every pass, released while their expiries are
// being posted and delivered: no callback ever sees a freed handle.
TEST_F(TimerMessage, ReleasesRacingExpiriesAndDeliveries)
{
    static const int magic = kMagic;
    for (int i = 0; i < 200; ++i) {
        tm_msg_s *tm = nullptr;
        ASSERT_EQ(cmmod_cr_tm_msg_hand(check_magic, const_cast<int *>(&magic), &tm), 0);
        ASSERT_EQ(cmmod_start_tm_msg(tm, 0, TIMER_CYCLE), 0);
        if (i % 4 != 0) {
            const int seen = fired_.count.load();
            vexo_test::wait_until([&] { return fired_.count.load() > seen; }, 100);
        }
        EXPECT_EQ(cmmod_release_tm_msg(tm), 0);
    }
}

TEST(TimerMessageArgs, NullArguments)
{
    ASSERT_EQ(cmmod_init(), 0);
    tm_msg_s *tm = nullptr;
    EXPECT_EQ(create_tm_msg_hand(nullptr, nullptr, on_tm, &tm), -2);
    EXPECT_EQ(cmmod_cr_tm_msg_hand(nullptr, nullptr, &tm), -2);
    EXPECT_EQ(cmmod_start_tm_msg(nullptr, 10, TIMER_ONCE), -2);
    EXPECT_EQ(cmmod_stop_tm_msg(nullptr), -2);
    EXPECT_EQ(cmmod_release_tm_msg(nullptr), 0);
    release_tm_msg_hand(nullptr);
}

}  // namespace
