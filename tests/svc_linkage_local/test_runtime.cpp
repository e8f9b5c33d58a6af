// The linkage runtime end to end: host reports into the report pass, due
// rules through the work queue, their actions through the real DP engine to
// the recording host.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fake_clock.h"
#include "linkage_host.h"
#include "linkage_test_util.h"
#include "log_capture.h"
#include "scene_linkage.h"
#include "scene_linkage_detect.h"
#include "scene_linkage_exec.h"
#include "scene_linkage_runtime.h"
#include "sys_timer.h"
#include "uni_hashmap.h"
#include "uni_log.h"
#include "uni_work_queue.h"
#include "vexo_guard.h"
#include "wait_until.h"

using namespace linkage_test;

namespace
{

std::string dp_cond(const char *dev, int dp, const char *op, const std::string &value, int trigger = 0)
{
    return R"({"condType":1,"entityType":1,"trigger":)" + std::to_string(trigger) + R"(,"nodeId":")" + dev +
           R"(","expr":[["$dp)" + std::to_string(dp) + R"(",")" + op + R"(",)" + value + "]]}";
}

std::string issue(const char *dev, const std::string &dps)
{
    return R"({"actionExecutor":"dpIssue","nodeId":")" + std::string(dev) + R"(","executorProperty":)" + dps + "}";
}

std::string trigger_of(const std::string &id)
{
    return R"({"actionExecutor":"ruleTrigger","entityId":")" + id + R"("})";
}

std::string delay_of(int seconds)
{
    return R"({"actionExecutor":"delay","executorProperty":{"minutes":"0","seconds":")" + std::to_string(seconds) +
           R"("}})";
}

std::string rule_text(const std::string &id, const std::vector<std::string> &conds,
                      const std::vector<std::string> &actions, int match = 1)
{
    auto join = [](const std::vector<std::string> &v) {
        std::string s;
        for (const std::string &e : v) {
            s += (s.empty() ? "" : ",") + e;
        }
        return s;
    };
    std::string text = R"({"id":")" + id + R"(","actions":[)" + join(actions) + "]";
    if (!conds.empty()) {
        text += R"(,"matchType":)" + std::to_string(match) + R"(,"conditions":[)" + join(conds) + "]";
    }
    return text + "}";
}

std::vector<std::string> cmd_texts()
{
    host_flush();
    std::vector<std::string> out;
    for (const HostCmd &c : host_cmds()) {
        out.push_back(std::to_string(c.src) + "|" + c.cid + "|" + c.dps);
    }
    return out;
}

// Errors only while it lives: with debug lines off, the report pass takes
// the paths a gateway's takes.
struct ErrorsOnly {
    u32 level = LOG_LEVEL_DEBUG;
    ErrorsOnly()
    {
        GetLogManageAttr(&level);
        SetLogManageAttr(LOG_LEVEL_ERR);
    }
    ~ErrorsOnly() { SetLogManageAttr(static_cast<i32>(level)); }
    ErrorsOnly(const ErrorsOnly &) = delete;
    ErrorsOnly &operator=(const ErrorsOnly &) = delete;
};

