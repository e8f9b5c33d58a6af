// Group and scene membership operations: the host's codes in the answers to
// the cloud (protocols 203 and 205) and the LAN (frame 208), the store
// changes they cause, and the local scene execution.
#include <cjson/cJSON.h>

#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "dp_fixture.h"
#include "fake_clock.h"
#include "group_scene_serve.h"
#include "temp_dir.h"
#include "group_scene.h"
#include "gw_intf.h"
#include "lan_phone.h"
#include "wait_until.h"

using namespace dp_test;

namespace
{

// What the host, the store and the LAN saw; behind mu.
struct World {
    std::mutex mu;
    std::map<std::string, i32> grp_rc;    // by device id; absent: 0
    std::map<std::string, i32> scene_rc;  // by device id; absent: 0
    std::vector<std::string> host;   // "grp:A:dev:gid" / "scene:A:dev:gid:sid"
} world;

i32 on_grp(u8 action, const char *dev, const char *gid)
{
    std::lock_guard<std::mutex> l(world.mu);
    world.host.push_back("grp:" + std::to_string(action) + ":" + dev + ":" + gid);
    auto it = world.grp_rc.find(dev);
    return it != world.grp_rc.end() ? it->second : 0;
}

i32 on_scene(u8 action, const char *dev, const char *gid, const char *sid)
{
    std::lock_guard<std::mutex> l(world.mu);
    world.host.push_back("scene:" + std::to_string(action) + ":" + dev + ":" + gid + ":" + sid);
    auto it = world.scene_rc.find(dev);
    return it != world.scene_rc.end() ? it->second : 0;
}

// The member store's state for the devices a, b and c: "G:S:dev" for every
// entry holding them, device by device, in list order.
std::vector<std::string> store_state()
{
    std::vector<std::string> out;
    for (const char *dev : {"a", "b", "c"}) {
        for (i32 n = 0;; ++n) {
            u16 g = 0xFFFF;
            u16 sc = 0xFFFF;
            if (get_one_group_by_dev(&g, &sc, n, dev) != 0 || (g == 0xFFFF && sc == 0xFFFF)) {
                break;
            }
            out.push_back(std::to_string(g) + ":" + std::to_string(sc) + ":" + dev);
        }
    }
    return out;
}

void reset_store()
{
    for (const char *dev : {"a", "b", "c", kSubId}) {
        group_scene_del_store_by_dev(dev);
    }
}

constexpr char kLocalKey[] = "fedcba9876543210";

class GrpScene : public DpTest
{
   protected:
    void SetUp() override
    {
        DpTest::SetUp();
        {
            std::lock_guard<std::mutex> l(world.mu);
            world.grp_rc.clear();
            world.scene_rc.clear();
            world.host.clear();
        }
        static vexo_test::TempDir store_dir;
        ASSERT_EQ(group_scene_serve_init(store_dir.path().c_str(), 0), 0);
        reset_store();
        register_host(true, true);
        // A phone on the LAN of the activated gateway.
        gw_actv_if_s ai{};
        strcpy(ai.lckey, kLocalKey);
        gw_cntl_set_actv_if(&ai);
        gw_nw_status_set_override(2);
        lan_phone::start_server();
        const lan_client::Key key = lan_client::text_key(kLocalKey);
        phone = lan_phone::connect(&key);
    }
    void TearDown() override
    {
        phone.reset();
        lan_phone::stop_server();
        gw_nw_status_set_override(-1);
        reset_store();
        // Its re-query worker would otherwise answer commands of these tests
        // inside later ones, once their clock has moved 15 s.
        group_scene_serve_stop();
        const gw_cbs_intf_s none{};
        gw_register_gw_cbs(&none);
        DpTest::TearDown();
    }
    // The frames the phone received: type, return code and the decrypted
    // text; waits for n and then makes sure no further one comes.
    std::vector<std::tuple<u32, u32, std::string>> lan_frames(size_t n)
    {
        std::vector<std::tuple<u32, u32, std::string>> out;
        lan_client::GwFrame f;
        while (phone->recv_frame(&f, out.size() < n ? 5000 : 300)) {
            lan_client::Bytes p = lan_client::decrypt(lan_client::text_key(kLocalKey), f.payload);
            if (!p.empty() && p.back() <= 16) {
                p.resize(p.size() - p.back());
            }
            out.emplace_back(f.type, f.ret, std::string(p.begin(), p.end()));
        }
        return out;
    }
    std::unique_ptr<lan_client::Client> phone;
    static void register_host(bool grp, bool scene)
    {
        gw_cbs_intf_s cbs{};
        cbs.gw_dev_grp_cb = grp ? on_grp : nullptr;
        cbs.gw_dev_scene_cb = scene ? on_scene : nullptr;
        gw_register_gw_cbs(&cbs);
    }
    void oper(bool scene, const std::string &json, u8 src = DP_CMD_MQ)
    {
        cJSON *tree = cJSON_Parse(json.c_str());
        ASSERT_NE(tree, nullptr) << json;
        const sf_gw_dev_cmd_s cmd{src, tree};
        ASSERT_EQ(scene ? sf_send_scene_oper_cmd(&cmd) : sf_send_grp_oper_cmd(&cmd), 0);
        flush();
    }
    static std::vector<std::string> answers(i32 protocol)
    {
        std::vector<std::string> out;
        std::lock_guard<std::mutex> l(seen().mu);
        for (const Publish &p : seen().pubs) {
            if (p.protocol == protocol) {
                out.push_back(p.text);
            }
        }
        return out;
    }
    static std::vector<std::string> host_calls()
    {
        std::lock_guard<std::mutex> l(world.mu);
        return world.host;
    }
};

using Strings = std::vector<std::string>;

struct GroupCase {
    const char *name;
    const char *json;
    std::map<std::string, i32> host_rc;
    Strings answer;  // protocol 203 texts
    Strings host;
    Strings store;  // after the operation; a is in groups 7 and 65535 before it
};

TEST_F(GrpScene, GroupOperationsAnswerTheHostsCodesAndChangeTheStoreForDoneDevices)
{
    const GroupCase cases[] = {
        {"add", R"({"action":0,"cids":["a","b"],"gid":"12"})", {{"b", 3}},
         {R"({"action":0,"cids":["a","b"],"rets":[0,3],"gid":"12"})"}, {"grp:0:a:12", "grp:0:b:12"}, {"7:0:a", "65535:0:a", "12:0:a"}},
        {"remove with any non-zero action", R"({"action":2,"cids":["a"],"gid":"7"})", {},
         {R"({"action":1,"cids":["a"],"rets":[0],"gid":"7"})"}, {"grp:1:a:7"}, {"65535:0:a"}},
        {"host codes outside 0..5 become 5", R"({"action":0,"cids":["a","b","c"],"gid":"1"})",
         {{"a", 7}, {"b", -1}, {"c", 5}}, {R"({"action":0,"cids":["a","b","c"],"rets":[5,5,5],"gid":"1"})"},
         {"grp:0:a:1", "grp:0:b:1", "grp:0:c:1"}, {"7:0:a", "65535:0:a"}},
        {"group beyond 16 bits is refused by the store", R"({"action":0,"cids":["a"],"gid":"65548"})", {},
         {R"({"action":0,"cids":["a"],"rets":[4],"gid":"65548"})"}, {"grp:0:a:65548"}, {"7:0:a", "65535:0:a"}},
        {"highest group number", R"({"action":1,"cids":["a"],"gid":"65535"})", {},
         {R"({"action":1,"cids":["a"],"rets":[0],"gid":"65535"})"}, {"grp:1:a:65535"}, {"7:0:a"}},
        {"six-character gid", R"({"action":0,"cids":["a"],"gid":"123456"})", {}, {}, {}, {"7:0:a", "65535:0:a"}},
        {"empty cids", R"({"action":0,"cids":[],"gid":"1"})", {}, {}, {}, {"7:0:a", "65535:0:a"}},
        {"missing gid", R"({"action":0,"cids":["a"]})", {}, {}, {}, {"7:0:a", "65535:0:a"}},
    };
    for (const GroupCase &c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> l(world.mu);
            world.grp_rc = c.host_rc;
            world.host.clear();
        }
        reset_store();
        ASSERT_EQ(group_add_store_handle(7, "a"), 0);
        ASSERT_EQ(group_add_store_handle(65535, "a"), 0);
        {
            std::lock_guard<std::mutex> l(seen().mu);
            seen().pubs.clear();
        }
        oper(false, c.json);
        EXPECT_EQ(answers(203), c.answer);
        EXPECT_EQ(host_calls(), c.host);
        EXPECT_EQ(store_state(), c.store);
    }
}

