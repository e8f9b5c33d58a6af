// Action lists: the command text of a DP action, group scenes, delays,
// toggles, the check flag and the refusals.
#include <string>

#include "linkage_test_util.h"
#include "log_capture.h"

using namespace linkage_test;

namespace
{

// The caller owns the list and frees it. A failed parse is only noted here and can return null, so
// callers assert on the pointer before using it.
action_set_s *parse_ok(const std::string &json)
{
    action_set_s *list = nullptr;
    EXPECT_EQ(parse_actions(json, &list), 0) << json;
    return list;
}

TEST(Actions, DpIssueCommandHasCidFirstAndNoWhiteSpace)
{
    action_set_s *list = parse_ok(
        R"([{"actionExecutor":"dpIssue","nodeId":"lamp 1","executorProperty":{ "1" : true, "2": "a b" }}])");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 1);
    EXPECT_EQ(list->actions[0].ac_tp, AT_DP_ISSUE);
    // White space between tokens is dropped, while the blanks inside "lamp 1" and "a b" stay. The
    // exact text counts, so a change in member order fails here too.
    EXPECT_STREQ(list->actions[0].u.dp.cmd, R"({"cid":"lamp 1","dps":{"1":true,"2":"a b"}})");
    EXPECT_EQ(list->actions[0].u.dp.grp_scene, 0u);
    EXPECT_EQ(list->actions[0].check, 0u);
    free_action_set(list);
}

TEST(Actions, DpIssueTakesExecutorPropertyOutOfTheCallersTree)
{
    cJSON *arr = cJSON_Parse(R"([{"actionExecutor":"dpIssue","nodeId":"l","executorProperty":{"1":1}}])");
    action_set_s *list = nullptr;
    // actions_parse is called directly because the parse_actions helper deletes the tree before it
    // could be inspected.
    ASSERT_EQ(actions_parse(arr, &list), 0);
    // The property is detached rather than copied, so the caller loses it but still deletes the
    // rest of the tree, and the two releases do not overlap.
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(arr, 0), "executorProperty"), nullptr);
    cJSON_Delete(arr);
    free_action_set(list);
}

TEST(Actions, GroupSceneNeedsBothTexts)
{
    // The first element lacks sid and the third has it as a number. Neither is refused: they stay
    // plain DP actions with grp_scene 0, and only the second, with two strings, becomes a group
    // scene.
    action_set_s *list = parse_ok(
        R"([{"actionExecutor":"dpIssue","nodeId":"l","executorProperty":{"1":1},"extraProperty":{"gid":"g1"}},)"
        R"({"actionExecutor":"dpIssue","nodeId":"l","executorProperty":{"1":1},"extraProperty":{"gid":"g1","sid":"s2"}},)"
        R"({"actionExecutor":"dpIssue","nodeId":"l","executorProperty":{"1":1},"extraProperty":{"gid":"g1","sid":2}}])");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->actions[0].u.dp.grp_scene, 0u);
    EXPECT_EQ(list->actions[1].u.dp.grp_scene, 1u);
    EXPECT_STREQ(list->actions[1].u.dp.gid, "g1");
    EXPECT_STREQ(list->actions[1].u.dp.sid, "s2");
    EXPECT_EQ(list->actions[2].u.dp.grp_scene, 0u);
    free_action_set(list);
}

TEST(Actions, DelayArithmetic)
{
    vexo_test::LogCapture log;
    // Only texts count as numbers here: "1" and "30" give 60000 + 30000 = 90000 ms. The numeric 30
    // in the second element is treated as missing and leaves 60000, and seconds alone give 5000.
    action_set_s *list = parse_ok(
        R"([{"actionExecutor":"delay","executorProperty":{"minutes":"1","seconds":"30"}},)"
        R"({"actionExecutor":"delay","executorProperty":{"minutes":"1","seconds":30}},)"
        R"({"actionExecutor":"delay","executorProperty":{"seconds":"5"}}])");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->actions[0].u.delay_ms, 90000u);
    EXPECT_EQ(list->actions[1].u.delay_ms, 60000u);
    EXPECT_EQ(list->actions[2].u.delay_ms, 5000u);
    EXPECT_GE(log.count("Cann't find delay seconds."), 1);
    EXPECT_GE(log.count("Cann't find delay minutes."), 1);
    free_action_set(list);
}

