// Online/offline reports of sub-devices on the test tick, answers from the
// cache and the value reads.
#include <cjson/cJSON.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <set>

#include "dp_fixture.h"
#include "fake_clock.h"
#include "gw_dev_priv.h"
#include "sf_priv.h"
#include "uni_time.h"
#include "wait_until.h"

using namespace dp_test;

namespace
{

// Follows a sub-device's online or offline change from sf_dev_online_stat_update to the publish
// with protocol 25 that reports it, and checks the DP cache behind query answers, command
// comparison and value reads. A change starts a chain that first reports after 300 ms and then
// runs again every 1000 ms until a cycle finds nothing left to send. That chain can outlive a
// test, so the tests of online reports call drain() at both ends. Reports are found by filtering
// the fixture's recorded publishes.
class Sync : public DpTest
{
   protected:
    void bind_sub(const std::string &id) { bind_device(id); }
    std::vector<Publish> online_pubs()
    {
        std::vector<Publish> out;
        // Publishes can be recorded by another thread while the test looks, so the list is read
        // under its mutex and the matches are returned as copies.
        std::lock_guard<std::mutex> l(seen().mu);
        for (const Publish &p : seen().pubs) {
            if (p.protocol == 25) {
                out.push_back(p);
            }
        }
        return out;
    }
    // Advances the tick and lets "cmmod" run what became due.
    void tick(u64 ms)
    {
        // Requests already queued run before the clock moves, so their timers count from the old
        // time.
        flush();
        vexo_test::fake_clock_advance(ms);
        flush();
    }
    // Advances one re-arm period; true when a new report came.
    bool next_cycle()
    {
        // The count is taken before the clock moves; taken later, it could already include the new
        // report and the wait would miss it.
        const size_t before = online_pubs().size();
        flush();
        vexo_test::fake_clock_advance(1000);
        return vexo_test::wait_until([&] { return online_pubs().size() > before; }, 300);
    }
    // Ends any chain a test left running.
    void drain()
    {
        // The loop is bounded, so a chain that never ends cannot hang the test run.
        for (int i = 0; i < 5 && sf_ol_rept_busy() != 0; ++i) {
            vexo_test::fake_clock_advance(1000);
            vexo_test::wait_until([] { return sf_ol_rept_busy() == 0; }, 300);
        }
        flush();
    }
};

// Collects the ids listed under one key. A missing key gives an empty set, and using a set makes
// the comparison independent of the order in the report.
std::set<std::string> ids_of(const std::string &text, const char *key)
{
    std::set<std::string> out;
    cJSON *root = cJSON_Parse(text.c_str());
    const cJSON *arr = cJSON_GetObjectItemCaseSensitive(root, key);
    for (const cJSON *e = arr != nullptr ? arr->child : nullptr; e != nullptr; e = e->next) {
        out.insert(e->valuestring);
    }
    cJSON_Delete(root);
    return out;
}

TEST_F(Sync, ChangesWithin300MsGoOutInOneReport)
{
    drain();
    bind_sub("sub2");
    // The gateway itself and unknown ids have no online state to report here, and both are refused
    // with -1.
    EXPECT_EQ(sf_dev_online_stat_update(kGwId, 1, 0), -1);
    EXPECT_EQ(sf_dev_online_stat_update("nobody", 1, 0), -1);
    ASSERT_EQ(sf_dev_online_stat_update(kSubId, 1, 0), 0);
    ASSERT_EQ(sf_dev_online_stat_update("sub2", 0, 0), 0);
    // Going offline and back online inside the collecting time leaves just the last state, so sub2
    // appears under "online" and there is no "offline" list at all.
    ASSERT_EQ(sf_dev_online_stat_update("sub2", 1, 0), 0);
    tick(299);
    EXPECT_FALSE(vexo_test::wait_until([&] { return !online_pubs().empty(); }, 50));
    vexo_test::fake_clock_advance(1);
    ASSERT_TRUE(vexo_test::wait_until([&] { return online_pubs().size() == 1u; }));
    EXPECT_EQ(ids_of(online_pubs()[0].text, "online"), (std::set<std::string>{kSubId, "sub2"}));
    EXPECT_EQ(online_pubs()[0].text.find("offline"), std::string::npos);
    // The acknowledged chain runs once more, finds nothing and ends.
    vexo_test::fake_clock_advance(1000);
    ASSERT_TRUE(vexo_test::wait_until([] { return sf_ol_rept_busy() == 0; }));
    EXPECT_EQ(online_pubs().size(), 1u);
    // Forcing an unchanged state reports it again, through a new chain.
    ASSERT_EQ(sf_dev_online_stat_update(kSubId, 1, 1), 0);
    tick(300);
    ASSERT_TRUE(vexo_test::wait_until([&] { return online_pubs().size() == 2u; }));
    EXPECT_EQ(ids_of(online_pubs()[1].text, "online"), (std::set<std::string>{kSubId}));
    drain();
}

TEST_F(Sync, UnacknowledgedReportIsRepeated)
{
    drain();
    g_ack = Ack::Fail;
    ASSERT_EQ(sf_dev_online_stat_update(kSubId, 0, 0), 0);
    tick(300);
    ASSERT_TRUE(vexo_test::wait_until([&] { return online_pubs().size() == 1u; }));
    // Acknowledgement is restored before the next cycle, which must repeat the identical text
    // because the failed report left the change marked as unsent.
    g_ack = Ack::Ok;
    ASSERT_TRUE(next_cycle());
    EXPECT_EQ(online_pubs()[1].text, online_pubs()[0].text);
    EXPECT_EQ(ids_of(online_pubs()[1].text, "offline"), (std::set<std::string>{kSubId}));
    drain();
}

TEST_F(Sync, TwoHundredSubDevicesFitInBoundedReports)
{
    drain();
    // The test binds 200 devices on top of the existing one, so the limit is raised first and set
    // back to 200 at the end.
    gw_set_subdev_max_cnt(300);
    std::set<std::string> all;
    for (int i = 0; i < 200; ++i) {
        char id[26];
        snprintf(id, sizeof(id), "subdevice%016d", i);  // 25 characters
        bind_sub(id);
        all.insert(id);
        ASSERT_EQ(sf_dev_online_stat_update(id, static_cast<u8>(i % 2), 0), 0);
    }
    all.insert(kSubId);
    ASSERT_EQ(sf_dev_online_stat_update(kSubId, 0, 0), 0);
    tick(300);
    ASSERT_TRUE(vexo_test::wait_until([&] { return online_pubs().size() == 1u; }));
    // Runs cycles until one brings no new report. Both lists move on together, at most nine ids
    // each, so 101 offline devices need at least 12 reports, well below the bound of 40.
    for (int i = 0; i < 40 && next_cycle(); ++i) {
    }
    std::set<std::string> reported;
    for (const Publish &p : online_pubs()) {
        for (const char *key : {"online", "offline"}) {
            const std::set<std::string> ids = ids_of(p.text, key);
            // Each list stops once its text passes 230 characters.
            EXPECT_LE(ids.size() * 28, 230u + 28u);
            for (const std::string &id : ids) {
                // The insert fails for an id that was already reported, so a device sent twice is
                // caught here and a forgotten one by the final comparison.
                EXPECT_TRUE(reported.insert(id).second) << id;
            }
        }
    }
    EXPECT_EQ(reported, all);
    gw_set_subdev_max_cnt(200);
}

std::atomic<int> failed_allocs{0};
std::atomic<bool> fail_allocs{false};
// Stands in for malloc inside cJSON and fails on demand. The flags are atomic because the
// allocations happen on another thread than the test's.
void *failing_malloc(size_t n)
{
    if (fail_allocs.load()) {
        failed_allocs.fetch_add(1);
        return nullptr;
    }
    return malloc(n);
}

TEST_F(Sync, OutOfMemoryDoesNotEndOnlineReporting)
{
    drain();
    cJSON_Hooks hooks{failing_malloc, free};
    ASSERT_EQ(sf_dev_online_stat_update(kSubId, 1, 0), 0);
    flush();
    cJSON_InitHooks(&hooks);
    fail_allocs = true;
    vexo_test::fake_clock_advance(300);
    // Waits until an allocation has really been refused; otherwise the test could pass without the
    // report ever having met the shortage.
    ASSERT_TRUE(vexo_test::wait_until([] { return failed_allocs.load() > 0; }));
    flush();
    fail_allocs = false;
    cJSON_InitHooks(nullptr);
    // The failed cycle must have armed the next one, as no new change is made that could start the
    // chain again.
    ASSERT_TRUE(next_cycle());
    EXPECT_EQ(ids_of(online_pubs()[0].text, "online"), (std::set<std::string>{kSubId}));
    drain();
}

TEST_F(Sync, HeartbeatVerdictReportsAMissingDeviceOffline)
{
    drain();
    ASSERT_EQ(sf_dev_online_stat_update(kSubId, 1, 0), 0);
    tick(300);
    ASSERT_TRUE(vexo_test::wait_until([&] { return online_pubs().size() == 1u; }));
    drain();
    {
        gw_dev_lock();
        dev_cntl_s *d = get_dev_cntl_unlock(kSubId);
        d->hb_miss_max = 2;
        // The misses have reached the maximum of 2 and the last one lies 3 s back, so the next
        // cycle should judge the device offline although nobody reported it.
        d->hb_miss_cnt = 2;
        d->hb_miss_t = sf_uptime_s() - 3;
        d->online_sync = 0;  // let a cycle look at it
        gw_dev_unlock();
    }
    // Another device's change starts the next cycle.
    bind_sub("sub2");
    ASSERT_EQ(sf_dev_online_stat_update("sub2", 1, 0), 0);
    tick(300);
    ASSERT_TRUE(vexo_test::wait_until([&] { return online_pubs().size() == 2u; }));
    EXPECT_EQ(ids_of(online_pubs()[1].text, "offline"), (std::set<std::string>{kSubId}));
    EXPECT_EQ(ids_of(online_pubs()[1].text, "online"), (std::set<std::string>{"sub2"}));
    drain();
}

TEST_F(Sync, CacheAnswersLeaveOutDpsWithoutAState)
{
    ASSERT_EQ(sf_obj_dp_report_async(kSubId, R"({"1":true,"4":"low"})", 0), 0);
    vexo::sf::DevRef dev(kSubId);
    // DPs 1 and 4 were reported just above and have values; 2, 8 and 99 have none and are skipped
    // without failing the answer.
    const u8 ids[] = {1, 2, 4, 8, 99};
    ASSERT_EQ(__sf_response_query_obj_dp(dev.get(), ids, 5), 0);
    const u8 none[] = {2};
    // When no requested DP has a value, an answer with an empty "dps" still goes out. A count of 0
    // is refused instead.
    ASSERT_EQ(__sf_response_query_obj_dp(dev.get(), none, 1), 0);
    EXPECT_EQ(__sf_response_query_obj_dp(dev.get(), none, 0), -2);
    ASSERT_EQ(pub_count(), 3u);
    EXPECT_EQ(pub(1).text, R"({"dps":{"1":true,"4":"low"},"cid":"sub0000000000001","type":"query"})");
    EXPECT_EQ(pub(2).text, R"({"dps":{},"cid":"sub0000000000001","type":"query"})");
}

TEST_F(Sync, EqualityLooksAtTheCacheAndTheRememberedCommand)
{
    ASSERT_EQ(sf_obj_dp_report_async(kSubId, R"({"1":false})", 0), 0);
    struct Case {
        const char *cmd;
        i32 equal;
    };
    // A DP without a reported value equals nothing, not even 0. A command without "cid" is
    // compared with the gateway, whose DP 1 has no value in this test.
    const Case before[] = {
        {R"({"cid":"sub0000000000001","dps":{"1":false}})", 1},
        {R"({"cid":"sub0000000000001","dps":{"1":true}})", 0},
        {R"({"cid":"sub0000000000001","dps":{"2":0}})", 0},
        {R"({"dps":{"1":false}})", 0},
        {R"({"cid":"nobody","dps":{"1":false}})", 0},
    };
    for (const Case &c : before) {
        SCOPED_TRACE(c.cmd);
        cJSON *cmd = cJSON_Parse(c.cmd);
        EXPECT_EQ(sf_dp_data_is_equl(cmd), c.equal);
        cJSON_Delete(cmd);
    }
    command(R"({"cid":"sub0000000000001","dps":{"1":true}})");
    cJSON *cmd = cJSON_Parse(R"({"cid":"sub0000000000001","dps":{"1":true}})");
    // The cache still holds false, so the match comes from the command just received: a repeat of
    // it is recognised before the device has reported the new value.
    EXPECT_EQ(sf_dp_data_is_equl(cmd), 1);
    cJSON_Delete(cmd);
}

TEST_F(Sync, ValueReadFindsTheLiveEntryOfABoundDevice)
{
    ASSERT_EQ(sf_obj_dp_report_async(kSubId, R"({"2":42,"3":"hi"})", 0), 0);
    dp_cntl_s *value = sf_dp_data_get(kSubId, 2);
    ASSERT_NE(value, nullptr);
    // The result points at the live entry and not at a copy, so it follows later changes and must
    // not be kept once the device is unbound.
    EXPECT_EQ(value, &dp(kSubId, 2));
    EXPECT_EQ(value->prop.prop_value.value, 42);
    EXPECT_NE(value->pv_stat, PV_STAT_INVALID);
    dp_cntl_s *text = sf_dp_data_get(kSubId, 3);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text->prop.prop_str.value, "hi");
    EXPECT_EQ(sf_dp_data_get(kGwId, 1), &dp(kGwId, 1));

    // Null does not stand for the gateway here as it does in the report calls; the gateway has to
    // be named by its id.
    EXPECT_EQ(sf_dp_data_get(nullptr, 1), nullptr);
    EXPECT_EQ(sf_dp_data_get(kSubId, 0), nullptr);
    EXPECT_EQ(sf_dp_data_get(kSubId, 99), nullptr);
    EXPECT_EQ(sf_dp_data_get("nobody", 1), nullptr);
    bind_device("sub-gone");
    // The lookup must succeed first, so that the null after unbinding is shown to come from the
    // unbinding.
    ASSERT_NE(sf_dp_data_get("sub-gone", 1), nullptr);
    ASSERT_EQ(gw_lc_unbind_device("sub-gone"), 0);
    EXPECT_EQ(sf_dp_data_get("sub-gone", 1), nullptr);
}

}  // namespace
