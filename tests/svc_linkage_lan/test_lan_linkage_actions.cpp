// LAN linkage's "LAN_LINKAGE" actions on a node, and the master's
// "LAN_DP_REPORT" receive, over the real DP engine: DP commands with and
// without check, the toggle truth table, scenes, arrays and refusals; every
// command reaches the recording host with source 6.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "dp_fixture.h"
#include "gw_intf.h"
#include "lan_simple_mq.h"
#include "log_capture.h"
#include "scene_linkage_lan_base.h"
#include "smart_frame.h"

namespace
{

using namespace dp_test;

// The third argument of lan_linkage_mq_recv picks the handling: with 1 the text is read as a
// report from a node, with 2 as actions from a master.
constexpr intptr_t kFromNode = 1;
constexpr intptr_t kFromMaster = 2;

// Guards both vectors below. The callbacks append under it and the tests compare under it, so
// neither side depends on which thread runs the callback.
std::mutex g_mu;
std::vector<std::string> g_scenes;
std::vector<std::string> g_detected;

// Joins its arguments with colons, so action 2 with group 12 and scene 34 reads "2:<dev>:12:34".
// The three texts must not be null, as they are appended to a std::string directly.
i32 on_scene(u8 action, const char *dev, const char *gid, const char *sid)
{
    std::lock_guard<std::mutex> l(g_mu);
    g_scenes.push_back(std::to_string(action) + ":" + dev + ":" + gid + ":" + sid);
    return 0;
}

// The parts are joined by '|' because dps is JSON text with colons of its own.
i32 on_detect(const char *id, const char *dps, const char *gw)
{
    std::lock_guard<std::mutex> l(g_mu);
    g_detected.push_back(std::string(id) + "|" + dps + "|" + gw);
    return 0;
}

class LinkageActions : public DpTest
{
   protected:
    void SetUp() override
    {
        DpTest::SetUp();
        // The static initialiser runs for the first test of the process only. Later tests work on
        // the same linkage state, so a test has to put back what it changes there.
        static const bool started = [] {
            // Without LAN RPC the receive registrations fail; the state and
            // the handlers are there all the same.
            lan_simple_mq_init();
            (void)lan_scene_linkage_init(kGwId);
            return true;
        }();
        (void)started;
        // Registered anew for each test, since TearDown replaces the table with an empty one.
        // Members left at zero mean no callback.
        gw_cbs_intf_s cbs = {};
        cbs.gw_dev_scene_cb = on_scene;
        gw_register_gw_cbs(&cbs);
        std::lock_guard<std::mutex> l(g_mu);
        g_scenes.clear();
        g_detected.clear();
    }
    void TearDown() override
    {
        // The empty table takes on_scene out before the base fixture is torn down, so a scene run
        // after this test is not recorded in the vectors.
        gw_cbs_intf_s none = {};
        gw_register_gw_cbs(&none);
        DpTest::TearDown();
    }
    // One action text as the master sends it; its result once "cmmod" ran
    // what it posted.
    i32 act(const std::string &text)
    {
        // The code is taken before the flush, so it is the receive's own answer and says nothing
        // about commands that run later. Without the flush a following cmds() could miss a command
        // still in the queue.
        const i32 rc = lan_linkage_mq_recv("master-A", text.c_str(), reinterpret_cast<void *>(kFromMaster));
        flush();
        return rc;
    }
    // The cached value of a boolean DP and an awaited command for it.
    void set_bool(const char *dev, u8 id, int cached, int pending)
    {
        // For cached and pending, -1 means none, 0 false and 1 true. The lock spans all the writes
        // so the engine cannot see a new cache beside an old awaited command.
        gw_dev_lock();
        dp_cntl_s &d = dp(dev, id);
        // The validity is kept apart from the value: an invalid cache also gets value 0, so
        // nothing of an earlier case is left behind it.
        d.pv_stat = cached < 0 ? PV_STAT_INVALID : PV_STAT_LOCAL;
        d.prop.prop_bool.value = cached < 0 ? 0 : cached;
        d.is_set = pending < 0 ? 0 : 1;
        d.cmd_prop.prop_bool.value = pending < 0 ? 0 : pending;
        gw_dev_unlock();
    }
    // Turns each recorded command into "<source>:<cid>:<dpid>=<value>", with one more
    // ":<dpid>=<value>" for each further DP. A false sent to DP 1 ends in ":1=0".
    std::vector<std::string> cmds()
    {
        std::vector<std::string> out;
        std::lock_guard<std::mutex> l(seen().mu);
        for (const HostCmd &c : seen().cmds) {
            std::string s = std::to_string(c.src) + ":" + c.cid;
            for (const obj_dp_s &d : c.dps) {
                // The value is read as a boolean without looking at the DP's type, so these texts
                // suit boolean DPs only.
                s += ":" + std::to_string(d.dpid) + "=" + std::to_string(d.value.dp_bool);
            }
            out.push_back(s);
        }
        return out;
    }
    void clear_cmds()
    {
        std::lock_guard<std::mutex> l(seen().mu);
        seen().cmds.clear();
    }
};

// Builds the text with the linkage's own writer, so the tests feed the receive exactly what the
// sending side produces. A cid longer than the field is cut by snprintf.
std::string toggle(const char *cid, int dp, bool check)
{
    lan_linkage_toggle_s t = {};
    snprintf(t.cid, sizeof(t.cid), "%s", cid);
    t.dp_id = u8(dp);
    t.check = check ? 1 : 0;
    char buf[160];
    EXPECT_EQ(lan_scene_linkage_base_toggle_2_json(&t, buf, sizeof(buf)), 0);
    return buf;
}

TEST_F(LinkageActions, ToggleTruthTable)
{
    // Compared byte for byte, spaces included. The "check" member appears only when the flag is
    // set; its absence means no check.
    EXPECT_EQ(toggle("dev", 1, false), R"({"dp_cmd":{"cid":"dev","dps":1}, "act_type": "toggle"})");
    EXPECT_EQ(toggle("dev", 1, true), R"({"dp_cmd":{"cid":"dev","dps":1}, "act_type": "toggle", "check": true})");
    struct Case {
        const char *name;
        int cached;   // -1 none
        int pending;  // -1 none
        bool check;
        std::vector<std::string> posted;
    };
    const std::string sub = std::string("6:") + kSubId + ":1=";
    // The toggle inverts the awaited value if there is one, otherwise the cached one, and gives
    // true when there is neither. The check then compares the result with the cache, not with the
    // awaited value: cached true and pending false give true, which equals the cache, so nothing
    // is posted.
    const Case cases[] = {
        {"cached true: false", 1, -1, false, {sub + "0"}},
        {"cached false: true", 0, -1, false, {sub + "1"}},
        {"pending false over cached true: true", 1, 0, false, {sub + "1"}},
        {"the same with check: true equals the cache, suppressed", 1, 0, true, {}},
        {"nothing cached, nothing pending: true", -1, -1, false, {sub + "1"}},
        {"cached true with check: false is new, posted", 1, -1, true, {sub + "0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both values are set for each case, so what an earlier case posted has no influence and
        // the rows can be reordered.
        set_bool(kSubId, 1, c.cached, c.pending);
        clear_cmds();
        // The answer is 0 for a suppressed toggle too; only the recorded commands tell the two
        // apart.
        EXPECT_EQ(act(toggle(kSubId, 1, c.check)), 0);
        EXPECT_EQ(cmds(), c.posted);
    }
}

TEST_F(LinkageActions, ToggleRefusals)
{
    struct Case {
        const char *name;
        std::string text;
        i32 rc;
    };
    // The codes separate three outcomes: 0 for a DP that exists but is not boolean, which is
    // passed over quietly, -1 when the device or DP cannot be found, and -2 when the members are
    // missing or of the wrong type.
    const Case cases[] = {
        {"not boolean", toggle(kSubId, 2, false), 0},
        {"DP the device lacks", toggle(kSubId, 99, false), -1},
        {"device not registered", toggle("nosuchdevice", 1, false), -1},
        {"dps not a number", R"({"dp_cmd":{"cid":"x","dps":"1"}, "act_type": "toggle"})", -2},
        {"cid not a string", R"({"dp_cmd":{"cid":1,"dps":1}, "act_type": "toggle"})", -2},
        {"no dp_cmd", R"({"act_type": "toggle"})", -2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_cmds();
        EXPECT_EQ(act(c.text), c.rc);
        EXPECT_TRUE(cmds().empty());
    }
}

TEST_F(LinkageActions, DpCommandsWithAndWithoutCheck)
{
    // The cache already holds true and nothing is awaited, so the command below changes nothing.
    // That is what lets the check alone decide whether it is sent.
    set_bool(kSubId, 1, 1, -1);
    const std::string cmd = std::string(R"({"cid":")") + kSubId + R"(","dps":{"1":true}})";
    char prepared[160];
    snprintf(prepared, sizeof(prepared), "{\"dp_cmd\":%s, \"check\": true}", cmd.c_str());
    struct Case {
        const char *name;
        std::string text;
        i32 rc;
        size_t posted;
    };
    // A dp_cmd object is enough to make a text a DP command, whatever act_type says. Without a
    // known act_type and without such an object the answer is -8.
    const Case cases[] = {
        {"check, equal to the cache: not sent", prepared, 0, 0},
        {"no check: always sent", R"({"dp_cmd":)" + cmd + "}", 0, 1},
        {"check false: sent", R"({"dp_cmd":)" + cmd + R"(, "check": false})", 0, 1},
        {"unknown act_type with dp_cmd: a DP command", R"({"dp_cmd":)" + cmd + R"(, "act_type": "blink"})", 0, 1},
        {"unknown act_type without dp_cmd", R"({"act_type": "blink"})", -8, 0},
        {"dp_cmd not an object", R"({"dp_cmd":"x"})", -8, 0},
        {"not JSON", "{dp_cmd", -8, 0},
        {"a number", "5", -8, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_cmds();
        EXPECT_EQ(act(c.text), c.rc);
        // ASSERT leaves the test on a wrong count, so the index 0 below is in range.
        ASSERT_EQ(cmds().size(), c.posted);
        if (c.posted == 1) {
            EXPECT_EQ(cmds()[0], std::string("6:") + kSubId + ":1=1");
        }
    }
    EXPECT_EQ(lan_linkage_mq_recv(nullptr, "{}", reinterpret_cast<void *>(kFromMaster)), -2);
    EXPECT_EQ(lan_linkage_mq_recv("m", nullptr, reinterpret_cast<void *>(kFromMaster)), -2);
}

TEST_F(LinkageActions, ScenesAndLocalScenes)
{
    char buf[128];
    // The rule id is deliberately one that is not stored: the action still answers 0, and only the
    // log line shows that the id arrived.
    ASSERT_EQ(lan_scene_linkage_base_scene_2_json("rule-not-stored", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, R"({"sceneId":"rule-not-stored", "act_type": "scene"})");
    vexo_test::LogCapture log;
    EXPECT_EQ(act(buf), 0);
    EXPECT_EQ(log.count("scene exe:rule-not-stored"), 1);
    EXPECT_TRUE(cmds().empty());
    ASSERT_EQ(lan_scene_linkage_base_local_scene_2_json("12", "34", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, R"({"gid":"12", "sid":"34", "act_type": "local_scene"})");
    EXPECT_EQ(act(buf), 0);
    {
        std::lock_guard<std::mutex> l(g_mu);
        // The text carries no device, so the callback gets the fixed id of sixteen F and action 2;
        // gid and sid pass through unchanged.
        EXPECT_EQ(g_scenes, (std::vector<std::string>{"2:FFFFFFFFFFFFFFFF:12:34"}));
    }
    EXPECT_EQ(act(R"({"sceneId":5, "act_type": "scene"})"), -2);
    EXPECT_EQ(act(R"({"gid":"1", "act_type": "local_scene"})"), -2);
}

TEST_F(LinkageActions, AnArrayRunsEveryActionInOrderAndAnswersZero)
{
    // With true cached the first toggle posts 0. The second names a DP the device lacks and would
    // answer -1 alone, but here it neither stops the list nor changes the result. The last has no
    // check and posts 1.
    set_bool(kSubId, 1, 1, -1);
    const std::string text = "[" + toggle(kSubId, 1, false) + "," + toggle(kSubId, 99, false) + "," +
                             R"({"dp_cmd":{"cid":")" + kSubId + R"(","dps":{"1":true}}})" + "]";
    clear_cmds();
    EXPECT_EQ(act(text), 0);
    const std::string sub = std::string("6:") + kSubId + ":1=";
    EXPECT_EQ(cmds(), (std::vector<std::string>{sub + "0", sub + "1"}));
}

TEST_F(LinkageActions, MasterSideReportsGoToTheRuleCallback)
{
    EXPECT_EQ(lan_scene_linkage_base_reg_detect_local(on_detect), 0);
    const auto from_node = [](const char *text) {
        return lan_linkage_mq_recv("node-gw-1", text, reinterpret_cast<void *>(kFromNode));
    };
    // The DPs reach the callback reprinted without white space, so { "1" : true } arrives as
    // {"1":true}, followed by the sender's id.
    EXPECT_EQ(from_node(R"({"dps":{ "1" : true },"cid":"dev-a"})"), 0);
    // The malformed second element is skipped and the array still answers 0, whereas a malformed
    // report on its own answers -8.
    EXPECT_EQ(from_node(R"([{"dps":{"2":3},"cid":"dev-b"},{"dps":1,"cid":"bad"}])"), 0);
    EXPECT_EQ(from_node(R"({"dps":{},"cid":5})"), -8);
    EXPECT_EQ(from_node(R"({"cid":"x"})"), -8);
    {
        std::lock_guard<std::mutex> l(g_mu);
        EXPECT_EQ(g_detected, (std::vector<std::string>{R"(dev-a|{"1":true}|node-gw-1)", R"(dev-b|{"2":3}|node-gw-1)"}));
    }
    // Null takes the callback out again; the registration would otherwise outlive this test.
    EXPECT_EQ(lan_scene_linkage_base_reg_detect_local(nullptr), 0);
    // The result is 1 for equal and 0 for different, the reverse of strcmp. The id compared is the
    // one SetUp handed to lan_scene_linkage_init.
    EXPECT_EQ(lan_scene_linkage_base_cmp_gwid(kGwId), 1);
    EXPECT_EQ(lan_scene_linkage_base_cmp_gwid("other"), 0);
}

TEST_F(LinkageActions, NoMasterNoReportAndActionsNeedTheMasterCapability)
{
    // No cluster here: state 0, no master record.
    vexo_test::LogCapture log;
    // A missing master is no error for the caller: the answer is 0 and only the log shows that
    // nothing was reported.
    EXPECT_EQ(lan_dp_condition_detect(kSubId, R"({"1":true})"), 0);
    EXPECT_EQ(log.count("not found master id"), 1);
    // Not master-capable: no "LAN_LINKAGE" send service.
    EXPECT_EQ(lan_msg_master_to_normal_req("node", 0, R"({"cid":"x","dps":{"1":true}})", 1), -2);
    EXPECT_EQ(lan_msg_master_to_normal_req(nullptr, 0, "{}", 0), -2);
}

}  // namespace
