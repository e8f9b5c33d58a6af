// The named event bus: its start on first use, name and description rules,
// calling order by priority with subscriptions made before the event, the
// publication's result, and a subscription racing the event's creation.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base_event.h"
#include "log_capture.h"
#include "uni_log.h"
#include "vexo_hal.h"

namespace
{

// Filled before any test: whether the platform was down before the bus's
// first use and up after it.
struct FirstUse {
    bool platform_down_before = false;
    bool platform_up_after = false;
    bool log_manager_after = false;
    // No real outcome checked here equals -100, and the flags start as false, so the start test
    // fails if the environment never ran.
    i32 result = -100;
} g_first_use;

// An environment is set up before the first test, the one point where the bus is sure to be
// unused. The results are stored because the tests that judge them run later, when the bus is
// already up.
class BusFirstUseEnv : public ::testing::Environment
{
   public:
    void SetUp() override
    {
        // The tick count reads as -256 in unsigned form while the platform is down, which serves
        // here as the probe for both states.
        g_first_use.platform_down_before = vexo_hal_get_systemtickcount() == static_cast<u64>(-256);
        g_first_use.result = vx_publish_event("first.use", nullptr);
        g_first_use.platform_up_after = vexo_hal_get_systemtickcount() != static_cast<u64>(-256);
        u32 level = 0;
        g_first_use.log_manager_after = GetLogManageAttr(&level) == 0 && level == LOG_LEVEL_DEBUG;
    }
};

// Registered during static initialisation, before the tests are run. The framework takes ownership
// of the object, so nothing here deletes it.
const auto *const g_env = ::testing::AddGlobalTestEnvironment(new BusFirstUseEnv);

// Guards g_calls, since subscribers run on whichever thread publishes.
std::mutex g_mu;
std::vector<std::string> g_calls;

void note(const std::string &who)
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_calls.push_back(who);
}

// Returns a copy made under the lock, so a comparison does not hold up subscribers.
std::vector<std::string> calls()
{
    std::lock_guard<std::mutex> lock(g_mu);
    return g_calls;
}

// The sign picks the letter: tagged<2> notes "P2" and tagged<-2> notes "N2". Each tag is a
// function of its own, which matters where a subscription is matched by its callback.
template <int Tag>
i32 tagged(void *)
{
    note(Tag < 0 ? "N" + std::to_string(-Tag) : "P" + std::to_string(Tag));
    return 0;
}

template <int Result>
i32 returns(void *)
{
    note("r" + std::to_string(Result));
    return Result;
}

class EventBus : public ::testing::Test
{
   protected:
    // Only the notes are cleared. Events and subscriptions stay in the bus from one test to the
    // next, so every test needs event names of its own.
    void SetUp() override
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_calls.clear();
    }
};

using Calls = std::vector<std::string>;

TEST(EventBusStart, TheFirstUseBringsUpThePlatformAndTheBaseUtilities)
{
    EXPECT_TRUE(g_first_use.platform_down_before);
    EXPECT_EQ(g_first_use.result, 0);
    EXPECT_TRUE(g_first_use.platform_up_after);
    EXPECT_TRUE(g_first_use.log_manager_after);
    // Starting the bus again once it is running is accepted.
    EXPECT_EQ(vx_event_init(), 0);
}

TEST_F(EventBus, NamesAndDescriptionsAreChecked)
{
    const std::string name16(16, 'n');
    const std::string name17(17, 'n');
    const std::string desc32(32, 'd');
    const std::string desc33(33, 'd');
    struct Case {
        const char *name;
        const char *desc;
        i32 expected;
    };
    // The limits are 16 characters for a name and 32 for a description. Where both are too long
    // the description's error is returned, so it is checked first.
    const Case cases[] = {
        {name16.c_str(), desc32.c_str(), 0},
        {name17.c_str(), "d", OPRT_BASE_EVENT_INVALID_EVENT_NAME},
        {"", "d", OPRT_BASE_EVENT_INVALID_EVENT_NAME},
        {nullptr, "d", OPRT_BASE_EVENT_INVALID_EVENT_NAME},
        {"ok.name", desc33.c_str(), OPRT_BASE_EVENT_INVALID_EVENT_DESC},
        {name17.c_str(), desc33.c_str(), OPRT_BASE_EVENT_INVALID_EVENT_DESC},
        {"ok.name", "", OPRT_BASE_EVENT_INVALID_EVENT_DESC},
        {"ok.name", nullptr, OPRT_BASE_EVENT_INVALID_EVENT_DESC},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name != nullptr ? c.name : "(null)") + " / " +
                     (c.desc != nullptr ? c.desc : "(null)"));
        EXPECT_EQ(vx_subscribe_event(c.name, c.desc, tagged<1>, 0), c.expected);
        // Taking the accepted subscription back keeps the last publication in this test down to a
        // single call.
        EXPECT_EQ(vx_unsubscribe_event(c.name, c.desc, tagged<1>), c.expected);
    }
    EXPECT_EQ(vx_publish_event(name17.c_str(), nullptr), OPRT_BASE_EVENT_INVALID_EVENT_NAME);
    EXPECT_EQ(vx_publish_event("", nullptr), OPRT_BASE_EVENT_INVALID_EVENT_NAME);
    ASSERT_EQ(vx_subscribe_event(name16.c_str(), desc32.c_str(), tagged<1>, 0), 0);
    EXPECT_EQ(vx_publish_event(name16.c_str(), nullptr), 0);
    EXPECT_EQ(calls(), Calls{"P1"});
}