// A report of DPs 1 .. n, each with the value v.
std::string many_members(int n, int v)
{
    std::string text = "{";
    for (int i = 1; i <= n; ++i) {
        text += (i > 1 ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(v);
    }
    return text + "}";
}

class Runtime : public ModuleTest
{
   protected:
    void SetUp() override
    {
        ModuleTest::SetUp();
        set_clock(utc(2026, 3, 2, 12, 0, 0));
        host_clear();
    }
    void add(const std::string &text, u8 type = 0)
    {
        ASSERT_EQ(__scene_linkage_parse_and_add_2_mag(text.c_str(), type, nullptr), 0) << text;
    }
    // Waits until the worker finished n runs of the rule.
    bool runs(const vexo_test::LogCapture &log, const std::string &id, int n)
    {
        return vexo_test::wait_until([&] { return log.count("execute scene:" + id + " finish") >= n; });
    }
    u8 state(const char *id, u32 idx = 0)
    {
        vexo::MutexGuard lock(scene_lnkage_mag.mutex);
        return __get_ll_rule_all_type(id)->conds->conds[idx].stat;
    }
    // The last number a rule's condition took from a report.
    i32 heard(const char *id, u32 idx = 0)
    {
        vexo::MutexGuard lock(scene_lnkage_mag.mutex);
        return __get_ll_rule_all_type(id)->conds->conds[idx].cur_val.i;
    }
};

// A host report makes the rule due; its commands reach the host with source
// 3, at least 30 ms apart, and an edge condition that stays true does not run
// it again until a false report was seen.
TEST_F(Runtime, ReportRunsRuleOnceAndPacesItsCommands)
{
    vexo_test::LogCapture log;
    add(rule_text("r", {dp_cond(kSensor, 1, "==", "true")},
                  {issue(kLamp, R"({"1":true})"), issue(kPlug, R"({"2":42})"), issue(kLamp, R"({"3":"warm"})")}));
    const u64 reported = static_cast<u64>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    EXPECT_EQ(dp_condition_detect(kSensor, R"({"1":true})", 0, 0), 0);
    ASSERT_TRUE(runs(log, "r", 1));
    EXPECT_EQ(cmd_texts(), (std::vector<std::string>{"3|lamp|1:true", "3|plug|2:42", "3|lamp|3:\"warm\""}));
    const std::vector<HostCmd> cmds = host_cmds();
    ASSERT_EQ(cmds.size(), 3u);
    // Commands reach the host through the DP engine's queue, so only the
    // last one's arrival is bound by the two 30 ms pauses before it was sent.
    EXPECT_GE(cmds[2].wall_ms - reported, 58u);
    EXPECT_EQ(state("r"), CS_EXECUTED);

    EXPECT_EQ(dp_condition_detect(kSensor, R"({"1":true})", 0, 0), 0);
    EXPECT_EQ(state("r"), CS_EXECUTED);
    EXPECT_EQ(dp_condition_detect(kSensor, R"({"1":false})", 0, 0), 0);
    EXPECT_EQ(state("r"), CS_INVALID);
    vexo_test::fake_clock_advance(3000);
    EXPECT_EQ(dp_condition_detect(kSensor, R"({"1":true})", 0, 0), 0);
    ASSERT_TRUE(runs(log, "r", 2));
    EXPECT_EQ(log.count("condition set is ok,then execute action set. scene:r"), 2);
    EXPECT_EQ(cmd_texts().size(), 6u);
}

// Every rule that watches the reporting device, has a daily window and
// whose condition the report leaves true asks for the local time (the
// window is closed: none runs); one report reads the clock the same few
// times whether one such rule or forty are stored. (Log lines read the
// clock for their stamps: only errors are logged meanwhile.)
TEST_F(Runtime, OneReportReadsTheClockOnceForAllItsRules)
{
    const ErrorsOnly quiet;
    const auto reads_of_one_report = [] {
        const u64 before = vexo_test::fake_clock_reads_here();
        EXPECT_EQ(dp_condition_detect(kSensor, R"({"2":5})", 0, 0), 0);
        return vexo_test::fake_clock_reads_here() - before;
    };
    const auto add_watchers = [this](int from, int to) {
        for (int i = from; i < to; ++i) {
            std::string text = rule_text("w" + std::to_string(i), {dp_cond(kSensor, 2, ">=", "1")},
                                         {issue(kLamp, R"({"1":true})")});
            text.insert(text.size() - 1, R"(,"timeCond":{"loops":127,"sTm":"00:00","eTm":"00:01"})");
            add(text);
        }
    };
    add_watchers(0, 1);
    const u64 one = reads_of_one_report();
    add_watchers(1, 40);
    const u64 forty = reads_of_one_report();
    EXPECT_GT(one, 0u);
    EXPECT_EQ(forty, one);
}

// A report reaches the conditions of its own device only: an id and a
// longer one beginning with it that share a bucket of the map, one of the
// longest ids a condition takes (25 characters) and one a character
// shorter; an id longer than any condition's reaches none.
TEST_F(Runtime, ReportReachesOnlyItsOwnDevicesConditions)
{
    const ErrorsOnly quiet;
    hashmap_s *map = scene_lnkage_mag.cond_map[0];
    std::string longer;
    for (int n = 0; longer.empty(); ++n) {
        const std::string id = "dev" + std::to_string(n);
        if (hashmap_hash_int(map, id.c_str()) == hashmap_hash_int(map, "dev")) {
            longer = id;
        }
    }
    const std::string ids[] = {"dev", longer, std::string(25, 'd'), std::string(24, 'd')};
    for (size_t i = 0; i < 4; ++i) {
        add(rule_text("p" + std::to_string(i), {dp_cond(ids[i].c_str(), 2, ">=", "1000")},
                      {issue(kLamp, R"({"1":true})")}));
    }
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(ids[i]);
        const i32 value = 10 + static_cast<i32>(i);
        EXPECT_EQ(dp_condition_detect(ids[i].c_str(), ("{\"2\":" + std::to_string(value) + "}").c_str(), 0, 0), 0);
        for (size_t j = 0; j < 4; ++j) {
            EXPECT_EQ(heard(("p" + std::to_string(j)).c_str()), j <= i ? 10 + static_cast<i32>(j) : 0) << j;
        }
    }
    EXPECT_EQ(dp_condition_detect(std::string(26, 'd').c_str(), R"({"2":99})", 0, 0), -1);
    EXPECT_EQ(heard("p2"), 12);
}

