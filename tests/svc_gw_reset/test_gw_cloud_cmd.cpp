// The gateway's cloud commands, published by the cloud-side client through
// mosquitto: each has its stated effect on the gateway, the host and the
// cloud's answer topics.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>

#include "gw_dev_cntl.h"
#include "group_scene.h"
#include "gw_reset_env.h"
#include "log_capture.h"
#include "svc_upgrade.h"
#include "wait_until.h"

namespace reset_test
{
namespace
{

using vexo_test::wait_until;

// Sends commands through the shared cloud client and reads the answers back from the records it
// decoded. Those records pile up during a test, so settle() and several tests count the answers
// before sending and compare against that count afterwards.
class GwCloudCmd : public GwResetTest
{
   protected:
    void start(const Start &s = {})
    {
        start_gateway(s);
        connect_cloud();
    }
    // Callers treat a negative result as a failed publish. The top argument holds members placed
    // beside data, which is where the reset commands below carry their type.
    long long send(int protocol, const std::string &data, const std::string &top = "{}")
    {
        return cloud_->cloud.publish_command_with(mqc_test::kDevId, protocol, data, top);
    }
    // The answers of that protocol the cloud decoded so far ("data" texts).
    std::vector<std::string> answers(int protocol) const
    {
        std::vector<std::string> out;
        for (const auto &r : cloud_->cloud.records()) {
            if (r.protocol == protocol) {
                out.push_back(r.data);
            }
        }
        return out;
    }
    // Here n is the total for the protocol, not the number of new answers: with two already
    // recorded, waiting for the next one takes n = 3.
    bool wait_answers(int protocol, size_t n) const
    {
        return wait_until([&] { return answers(protocol).size() >= n; });
    }
    // A later command that answers proves the earlier ones were handled
    // (one message at a time on the session thread).
    void settle()
    {
        // Counted before the query goes out, so that the answer to an earlier netMode query cannot
        // end the wait. Tests for commands that must have no effect depend on this, since a
        // dropped command gives nothing to wait for.
        const size_t n = answers(23).size();
        ASSERT_GE(send(22, R"({"reqType":"netMode"})"), 0);
        ASSERT_TRUE(wait_answers(23, n + 1));
    }
};

TEST_F(GwCloudCmd, ResetInBothFormsStoresTellsAndReboots)
{
    struct Case {
        const char *name;
        const char *data;
        const char *top;
        u8 stat;
        int type;
    };
    // Only a type beside data selects the factory reset. The second row puts reset_factory inside
    // data and ends registered with reset type 1, just like the unrelated type unbind.
    const Case cases[] = {
        {"type at the top: reset to factory", "{}", R"({"type":"Reset_Factory"})", GW_WSM_UNREGISTERED, 3},
        {"type inside data: unactivation", R"({"type":"reset_factory"})", "{}", GW_WSM_REGISTERED, 1},
        {"another type: unactivation", "{}", R"({"type":"unbind"})", GW_WSM_REGISTERED, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row builds and tears down its own environment inside the one that the test
        // framework already set up, so SetUp and TearDown have to bear being called repeatedly.
        SetUp();
        start({1, GW_WF_START_SMART, GW_NC_TP_SMART_CLOSED, 0, GW_WSM_ACTIVATED});
        bind_sub(kSubA);
        // Taken after the gateway has started and the device is bound, so that only a notice
        // caused by the reset itself could change the count.
        const int told = envelopes("vexo.device.reset");
        ASSERT_GE(send(11, c.data, c.top), 0);
        // The checks below do not wait, so they rely on the reboot being the last step: by then
        // the state is stored and the callbacks have run.
        ASSERT_TRUE(wait_until([] { return seen().reboots == 1; }));
        const gw_wsm_s w = stored_wsm();
        EXPECT_EQ(w.stat, c.stat);
        EXPECT_EQ(w.nc_tp, GW_NC_TP_SMART);
        EXPECT_EQ(std::string(w.ssid), "");
        EXPECT_EQ(memory_wsm().stat, c.stat);
        EXPECT_EQ(seen().states, std::vector<int>({0}));
        EXPECT_EQ(seen().resets, std::vector<int>({c.type}));
        EXPECT_EQ(seen().events, std::vector<int>({c.type}));
        EXPECT_EQ(envelopes("vexo.device.reset"), told);  // the cloud asked: it is not told
        // Compares two booleans: the sub-device's record must be gone after the factory reset and
        // still present after an unactivation. Position 0 in rfind makes it a prefix test.
        EXPECT_EQ(stored(std::string("ddi-") + kSubA).rfind("<absent", 0) == 0, c.stat == GW_WSM_UNREGISTERED);
        TearDown();
    }
}

TEST_F(GwCloudCmd, SubDeviceUnbindAndReset)
{
    start();
    bind_sub(kSubA);
    bind_sub(kSubB);
    // With the type beside data the device is reported as a reset, without it as a deletion. The
    // unknown ids and the missing cid must leave no entry, which the exact list comparisons below
    // confirm.
    ASSERT_GE(send(8, R"({"cid":"subdev00000a"})", R"({"type":"reset_factory"})"), 0);
    ASSERT_GE(send(8, R"({"cid":"subdev00000b"})"), 0);
    ASSERT_GE(send(8, R"({"cid":"nosuchdev001"})"), 0);
    ASSERT_GE(send(8, R"({"cid":"nosuchdev002"})", R"({"type":"reset_factory"})"), 0);
    ASSERT_GE(send(8, R"({})"), 0);
    // The order matters: settle() shows that the session thread has handled the commands, and only
    // then can drain() wait for the work they queued.
    settle();
    drain();
    const Seen s = seen();
    EXPECT_EQ(s.dev_resets, std::vector<std::string>({kSubA}));
    EXPECT_EQ(s.dev_dels, std::vector<std::string>({kSubB}));
    std::vector<std::string> dels = s.store_dels;
    // Sorted because the test does not fix the order in which the two devices leave the store.
    std::sort(dels.begin(), dels.end());
    EXPECT_EQ(dels, std::vector<std::string>({kSubA, kSubB}));
    EXPECT_EQ(get_dev_cntl(kSubA), nullptr);
    EXPECT_EQ(get_dev_cntl(kSubB), nullptr);
    EXPECT_EQ(stored(std::string("ddi-") + kSubB).rfind("<absent", 0), 0u);
}

TEST_F(GwCloudCmd, RateRuleChangeFetchesAndAcknowledges)
{
    start();
    cloud_sim::Answer cfg;
    cfg.result = R"({"rateRule":{"rules":[{"time":86400,"limit":500,"dpIds":[]}],"ackId":"4711"}})";
    // Scripted before the command is sent, because the gateway fetches the configuration as soon
    // as it handles the notice.
    sim_->script("vexo.device.dynamic.config.get", cfg);
    const int gets = envelopes("vexo.device.dynamic.config.get");
    ASSERT_GE(send(27, R"({"cfgType":"RATERULE"})"), 0);
    // The acknowledgement follows the fetch, so waiting for it covers both requests.
    ASSERT_TRUE(wait_until([&] { return envelopes("vexo.device.dynamic.config.ack") == 1; }));
    EXPECT_EQ(envelopes("vexo.device.dynamic.config.get"), gets + 1);
    EXPECT_NE(last_body("vexo.device.dynamic.config.get").find("rateRule"), std::string::npos);
    // The cloud's answer carries ackId as the text "4711", but the acknowledgement must return it
    // as a number, without quotes.
    EXPECT_NE(last_body("vexo.device.dynamic.config.ack").find(R"("ackId":4711)"), std::string::npos);

    vexo_test::LogCapture log;
    ASSERT_GE(send(27, R"({"cfgType":"schema"})"), 0);
    ASSERT_GE(send(27, R"({"cfgType":"timezone"})"), 0);
    ASSERT_GE(send(27, R"({"other":1})"), 0);
    settle();
    // The schema notice shows up only as one log line. Neither it, the timezone notice nor the
    // command without cfgType may add a fetch or an acknowledgement.
    EXPECT_EQ(log.count("Rev Schema Upgrade Cmd"), 1);
    EXPECT_EQ(envelopes("vexo.device.dynamic.config.get"), gets + 1);
    EXPECT_EQ(envelopes("vexo.device.dynamic.config.ack"), 1);
}

TEST_F(GwCloudCmd, SummerTableUpTo256CharactersIsStored)
{
    start();
    // One window whose compact text is exactly 256 characters, and 257.
    const std::string exact = "[[\"" + std::string(250, 'a') + "\"]]";
    // The brackets and quotes take 3 characters on each side, so 250 letters give 3 + 250 + 3 =
    // 256 and 251 letters give 257.
    const std::string over = "[[\"" + std::string(251, 'a') + "\"]]";
    ASSERT_EQ(exact.size(), 256u);
    ASSERT_GE(send(41, R"({"dstIntervals":)" + exact + "}"), 0);
    settle();
    gw_actv_if_s ai{};
    ASSERT_EQ(wd_gw_actv_if_read(&ai), 0);
    // Checked twice, first in the stored record and then in the copy taken from the running
    // gateway, since the command has to update both.
    EXPECT_EQ(std::string(ai.s_time_z), exact);
    gw_cntl_copy_actv_if(&ai);
    EXPECT_EQ(std::string(ai.s_time_z), exact);
    ASSERT_GE(send(41, R"({"dstIntervals":)" + over + "}"), 0);
    ASSERT_GE(send(41, R"({"other":[]})"), 0);
    settle();
    ASSERT_EQ(wd_gw_actv_if_read(&ai), 0);
    // A table that is too long is dropped whole, neither cut to fit nor allowed to clear the old
    // one. A command without dstIntervals also leaves the stored table alone.
    EXPECT_EQ(std::string(ai.s_time_z), exact);
}

TEST_F(GwCloudCmd, WakeupMarksOnlyKnownDevices)
{
    start();
    bind_sub(kSubA);
    bind_sub(kSubB);
    ASSERT_GE(send(102, R"({"cacheDevs":["subdev00000a","nosuchdev001"]})"), 0);
    settle();
    // Held over both lookups and the reads of the flags, because get_dev_cntl_unlock is used here
    // in place of the ordinary lookup.
    gw_dev_lock();
    EXPECT_EQ(get_dev_cntl_unlock(kSubA)->wakeup, 1u);
    EXPECT_EQ(get_dev_cntl_unlock(kSubB)->wakeup, 0u);
    gw_dev_unlock();
}

TEST_F(GwCloudCmd, PermitJoinAnswersAsTheHostAndTheLimitSay)
{
    start();
    struct Case {
        const char *name;
        const char *data;
        int host;       // the host's answer
        u32 max;        // sub-device limit
        const char *join;   // what the host got, "" none
        const char *answer; // protocol 201 data, "" none
    };
    // Command type 1 reaches the host as 3, type 2 as 1 and type 0 as 255, while time 0 turns
    // permit into 0. At the limit the host is not asked and the answer carries an errorCode, but
    // stopping still goes through. A refusal by the host produces no answer.
    const Case cases[] = {
        {"accepted", R"({"type":1,"time":60})", 1, 200, "3:1:60", R"({"type":"0"})"},
        {"all types, refused by the host", R"({"type":0,"time":30})", 0, 200, "255:1:30", ""},
        {"unknown type", R"({"type":3,"time":30})", 1, 200, "", ""},
        {"limit reached", R"({"type":2,"time":30})", 1, 1, "", R"({"type":0,"errorCode":1})"},
        {"stop joining at the limit", R"({"type":2,"time":0})", 1, 1, "1:0:0", R"({"type":"0"})"},
        {"time missing", R"({"type":2})", 1, 200, "", ""},
    };
    // This one device is what makes a limit of 1 count as reached in the fourth and fifth rows.
    bind_sub(kSubA);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_seen();
        set_join_answer(c.host);
        gw_set_subdev_max_cnt(c.max);
        const size_t before = answers(201).size();
        ASSERT_GE(send(200, c.data), 0);
        // Rows that expect no answer cannot wait for one, so a later query is used to show that
        // the command has been handled.
        settle();
        const Seen s = seen();
        EXPECT_EQ(s.joins, *c.join ? std::vector<std::string>({c.join}) : std::vector<std::string>());
        const auto got = answers(201);
        ASSERT_EQ(got.size(), before + (*c.answer ? 1 : 0));
        if (*c.answer) {
            EXPECT_EQ(got.back(), c.answer);
        }
    }
}

TEST_F(GwCloudCmd, GroupAndSceneOperationsAreQueuedAndAnswered)
{
    start();
    // The host's refusal of b must come back as 3 in the second place of rets, since results keep
    // the order of cids.
    set_grp_answer("b", 3);
    ASSERT_GE(send(202, R"({"action":0,"cids":["a","b"],"gid":"12"})"), 0);
    ASSERT_TRUE(wait_answers(203, 1));
    EXPECT_EQ(answers(203).back(), R"({"action":0,"cids":["a","b"],"rets":[0,3],"gid":"12"})");
    // The scene's DP for a was recorded while the scene was set up.
    ASSERT_EQ(group_scene_add_scene_tmp("a", 1), 0);
    ASSERT_GE(send(204, R"({"action":0,"cids":["a"],"gid":"3","sid":"9"})"), 0);
    ASSERT_TRUE(wait_answers(205, 1));
    EXPECT_EQ(answers(205).back(), R"({"action":0,"cids":["a"],"rets":[0],"sid":"9","gid":"3"})");
    const Seen s = seen();
    // The last entry comes from the scene command: adding a to scene 9 also asks the host to add
    // it to group 3.
    EXPECT_EQ(s.grp_calls, std::vector<std::string>({"0:a:12", "0:b:12", "0:a:3"}));
    EXPECT_EQ(s.scene_calls, std::vector<std::string>({"0:a:3:9"}));
    // The member store holds what the host accepted.
    char dev[26] = {};
    // The arguments are group, scene and index, with scene 0 for plain group membership. Group 12
    // has a at index 0 and nothing at index 1.
    ASSERT_EQ(get_one_dev_by_group_scene(12, 0, 0, dev), 0);
    EXPECT_STREQ(dev, "a");
    EXPECT_EQ(get_one_dev_by_group_scene(12, 0, 1, dev), -1) << "b was refused by the host";
    ASSERT_EQ(get_one_dev_by_group_scene(3, 9, 0, dev), 0);
    EXPECT_STREQ(dev, "a");
    EXPECT_EQ(group_scene_del_store_by_dev("a"), 0);
}

// What the local linkage module was asked: "exe:<id>" for a run on request,
// "update:<type, id, notice type>" for a single-rule notice, from its log
// lines.
std::vector<std::string> linkage_calls(const vexo_test::LogCapture &log)
{
    std::vector<std::string> calls;
    for (std::string line : log.lines()) {
        // Strips the line ending. On a line of nothing but line-ending characters the search gives
        // npos, and npos + 1 wraps to 0, which empties the line.
        line.erase(line.find_last_not_of("\r\n") + 1);
        const size_t exe = line.find("] scene:");
        const size_t run = line.find(" run on request");
        // The spelling has to match the log text exactly, or update notices would go uncollected.
        const size_t upd = line.find("] Scene linkage update signgle ");
        const size_t cnt = line.find(" update_cnt:");
        if (exe != std::string::npos && run != std::string::npos) {
            // The first marker is 8 characters long. In "] scene:rule77 run on request" exe is 0
            // and run is 14, so 14 - 0 - 8 = 6 characters are taken, giving rule77. The update
            // marker below is 31 characters long.
            calls.push_back("exe:" + line.substr(exe + 8, run - exe - 8));
        } else if (upd != std::string::npos && cnt != std::string::npos) {
            calls.push_back("update:" + line.substr(upd + 31, cnt - upd - 31));
        }
    }
    return calls;
}

TEST_F(GwCloudCmd, ScenesAndLinkageRunLocally)
{
    vexo_test::LogCapture log;
    start();
    ASSERT_GE(send(206, R"({"gid":"3","sid":"9"})"), 0);
    ASSERT_GE(send(206, R"({"gid":"3"})"), 0);
    ASSERT_GE(send(403, R"({"sceneId":"rule77"})"), 0);
    ASSERT_GE(send(403, R"({"scene":"x"})"), 0);
    ASSERT_GE(send(49, R"({"ruleId":"r1","noticeType":1})"), 0);
    ASSERT_GE(send(100, R"({"qelm":"a","ver":"1.0","params":{}})"), 0);
    settle();
    const Seen s = seen();
    // Running a scene reaches the host as action 2 with an id of sixteen F characters instead of a
    // single device. The command without sid adds no call.
    EXPECT_EQ(s.scene_calls, std::vector<std::string>({"2:FFFFFFFFFFFFFFFF:3:9"}));
    // The rule notice names no rule type and is logged with 0. The command with scene instead of
    // sceneId runs nothing.
    EXPECT_EQ(linkage_calls(log), std::vector<std::string>({"exe:rule77", "update:rule_type:0 ruleId:r1 nt_type:1"}));
}

TEST_F(GwCloudCmd, SignalAndNetworkModeQueries)
{
    start();
    const size_t before = answers(23).size();
    ASSERT_GE(send(22, R"({"reqType":"sigQry"})"), 0);
    ASSERT_GE(send(22, R"({"reqType":"logQry"})"), 0);
    ASSERT_GE(send(22, R"({"reqType":"netMode"})"), 0);
    // Three queries but two answers, as logQry gets none. The netMode query is sent last, so its
    // answer also shows that logQry was passed over.
    ASSERT_TRUE(wait_answers(23, before + 2));
    const auto got = answers(23);
    EXPECT_EQ(std::vector<std::string>(got.begin() + static_cast<long>(before), got.end()),
              std::vector<std::string>({R"({"reqType":"sigQry","data":{"signal":0}})",
                                        R"({"reqType":"netMode","data":{"netMode":""}})"}));
}

}  // namespace
}  // namespace reset_test
