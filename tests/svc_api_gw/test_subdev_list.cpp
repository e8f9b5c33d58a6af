// The list sync against the cloud's "nodes": cloud-bound sub-devices the
// cloud no longer lists are removed (the host told only for the types it
// manages), the walk ends when removals fail, and failed list calls open
// the bind gate after the third.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db_file_io.h"
#include "gw_intf.h"
#include "subdev_env.h"
#include "wait_until.h"

namespace subdev_test
{
namespace
{

using vexo_test::wait_until;

// Binds each id (one bind per run of the bind work).
void bind_all(SubDevTest *, const std::vector<std::pair<std::string, u8>> &devs,
              i32 (*bind_local)(const std::string &, u8), void (*run_bind)())
{
    for (const auto &[id, tp] : devs) {
        ASSERT_EQ(bind_local(id, tp), 0);
    }
    for (size_t i = 0; i < devs.size(); ++i) {
        run_bind();
    }
}

cloud_sim::Answer list_answer(const std::string &result)
{
    cloud_sim::Answer a;
    a.result = result;
    a.times = 1;
    return a;
}

// The store's file table with writes that fail.
i32 failing_write(i32, const void *, u32)
{
    return -1;
}

class SubDevListTest : public SubDevTest
{
   protected:
    void bind(const std::vector<std::pair<std::string, u8>> &devs)
    {
        bind_all(this, devs, bind_local, run_bind);
        for (const auto &d : devs) {
            dev_cntl_s rec;
            ASSERT_TRUE(record(d.first, &rec));
            ASSERT_EQ(rec.dev_if.bind, 1) << d.first;
        }
        std::lock_guard<std::mutex> l(events().mu);
        events().order.clear();
    }
    bool registered(const std::string &id)
    {
        dev_cntl_s rec;
        return record(id, &rec);
    }
};

TEST_F(SubDevListTest, DevicesTheCloudNoLongerListsAreRemoved)
{
    bind({{"sub-a1", 10}, {"sub-b2", 3}, {"sub-c3", 12}});
    ASSERT_EQ(bind_local("sub-d4", 3), 0);  // not cloud-bound yet
    gw_cntl_set_flag(GW_FLAG_LIST_SYNCED, 0);
    // Letter case does not matter; elements that are not texts name nothing.
    sim->script("vexo.device.sub.list", list_answer(R"({"nodes":[1,null,{"a":1},["sub-a1"],"SUB-C3"]})"));
    run_list_sync();

    EXPECT_FALSE(registered("sub-a1"));
    EXPECT_FALSE(registered("sub-b2"));
    EXPECT_TRUE(registered("sub-c3"));
    EXPECT_TRUE(registered("sub-d4"));
    EXPECT_EQ(events().all(), std::vector<std::string>{"del:sub-a1"});
    dev_desc_if_s desc;
    EXPECT_FALSE(stored_one("sub-a1", &desc));
    EXPECT_FALSE(stored_one("sub-b2", &desc));
    EXPECT_TRUE(stored_one("sub-c3", &desc));
    EXPECT_EQ(gw_cntl_get_flag(GW_FLAG_LIST_SYNCED), 1);
    // The cloud has forgotten them already.
    EXPECT_EQ(count("vexo.device.sub.unbind"), 0);
}

TEST_F(SubDevListTest, AnEmptyListRemovesEveryBoundSubDevice)
{
    bind({{"sub-e1", 3}, {"sub-e2", 11}});
    sim->set_sub_nodes({});
    run_list_sync();
    EXPECT_FALSE(registered("sub-e1"));
    EXPECT_FALSE(registered("sub-e2"));
    EXPECT_EQ(events().all(), std::vector<std::string>{"del:sub-e2"});
}

TEST_F(SubDevListTest, NodesThatAreNotAListRemoveNothing)
{
    bind({{"sub-h1", 3}});
    sim->script("vexo.device.sub.list", list_answer(R"({"nodes":"sub-x"})"));
    run_list_sync();
    EXPECT_TRUE(registered("sub-h1"));
    EXPECT_EQ(gw_cntl_get_flag(GW_FLAG_LIST_SYNCED), 1);
}

TEST_F(SubDevListTest, TheWalkEndsWhenRemovalsFail)
{
    bind({{"sub-j1", 10}, {"sub-j2", 3}});
    sim->set_sub_nodes({});
    gw_cntl_set_flag(GW_FLAG_LIST_SYNCED, 0);
    static vexo::dbio::FileOps failing_ops = vexo::dbio::posix_ops();
    failing_ops.write = failing_write;
    vexo::dbio::set_ops(&failing_ops);
    std::atomic<bool> done{false};
    std::thread sync([&] {
        run_list_sync();
        done = true;
    });
    const bool ended = wait_until([&] { return done.load(); }, 10000);
    vexo::dbio::set_ops(nullptr);
    if (!ended) {
        sync.detach();
        FAIL() << "the list sync did not end";
    }
    sync.join();
    EXPECT_TRUE(registered("sub-j1"));
    EXPECT_TRUE(registered("sub-j2"));
    EXPECT_EQ(events().all(), std::vector<std::string>{"del:sub-j1"});
    EXPECT_EQ(gw_cntl_get_flag(GW_FLAG_LIST_SYNCED), 1);
}

TEST_F(SubDevListTest, TheThirdFailedListCallOpensTheBindGate)
{
    bind({{"sub-q1", 3}});
    gw_cntl_set_flag(GW_FLAG_LIST_SYNCED, 0);
    cloud_sim::Answer err;
    err.error_code = "SYSTEM_ERROR";
    err.times = 3;
    sim->script("vexo.device.sub.list", err);
    for (int run = 1; run <= 3; ++run) {
        run_list_sync();
        EXPECT_EQ(gw_cntl_get_flag(GW_FLAG_LIST_SYNCED), run == 3 ? 1 : 0) << run;
    }
    EXPECT_TRUE(registered("sub-q1"));
}

}  // namespace
}  // namespace subdev_test