// A condition the report leaves false settles only the rules it decides
// alone; the others are still tested: an OR rule whose other condition
// holds runs once its window opens, and a rule's timer condition still
// follows the clock.
TEST_F(Runtime, FalseConditionStillTestsRulesItDoesNotDecide)
{
    std::string either =
        rule_text("either", {dp_cond(kSensor, 2, ">", "10", 1), dp_cond(kSensor, 1, "==", "true")},
                  {issue(kLamp, R"({"1":true})")});
    either.insert(either.size() - 1, R"(,"timeCond":{"loops":127,"sTm":"12:30","eTm":"13:00"})");
    add(either);
    add(rule_text("timed",
                  {dp_cond(kSensor, 1, "==", "true"),
                   R"({"condType":3,"entityType":6,"expr":[{"loops":"1111111","time":"12:00"}]})"},
                  {issue(kPlug, R"({"1":true})")}, 2));
    add(rule_text("alone", {dp_cond(kSensor, 1, "==", "true")}, {issue(kPlug, R"({"2":1})")}));
    const auto report = [](const char *dps) {
        const ErrorsOnly quiet;
        return dp_condition_detect(kSensor, dps, 0, 0);
    };

    EXPECT_EQ(report(R"({"1":false})"), 0);
    EXPECT_EQ(state("timed", 1), CS_READY);
    EXPECT_EQ(state("alone"), CS_INVALID);

    // Before the window: the held condition waits in its rule.
    EXPECT_EQ(report(R"({"2":50})"), 0);
    EXPECT_EQ(state("either"), CS_READY);
    vexo_test::fake_clock_advance(31 * 60 * 1000);
    EXPECT_EQ(report(R"({"1":false})"), 0);
    EXPECT_TRUE(vexo_test::wait_until([] { return !cmd_texts().empty(); }));
    EXPECT_EQ(cmd_texts(), (std::vector<std::string>{"3|lamp|1:true"}));
}

TEST_F(Runtime, ReportPassRefusals)
{
    add(rule_text("r", {dp_cond(kSensor, 1, "==", "true")}, {issue(kLamp, R"({"1":true})")}));
    EXPECT_EQ(dp_condition_detect("nobody", R"({"1":true})", 0, 0), -1);
    EXPECT_EQ(dp_condition_detect(nullptr, R"({"1":true})", 0, 0), -2);
    EXPECT_EQ(dp_condition_detect(kSensor, nullptr, 0, 0), -2);
    EXPECT_EQ(dp_condition_detect(kSensor, R"({"1":true})", 0, 2), -2);
    EXPECT_EQ(dp_condition_detect(kSensor, R"({"1":tr)", 0, 0), -8);
    scene_linkage_module_uninit();
    EXPECT_EQ(dp_condition_detect(kSensor, R"({"1":true})", 0, 0), 0);
}

// One condition against one report: the state it is left in and whether
// its rule's detection ran.
struct DpCase {
    const char *name;
    std::string cond;
    const char *report;
    u8 state;
    bool due;
};

class DpExpression : public Runtime, public ::testing::WithParamInterface<DpCase>
{
};

