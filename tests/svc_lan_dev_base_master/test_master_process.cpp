// A second library process of capability 1000 as the cluster master
// (master_node/), this process an ordinary node joined to it over the veth
// pair: the node's DP reports reach the master's rule callback, the master
// subscribes its topics locally once, its publications reach its own and
// the node's subscriptions, and its own reports stay local.
#include <gtest/gtest.h>


#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster_peer.h"
#include "fake_clock.h"
#include "gw_intf.h"
#include "lan_cluster.h"
#include "lan_cluster_inner.h"
#include "lan_dev_base.h"
#include "lan_pair_netns.h"
#include "master_process.h"
#include "lan_pro_cntl.h"
#include "lan_pub_sub_mq.h"
#include "log_capture.h"
#include "runtime_base.h"
#include "scene_linkage_lan_base.h"
#include "store_dir.h"
#include "sys_timer.h"
#include "uni_module.h"
#include "vexo_settings.h"
#include "vexo_ws_db.h"
#include "wait_until.h"

namespace
{

using vexo_test::wait_until;

constexpr char kLocalKey[] = "LOCALKEY-marker7";  // 16 characters
constexpr char kKey2Text[] = "KEY2TEXT-marker9";
constexpr char kNodeId[] = "node-gw-00000000000000001";  // 25 characters
constexpr char kMasterId[] = "master-gw-000000000000001";
constexpr char kMasterAddr[] = "10.66.0.2";
constexpr u32 kMasterIp = 0x0A420002u;

bool g_ready = false;

class MasterEnv : public ::testing::Environment
{
   public:
    void SetUp() override
    {
        // Before any thread of the library exists, so they all start here;
        // the master process is started in the second namespace.
        g_ready = vexo_test::make_lan_pair({kMasterAddr}, [] {
            // The master's confirms go to the limited broadcast address.
            return master_test::keep_master_namespace() && std::system("ip route add default dev vb >/dev/null 2>&1") == 0;
        });
        if (!g_ready) {
            return;
        }
        vexo_test::start_runtime_base();
        dir_ = new vexo_test::StoreDir;
        ASSERT_EQ(ws_db_init(dir_->path().c_str(), nullptr), 0);
        // Last: starting the store registers the platform tables anew.
        vexo_test::fake_clock_install(1000000);
        ASSERT_EQ(cmmod_init(), 0);
        ASSERT_EQ(system_timer_init(), 0);
    }
    void TearDown() override
    {
        delete dir_;
        dir_ = nullptr;
    }

   private:
    vexo_test::StoreDir *dir_ = nullptr;
};

const ::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new MasterEnv);

// ---- the node: this process ----

std::mutex g_mu;
std::vector<std::string> g_pushes;

i32 on_push(const char *content, void *)
{
    std::lock_guard<std::mutex> l(g_mu);
    g_pushes.push_back(content);
    return 0;
}

std::vector<std::string> pushes()
{
    std::lock_guard<std::mutex> l(g_mu);
    return g_pushes;
}

bool start_node()
{
    static bool started = false;
    static bool ok = false;
    if (started) {
        return ok;
    }
    started = true;
    if (!g_ready) {
        return false;
    }
    const std::string rec = std::string(R"({"lckey":")") + kLocalKey + "\"}";
    EXPECT_EQ(wd_common_write("gw_ai", reinterpret_cast<const u8 *>(rec.data()), i32(rec.size())), 0);
    EXPECT_EQ(vexo_settings_set("lan.select_timeout_ms", "100"), 0);
    EXPECT_EQ(vexo_settings_set("lan.key2_text", kKey2Text), 0);
    gw_nw_status_set_override(GW_WF_NW_STAT_STA_LINKED);
    EXPECT_EQ(lan_pro_cntl_init(0), 0);
    EXPECT_EQ(lan_dev_master_cap(), 0);
    EXPECT_EQ(lan_dev_base_module_init(kNodeId), 0);
    EXPECT_EQ(lan_scene_linkage_init(kNodeId), 0);
    ok = !::testing::Test::HasFailure();
    return ok;
}

// The node's test tick moved by ms in 5 s cluster ticks, each waited for.
void advance(u32 ms)
{
    while (ms >= 5000) {
        const u32 before = lan_cluster_ticks_run();
        vexo_test::fake_clock_advance(5000);
        ASSERT_TRUE(lan_cluster_confirms_heard() == 0 || wait_until([&] { return lan_cluster_ticks_run() > before; }));
        ms -= 5000;
    }
    vexo_test::fake_clock_advance(ms);
}

