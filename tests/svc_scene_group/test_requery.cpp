// The re-query after group and scene commands, driven on the test tick with
// a recording DP-query callback: when it runs, which DPs it picks, and how
// it keeps apart from the host's other calls.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "group_scene.h"
#include "gw_dev_cntl.h"
#include "gw_dev_priv.h"
#include "gw_intf.h"
#include "smart_frame.h"
#include "store_env.h"
#include "uni_time.h"
#include "wait_until.h"

using namespace grp_test;

namespace
{

const char *const kSchema = R"([{"id":1,"mode":"rw","property":{"type":"bool"}},)"
                            R"({"id":2,"mode":"rw","property":{"type":"bool"}},)"
                            R"({"id":7,"mode":"ro","property":{"type":"bool"}},)"
                            R"({"id":8,"mode":"wr","property":{"type":"bool"}}])";

struct Query {
    std::string dev;
    std::vector<u8> dps;
    std::vector<u32> sleeps_before;  // sleeps recorded since the previous query
    bool operator==(const Query &o) const { return dev == o.dev && dps == o.dps; }
};

// The last host call's time is the gateway record's, under its lock.
void set_last_host_call(u32 ms)
{
    gw_cntl_lock();
    get_gw_cntl()->app_cmd_time_ms = ms;
    gw_cntl_unlock();
}
u32 last_host_call()
{
    gw_cntl_lock();
    const u32 ms = get_gw_cntl()->app_cmd_time_ms;
    gw_cntl_unlock();
    return ms;
}

// Never destroyed: the re-query worker may still report while the process
// exits.
std::mutex &g_mu = *new std::mutex();
std::vector<Query> &g_queries = *new std::vector<Query>();
size_t g_sleep_mark = 0;

void on_query(const dp_query_s *q)
{
    const std::vector<u32> s = sleeps();
    std::lock_guard<std::mutex> l(g_mu);
    g_queries.push_back({q->cid, std::vector<u8>(q->dpid, q->dpid + q->cnt),
                         std::vector<u32>(s.begin() + static_cast<long>(std::min(g_sleep_mark, s.size())), s.end())});
    g_sleep_mark = s.size();
}

std::vector<Query> queries()
{
    std::lock_guard<std::mutex> l(g_mu);
    return g_queries;
}

void bind(const char *id)
{
    dev_desc_if_s d{};
    std::strncpy(d.id, id, sizeof(d.id) - 1);
    std::strncpy(d.s_id, "sch", sizeof(d.s_id) - 1);
    d.bind = 1;
    d.tp = 1;
    ASSERT_EQ(__gw_lc_bind_device(&d, kSchema, 1), 0);
}

u32 now_ms()
{
    u32 s = 0;
    u32 ms = 0;
    uni_get_system_time(&s, &ms);
    return s * 1000 + ms;
}

class Requery : public StoreTest
{
   protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        iot_cbs_intf_s cbs{};
        cbs.dev_query_cb = on_query;
        gw_register_cbs(&cbs);
        bind("d1");
        bind("d2");
        {
            std::lock_guard<std::mutex> l(g_mu);
            g_queries.clear();
            g_sleep_mark = sleeps().size();
        }
        set_last_host_call(0);
    }
    void TearDown() override
    {
        StoreTest::TearDown();
        gw_dev_lock();
        while (get_gw_cntl()->dev_list != nullptr) {
            __gw_lc_unbind_device_unlock(get_gw_cntl()->dev_list->dev_if.id);
        }
        gw_dev_unlock();
        const iot_cbs_intf_s none{};
        gw_register_cbs(&none);
    }
    static void reported(const char *dev, u8 dpid) { sf_dp_data_get(dev, dpid)->upd_time_ms = now_ms(); }
    // Lets the worker run two idle passes at the current tick.
    void idle() { settle(); }
};