TEST(Actions, RuleTriggerToggleAndMultiControl)
{
    // Twenty characters are the longest rule id accepted; the refusal table below tries 21.
    const std::string id20(20, 'r');
    action_set_s *list = parse_ok(
        R"([{"actionExecutor":"ruleTrigger","entityId":")" + id20 + R"("},)"
        R"({"actionExecutor":"toggle","nodeId":"sw","executorProperty":{"5":true},"strategyProperty":{"check":true}},)"
        R"({"actionExecutor":"multiContrilGroup","nodeId":"m","dpId":260,"strategyProperty":{"check":true}},)"
        R"({"actionExecutor":"dpIssue","nodeId":"l","executorProperty":{"1":1},"strategyProperty":{"check":true}},)"
        R"({"nodeId":"no executor"}])");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 5);
    EXPECT_EQ(list->actions[0].ac_tp, AT_RULE_TRIGGER);
    EXPECT_EQ(std::string(list->actions[0].u.rule_id), id20);
    EXPECT_EQ(list->actions[1].ac_tp, AT_TOGGLE);
    // The DP comes from the key "5" of executorProperty. The check asked for in the same element
    // is not taken over for a toggle, unlike for the two action types after it.
    EXPECT_EQ(list->actions[1].dp_id, 5);
    EXPECT_STREQ(list->actions[1].u.dev_id, "sw");
    EXPECT_EQ(list->actions[1].check, 0u);
    EXPECT_EQ(list->actions[2].ac_tp, AT_MULTI_GROUP);
    // 260 is 256 + 4, so 4 remains in the u8 field; a large dpId is narrowed, not refused.
    EXPECT_EQ(list->actions[2].dp_id, 4);  // low 8 bits
    EXPECT_EQ(list->actions[2].check, 1u);
    EXPECT_EQ(list->actions[3].check, 1u);
    // An element without an executor still takes a place in the list, so count and the indexes
    // match the JSON array.
    EXPECT_EQ(list->actions[4].ac_tp, AT_NONE);
    free_action_set(list);
}

// The name becomes part of the test's name, so it must be unique in the table and made of letters,
// digits or underscores.
struct ActCase {
    const char *name;
    std::string json;
};

class ActionRefusal : public ::testing::TestWithParam<ActCase>
{
};

TEST_P(ActionRefusal, RefusesTheList)
{
    // A pointer that is neither null nor usable shows that the parser itself writes null on
    // failure, rather than leaving what the caller had.
    action_set_s *list = reinterpret_cast<action_set_s *>(0x1);
    EXPECT_EQ(parse_actions("[" + GetParam().json + "]", &list), -1);
    EXPECT_EQ(list, nullptr);
}

// Each element is refused for a single reason, and one bad element fails the whole list. The
// missing, empty and wrongly typed members stand beside ids that are too long, such as a node id
// of 26 characters.
INSTANTIATE_TEST_SUITE_P(
    Table, ActionRefusal,
    ::testing::Values(
        ActCase{"Scene", R"({"actionExecutor":"scene"})"},
        ActCase{"DpIssueNoNode", R"({"actionExecutor":"dpIssue","executorProperty":{"1":1}})"},
        ActCase{"DpIssueNoProperty", R"({"actionExecutor":"dpIssue","nodeId":"l","extraProperty":{"gid":"g","sid":"s"}})"},
        ActCase{"DelayEmptyProperty", R"({"actionExecutor":"delay","executorProperty":{}})"},
        ActCase{"DelayNeither", R"({"actionExecutor":"delay","executorProperty":{"hours":"1"}})"},
        ActCase{"MultiDpIdText", R"({"actionExecutor":"multiContrilGroup","nodeId":"m","dpId":"3"})"},
        ActCase{"MultiNodeId26", R"({"actionExecutor":"multiContrilGroup","nodeId":")" + std::string(26, 'n') +
                                     R"(","dpId":3})"},
        ActCase{"ToggleEmptyProperty", R"({"actionExecutor":"toggle","nodeId":"t","executorProperty":{}})"},
        ActCase{"ToggleNodeId26", R"({"actionExecutor":"toggle","nodeId":")" + std::string(26, 'n') +
                                      R"(","executorProperty":{"1":true}})"},
        ActCase{"RuleTriggerId21", R"({"actionExecutor":"ruleTrigger","entityId":")" + std::string(21, 'r') + R"("})"},
        ActCase{"RuleTriggerNoId", R"({"actionExecutor":"ruleTrigger"})"}),
    [](const ::testing::TestParamInfo<ActCase> &info) { return std::string(info.param.name); });

TEST(ActionRefusalOrder, FailureAfterValidElementsFreesTheirCopies)
{
    // ASan reports any copy left behind by the failing list.
    action_set_s *list = nullptr;
    // The first element is valid and has made its command and scene copies by the time the second,
    // an unsupported executor, fails the list.
    EXPECT_EQ(parse_actions(R"([{"actionExecutor":"dpIssue","nodeId":"l","executorProperty":{"1":1},)"
                            R"("extraProperty":{"gid":"g","sid":"s"}},{"actionExecutor":"scene"}])",
                            &list),
              -1);
    EXPECT_EQ(list, nullptr);
    action_set_s *kept = reinterpret_cast<action_set_s *>(0x1);
    // An empty array differs from a refused one: the answer is -8 and the output pointer is not
    // touched, so callers should set it to null beforehand.
    EXPECT_EQ(parse_actions("[]", &kept), -8);
    EXPECT_EQ(kept, reinterpret_cast<action_set_s *>(0x1));
    // Both calls accept null, so cleanup after a failed parse needs no test of the pointer.
    free_action_set(nullptr);
    actions_dump_print(nullptr);
}

}  // namespace