// ---- the master: a second library process ----

class DevBaseMaster : public ::testing::Test
{
   protected:
    void SetUp() override
    {
        if (!start_node()) {
            GTEST_SKIP() << "no private network namespace here";
        }
        static int next_seq = 30;
        // A new seq each time: the node drops the previous master process.
        seq_ = next_seq++;
        master_.reset(new master_test::MasterProcess(
            {kLocalKey, kKey2Text, kMasterAddr, kMasterId, std::to_string(seq_)}));
        ASSERT_TRUE(master_->wait_line("ready 0"));
    }
    void TearDown() override { master_.reset(); }

    // The master process takes the master role and accepts this node, and
    // this node joins it from its confirms.
    void master_with_node()
    {
        ASSERT_EQ(master_->cmd("m"), 0);
        ASSERT_EQ(master_->cmd(std::string("n ") + kNodeId + " 10.66.0.1"), 0);
        auto joined = [this] {
            u8 st = 0;
            lan_cluster_node_s m = {};
            lan_cluster_get_state(&st, &m);
            return st == LAN_CLUSTER_JOINED && strcmp(m.id, kMasterId) == 0 && m.ip == kMasterIp &&
                   int(m.seq) == seq_;
        };
        for (int round = 0; round < 6 && !joined(); ++round) {
            for (int i = 0; i < 3; ++i) {
                const u32 before = lan_cluster_confirms_heard();
                ASSERT_EQ(master_->cmd("c"), 0);
                ASSERT_TRUE(wait_until([&] { return lan_cluster_confirms_heard() > before; }));
            }
            advance(5000);
        }
        ASSERT_TRUE(joined());
    }

    int seq_ = 0;
    std::unique_ptr<master_test::MasterProcess> master_;
};

TEST_F(DevBaseMaster, ReportsOfTheNodeArriveAtTheMastersRuleCallback)
{
    master_with_node();
    ASSERT_EQ(lan_dp_condition_detect("sub-dev-1", R"({"1":true})"), 0);
    // The request's text as the master's receiver took it, then the rule
    // callback with the DP text and the sending node's id.
    ASSERT_TRUE(master_->wait_line(R"(rpc {"dps":{"1":true},"cid":"sub-dev-1"})"));
    ASSERT_TRUE(master_->wait_line(std::string(R"(dp sub-dev-1 {"1":true} )") + kNodeId));
    // Three close reports: one request holding the array, three callbacks
    // in order.
    for (int i = 1; i <= 3; ++i) {
        const std::string dps = "{\"" + std::to_string(i) + "\":" + std::to_string(i) + "}";
        ASSERT_EQ(lan_dp_condition_detect("sub-dev-2", dps.c_str()), 0);
    }
    ASSERT_TRUE(master_->wait_line(
        R"(rpc [{"dps":{"1":1},"cid":"sub-dev-2"},{"dps":{"2":2},"cid":"sub-dev-2"},{"dps":{"3":3},"cid":"sub-dev-2"}])"));
    ASSERT_TRUE(wait_until([this] { return master_->with("dp sub-dev-2").size() == 3; }));
    const std::string tail = std::string(" ") + kNodeId;
    EXPECT_EQ(master_->with("dp sub-dev-2"),
              (std::vector<std::string>{R"(dp sub-dev-2 {"1":1})" + tail, R"(dp sub-dev-2 {"2":2})" + tail,
                                        R"(dp sub-dev-2 {"3":3})" + tail}));
    EXPECT_EQ(master_->with("rpc ").size(), 2u);
}

TEST_F(DevBaseMaster, ReportsTooLargeToMergeArriveWholeOneByOne)
{
    master_with_node();
    // Merged, these three would pass what the master's receiver takes.
    std::vector<std::string> want;
    for (int i = 0; i < 3; ++i) {
        const std::string dps = "{\"3\":\"" + std::string(400, char('a' + i)) + "\"}";
        want.push_back(std::string("dp big ") + dps + " " + kNodeId);
        ASSERT_EQ(lan_dp_condition_detect("big", dps.c_str()), 0);
    }
    ASSERT_TRUE(wait_until([this] { return master_->with("dp big").size() == 3; }));
    EXPECT_EQ(master_->with("dp big"), want);
    EXPECT_EQ(master_->with("rpc ").size(), 3u);
}