TEST_F(GrpScene, LanGroupOperationsAreAnsweredOnTheLanWithTheirFailures)
{
    oper(false, R"({"action":0,"cids":["a"],"gid":"5"})", DP_CMD_LAN);
    oper(false, R"({"action":0,"cids":["a"],"gid":"555555"})", DP_CMD_LAN);
    oper(false, R"({"action":0,"cids":["a"],"gid":"555555"})", DP_CMD_MQ);
    const auto lan = lan_frames(2);
    ASSERT_EQ(lan.size(), 2u);
    EXPECT_EQ(lan[0], std::make_tuple(208u, 0u, std::string(R"({"action":0,"cids":["a"],"rets":[0],"gid":"5"})")));
    EXPECT_EQ(lan[1], std::make_tuple(208u, 1u, std::string("scene oper failed")));
    EXPECT_TRUE(answers(203).empty());
}

// Large enough that the result list comes from the heap, where the leak
// checker of the sanitizer build sees it.
TEST_F(GrpScene, WithoutAGroupCallbackNothingIsAnsweredAndNothingKept)
{
    register_host(false, true);
    std::string cids;
    for (int i = 0; i < 100; ++i) {
        cids += (i != 0 ? ",\"d" : "\"d") + std::to_string(i) + "\"";
    }
    oper(false, R"({"action":0,"cids":[)" + cids + R"(],"gid":"1"})");
    oper(false, R"({"action":0,"cids":["a"],"gid":"1"})", DP_CMD_LAN);
    EXPECT_TRUE(answers(203).empty());
    EXPECT_TRUE(store_state().empty());
    EXPECT_TRUE(lan_frames(0).empty());
}