TEST_F(EventBus, NobodyListeningIsNotAnError)
{
    EXPECT_EQ(vx_publish_event("quiet.event", nullptr), 0);
    // The first name exists because it was just published, the second does not; removing nothing
    // succeeds for both.
    EXPECT_EQ(vx_unsubscribe_event("quiet.event", "nobody", tagged<1>), 0);
    EXPECT_EQ(vx_unsubscribe_event("never.published", "nobody", tagged<1>), 0);
}

// Subscribes in the order P1, P2, N1, N2. The two P callbacks have a non-zero priority and the two
// N callbacks have 0.
void subscribe_four(const char *name)
{
    ASSERT_EQ(vx_subscribe_event(name, "p1", tagged<1>, 1), 0);
    ASSERT_EQ(vx_subscribe_event(name, "p2", tagged<2>, 5), 0);
    ASSERT_EQ(vx_subscribe_event(name, "n1", tagged<-1>, 0), 0);
    ASSERT_EQ(vx_subscribe_event(name, "n2", tagged<-2>, 0), 0);
}

TEST_F(EventBus, PriorityFirstLatestFirstThenTheRestInOrder)
{
    // Publishing first creates the event, so the four subscriptions join a live one instead of
    // waiting.
    ASSERT_EQ(vx_publish_event("order.live", nullptr), 0);
    subscribe_four("order.live");
    ASSERT_EQ(vx_publish_event("order.live", nullptr), 0);
    // P2 was subscribed after P1 and still runs before it, while N1 and N2 follow in the order
    // they were made.
    EXPECT_EQ(calls(), (Calls{"P2", "P1", "N1", "N2"}));
}

TEST_F(EventBus, SubscriptionsMadeBeforeTheEventJoinInTheSameOrder)
{
    subscribe_four("order.pending");
    // This publication creates the event, takes in the waiting subscriptions and already calls
    // them.
    ASSERT_EQ(vx_publish_event("order.pending", nullptr), 0);
    EXPECT_EQ(calls(), (Calls{"P2", "P1", "N1", "N2"}));
}

TEST_F(EventBus, DuplicatesCountOnlyWhileTheEventIsPending)
{
    ASSERT_EQ(vx_publish_event("dup.live", nullptr), 0);
    ASSERT_EQ(vx_subscribe_event("dup.live", "same", tagged<1>, 0), 0);
    ASSERT_EQ(vx_subscribe_event("dup.live", "same", tagged<1>, 0), 0);
    ASSERT_EQ(vx_subscribe_event("dup.pending", "same", tagged<2>, 0), 0);
    ASSERT_EQ(vx_subscribe_event("dup.pending", "same", tagged<2>, 0), 0);
    ASSERT_EQ(vx_publish_event("dup.live", nullptr), 0);
    ASSERT_EQ(vx_publish_event("dup.pending", nullptr), 0);
    // A repeated subscription returns 0 either way. On the live event it is dropped and P1 runs
    // once; on the pending one both copies are kept and P2 runs twice.
    EXPECT_EQ(calls(), (Calls{"P1", "P2", "P2"}));
}

TEST_F(EventBus, ThePublicationReturnsTheLastSubscribersResult)
{
    vexo_test::LogCapture log;
    ASSERT_EQ(vx_subscribe_event("result.ok", "five", returns<5>, 0), 0);
    ASSERT_EQ(vx_subscribe_event("result.ok", "zero", returns<0>, 0), 0);
    EXPECT_EQ(vx_publish_event("result.ok", nullptr), 0);
    // The 5 is visible only in the log, because the later subscriber's 0 replaces it as the
    // result.
    EXPECT_EQ(log.count("] ret:5\r\n"), 1);

    log.clear();
    ASSERT_EQ(vx_subscribe_event("result.bad", "zero", returns<0>, 0), 0);
    ASSERT_EQ(vx_subscribe_event("result.bad", "seven", returns<7>, 0), 0);
    EXPECT_EQ(vx_publish_event("result.bad", nullptr), 7);
    // The last subscriber's 7 is also the publication's result and appears in two lines, against
    // one for the 5 above.
    EXPECT_EQ(log.count("] ret:7\r\n"), 2);
    // A non-zero result does not stop the round: r0 still ran after r5.
    EXPECT_EQ(calls(), (Calls{"r5", "r0", "r0", "r7"}));
}