TEST_P(DpExpression, SetsStateAndDetects)
{
    vexo_test::LogCapture log;
    const DpCase &c = GetParam();
    add(rule_text("x", {c.cond}, {issue(kLamp, R"({"1":true})")}));
    EXPECT_EQ(dp_condition_detect(kSensor, c.report, 0, 0), 0);
    EXPECT_EQ(log.count("condition set is ok,then execute action set. scene:x"), c.due ? 1 : 0);
    if (c.due) {
        // Ready, and executed once the worker has started the run.
        ASSERT_TRUE(runs(log, "x", 1));
        EXPECT_EQ(state("x"), CS_EXECUTED);
    } else {
        EXPECT_EQ(state("x"), c.state);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DpExpression,
    ::testing::Values(DpCase{"BoolTrue", dp_cond(kSensor, 1, "==", "true"), R"({"1":true})", CS_READY, true},
                      DpCase{"BoolFalse", dp_cond(kSensor, 1, "==", "true"), R"({"1":false})", CS_INVALID, false},
                      DpCase{"OtherDp", dp_cond(kSensor, 1, "==", "true"), R"({"2":true})", CS_INVALID, false},
                      DpCase{"Greater", dp_cond(kSensor, 2, ">", "20"), R"({"2":21})", CS_READY, true},
                      DpCase{"NotGreater", dp_cond(kSensor, 2, ">", "20"), R"({"2":20})", CS_INVALID, false},
                      DpCase{"AtMost", dp_cond(kSensor, 2, "<=", "-3"), R"({"2":-3})", CS_READY, true},
                      DpCase{"TextForInt", dp_cond(kSensor, 2, "==", "5"), R"({"2":"5"})", CS_INVALID, false},
                      DpCase{"TextEqual", dp_cond(kSensor, 3, "==", R"("On")"), R"({"3":"On"})", CS_READY, true},
                      DpCase{"TextCase", dp_cond(kSensor, 3, "==", R"("On")"), R"({"3":"on"})", CS_INVALID, false},
                      DpCase{"LaterMember", dp_cond(kSensor, 2, ">=", "7"), R"({"1":true,"2":7})", CS_READY,
                             true},
                      // Beyond the members whose ids a pass reads up front.
                      DpCase{"SeventiethMember", dp_cond(kSensor, 70, ">=", "7"),
                             [] {
                                 static const std::string text = many_members(70, 7);
                                 return text.c_str();
                             }(),
                             CS_READY, true}),
    [](const ::testing::TestParamInfo<DpCase> &info) { return std::string(info.param.name); });

// A repeat condition makes its rule due on every true report.
TEST_F(Runtime, RepeatConditionRunsOnEveryTrueReport)
{
    vexo_test::LogCapture log;
    add(rule_text("rep", {dp_cond(kSensor, 2, ">", "10", 1)}, {issue(kLamp, R"({"2":1})")}));
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(dp_condition_detect(kSensor, R"({"2":50})", 0, 0), 0);
        ASSERT_TRUE(runs(log, "rep", i));
        vexo_test::fake_clock_advance(3000);
    }
    EXPECT_EQ(cmd_texts().size(), 3u);
}

// A bool condition with ">" cannot be evaluated: it is skipped (and the pass
// answers -2), while the other condition watching the same DP still hears
// the report and its rule runs.
TEST_F(Runtime, UnusableConditionIsSkippedAlone)
{
    vexo_test::LogCapture log;
    add(rule_text("good", {dp_cond(kSensor, 1, "==", "true")}, {issue(kLamp, R"({"1":true})")}));
    add(rule_text("bad", {dp_cond(kSensor, 1, ">", "true")}, {issue(kPlug, R"({"1":true})")}));
    EXPECT_EQ(dp_condition_detect(kSensor, R"({"1":true})", 0, 0), -2);
    EXPECT_EQ(log.count("condition is invalid dp_exp.tp:0 dp_exp.oper:1"), 1);
    ASSERT_TRUE(runs(log, "good", 1));
    EXPECT_EQ(cmd_texts(), (std::vector<std::string>{"3|lamp|1:true"}));
}

// [A, delay 5 s, B]: A at once, B only when the timer's 5 s have passed on
// the test tick.
TEST_F(Runtime, DelayContinuesFromTheTimer)
{
    vexo_test::LogCapture log;
    const i32 timers = sys_get_timer_num();
    add(rule_text("d", {}, {issue(kLamp, R"({"1":true})"), delay_of(5), issue(kPlug, R"({"1":false})")}));
    EXPECT_EQ(scene_linkage_scene_exe("d"), 0);
    EXPECT_EQ(cmd_texts(), (std::vector<std::string>{"3|lamp|1:true"}));
    EXPECT_EQ(sys_get_timer_num(), timers + 1);
    vexo_test::fake_clock_advance(4000);
    EXPECT_EQ(cmd_texts().size(), 1u);
    vexo_test::fake_clock_advance(1000);
    ASSERT_TRUE(vexo_test::wait_until([&] { return cmd_texts().size() == 2; }));
    EXPECT_EQ(cmd_texts()[1], "3|plug|1:false");
    ASSERT_TRUE(vexo_test::wait_until([&] { return sys_get_timer_num() == timers; }));
}