struct SceneCase {
    const char *name;
    const char *json;
    std::map<std::string, i32> grp_rc;
    std::map<std::string, i32> scene_rc;
    bool recorded;  // DPs recorded for a and b (without, the store refuses the add)
    Strings answer;  // protocol 205 texts
    Strings store;   // after the operation; b is in group 3 before it
};

TEST_F(GrpScene, SceneOperationsListTheDoneDevicesAndOneCodePerDevice)
{
    const SceneCase cases[] = {
        {"group step fails for one", R"({"action":0,"cids":["a","b"],"gid":"3","sid":"9"})", {{"b", 2}}, {}, true,
         {R"({"action":0,"cids":["a"],"rets":[0,2],"sid":"9","gid":"3"})"}, {"3:9:a", "3:0:b"}},
        {"scene step codes", R"({"action":0,"cids":["a","b"],"gid":"3","sid":"9"})", {}, {{"a", 4}, {"b", 9}}, true,
         {R"({"action":0,"cids":[],"rets":[4,5],"sid":"9","gid":"3"})"}, {"3:0:b"}},
        {"store refuses", R"({"action":0,"cids":["a"],"gid":"3","sid":"9"})", {}, {}, false,
         {R"({"action":0,"cids":[],"rets":[4],"sid":"9","gid":"3"})"}, {"3:0:b"}},
        {"remove", R"({"action":1,"cids":["a","b"],"gid":"3","sid":"9"})", {{"a", 77}}, {}, true,
         {R"({"action":1,"cids":["b"],"rets":[5,0],"sid":"9","gid":"3"})"}, {}},
        {"scene beyond 16 bits", R"({"action":0,"cids":["a"],"gid":"3","sid":"65545"})", {}, {}, true,
         {R"({"action":0,"cids":[],"rets":[4],"sid":"65545","gid":"3"})"}, {"3:0:b"}},
        {"group beyond 16 bits, remove", R"({"action":1,"cids":["a"],"gid":"65539","sid":"1"})", {}, {}, true,
         {R"({"action":1,"cids":[],"rets":[4],"sid":"1","gid":"65539"})"}, {"3:0:b"}},
        {"missing sid", R"({"action":0,"cids":["a"],"gid":"3"})", {}, {}, true, {}, {"3:0:b"}},
        {"no devices", R"({"action":0,"cids":[],"gid":"3","sid":"9"})", {}, {}, true, {}, {"3:0:b"}},
    };
    for (const SceneCase &c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> l(world.mu);
            world.grp_rc = c.grp_rc;
            world.scene_rc = c.scene_rc;
        }
        reset_store();
        ASSERT_EQ(group_add_store_handle(3, "b"), 0);
        // Marks the recording consumed, so the next recorded DP starts afresh.
        EXPECT_EQ(scene_add_store_handle(1, 1, "never-recorded"), -1);
        ASSERT_EQ(group_scene_add_scene_tmp("zz", 1), 0);
        if (c.recorded) {
            ASSERT_EQ(group_scene_add_scene_tmp("a", 1), 0);
            ASSERT_EQ(group_scene_add_scene_tmp("b", 2), 0);
        }
        {
            std::lock_guard<std::mutex> l(seen().mu);
            seen().pubs.clear();
        }
        oper(true, c.json, DP_CMD_LAN);
        EXPECT_EQ(answers(205), c.answer);
        EXPECT_EQ(store_state(), c.store);
    }
}