TEST_F(Requery, AGroupCommandQueriesEveryMemberForTheCommandedDpAfter15s)
{
    ASSERT_EQ(group_add_store_handle(4, "d1"), 0);
    ASSERT_EQ(group_add_store_handle(4, "d2"), 0);
    ASSERT_EQ(group_add_store_handle(4, "ghost"), 0);  // unknown to the engine: not queried
    EXPECT_GT(group_scene_cmd_exce(4, 0, "", 2), 0);
    advance(14999);
    idle();
    EXPECT_TRUE(queries().empty()) << "not due before 15 s";
    advance(1);
    ASSERT_TRUE(vexo_test::wait_until([] { return queries().size() == 2; }));
    idle();
    // Front insertion of the query list: the last member first.
    EXPECT_EQ(queries(), (std::vector<Query>{{"d2", {2}, {}}, {"d1", {2}, {}}}));
    // Each device is followed by a 1 s pause; the query of d1 came after d2's pause.
    const std::vector<u32> between = queries()[1].sleeps_before;
    // (Other threads of the library sleep through the same table too.)
    EXPECT_NE(std::find(between.begin(), between.end(), 1000u), between.end());
}

TEST_F(Requery, AnIdenticalCommandReplacesTheEarlierOneAndRestartsTheWait)
{
    ASSERT_EQ(group_add_store_handle(4, "d1"), 0);
    const i32 first = group_scene_cmd_exce(4, 0, "", 1);
    advance(10000);
    const i32 second = group_scene_cmd_exce(4, 0, "", 1);
    EXPECT_NE(first, second);
    advance(5000);
    idle();
    EXPECT_TRUE(queries().empty()) << "15 s after the first command the second one waits";
    advance(10000);
    ASSERT_TRUE(vexo_test::wait_until([] { return !queries().empty(); }));
    idle();
    EXPECT_EQ(queries().size(), 1u);
}

TEST_F(Requery, SceneMembersAreQueriedForTheirRecordedRwDpsNotReportedSinceTheCommand)
{
    for (u8 dp : {1, 2, 7, 8}) {
        ASSERT_EQ(group_scene_add_scene_tmp("d1", dp), 0);
    }
    ASSERT_EQ(scene_add_store_handle(4, 9, "d1"), 0);
    ASSERT_EQ(group_scene_add_scene_tmp("d2", 1), 0);
    ASSERT_EQ(scene_add_store_handle(4, 9, "d2"), 0);
    ASSERT_GT(group_scene_cmd_exce(4, 9, "", 0), 0);
    advance(1);
    reported("d1", 1);  // after the command
    reported("d2", 1);  // d2 has nothing left to query
    advance(15000);
    ASSERT_TRUE(vexo_test::wait_until([] { return !queries().empty(); }));
    idle();
    // ro 7 and write-only 8 are never queried.
    EXPECT_EQ(queries(), (std::vector<Query>{{"d1", {2}, {}}}));
}

TEST_F(Requery, AGroupCommandForDp0QueriesNobodyAndIsStillRemoved)
{
    ASSERT_EQ(group_add_store_handle(4, "d1"), 0);
    ASSERT_GT(group_scene_cmd_exce(4, 0, "", 0), 0);
    ASSERT_GT(group_scene_cmd_exce(4, 0, "", 1), 0);  // another DP: a second command
    advance(15000);
    ASSERT_TRUE(vexo_test::wait_until([] { return !queries().empty(); }));
    idle();
    EXPECT_EQ(queries(), (std::vector<Query>{{"d1", {1}, {}}}));
}

TEST_F(Requery, TheQueryKeepsClearOfARecentHostCall)
{
    ASSERT_EQ(group_add_store_handle(4, "d1"), 0);
    ASSERT_GT(group_scene_cmd_exce(4, 0, "", 1), 0);
    advance(15000);
    // A command handed to the host 150 ms "before" now: ten 100 ms checks.
    set_last_host_call(now_ms() - 150);
    {
        std::lock_guard<std::mutex> l(g_mu);
        g_sleep_mark = sleeps().size();
    }
    ASSERT_TRUE(vexo_test::wait_until([] { return !queries().empty(); }));
    std::vector<u32> hundreds;
    const std::vector<u32> before = queries()[0].sleeps_before;
    for (u32 s : before) {
        if (s == 100) {
            hundreds.push_back(s);
        }
    }
    EXPECT_GE(hundreds.size(), 10u);
    EXPECT_TRUE(vexo_test::wait_until([] { return last_host_call() == now_ms(); }))
        << "the query counts as a host call";
}

TEST_F(Requery, RefusedArguments)
{
    EXPECT_EQ(group_scene_cmd_exce(1, 0, nullptr, 1), -2);
}

}  // namespace