// A continuation whose rule was deleted meanwhile runs nothing.
TEST_F(Runtime, DelayOfDeletedRuleRunsNothing)
{
    vexo_test::LogCapture log;
    const i32 timers = sys_get_timer_num();
    add(rule_text("d", {}, {issue(kLamp, R"({"1":true})"), delay_of(2), issue(kPlug, R"({"1":false})")}));
    EXPECT_EQ(scene_linkage_scene_exe("d"), 0);
    {
        vexo::MutexGuard lock(scene_lnkage_mag.mutex);
        linkage_rule_s *r = __get_ll_rule("d", 0);
        __delete_scene_linkage_2_manage(r, 0);
        __free_scene_linkage(r);
    }
    vexo_test::fake_clock_advance(2000);
    ASSERT_TRUE(log.wait_for("rule_id:d not find"));
    ASSERT_TRUE(vexo_test::wait_until([&] { return sys_get_timer_num() == timers; }));
    EXPECT_EQ(cmd_texts().size(), 1u);
}

// Rule-trigger chains that lead back into a running rule end: every rule of
// the cycle runs its command once and the trigger back is skipped.
struct CycleCase {
    const char *name;
    int length;
};

class Cycles : public Runtime, public ::testing::WithParamInterface<CycleCase>
{
};

TEST_P(Cycles, EndWithEachRuleRunOnce)
{
    vexo_test::LogCapture log;
    const int n = GetParam().length;
    for (int i = 0; i < n; ++i) {
        const std::string next = "c" + std::to_string((i + 1) % n);
        add(rule_text("c" + std::to_string(i), {},
                      {issue(kLamp, R"({"2":)" + std::to_string(i) + "}"), trigger_of(next)}));
    }
    EXPECT_EQ(scene_linkage_scene_exe("c0"), 0);
    EXPECT_EQ(cmd_texts().size(), static_cast<size_t>(n));
    EXPECT_EQ(log.count("rule:c0 is running, trigger skipped"), 1);
}

INSTANTIATE_TEST_SUITE_P(Table, Cycles,
                         ::testing::Values(CycleCase{"One", 1}, CycleCase{"Two", 2}, CycleCase{"Three", 3}),
                         [](const ::testing::TestParamInfo<CycleCase> &info) { return std::string(info.param.name); });

// A straight chain deeper than eight nested runs stops there.
TEST_F(Runtime, TriggerChainStopsAtEightLevels)
{
    vexo_test::LogCapture log;
    for (int i = 0; i < 12; ++i) {
        add(rule_text("n" + std::to_string(i), {},
                      {issue(kLamp, R"({"2":)" + std::to_string(i) + "}"), trigger_of("n" + std::to_string(i + 1))}));
    }
    EXPECT_EQ(scene_linkage_scene_exe("n0"), 0);
    EXPECT_EQ(cmd_texts().size(), 8u);
    EXPECT_EQ(log.count("rule:n8 nested too deep, trigger skipped"), 1);
}

// Actions before an unsupported type run, the rest do not; a group scene
// repeated in one list is run once; a command whose DP already holds the
// value is dropped only with the check flag.
TEST_F(Runtime, ListEndsAtUnsupportedTypeAndSkipsRepeats)
{
    add(rule_text("g", {},
                  {R"({"actionExecutor":"dpIssue","nodeId":"lamp","executorProperty":{"1":true},)"
                   R"("extraProperty":{"gid":"12","sid":"3"}})",
                   R"({"actionExecutor":"dpIssue","nodeId":"lamp","executorProperty":{"1":true},)"
                   R"("extraProperty":{"gid":"12","sid":"3"}})",
                   R"({"actionExecutor":"dpIssue","nodeId":"lamp","executorProperty":{"1":true},)"
                   R"("extraProperty":{"gid":"12","sid":"4"}})",
                   issue(kPlug, R"({"2":5})")}));
    {
        vexo::MutexGuard lock(scene_lnkage_mag.mutex);
        __get_ll_rule("g", 0)->actions->actions[3].ac_tp = 9;
    }
    EXPECT_EQ(scene_linkage_scene_exe("g"), 0);
    ASSERT_TRUE(vexo_test::wait_until([] { return host_scenes().size() == 2; }));
    EXPECT_EQ(host_scenes(), (std::vector<std::string>{"12/3", "12/4"}));
    EXPECT_TRUE(cmd_texts().empty());
    vexo::MutexGuard lock(scene_lnkage_mag.mutex);
    __get_ll_rule("g", 0)->actions->actions[3].ac_tp = AT_DP_ISSUE;
}