TEST_F(GrpScene, SceneOperationWithoutBothCallbacksAnswersNothing)
{
    register_host(true, false);
    oper(true, R"({"action":0,"cids":["a"],"gid":"3","sid":"9"})");
    EXPECT_TRUE(answers(205).empty());
    EXPECT_TRUE(host_calls().empty());
}

std::vector<std::pair<std::string, std::vector<u8>>> queries()
{
    std::lock_guard<std::mutex> l(seen().mu);
    return seen().queries;
}

TEST_F(GrpScene, LocalSceneExecutionQueuesTheRequeryAndCallsTheHostForAllDevices)
{
    {
        std::lock_guard<std::mutex> l(world.mu);
        world.scene_rc["FFFFFFFFFFFFFFFF"] = 3;
    }
    // The scene 3/9 holds the sub-device with DP 1, group 5 with DP 2.
    ASSERT_EQ(group_scene_add_scene_tmp(kSubId, 1), 0);
    ASSERT_EQ(scene_add_store_handle(3, 9, kSubId), 0);
    using Query = std::pair<std::string, std::vector<u8>>;
    EXPECT_EQ(sf_gw_scene_exce("3", "9"), 3);
    EXPECT_EQ(host_calls(), Strings{"scene:2:FFFFFFFFFFFFFFFF:3:9"});
    vexo_test::fake_clock_advance(15000);
    ASSERT_TRUE(vexo_test::wait_until([] { return !queries().empty(); }));
    EXPECT_EQ(queries(), (std::vector<Query>{{kSubId, {1}}}));

    // The host runs a scene it knows by a large id; the store's re-query,
    // numbered in 16 bits, would reach another group and is left out.
    EXPECT_EQ(sf_gw_scene_exce("65539", "9"), 3);
    EXPECT_EQ(host_calls().back(), "scene:2:FFFFFFFFFFFFFFFF:65539:9");
    register_host(true, false);
    EXPECT_EQ(sf_gw_scene_exce("3", "9"), -2);
    // Commands run in queueing order: a re-query of 3/9 queued above would
    // come before this group command's.
    ASSERT_EQ(group_add_store_handle(5, kSubId), 0);
    ASSERT_NE(group_scene_cmd_exce(5, 0, "", 2), 0);
    vexo_test::fake_clock_advance(15000);
    ASSERT_TRUE(vexo_test::wait_until([] { return queries().size() >= 2; }));
    EXPECT_EQ(queries(), (std::vector<Query>{{kSubId, {1}}, {kSubId, {2}}}));
}

}  // namespace