TEST_F(EventBus, ASubscriptionWithoutCallbackIsSkipped)
{
    // Accepted with a priority of 1, which puts the empty entry ahead of the real one; the
    // publication has to step over it and go on.
    ASSERT_EQ(vx_subscribe_event("skip.null", "none", nullptr, 1), 0);
    ASSERT_EQ(vx_subscribe_event("skip.null", "one", tagged<1>, 0), 0);
    EXPECT_EQ(vx_publish_event("skip.null", nullptr), 0);
    EXPECT_EQ(calls(), Calls{"P1"});
}

// Written on the publishing thread and read only after it is joined, so no lock is needed.
std::thread::id g_subscriber_thread;
void *g_seen_data = nullptr;

// Publishes from inside a publication. This can only return if the bus holds no lock during
// callbacks that the inner call would wait for.
i32 where(void *data)
{
    g_subscriber_thread = std::this_thread::get_id();
    g_seen_data = data;
    // Another event may be published from a subscriber.
    return vx_publish_event("where.inner", nullptr);
}

TEST_F(EventBus, SubscribersRunOnThePublishersThreadWithItsData)
{
    int payload = 3;
    ASSERT_EQ(vx_subscribe_event("where.outer", "where", where, 0), 0);
    ASSERT_EQ(vx_subscribe_event("where.inner", "inner", tagged<1>, 0), 0);
    std::thread::id publisher;
    std::thread t([&] {
        publisher = std::this_thread::get_id();
        EXPECT_EQ(vx_publish_event("where.outer", &payload), 0);
    });
    t.join();
    EXPECT_EQ(g_subscriber_thread, publisher);
    EXPECT_EQ(g_seen_data, &payload);
    EXPECT_EQ(calls(), Calls{"P1"});
}

TEST_F(EventBus, UnsubscribingRemovesTheMatchingSubscription)
{
    ASSERT_EQ(vx_subscribe_event("unsub.live", "a", tagged<1>, 0), 0);
    ASSERT_EQ(vx_subscribe_event("unsub.live", "b", tagged<2>, 0), 0);
    ASSERT_EQ(vx_publish_event("unsub.live", nullptr), 0);
    // Description and callback must both match. "a" with the other callback removes nothing and
    // still returns 0.
    ASSERT_EQ(vx_unsubscribe_event("unsub.live", "a", tagged<2>), 0);  // no such pair
    ASSERT_EQ(vx_unsubscribe_event("unsub.live", "a", tagged<1>), 0);
    ASSERT_EQ(vx_publish_event("unsub.live", nullptr), 0);
    // P1 and P2 come from the first publication, the last P2 from the second.
    EXPECT_EQ(calls(), (Calls{"P1", "P2", "P2"}));
}

// A waiting subscription is matched by its event name too: the same
// subscriber waiting on two events keeps the other one.
TEST_F(EventBus, UnsubscribingAWaitingSubscriptionMatchesItsEvent)
{
    ASSERT_EQ(vx_subscribe_event("wait.a", "both", tagged<1>, 0), 0);
    ASSERT_EQ(vx_subscribe_event("wait.b", "both", tagged<1>, 0), 0);
    // Both entries have the same description and callback, so only the event name can tell which
    // one to remove.
    ASSERT_EQ(vx_unsubscribe_event("wait.b", "both", tagged<1>), 0);
    ASSERT_EQ(vx_publish_event("wait.b", nullptr), 0);
    EXPECT_EQ(calls(), Calls());
    ASSERT_EQ(vx_publish_event("wait.a", nullptr), 0);
    EXPECT_EQ(calls(), Calls{"P1"});
}

std::atomic<int> g_race_calls{0};

i32 count_race(void *)
{
    ++g_race_calls;
    return 0;
}

// A subscription made while its event is being created is attached either
// way, never left waiting for an event that already exists.
TEST_F(EventBus, ASubscriptionRacingTheFirstPublicationIsNeverLost)
{
    // An event is created only once, so every round takes a fresh name to run the race again.
    for (int i = 0; i < 200; ++i) {
        const std::string name = "race." + std::to_string(i);
        std::thread publisher([&] { vx_publish_event(name.c_str(), nullptr); });
        std::thread subscriber([&] { vx_subscribe_event(name.c_str(), "racer", count_race, 0); });
        publisher.join();
        subscriber.join();
        // Whether the racing publication already called the subscriber depends on timing, and both
        // outcomes are valid. The count is therefore taken after both threads have ended.
        const int before = g_race_calls.load();
        ASSERT_EQ(vx_publish_event(name.c_str(), nullptr), 0);
        // Exactly one more call: a lost subscription would add none, one attached twice would add
        // two.
        ASSERT_EQ(g_race_calls.load(), before + 1) << name;
    }
}

}  // namespace