TEST_F(Runtime, CheckFlagDropsCommandsThatChangeNothing)
{
    host_set_cache_bool(kLamp, 1, true);
    add(rule_text("k", {},
                  {R"({"actionExecutor":"dpIssue","nodeId":"lamp","executorProperty":{"1":true},)"
                   R"("strategyProperty":{"check":true}})",
                   issue(kLamp, R"({"1":true})"),
                   R"({"actionExecutor":"toggle","nodeId":"lamp","executorProperty":{"1":""}})",
                   R"({"actionExecutor":"toggle","nodeId":"lamp","executorProperty":{"2":""}})"}));
    EXPECT_EQ(scene_linkage_scene_exe("k"), 0);
    // The checked command is dropped, the plain one sent; the toggle of the
    // bool DP sends the inverse of the pending command, the value DP none.
    EXPECT_EQ(cmd_texts(), (std::vector<std::string>{"3|lamp|1:true", "3|lamp|1:false"}));
}

// Multi-control: a member's report sets the group value and every member
// is driven to it in its own form; the value the group drove a member to
// does not start it again.
TEST_F(Runtime, MultiControlDrivesEveryMember)
{
    vexo_test::LogCapture log;
    const std::string src = R"({"condType":2,"entityType":1,"nodeId":"sensor","expr":[["$dp2"]]})";
    auto member = [](const char *dev, int dp) {
        return R"({"actionExecutor":"multiContrilGroup","nodeId":")" + std::string(dev) + R"(","dpId":)" +
               std::to_string(dp) + "}";
    };
    add(rule_text("m", {src}, {member(kSensor, 2), member(kLamp, 4), member(kPlug, 1), member(kPlug, 2)}));
    EXPECT_EQ(dp_condition_detect(kSensor, R"({"2":2})", 0, 0), 0);
    ASSERT_TRUE(runs(log, "m", 1));
    EXPECT_EQ(cmd_texts(), (std::vector<std::string>{"3|sensor|2:2", "3|lamp|4:#2", "3|plug|1:true", "3|plug|2:2"}));
    EXPECT_EQ(dp_condition_detect(kSensor, R"({"2":2})", 0, 0), 0);
    EXPECT_EQ(log.count("multi is same."), 1);
    // Group value 5 has no name in the enum member's list of three.
    EXPECT_EQ(dp_condition_detect(kSensor, R"({"2":5})", 0, 0), 0);
    ASSERT_TRUE(runs(log, "m", 2));
    EXPECT_EQ(log.count("Multi enum cid:lamp dp:4 has no name at 5, skipped"), 1);
    EXPECT_EQ(cmd_texts().size(), 7u);
}

// Flow control on the test clock: reports every 500 ms pass for 16 s from
// the second one, then are held back with one re-run timer armed. When the
// reports stop, the re-run detects the rule once more (its condition was
// executed meanwhile, so it is not due) and its timer is released; the next
// report 11 s or more after the last passing one passes again.
TEST_F(Runtime, FlowControlHoldsBackAndReRunsOnce)
{
    vexo_test::LogCapture log;
    add(rule_text("f", {dp_cond(kSensor, 2, ">", "0", 1)}, {issue(kLamp, R"({"2":1})")}));
    const i32 timers = sys_get_timer_num();
    int first_held = -1;
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(dp_condition_detect(kSensor, R"({"2":9})", 0, 0), 0);
        vexo::MutexGuard lock(scene_lnkage_mag.mutex);
        linkage_rule_s *r = __get_ll_rule("f", 0);
        if (first_held < 0 && r->short_engaged != 0) {
            first_held = i;
        }
        if (first_held >= 0) {
            EXPECT_NE(r->rerun_timer, 0);
            EXPECT_EQ(IsThisSysTimerRun(r->rerun_timer), 1);
            EXPECT_EQ(sys_get_timer_num(), timers + 1);
        }
        vexo_test::fake_clock_advance(500);
    }
    // Whole seconds: the second report (0.5 s) counts from second 0.
    EXPECT_EQ(first_held, 32);
    ASSERT_TRUE(runs(log, "f", 1));
    const int checks = log.count("conditions check begin");
    vexo_test::fake_clock_advance(12000);
    ASSERT_TRUE(vexo_test::wait_until([&] { return sys_get_timer_num() == timers; }));
    EXPECT_EQ(log.count("conditions check begin"), checks + 1);
    {
        vexo::MutexGuard lock(scene_lnkage_mag.mutex);
        EXPECT_EQ(__get_ll_rule("f", 0)->rerun_timer, 0);
    }
    const int held = log.count("Short flow control of scene.");
    const int executed = log.count("execute scene:f finish");
    ASSERT_EQ(dp_condition_detect(kSensor, R"({"2":9})", 0, 0), 0);
    ASSERT_TRUE(runs(log, "f", executed + 1));
    EXPECT_EQ(log.count("Short flow control of scene."), held);
    vexo::MutexGuard lock(scene_lnkage_mag.mutex);
    EXPECT_EQ(__get_ll_rule("f", 0)->short_engaged, 0);
    EXPECT_EQ(sys_get_timer_num(), timers);
}

