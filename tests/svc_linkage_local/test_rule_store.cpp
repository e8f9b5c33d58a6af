// Rule JSON into the store, and the store's behaviours: replacement across
// rule types, duplicate ids, removal by pair, start-up, the tick and running
// a rule on request.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fake_clock.h"
#include "linkage_host.h"
#include "linkage_test_util.h"
#include "log_capture.h"
#include "sys_timer.h"
#include "scene_linkage.h"
#include "scene_linkage_exec.h"
#include "vexo_guard.h"
#include "vexo_ws_db.h"
#include "wait_until.h"

using namespace linkage_test;

namespace
{

// Exercises the in-memory rule store from JSON text to execution. A table of cases feeds the
// parser and compares return code, stored ids and reported id; the RuleStore tests then add rules
// through the same parser and look at the shared state in scene_lnkage_mag: a rule list, a rule
// map and a condition map per rule type, and the tick timer. Timer rules are driven by moving the
// fake clock and waiting for log lines, since the tick works on another thread. Code that removes
// a rule or changes its conditions while other threads may be running holds the module mutex.
const std::string kDpCond =
    R"("conditions":[{"condType":1,"entityType":1,"trigger":1,"nodeId":"dev","expr":[["$dp1","==",true]]}])";
// Due at 07:05, the minute to which RuleStore::SetUp() sets the clock.
const std::string kTimerCond =
    R"("conditions":[{"condType":3,"entityType":6,"expr":[{"loops":"1111111","time":"07:05"}]}])";

// One row of the table. Besides the return code it states what must be left behind, because a
// failing call can still have added the rules that came before the bad one.
struct JsonCase {
    const char *name;
    std::string text;
    i32 rc;
    std::vector<std::string> added;  // type-0 ids afterwards, newest first
    std::string id_buffer;           // "" when untouched
};

class RuleJson : public ModuleTest, public ::testing::WithParamInterface<JsonCase>
{
};

TEST_P(RuleJson, ParsesAndAdds)
{
    const JsonCase &c = GetParam();
    // Zero-filled, so a buffer the parser does not touch compares equal to "".
    char id[kRuleIdLen + 1] = {};
    EXPECT_EQ(__scene_linkage_parse_and_add_2_mag(c.text.c_str(), 0, id), c.rc);
    EXPECT_EQ(rule_ids(0), c.added);
    EXPECT_EQ(std::string(id), c.id_buffer);
}

// Joins finished JSON texts without quoting or checking them, so a broken element can be placed
// between good ones.
std::string arr(const std::vector<std::string> &rules)
{
    std::string text = "[";
    for (size_t i = 0; i < rules.size(); ++i) {
        text += (i ? "," : "") + rules[i];
    }
    return text + "]";
}

// Valid JSON whose condition is refused with -1, so a failure in the condition parser can be told
// from a rule that lacks a required member, which gives -9.
const std::string kBadCond =
    R"("matchType":1,"conditions":[{"condType":4,"entityType":1,"nodeId":"d","expr":[["$dp1","==",1]]}])";

// An array is worked through in order and stops at the first bad rule without undoing the earlier
// ones. In BadRuleInTheMiddle r1 is added, r2 has no actions and gives -9, and r3 is not reached,
// so the store and the id buffer both end with r1.
INSTANTIATE_TEST_SUITE_P(
    Table, RuleJson,
    ::testing::Values(
        JsonCase{"Object", rule("r1"), 0, {"r1"}, "r1"},
        JsonCase{"OneElementArray", arr({rule("r1")}), 0, {"r1"}, "r1"},
        JsonCase{"TwoRules", arr({rule("r1"), rule("r2")}), 0, {"r2", "r1"}, "r2"},
        JsonCase{"EmptyArray", "[]", -1, {}, ""}, JsonCase{"EmptyObject", "{}", -9, {}, ""},
        JsonCase{"NotJson", "{\"id\":", -8, {}, ""},
        JsonCase{"NoActions", R"({"id":"r1"})", -9, {}, ""},
        JsonCase{"NoId", R"({"actions":[{"actionExecutor":"delay","executorProperty":{"seconds":"1"}}]})", -9, {}, ""},
        JsonCase{"KeysIgnoreCase", R"({"ID":"r1","Actions":[{"ActionExecutor":"delay","executorproperty":{"SECONDS":"1"}}]})",
                 0, {"r1"}, "r1"},
        JsonCase{"MatchTypeEmptyConditions", rule("r1", R"("matchType":1,"conditions":[])"), 0, {"r1"}, "r1"},
        JsonCase{"MatchType0", rule("r1", R"("matchType":0)"), -9, {}, ""},
        JsonCase{"MatchType4", rule("r1", R"("matchType":4)"), -9, {}, ""},
        JsonCase{"MatchType3NoExpr", rule("r1", R"("matchType":3,)" + kDpCond), -1, {}, ""},
        JsonCase{"MatchType3", rule("r1", R"("matchType":3,"expr":"C1",)" + kDpCond), 0, {"r1"}, "r1"},
        JsonCase{"MatchType3OutOfRange", rule("r1", R"("matchType":3,"expr":"C2",)" + kDpCond), -1, {}, ""},
        JsonCase{"EnabledFalseSkipped", rule("r1", R"("enabled":false,"name":"night")"), 0, {}, "r1"},
        JsonCase{"EnabledFalseLongIdNotReported", rule(std::string(21, 'i'), R"("enabled":false)"), 0, {}, ""},
        JsonCase{"EnabledTrue", rule("r1", R"("enabled":true)"), 0, {"r1"}, "r1"},
        JsonCase{"EnabledOtherType", rule("r1", R"("enabled":"no")"), 0, {"r1"}, "r1"},
        JsonCase{"BadRuleInTheMiddle", arr({rule("r1"), R"({"id":"r2"})", rule("r3")}), -9, {"r1"}, "r1"},
        JsonCase{"BadConditionStops", arr({rule("r1"), rule("r2", kBadCond), rule("r3")}), -1, {"r1"}, "r1"},
        JsonCase{"BadTimeCond", rule("r1", R"("matchType":1,"timeCond":{"loops":1},)" + kDpCond), -1, {}, ""},
        JsonCase{"BadAction", R"({"id":"r1","actions":[{"actionExecutor":"scene"}]})", -1, {}, ""},
        JsonCase{"Id20", rule(std::string(20, 'i')), 0, {std::string(20, 'i')}, std::string(20, 'i')},
        JsonCase{"Id21", rule(std::string(21, 'i')), -3, {}, ""}),
    [](const ::testing::TestParamInfo<JsonCase> &info) { return std::string(info.param.name); });

class RuleStore : public ModuleTest
{
   protected:
    // The timer rules' minute, so that the tick finds them due.
    void SetUp() override
    {
        ModuleTest::SetUp();
        set_clock(utc(2026, 3, 2, 7, 5, 0));
    }
    // Returns the stored rule itself, not a copy, so the pointer is good only until that rule is
    // removed and freed.
    linkage_rule_s *get(const char *id, u8 type) { return __get_ll_rule(id, type); }
};

// Rules the tick found due, in order.
std::vector<std::string> detected(const vexo_test::LogCapture &log)
{
    std::vector<std::string> ids;
    const std::string mark = "condition set is ok,then execute action set. scene:";
    for (const std::string &line : log.lines()) {
        const size_t at = line.find(mark);
        if (at != std::string::npos) {
            // The id is the text between the mark and the next comma, so an id containing a comma
            // would be cut short.
            const std::string rest = line.substr(at + mark.size());
            ids.push_back(rest.substr(0, rest.find(',')));
        }
    }
    return ids;
}

TEST_F(RuleStore, RuleTypeIsWrittenIntoBothSets)
{
    // The type argument picks the list a rule is stored in, while "ruleType" in the JSON is copied
    // into its condition and action sets. r2 is therefore found under type 0 although its sets say
    // 5; without the member, as in r1, they say 0.
    ASSERT_EQ(__scene_linkage_parse_and_add_2_mag(rule("r1", R"("matchType":1,)" + kDpCond).c_str(), 0, nullptr), 0);
    ASSERT_EQ(__scene_linkage_parse_and_add_2_mag(
                  rule("r2", R"("ruleType":5,"matchType":1,)" + kDpCond).c_str(), 0, nullptr),
              0);
    EXPECT_EQ(get("r1", 0)->conds->rule_type, 0u);
    EXPECT_EQ(get("r1", 0)->actions->rule_type, 0u);
    EXPECT_EQ(get("r2", 0)->conds->rule_type, 5u);
    EXPECT_EQ(get("r2", 0)->actions->rule_type, 5u);
    EXPECT_EQ(get("r2", 0)->conds->owner, get("r2", 0));
}

TEST_F(RuleStore, AddingToOneTypeReplacesTheOther)
{
    ASSERT_EQ(__scene_linkage_parse_and_add_2_mag(rule("r1").c_str(), 1, nullptr), 0);
    ASSERT_NE(get("r1", 1), nullptr);
    // Adding under type 0 must drop the copy held under type 1, so that a lookup over both types
    // has one answer.
    ASSERT_EQ(__scene_linkage_parse_and_add_2_mag(rule("r1").c_str(), 0, nullptr), 0);
    EXPECT_EQ(get("r1", 1), nullptr);
    EXPECT_TRUE(rule_ids(1).empty());
    EXPECT_EQ(__get_ll_rule_all_type("r1"), get("r1", 0));
}

TEST_F(RuleStore, DuplicateIdsInOneTypeFindTheNewest)
{
    ASSERT_EQ(__scene_linkage_parse_and_add_2_mag(rule("r1").c_str(), 0, nullptr), 0);
    linkage_rule_s *first = get("r1", 0);
    // Within one type the older rule is not replaced: both stay listed, and the lookup has to
    // return the newer, which is at the head of the list.
    ASSERT_EQ(__scene_linkage_parse_and_add_2_mag(rule("r1").c_str(), 0, nullptr), 0);
    EXPECT_EQ(rule_ids(0), (std::vector<std::string>{"r1", "r1"}));
    EXPECT_NE(get("r1", 0), first);
    EXPECT_EQ(get("r1", 0), vexo_list_entry(scene_lnkage_mag.rules[0], linkage_rule_s, link));
}

TEST_F(RuleStore, RemovalKeepsOtherRulesOnTheSameDevice)
{
    ASSERT_EQ(__scene_linkage_parse_and_add_2_mag(rule("r1", R"("matchType":1,)" + kDpCond).c_str(), 0, nullptr), 0);
    ASSERT_EQ(__scene_linkage_parse_and_add_2_mag(rule("r2", R"("matchType":1,)" + kDpCond).c_str(), 0, nullptr), 0);
    ASSERT_EQ(__scene_linkage_parse_and_add_2_mag(rule("r3").c_str(), 0, nullptr), 0);
    hashmap_s *map = scene_lnkage_mag.cond_map[0];
    // r1 and r2 each add an entry under the key "dev", while r3 has no conditions and adds none.
    // Removal therefore has to match key and value together; going by the key alone could take
    // r2's entry instead.
    EXPECT_EQ(hashmap_length(map), 2u);
    linkage_rule_s *r1 = get("r1", 0);
    {
        vexo::MutexGuard lock(scene_lnkage_mag.mutex);  // what every caller in the module holds
        // Takes the rule out of the list and both maps but does not release it, which is why r1
        // can still be handed to __free_scene_linkage() afterwards.
        EXPECT_EQ(__delete_scene_linkage_2_manage(r1, 0), 0);
    }
    __free_scene_linkage(r1);
    // A null cursor starts the walk over the entries for "dev"; a second call with the same cursor
    // goes on from there and must fail, as only r2's entry is left.
    void **cursor = nullptr;
    ASSERT_EQ(hashmap_data_traversal(map, "dev", &cursor), 0);
    EXPECT_EQ(static_cast<cond_s *>(*cursor)->set->owner, get("r2", 0));
    EXPECT_NE(hashmap_data_traversal(map, "dev", &cursor), 0);
    EXPECT_EQ(get("r1", 0), nullptr);
    EXPECT_EQ(rule_ids(0), (std::vector<std::string>{"r3", "r2"}));
    EXPECT_EQ(__delete_scene_linkage_2_manage(nullptr, 0), -2);
    EXPECT_EQ(__remove_cond_hashmap(nullptr, 0), -2);
}

TEST_F(RuleStore, CreationRefusals)
{
    action_set_s *actions = nullptr;
    ASSERT_EQ(parse_actions(R"([{"actionExecutor":"delay","executorProperty":{"seconds":"1"}}])", &actions), 0);
    // The refused calls must leave the action set intact, because the same set is passed on until
    // the call with a 20-character id accepts it.
    EXPECT_EQ(__cr_and_init_scene_linkage(nullptr, nullptr, actions), nullptr);
    EXPECT_EQ(__cr_and_init_scene_linkage("r", nullptr, nullptr), nullptr);
    EXPECT_EQ(__cr_and_init_scene_linkage(std::string(21, 'x').c_str(), nullptr, actions), nullptr);
    linkage_rule_s *r = __cr_and_init_scene_linkage(std::string(20, 'x').c_str(), nullptr, actions);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(__add_scene_linkage_2_manage(nullptr, 0), -2);
    __free_scene_linkage(r);
    __free_scene_linkage(nullptr);
    EXPECT_EQ(scene_linkage_mod_get_free_msgid(), -1);
}

TEST_F(RuleStore, SecondStartUpChangesNothing)
{
    ASSERT_EQ(__scene_linkage_parse_and_add_2_mag(rule("r1").c_str(), 0, nullptr), 0);
    // The timer and map pointers are kept for comparison: a second start-up must return 0 without
    // replacing either, or the stored rules would be lost.
    tm_msg_s *tick = scene_lnkage_mag.tick_tm;
    hashmap_s *map = scene_lnkage_mag.rule_map[0];
    EXPECT_EQ(scene_linkage_module_init(), 0);
    EXPECT_EQ(scene_lnkage_mag.tick_tm, tick);
    EXPECT_EQ(scene_lnkage_mag.rule_map[0], map);
    EXPECT_EQ(rule_ids(0), (std::vector<std::string>{"r1"}));
}

TEST_F(RuleStore, ReinitEmptiesOneType)
{
    ASSERT_EQ(__scene_linkage_parse_and_add_2_mag(rule("r1", R"("matchType":1,)" + kDpCond).c_str(), 0, nullptr), 0);
    ASSERT_EQ(__scene_linkage_parse_and_add_2_mag(rule("r2").c_str(), 1, nullptr), 0);
    // Clears the list and both maps of type 0 only, so r2 under type 1 has to remain.
    EXPECT_EQ(__scene_linkage_module_reinit(0), 0);
    EXPECT_TRUE(rule_ids(0).empty());
    EXPECT_EQ(hashmap_length(scene_lnkage_mag.cond_map[0]), 0u);
    EXPECT_EQ(get("r1", 0), nullptr);
    EXPECT_NE(get("r2", 1), nullptr);
}

// The lamp commands the host received, as rule ids of the test's rules
// (each rule's one action switches the lamp on).
size_t lamp_cmds()
{
    // Commands still on their way must arrive before counting. The count runs from the last
    // host_clear(), so callers see a growing total.
    host_flush();
    size_t n = 0;
    for (const HostCmd &c : host_cmds()) {
        n += c.cid == kLamp && c.dps == "1:true" && c.src == 3 ? 1 : 0;
    }
    return n;
}

TEST_F(RuleStore, RunOnRequestNeedsTrueConditionsAndTypeZero)
{
    host_clear();
    ASSERT_EQ(__scene_linkage_parse_and_add_2_mag(rule("plain").c_str(), 0, nullptr), 0);
    ASSERT_EQ(__scene_linkage_parse_and_add_2_mag(rule("cond", R"("matchType":1,)" + kDpCond).c_str(), 0, nullptr),
              0);
    ASSERT_EQ(__scene_linkage_parse_and_add_2_mag(rule("other").c_str(), 1, nullptr), 0);
    // The return value is 0 whether or not a rule ran, so the command count has to show that
    // nothing happened: "cond" has an unmet condition, "other" is stored under type 1 and "absent"
    // does not exist.
    EXPECT_EQ(scene_linkage_scene_exe("cond"), 0);
    EXPECT_EQ(scene_linkage_scene_exe("other"), 0);
    EXPECT_EQ(scene_linkage_scene_exe("absent"), 0);
    EXPECT_EQ(lamp_cmds(), 0u);
    EXPECT_EQ(scene_linkage_scene_exe("plain"), 0);
    EXPECT_EQ(lamp_cmds(), 1u);
    get("cond", 0)->conds->conds[0].stat = CS_READY;
    // With its only condition set to ready by hand, the same rule now runs and the total goes from
    // 1 to 2.
    EXPECT_EQ(scene_linkage_scene_exe("cond"), 0);
    EXPECT_EQ(lamp_cmds(), 2u);
    EXPECT_EQ(scene_linkage_scene_exe(nullptr), -2);
}

TEST_F(RuleStore, HostEntryAddsToMemoryOnly)
{
    ASSERT_EQ(scene_linkage_parse_and_add_2_mag(rule("r1").c_str()), 0);
    ASSERT_EQ(scene_linkage_parse_and_add_2_mag(rule("r1").c_str()), 0);
    EXPECT_EQ(rule_ids(0), (std::vector<std::string>{"r1", "r1"}));
    EXPECT_EQ(__is_rule_exist_in_flash("r1", 0), 0);
    EXPECT_EQ(scene_linkage_parse_and_add_2_mag("[]"), -1);
    scene_linkage_module_uninit();
    // After the module is stopped the call still returns 0 but stores nothing, so callers cannot
    // take 0 as proof that a rule was added.
    EXPECT_EQ(scene_linkage_parse_and_add_2_mag(rule("r2").c_str()), 0);
    EXPECT_TRUE(rule_ids(0).empty());
}

// The tick runs detection for rules with a timer condition, of both types,
// and re-arms itself whether or not any rule has one.
TEST_F(RuleStore, TickDetectsTimerRulesEveryTwentySeconds)
{
    vexo_test::LogCapture log;
    ASSERT_EQ(__scene_linkage_parse_and_add_2_mag(rule("t0", R"("matchType":1,)" + kTimerCond).c_str(), 0, nullptr),
              0);
    ASSERT_EQ(__scene_linkage_parse_and_add_2_mag(rule("t1", R"("matchType":1,)" + kTimerCond).c_str(), 1, nullptr),
              0);
    ASSERT_EQ(__scene_linkage_parse_and_add_2_mag(rule("dp", R"("matchType":1,)" + kDpCond).c_str(), 0, nullptr), 0);
    for (int round = 1; round <= 2; ++round) {
        vexo_test::fake_clock_advance(kTickMs);
        ASSERT_TRUE(vexo_test::wait_until([&] { return log.count("timer-condition tick re-armed:0") == round; }));
        // A run leaves the timer conditions executed until their minute has
        // passed; the next day's minute finds them ready again.
        ASSERT_TRUE(vexo_test::wait_until([&] { return log.count("execute scene:t1 finish") == round; }));
        // Held to the end of the loop body, so the tick cannot scan the conditions while they are
        // reset. The wait above comes first because a run still under way could mark them executed
        // again after the reset.
        vexo::MutexGuard lock(scene_lnkage_mag.mutex);
        get("t0", 0)->conds->conds[0].stat = CS_INVALID;
        get("t1", 1)->conds->conds[0].stat = CS_INVALID;
    }
    // Type 0 is scanned before type 1 in both rounds, and "dp" is missing because it has no timer
    // condition.
    EXPECT_EQ(detected(log), (std::vector<std::string>{"t0", "t1", "t0", "t1"}));
}

// With no timer rule the tick still re-arms, and finds one added later.
TEST_F(RuleStore, TickReArmsWithoutTimerRules)
{
    vexo_test::LogCapture log;
    // Forty seconds before the rule's minute: two ticks of 20 seconds bring the clock to 07:05:00
    // with no rule stored, and the third, at 07:05:20, falls inside the minute and finds t0.
    set_clock(utc(2026, 3, 2, 7, 4, 20));
    for (int round = 1; round <= 2; ++round) {
        vexo_test::fake_clock_advance(kTickMs);
        ASSERT_TRUE(vexo_test::wait_until([&] { return log.count("timer-condition tick re-armed:0") == round; }));
    }
    EXPECT_TRUE(detected(log).empty());
    ASSERT_EQ(__scene_linkage_parse_and_add_2_mag(rule("t0", R"("matchType":1,)" + kTimerCond).c_str(), 0, nullptr),
              0);
    vexo_test::fake_clock_advance(kTickMs);
    ASSERT_TRUE(vexo_test::wait_until([&] { return detected(log).size() == 1; }));
}

// Rules added and removed on one thread, run on request on another, while
// the tick scans them on "scene": everything under the module mutex.
TEST_F(RuleStore, AddsRunsAndTicksMeetOnlyUnderTheMutex)
{
    vexo_test::LogCapture log;
    std::atomic<bool> stop{false};
    std::thread adder([&] {
        for (int i = 0; i < 200; ++i) {
            // Seven ids, a0 to a6, come round again and again, so duplicates build up and the
            // runner's "a3" keeps meeting rules that come and go.
            const std::string id = "a" + std::to_string(i % 7);
            ASSERT_EQ(__scene_linkage_parse_and_add_2_mag(rule(id, R"("matchType":1,)" + kTimerCond).c_str(), 0,
                                                          nullptr),
                      0);
            vexo_hal_mutex_lock(scene_lnkage_mag.mutex);
            // Odd rounds remove the newest rule with the id, the one just added, and even rounds
            // leave theirs. Lookup, removal and release share one lock, so neither the tick nor
            // the runner can get hold of a rule that is about to be freed.
            if (i % 2 == 1) {
                linkage_rule_s *r = __get_ll_rule(id.c_str(), 0);
                __delete_scene_linkage_2_manage(r, 0);
                __free_scene_linkage(r);
            }
            vexo_hal_mutex_unlock(scene_lnkage_mag.mutex);
        }
    });
    std::thread runner([&] {
        while (!stop.load()) {
            scene_linkage_scene_exe("a3");
        }
    });
    for (int round = 1; round <= 5; ++round) {
        vexo_test::fake_clock_advance(kTickMs);
        ASSERT_TRUE(vexo_test::wait_until([&] { return log.count("timer-condition tick re-armed:0") == round; }));
    }
    // The adder is joined before the runner is told to stop, so requests keep coming for as long
    // as rules are being changed.
    adder.join();
    stop.store(true);
    runner.join();
    // The 100 even rounds each leave a rule behind and nothing else removes any, so the list
    // cannot be empty.
    EXPECT_FALSE(rule_ids(0).empty());
}

}  // namespace
