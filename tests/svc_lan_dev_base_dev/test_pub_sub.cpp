// Publish/subscribe on a node joined to the scripted master: the check
// schedule of a subscription that is never delivered, resubscribing after
// the master is lost, publications by state, pushes to the newest matching
// subscription with the own-message filter, and topic services, including
// one whose publish half failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "dev_env.h"
#include "failing_memory.h"
#include "fake_clock.h"
#include "lan_cluster.h"
#include "lan_pub_sub_mq.h"
#include "lan_rpc.h"
#include "log_capture.h"
#include "mem_pool.h"
#include "wait_until.h"

namespace
{

using lan_peer::Action;
using lan_peer::Request;
using vexo_test::wait_until;

// Guards g_got. Handlers append to it from the thread that delivers the push, which need not be
// the test's own thread.
std::mutex g_mu;
std::vector<std::string> g_got;

// Handler of the plain subscriptions. The tag given as user_data goes before the colon, so an
// entry names the subscription that was called: tag "newer" with content {"on":true} is stored as
// newer:{"on":true}.
i32 record(const char *content, void *user)
{
    std::lock_guard<std::mutex> l(g_mu);
    g_got.push_back(std::string(static_cast<const char *>(user)) + ":" + content);
    return 0;
}

// Returns a copy taken under the lock, so a test can compare it while a handler may still append.
std::vector<std::string> got()
{
    std::lock_guard<std::mutex> l(g_mu);
    return g_got;
}

void clear_got()
{
    std::lock_guard<std::mutex> l(g_mu);
    g_got.clear();
}

class PubSub : public ::testing::Test
{
   protected:
    // The case starts joined to a master that answers each request. The key is set before the join
    // that uses it, and the request list is cleared last, so what the join itself sent is not
    // counted by seen().
    void SetUp() override
    {
        if (!dev_test::start()) {
            GTEST_SKIP() << "no private network namespace here";
        }
        clear_got();
        // A fresh join under the local key, whatever an earlier case did.
        lan_rpc_session_key_set(cluster_test::local_key());
        dev_test::back_to_waiting();
        dev_test::join_master_a();
        dev_test::master().script([](const Request &) { return Action{}; });
        dev_test::master().clear();
    }
};

// Gives the parameters of the recorded requests with this method, in recorded order. An empty
// result means none has arrived yet, which is why callers poll it through wait_until.
std::vector<std::string> seen(const std::string &method)
{
    std::vector<std::string> out;
    for (const auto &r : dev_test::master().requests()) {
        if (r.method == method) {
            out.push_back(r.param);
        }
    }
    return out;
}

// snprintf cuts a topic longer than the field and still terminates it. Only the tag's pointer is
// stored, so the tag must outlive the subscription; the callers pass string literals. The cast
// only fits the field's type, as record() just reads the text.
lan_sub_cfg_s sub_cfg(const char *topic, const char *tag, u32 omit_own = 0)
{
    lan_sub_cfg_s c = {};
    snprintf(c.topic, sizeof(c.topic), "%s", topic);
    c.handler = record;
    c.user_data = const_cast<char *>(tag);
    c.omit_own = omit_own;
    return c;
}

TEST_F(PubSub, AnUndeliveredSubscriptionIsSentAgainOnItsScheduleUntilDelivered)
{
    // The master leaves each request unanswered, so the subscription stays undelivered and each
    // check pass still counts it.
    dev_test::master().script([](const Request &) { return Action{false, ""}; });
    vexo_test::LogCapture log;
    const lan_sub_cfg_s c = sub_cfg("sched", "s");
    ASSERT_EQ(lan_pub_sub_mq_add_subscribe_service(&c), 0);
    // Sent by the check pass 3 s later, not at once.
    EXPECT_TRUE(seen("LAN_SUBSCRIBE").empty());
    vexo_test::fake_clock_advance(3000);
    ASSERT_TRUE(wait_until([&] { return log.count("check sub topic undo_num:1 check:1 time:30000") == 1; }));
    ASSERT_TRUE(wait_until([] { return !seen("LAN_SUBSCRIBE").empty(); }));
    EXPECT_EQ(seen("LAN_SUBSCRIBE")[0], R"({"topic":"sched"})");
    // Delays announced by passes 2 to 7; pass 1 announced 30000. The wait grows by 10 s up to
    // 70000, then jumps to one hour and stays there, which is why the last value is listed twice.
    const u32 next[] = {40000, 50000, 60000, 70000, 3600000, 3600000};
    u32 delay = 30000;
    for (int pass = 2; pass <= 7; ++pass) {
        SCOPED_TRACE(pass);
        // Moves the clock by exactly the delay the previous pass announced. Pass 2 comes after
        // 30000 and must log next[0], 40000; pass 3 comes after those 40000 and must log 50000.
        // The pass number makes each expected line unique, so a count of 1 is exact.
        dev_test::advance(delay);
        const std::string line = "check sub topic undo_num:1 check:" + std::to_string(pass) +
                                 " time:" + std::to_string(next[pass - 2]);
        ASSERT_TRUE(wait_until([&] { return log.count(line) == 1; }));
        delay = next[pass - 2];
    }
    // Answered now: delivered, and the next pass finds nothing to do.
    dev_test::master().script([](const Request &) { return Action{}; });
    // delay still holds the 3600000 that pass 7 announced, so this step triggers the pass that
    // sends to the answering master.
    dev_test::advance(delay);
    ASSERT_TRUE(wait_until([&] { return log.count("sub topic:sched ret:0") >= 1; }, 60000));
    dev_test::advance(3600000);
    ASSERT_TRUE(wait_until([&] { return log.count("check sub topic undo_num is 0") >= 1; }));
}

TEST_F(PubSub, LosingTheMasterSendsEverySubscriptionAgainAfterTheNextJoin)
{
    vexo_test::LogCapture log;
    const lan_sub_cfg_s c = sub_cfg("again", "a");
    ASSERT_EQ(lan_pub_sub_mq_add_subscribe_service(&c), 0);
    vexo_test::fake_clock_advance(3000);
    // The first delivery has to be complete before the master is lost. Otherwise a later request
    // could be the first send still pending, not a renewed one.
    ASSERT_TRUE(wait_until([&] { return log.count("sub topic:again ret:0") == 1; }));
    dev_test::back_to_waiting();
    // Without a master the pass does not send and does not re-arm.
    ASSERT_TRUE(wait_until([&] { return log.count("cur st is:0. not check") >= 1; }));
    // Drops the requests of the first join, so a match found below can only come from the second.
    dev_test::master().clear();
    dev_test::join_master_a();
    dev_test::advance(5000);
    // Searches the list and does not compare it whole, because subscriptions added by earlier
    // cases are never removed here and may be sent in the same pass.
    ASSERT_TRUE(wait_until([] {
        const auto s = seen("LAN_SUBSCRIBE");
        return std::find(s.begin(), s.end(), R"({"topic":"again"})") != s.end();
    }));
}

TEST_F(PubSub, PublishingGoesToTheMasterAndNowhereWithoutOne)
{
    lan_pub_node_s *pub = nullptr;
    ASSERT_EQ(lan_pub_sub_mq_add_publish_service("a-topic-of-more-than-thirty-two-characters", &pub), 0);
    // A null topic and a null publish node are both refused with -2.
    EXPECT_EQ(lan_pub_sub_mq_add_publish_service(nullptr, &pub), -2);
    EXPECT_EQ(lan_pub_sub_mq_publish(nullptr, "{}"), -2);
    dev_test::back_to_waiting();
    // No master: 0, and nothing is queued.
    EXPECT_EQ(lan_pub_sub_mq_publish(pub, R"({"lost":true})"), 0);
    dev_test::join_master_a();
    // The whole list is compared below, so a {"lost":true} request sent late, after this line,
    // would make the case fail.
    dev_test::master().clear();
    ASSERT_EQ(lan_pub_sub_mq_publish(pub, R"({"on": true, "v":[1,2]})"), 0);
    ASSERT_TRUE(wait_until([] { return !seen("LAN_PUBLISH").empty(); }));
    // The topic cut to 32 characters, the content inserted unchanged.
    EXPECT_EQ(seen("LAN_PUBLISH"),
              (std::vector<std::string>{R"({"topic":"a-topic-of-more-than-thirty-two-","content":{"on": true, "v":[1,2]}})"}));
}

TEST_F(PubSub, PushesReachTheNewestMatchingSubscription)
{
    // The order of adding decides the case: both have the same topic, and the one added second
    // must get the push. The third argument of "own" turns the own-message filter on; "longer" has
    // 35 characters.
    const lan_sub_cfg_s older = sub_cfg("room/light", "older");
    const lan_sub_cfg_s newer = sub_cfg("room/light", "newer");
    const lan_sub_cfg_s own = sub_cfg("own/topic", "own", 1);
    const lan_sub_cfg_s longer = sub_cfg("0123456789abcdef0123456789abcdefXYZ", "long");
    for (const auto *c : {&older, &newer, &own, &longer}) {
        ASSERT_EQ(lan_pub_sub_mq_add_subscribe_service(c), 0);
    }
    // An empty topic, a missing handler and a null configuration are each refused with -2.
    lan_sub_cfg_s bad = sub_cfg("", "x");
    EXPECT_EQ(lan_pub_sub_mq_add_subscribe_service(&bad), -2);
    bad = sub_cfg("t", "x");
    bad.handler = nullptr;
    EXPECT_EQ(lan_pub_sub_mq_add_subscribe_service(&bad), -2);
    EXPECT_EQ(lan_pub_sub_mq_add_subscribe_service(nullptr), -2);

    struct Case {
        const char *name;
        std::string push;
        i32 rc;
        std::vector<std::string> delivered;
    };
    // The node's own identifier in this environment. A push whose src_id equals it counts as the
    // node's own message.
    const std::string me = "gw-devbase-000000000001-e";
    // A well-formed push returns 0 even when it is filtered out or nobody subscribes, so rc alone
    // does not show a delivery and the delivered list is checked too. Text that does not parse
    // gives -8; parsed JSON without src_id, or with content that is not an object, gives -9.
    const Case cases[] = {
        {"newest wins, content printed unformatted", R"({"topic":"room/light","content":{ "on" : true },"src_id":"x"})", 0,
         {R"(newer:{"on":true})"}},
        {"own message omitted", R"({"topic":"own/topic","content":{},"src_id":")" + me + "\"}", 0, {}},
        {"another's message on the own-filtered topic", R"({"topic":"own/topic","content":{"a":1},"src_id":"peer"})", 0,
         {R"(own:{"a":1})"}},
        {"stored topic is the 32-character cut", R"({"topic":"0123456789abcdef0123456789abcdef","content":{},"src_id":"p"})",
         0, {"long:{}"}},
        {"no subscription", R"({"topic":"nobody","content":{},"src_id":"p"})", 0, {}},
        {"content as string", R"({"topic":"room/light","content":"on","src_id":"p"})", -9, {}},
        {"content as number", R"({"topic":"room/light","content":1,"src_id":"p"})", -9, {}},
        {"no src_id", R"({"topic":"room/light","content":{}})", -9, {}},
        {"not JSON", "{topic", -8, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_got();
        // The handler runs inside this call, so got() can be read right after it without waiting.
        EXPECT_EQ(lan_pub_sub_mq_push_local(c.push.c_str()), c.rc);
        EXPECT_EQ(got(), c.delivered);
    }
    EXPECT_EQ(lan_pub_sub_mq_push_local(nullptr), -2);

    // The same over "LAN_PUSH" from the master.
    dev_test::stop_master();
    clear_got();
    // With the scripted master stopped, the test sends the request in its place. The reply is
    // awaited, so the handler's entry is there when got() is read.
    const std::string req =
        lan_peer::smq_request("LAN_PUSH", R"({"topic":"room/light","content":{"lan":1},"src_id":"m"})", 900001);
    const std::string reply = lan_peer::call(lan_test::master_peer(), cluster_test::local_key(), req,
                                             cluster_test::kLibAddr, 6608, 77);
    dev_test::master_key(cluster_test::local_key());
    EXPECT_NE(reply.find("\"param\":0"), std::string::npos) << reply;
    EXPECT_EQ(got(), (std::vector<std::string>{R"(newer:{"lan":1})"}));
}

// ---- topic services ----
struct Msg {
    // A negative value makes ser() fail.
    int v;
};

// Turns {5} into {"v":5}. The text is allocated with Malloc and handed over through the out
// parameter; nothing in this test frees it. On failure the out parameter is left unset.
i32 ser(void *m, char **text)
{
    const int v = static_cast<Msg *>(m)->v;
    if (v < 0) {
        return -77;
    }
    char *t = static_cast<char *>(Malloc(32));
    snprintf(t, 32, "{\"v\":%d}", v);
    *text = t;
    return 0;
}

// Builds the object handed to from_remote(). v is set to 0 first, so text that does not match the
// pattern gives 0 and not an uninitialised value.
i32 unser(const char *text, void **obj)
{
    auto *m = static_cast<Msg *>(Malloc(sizeof(Msg)));
    m->v = 0;
    sscanf(text, "{\"v\":%d}", &m->v);
    *obj = m;
    return 0;
}

// Receives the object made by unser(), not the JSON text: content {"v":9} on tag "typed" is
// recorded as typed:9. It only reads the object and does not free it.
i32 from_remote(void *obj, void *user)
{
    std::lock_guard<std::mutex> l(g_mu);
    g_got.push_back(std::string(static_cast<const char *>(user)) + ":" + std::to_string(static_cast<Msg *>(obj)->v));
    return 0;
}

// Sets the receive callback and both conversion functions; a service without func_unserail is
// refused, as the next case checks.
lan_pub_sub_topic_cfg_s topic_cfg(const char *topic, const char *tag)
{
    lan_pub_sub_topic_cfg_s c = {};
    snprintf(c.topic, sizeof(c.topic), "%s", topic);
    c.func_from_remote = from_remote;
    c.user_data = const_cast<char *>(tag);
    c.func_serail = ser;
    c.func_unserail = unser;
    return c;
}

TEST_F(PubSub, TopicServicesCarryObjectsBothWays)
{
    lan_pub_sub_svc_s *svc = nullptr;
    const lan_pub_sub_topic_cfg_s cfg = topic_cfg("typed", "typed");
    ASSERT_EQ(lan_pub_sub_mq_svc_add(&cfg, &svc), 0);
    EXPECT_EQ(svc->tag, LAN_PUB_SUB_SVC_TAG);
    // Both refused calls get the address of the live svc, and the publication below still uses it,
    // so a refusal must leave the handle unchanged.
    lan_pub_sub_topic_cfg_s no_fn = cfg;
    no_fn.func_unserail = nullptr;
    EXPECT_EQ(lan_pub_sub_mq_svc_add(&no_fn, &svc), -2);
    EXPECT_EQ(lan_pub_sub_mq_svc_add(nullptr, &svc), -2);

    Msg m{5};
    ASSERT_EQ(lan_pub_sub_mq_svc_publish(svc, &m), 0);
    ASSERT_TRUE(wait_until([] { return !seen("LAN_PUBLISH").empty(); }));
    EXPECT_EQ(seen("LAN_PUBLISH")[0], R"({"topic":"typed","content":{"v":5}})");
    // A failing serialiser: its error, nothing published.
    Msg bad{-1};
    EXPECT_EQ(lan_pub_sub_mq_svc_publish(svc, &bad), -77);
    // A zeroed handle lacks the service tag, so publishing through it is refused with -2, the same
    // as with a null handle.
    lan_pub_sub_svc_s forged = {};
    EXPECT_EQ(lan_pub_sub_mq_svc_publish(&forged, &m), -2);
    EXPECT_EQ(lan_pub_sub_mq_svc_publish(nullptr, &m), -2);

    EXPECT_EQ(lan_pub_sub_mq_push_local(R"({"topic":"typed","content":{"v":9},"src_id":"p"})"), 0);
    EXPECT_EQ(got(), (std::vector<std::string>{"typed:9"}));
    // Only one publication reached the master.
    EXPECT_EQ(seen("LAN_PUBLISH").size(), 1u);
}

TEST_F(PubSub, AServiceWhosePublishHalfFailedStaysInert)
{
    // The allocation that fails moves on until it is the publish entry's
    // (the handle and the subscription got theirs).
    vexo_test::LogCapture log;
    // Small blocks come from the allocator's pools first: with the pool of
    // their size taken, the handle and the publish entry come from the
    // platform heap, where the failing table is.
    std::vector<void *> taken;
    // The blocks are held through the whole search below; freeing them earlier would refill the
    // pool and keep the wanted allocation away from the failing table.
    for (int i = 0; i < 20000; ++i) {
        taken.push_back(Malloc(44));
    }
    bool half = false;
    // Each round makes a later allocation fail. A round in which the handle or the subscription
    // fails does not log the publish error, so the search goes on. It ends at the wanted failure
    // or after 12 rounds, and then the assertion on half reports it.
    for (u32 nth = 1; nth <= 12 && !half; ++nth) {
        lan_pub_sub_svc_s *svc = nullptr;
        const lan_pub_sub_topic_cfg_s cfg = topic_cfg("half", "half");
        // The failing table is in place only around the one call under test, so the test's own
        // allocations before and after it are unaffected.
        vexo_test::FailingMemory::fail_nth(nth);
        vexo_test::FailingMemory::install();
        const i32 rc = lan_pub_sub_mq_svc_add(&cfg, &svc);
        vexo_test::FailingMemory::uninstall();
        vexo_test::FailingMemory::disarm();
        half = rc == -3 && log.count("lan_pub_sub_mq_add_publish_service ret:-3") == 1;
    }
    // Freed before the assertion, which returns from the test when it fails.
    for (void *p : taken) {
        Free(p);
    }
    ASSERT_TRUE(half);
    // Starts the log afresh, so the single "is invalid" line counted below can only come from the
    // push.
    log.clear();
    // The listed subscription (the newest of its topic) still points at
    // the kept handle: a push to it is refused, never delivered through
    // released memory.
    EXPECT_EQ(lan_pub_sub_mq_push_local(R"({"topic":"half","content":{"v":1},"src_id":"p"})"), -2);
    EXPECT_EQ(log.count("is invalid"), 1);
    EXPECT_TRUE(got().empty());
    // And its subscribe message's delivery finds live state too.
    vexo_test::fake_clock_advance(3000);
    ASSERT_TRUE(wait_until([&] { return log.count("sub topic:half ret:0") >= 1; }));
}

}  // namespace