// A rule deleted while its re-run is armed takes the timer with it.
TEST_F(Runtime, ReRunOfDeletedRuleReleasesItsTimer)
{
    vexo_test::LogCapture log;
    add(rule_text("f", {dp_cond(kSensor, 2, ">", "0", 1)}, {issue(kLamp, R"({"2":1})")}));
    const i32 timers = sys_get_timer_num();
    for (int i = 0; i < 36; ++i) {
        ASSERT_EQ(dp_condition_detect(kSensor, R"({"2":9})", 0, 0), 0);
        vexo_test::fake_clock_advance(500);
    }
    {
        vexo::MutexGuard lock(scene_lnkage_mag.mutex);
        linkage_rule_s *r = __get_ll_rule("f", 0);
        ASSERT_NE(r->rerun_timer, 0);
        __delete_scene_linkage_2_manage(r, 0);
        __free_scene_linkage(r);
    }
    EXPECT_EQ(sys_get_timer_num(), timers);
    vexo_test::fake_clock_advance(13000);
    EXPECT_EQ(sys_get_timer_num(), timers);
}

// A rule detected again while its execution still waits in the queue runs
// once.
TEST_F(Runtime, WaitingExecutionIsNotQueuedTwice)
{
    vexo_test::LogCapture log;
    add(rule_text("slow", {}, {issue(kLamp, R"({"2":1})"), issue(kLamp, R"({"2":2})")}));
    add(rule_text("q", {}, {issue(kPlug, R"({"2":1})")}));
    {
        // The worker is held by a run of "slow" under the mutex.
        vexo::MutexGuard lock(scene_lnkage_mag.mutex);
        ASSERT_EQ(__scene_linkage_detect(__get_ll_rule("slow", 0), nullptr), 0);
        ASSERT_EQ(__scene_linkage_detect(__get_ll_rule("q", 0), nullptr), 0);
        ASSERT_EQ(__scene_linkage_detect(__get_ll_rule("q", 0), nullptr), 0);
        EXPECT_NE(__get_ll_rule("q", 0)->work_key, nullptr);
    }
    ASSERT_TRUE(runs(log, "q", 1));
    ASSERT_TRUE(vexo_test::wait_until([] { return vx_work_queue_depth() == 0; }));
    EXPECT_EQ(log.count("execute scene:q finish"), 1);
}

}  // namespace