TEST_F(DevBaseMaster, BecomingMasterSubscribesLocallyOnce)
{
    ASSERT_EQ(master_->cmd("s alpha"), 0);
    ASSERT_EQ(master_->cmd("s beta"), 0);
    EXPECT_TRUE(master_->with("sublocal").empty());
    // The callbacks run within the state change, before the answer.
    ASSERT_EQ(master_->cmd("m"), 0);
    EXPECT_EQ(master_->with("sublocal"), (std::vector<std::string>{"sublocal beta", "sublocal alpha"}));
    // Still master: nothing again.
    ASSERT_EQ(master_->cmd("m"), 0);
    EXPECT_EQ(master_->with("sublocal").size(), 2u);
    // A subscription added on a master is registered locally at once.
    ASSERT_EQ(master_->cmd("s gamma"), 0);
    EXPECT_EQ(master_->with("sublocal"),
              (std::vector<std::string>{"sublocal beta", "sublocal alpha", "sublocal gamma"}));
}

TEST_F(DevBaseMaster, PublicationOfTheMasterReachesItsCallbackAndTheSubscriptions)
{
    master_with_node();
    ASSERT_EQ(master_->cmd("s news"), 0);
    lan_sub_cfg_s c = {};
    snprintf(c.topic, sizeof(c.topic), "news");
    c.handler = on_push;
    ASSERT_EQ(lan_pub_sub_mq_add_subscribe_service(&c), 0);
    // The node's check pass sends the subscription 3 s later; the master
    // keeps it and its answer confirms it.
    vexo_test::LogCapture logs;
    advance(3000);
    ASSERT_TRUE(master_->wait_line(std::string("sub ") + kNodeId + " news"));
    ASSERT_TRUE(logs.wait_for("sub topic:news ret:0"));
    ASSERT_EQ(master_->cmd(R"(p news {"v":1})"), 0);
    EXPECT_EQ(master_->count(R"(publocal news {"v":1})"), 1);
    EXPECT_EQ(master_->count(std::string("pushed ") + kNodeId + " 0 0"), 1);
    EXPECT_EQ(master_->count(R"(push news {"v":1})"), 1);
    ASSERT_TRUE(wait_until([] { return !pushes().empty(); }));
    EXPECT_EQ(pushes(), (std::vector<std::string>{R"({"v":1})"}));
    // Confirmed by the delivery: the later passes send nothing more.
    advance(30000);
    advance(40000);
    EXPECT_EQ(master_->with("sub ").size(), 1u);
}

TEST_F(DevBaseMaster, TheMastersOwnReportsStayWithItsRuleCallback)
{
    EXPECT_EQ(master_->cmd("cap"), 1);
    // No master yet and none known: not forwarded, nothing called.
    EXPECT_EQ(master_->cmd(R"(r dev-m {"2":true})"), 0);
    EXPECT_TRUE(master_->with("dp ").empty());
    master_with_node();
    EXPECT_EQ(master_->cmd(R"(r dev-m {"2":false})"), 0);
    EXPECT_EQ(master_->with("dp "), (std::vector<std::string>{std::string(R"(dp dev-m {"2":false} )") + kMasterId}));
    EXPECT_TRUE(master_->with("rpc ").empty());
}

}  // namespace

namespace
{

TEST_F(DevBaseMaster, AMasterCapableStartGivesTheSenderItsParameters)
{
    // Before it takes the master role the process is a node: it joins a
    // stand-in master at this process's address, whose LAN RPC refuses its
    // publications at once.
    lan_peer::Udp confirms("10.66.0.1", 0);
    ASSERT_TRUE(wait_until(
        [&] {
            confirms.send_to(lan_peer::confirm_frame(lan_peer::confirm_text("stand-in-master", 1000, 5), kKey2Text),
                             kMasterAddr, LAN_CLUSTER_CONFIRM_PORT);
            return master_->cmd("st") == LAN_CLUSTER_JOINED;
        },
        60000, 500));
    ASSERT_EQ(master_->cmd("P 10 params"), 0);
    // 5 attempts a message; past 10 failures in a row the message in hand
    // goes with 1 more: attempts 5, 5, 1, 2, 2, 2 (a node's 5 would drop 4
    // more: 5, 5, 1, 2).
    const std::vector<std::string> want = {"fail 1", "fail 2", "fail 3", "fail 4", "fail 5", "fail 1",
                                           "fail 2", "fail 3", "fail 4", "fail 5", "fail 1", "fail 1",
                                           "fail 2", "fail 1", "fail 2", "fail 1", "fail 2"};
    ASSERT_TRUE(wait_until([this, &want] { return master_->with("fail ").size() >= want.size(); }, 60000));
    EXPECT_EQ(master_->with("fail "), want);
}

}  // namespace