namespace
{

// Four host threads report while the worker runs lists with pauses and a
// fifth thread runs a rule on request: every touch of the rules is under
// the module mutex, and every report is answered.
TEST_F(Runtime, HostThreadsReportWhileListsRun)
{
    vexo_test::LogCapture log;
    add(rule_text("w", {dp_cond(kSensor, 2, ">", "50", 1)}, {issue(kLamp, R"({"2":1})"), issue(kLamp, R"({"2":2})")}));
    add(rule_text("e", {dp_cond(kSensor, 1, "==", "true")}, {issue(kPlug, R"({"1":true})"), trigger_of("w")}));
    add(rule_text("t", {dp_cond(kSensor, 3, "==", R"("go")", 1)},
                  {R"({"actionExecutor":"toggle","nodeId":"plug","executorProperty":{"1":""}})"}));
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> hosts;
    for (int h = 0; h < 4; ++h) {
        hosts.emplace_back([&, h] {
            for (int i = 0; i < 60; ++i) {
                const std::string dps = h % 2 == 0 ? R"({"2":)" + std::to_string((i * 37 + h) % 100) + "}"
                                                   : (i % 2 == 0 ? R"({"1":true,"3":"go"})" : R"({"1":false})");
                const i32 rc = dp_condition_detect(kSensor, dps.c_str(), 0, 0);
                EXPECT_EQ(rc, 0);
                answered.fetch_add(1);
            }
        });
    }
    std::thread runner([&] {
        while (!stop.load()) {
            scene_linkage_scene_exe("w");
        }
    });
    for (std::thread &t : hosts) {
        t.join();
    }
    stop.store(true);
    runner.join();
    EXPECT_EQ(answered.load(), 240);
    ASSERT_TRUE(vexo_test::wait_until([] { return vx_work_queue_depth() == 0; }));
    vexo::MutexGuard lock(scene_lnkage_mag.mutex);  // the running item, if any, finished
    EXPECT_GT(log.count("execute scene:"), 0);
}

// The module stops while a 10-action list with delays runs: on a host
// thread that asks for it again and again, on the worker that reports make
// it due, and from its delay timers on a moving clock. The stop waits for
// what runs (nothing it frees is used afterwards), ends the lists at their
// next action, and no command of theirs reaches the host after it; delays
// armed before it continue nothing in the next start.
TEST_F(Runtime, StopWhileTenActionListsWithDelaysRun)
{
    std::vector<std::string> actions;
    for (int i = 0; i < 5; ++i) {
        actions.push_back(issue(kLamp, R"({"2":)" + std::to_string(i + 1) + "}"));
        actions.push_back(delay_of(1));
    }
    // The system timers of the stopped module: its timer messages are gone.
    scene_linkage_module_uninit();
    const i32 timers = sys_get_timer_num();
    std::chrono::steady_clock::duration longest{};
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(scene_linkage_module_init(), 0);
        quiet_downloads();
        add(rule_text("s", {}, actions));
        add(rule_text("r", {dp_cond(kSensor, 1, "==", "true")}, actions));
        host_clear();
        // Threads that use the module, stopped and joined when the round
        // ends, also when it fails.
        struct Load {
            std::atomic<bool> stop{false};
            std::vector<std::thread> threads;
            ~Load() { end(); }
            void end()
            {
                stop.store(true);
                for (std::thread &t : threads) {
                    t.join();
                }
                threads.clear();
            }
        } load;
        load.threads.emplace_back([&load] {
            for (int i = 0; i < 12 && !load.stop.load(); ++i) {
                scene_linkage_scene_exe("s");
            }
        });
        load.threads.emplace_back([&load] {
            for (int i = 0; !load.stop.load(); ++i) {
                dp_condition_detect(kSensor, i % 2 == 0 ? R"({"1":true})" : R"({"1":false})", 0, 0);
                std::this_thread::yield();
            }
        });
        load.threads.emplace_back([&load] {
            while (!load.stop.load()) {
                vexo_test::fake_clock_advance(100);
                std::this_thread::yield();
            }
        });
        // Lists run and continue from their timers when the stop comes.
        ASSERT_TRUE(vexo_test::wait_until([] { return host_cmds().size() >= 4; }));
        const auto before = std::chrono::steady_clock::now();
        scene_linkage_module_uninit();
        longest = std::max(longest, std::chrono::steady_clock::now() - before);
        host_flush();
        const size_t at_stop = host_cmds().size();
        // The host and the worker keep knocking at the stopped module while
        // every delay armed before the stop runs out.
        ASSERT_TRUE(vexo_test::wait_until([&] { return sys_get_timer_num() == timers; }, 30000));
        load.end();
        ASSERT_TRUE(vexo_test::wait_until([] { return vx_work_queue_depth() == 0; }));
        host_flush();
        EXPECT_EQ(host_cmds().size(), at_stop);
    }
    std::printf("longest stop while lists ran: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));
}

// A host that stops the module from its scene callback, which a list's
// group-scene action calls on the list's own thread: the stop cannot wait
// for that list (it would wait for itself); the list ends after the action
// and the module is released once the list is over.
TEST_F(Runtime, StopFromTheHostsSceneCallbackEndsTheListWithoutWaitingForIt)
{
    add(rule_text("g", {},
                  {R"({"actionExecutor":"dpIssue","nodeId":"lamp","executorProperty":{"1":true},)"
                   R"("extraProperty":{"gid":"12","sid":"3"}})",
                   issue(kPlug, R"({"2":5})"), delay_of(1), issue(kPlug, R"({"2":6})")}));
    host_set_scene_hook(scene_linkage_module_uninit);
    EXPECT_EQ(scene_linkage_scene_exe("g"), 0);
    host_set_scene_hook(nullptr);
    EXPECT_EQ(host_scenes(), (std::vector<std::string>{"12/3"}));
    EXPECT_TRUE(cmd_texts().empty());
    EXPECT_FALSE(__linkage_runtime_live());
    EXPECT_EQ(scene_lnkage_mag.inited, 0) << "released when the list was over";
    EXPECT_EQ(scene_linkage_scene_exe("g"), 0);
    EXPECT_EQ(host_scenes().size(), 1u);
}

}  // namespace
