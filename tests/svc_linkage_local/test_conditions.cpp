// Condition sets: the JSON of one condition, the fixed-form refusals, AND
// and OR over states, the first-condition rule, and time windows and timer
// conditions on the test clock.
#include <string>

#include "linkage_test_util.h"
#include "uni_time.h"

using namespace linkage_test;

namespace
{

// The pieces go in as JSON text as given, so a test can spoil any one of them.
std::string raw_dp_cond(const std::string &node, const std::string &dp, const std::string &op,
                        const std::string &val, const std::string &trigger = R"("trigger":0,)")
{
    // The trigger piece goes in with its own trailing comma, so passing "" drops the key and the
    // JSON stays well formed. The node id gets its quotes here; dp, op and val must bring theirs,
    // so a test can pass the number 3 where a text belongs.
    return R"({"condType":1,"entityType":1,)" + trigger + R"("nodeId":")" + node + R"(","expr":[[)" + dp + "," + op +
           "," + val + "]]}";
}

// Takes its three values as JSON text, quotes included, so null or 64 can go where a text is
// expected. The types argument replaces condType and entityType together, which lets a test pair
// them in other ways than 3 and 6.
std::string timer_cond(const std::string &loops, const std::string &date, const std::string &time,
                       const std::string &types = R"("condType":3,"entityType":6)")
{
    return "{" + types + R"(,"expr":[{"loops":)" + loops + R"(,"date":)" + date + R"(,"time":)" + time + "}]}";
}

struct CondCase {
    // GoogleTest appends this to the test name, so it must be unique in the table and hold
    // letters, digits or underscores.
    const char *name;
    std::string json;  // the "conditions" array
    i32 rc;
};

class ConditionRefusal : public ::testing::TestWithParam<CondCase>
{
};

TEST_P(ConditionRefusal, RefusesTheSet)
{
    // A marker that is neither null nor a real set tells a cleared out pointer from one that was
    // never written. It must not be dereferenced or freed.
    cond_set_s *set = reinterpret_cast<cond_set_s *>(0x1);
    EXPECT_EQ(parse_conditions(GetParam().json, &set), GetParam().rc);
    // Only an invalid condition clears the out pointer; -8 leaves it alone.
    EXPECT_EQ(set, GetParam().rc == -1 ? nullptr : reinterpret_cast<cond_set_s *>(0x1));
}

// The elements are conditions the parser takes in smaller numbers, so the refusal of many(256)
// comes down to the count. The comma goes before each element but the first, since JSON allows no
// trailing one.
std::string many(int n)
{
    std::string text = "[";
    for (int i = 0; i < n; ++i) {
        text += (i ? "," : "") + raw_dp_cond("d", R"("$dp1")", R"("==")", "1");
    }
    return text + "]";
}

// NodeId26 is one character more than the 25 that DpExpressionsTakeStrategyAndValueTypes expects
// to be accepted. ShortTime has four characters instead of five, ShortDate seven digits instead of
// eight and ShortLoops six instead of seven. An empty set has its own code, -8, apart from the -1
// of an invalid condition.
INSTANTIATE_TEST_SUITE_P(
    Table, ConditionRefusal,
    ::testing::Values(
        CondCase{"NoTrigger", "[" + raw_dp_cond("d", R"("$dp1")", R"("==")", "1", "") + "]", -1},
        CondCase{"CondType4", R"([{"condType":4,"entityType":1,"trigger":1,"nodeId":"d","expr":[["$dp1","==",1]]}])",
                 -1},
        CondCase{"MissingDollarDp", "[" + raw_dp_cond("d", R"("dp1")", R"("==")", "1") + "]", -1},
        CondCase{"DpNotText", "[" + raw_dp_cond("d", "1", R"("==")", "1") + "]", -1},
        CondCase{"OperatorNotText", "[" + raw_dp_cond("d", R"("$dp1")", "3", "1") + "]", -1},
        CondCase{"OperatorUnknown", "[" + raw_dp_cond("d", R"("$dp1")", R"("!=")", "1") + "]", -1},
        CondCase{"NodeId26", "[" + raw_dp_cond(std::string(26, 'n'), R"("$dp1")", R"("==")", "1") + "]", -1},
        CondCase{"MultiNodeId26", R"([{"condType":2,"entityType":1,"nodeId":")" + std::string(26, 'n') +
                                      R"(","expr":[["$dp7"]]}])",
                 -1},
        CondCase{"MultiShortElement", R"([{"condType":2,"entityType":1,"nodeId":"d","expr":[["$d"]]}])", -1},
        CondCase{"MultiTwoElements", R"([{"condType":2,"entityType":1,"nodeId":"d","expr":[["$dp1","$dp2"]]}])", -1},
        CondCase{"ShortTime", "[" + timer_cond(R"("1000001")", "null", R"("07:0")") + "]", -1},
        CondCase{"ShortDate", "[" + timer_cond(R"("0000000")", R"("2024013")", R"("07:05")") + "]", -1},
        CondCase{"ShortLoops", "[" + timer_cond(R"("100000")", "null", R"("07:05")") + "]", -1},
        CondCase{"LoopsNotText", "[" + timer_cond("64", "null", R"("07:05")") + "]", -1},
        CondCase{"TooMany", many(256), -1}, CondCase{"Empty", "[]", -8}),
    [](const ::testing::TestParamInfo<CondCase> &info) { return std::string(info.param.name); });

TEST(ConditionParse, DpExpressionsTakeStrategyAndValueTypes)
{
    // Five conditions, each with a different operator and a different kind of value, so one parse
    // covers the five operators as well as number, text, bool, null and object.
    const std::string json = "[" + raw_dp_cond("d1", R"("$dp12")", R"(">=")", "-5", R"("trigger":1,)") + "," +
                             raw_dp_cond("d2", R"("$dp3")", R"("<")", R"("on")", R"("trigger":2,)") + "," +
                             raw_dp_cond("d3", R"("$dp4")", R"("==")", "true") + "," +
                             raw_dp_cond("d4", R"("$dp5")", R"(">")", "null") + "," +
                             raw_dp_cond(std::string(25, 'n'), R"("$dp6")", R"("<=")", "{}") + "]";
    cond_set_s *set = nullptr;
    ASSERT_EQ(parse_conditions(json, &set), 0);
    // This has to stop the test on a wrong count, because the reads below go as far as conds[4].
    ASSERT_EQ(set->count, 5);
    const cond_s *c = set->conds;
    // The strategy comes from "trigger": 1 reads back as repeat here, and 2 as edge for the next
    // condition.
    EXPECT_EQ(c[0].strategy, CST_REPEAT);
    EXPECT_EQ(c[0].dp_id, 12);
    // The operator is kept as a number code: ">=" reads back as 2 and "<", further down, as 4.
    EXPECT_EQ(c[0].oper, 2);
    EXPECT_EQ(c[0].val_tp, DVT_INT);
    EXPECT_EQ(c[0].fix_val.i, -5);
    EXPECT_EQ(c[1].strategy, CST_EDGE);
    EXPECT_EQ(c[1].oper, 4);
    EXPECT_EQ(c[1].val_tp, DVT_STR);
    EXPECT_STREQ(c[1].fix_val.s, "on");
    EXPECT_EQ(c[2].val_tp, DVT_BOOL);
    EXPECT_EQ(c[2].fix_val.b, 1);
    // A null value is not refused but stored as the bool 0. The object {} of the last condition
    // ends up as a bool too.
    EXPECT_EQ(c[3].val_tp, DVT_BOOL);
    EXPECT_EQ(c[3].fix_val.b, 0);
    EXPECT_EQ(c[4].val_tp, DVT_BOOL);
    // 25 characters and the terminator need 26 bytes in dev_id; an id cut short by even one
    // character would fail here.
    EXPECT_EQ(std::string(c[4].u.dev_id), std::string(25, 'n'));
    for (u32 i = 0; i < 5; ++i) {
        EXPECT_EQ(c[i].trig_tp, CTT_DP_EXP);
        // A parsed condition starts out invalid, whatever its value type, and points back to the
        // set it belongs to.
        EXPECT_EQ(c[i].stat, CS_INVALID);
        EXPECT_EQ(c[i].set, set);
    }
    EXPECT_EQ(set->has_timer, 0u);
    free_cond_set(set);
}

TEST(ConditionParse, KindsFollowEntityTypeAndCondType)
{
    // Either mark alone makes a timer: the first condition has entityType 6 with condType 1, the
    // second condType 3 with entityType 1. The third is a multi condition, whose expr holds a
    // single text.
    const std::string json = "[" + timer_cond(R"("1000001")", "null", R"("07:05")", R"("condType":1,"entityType":6)") +
                             "," + timer_cond(R"("0000000")", R"("20240131")", R"("07:05")",
                                              R"("condType":3,"entityType":1)") +
                             R"(,{"condType":2,"entityType":1,"nodeId":"m","expr":[["xyz7"]]}])";
    cond_set_s *set = nullptr;
    ASSERT_EQ(parse_conditions(json, &set), 0);
    EXPECT_EQ(set->conds[0].trig_tp, CTT_TIMER);
    // The two set digits become 0x40 + 0x01 = 0x41, the mask bits that stand for Sunday and
    // Saturday in the time tests below.
    EXPECT_EQ(set->conds[0].u.tm.loops, 0x41);
    EXPECT_EQ(set->conds[1].trig_tp, CTT_TIMER);
    // An empty weekday mask makes it a one-time timer that needs its date: "20240131" is cut into
    // 2024, 1 and 31, and "07:05" into 7 and 5.
    EXPECT_EQ(set->conds[1].u.tm.loops, 0);
    EXPECT_EQ(set->conds[1].u.tm.year, 2024);
    EXPECT_EQ(set->conds[1].u.tm.month, 1);
    EXPECT_EQ(set->conds[1].u.tm.day, 31);
    EXPECT_EQ(set->conds[1].u.tm.hour, 7);
    EXPECT_EQ(set->conds[1].u.tm.minute, 5);
    EXPECT_EQ(set->conds[2].trig_tp, CTT_MULTI);
    // The number is read after the first three characters, and a multi condition does not insist
    // on "$dp" there: "xyz7" gives 7, while a condType 1 condition with "dp1" is refused.
    EXPECT_EQ(set->conds[2].dp_id, 7);
    EXPECT_STREQ(set->conds[2].u.dev_id, "m");
    // This is a flag and not a count: the set holds two timers and the value is still 1.
    EXPECT_EQ(set->has_timer, 1u);
    free_cond_set(set);
}

TEST(ConditionParse, ExpressionIsCheckedAgainstTheCountFirst)
{
    const std::string two = "[" + raw_dp_cond("a", R"("$dp1")", R"("==")", "1") + "," +
                            raw_dp_cond("b", R"("$dp1")", R"("==")", "1") + "]";
    cond_set_s *set = nullptr;
    // The same two conditions parse in the last call, so these codes come from the expression: C3
    // lies beyond the count of 2, a single & is no operator, and a missing text gets its own code,
    // -2.
    EXPECT_EQ(parse_conditions(two, &set, CMT_EXPR, "C1&&C3"), -1);
    EXPECT_EQ(parse_conditions(two, &set, CMT_EXPR, "C1&C2"), -1);
    EXPECT_EQ(parse_conditions(two, &set, CMT_EXPR, nullptr), -2);
    ASSERT_EQ(parse_conditions(two, &set, CMT_EXPR, "C1&&C2"), 0);
    EXPECT_NE(set->exep, nullptr);
    free_cond_set(set);
}

struct MatchCase {
    const char *name;
    u8 match;
    // One digit per condition: '1' invalid, '2' ready, '3' executed.
    std::string states;
    int result;
};

class ConditionMatch : public ::testing::TestWithParam<MatchCase>
{
};

TEST_P(ConditionMatch, CombinesStates)
{
    cond_set_s *set = make_set(GetParam().states);
    set->match_tp = GetParam().match;
    // Neither 0 nor 1, so a result that is never written fails the comparison. The null trigger
    // below keeps the first-condition rule out of these cases.
    u8 result = 9;
    EXPECT_EQ(cond_set_detect(set, nullptr, &result), 0);
    EXPECT_EQ(result, GetParam().result);
    free_cond_set(set);
}

// AND holds when no state is invalid and at least one is ready: "32" gives 1, but "33" gives 0
// although nothing is invalid. OR needs one ready state, and an executed one does not count: "312"
// gives 1, "131" gives 0.
INSTANTIATE_TEST_SUITE_P(Table, ConditionMatch,
                         ::testing::Values(MatchCase{"AndExecutedAndReady", CMT_AND, "32", 1},
                                           MatchCase{"AndAllExecuted", CMT_AND, "33", 0},
                                           MatchCase{"AndReadyAndInvalid", CMT_AND, "21", 0},
                                           MatchCase{"AndAllReady", CMT_AND, "22", 1},
                                           MatchCase{"OrSingleExecuted", CMT_OR, "3", 0},
                                           MatchCase{"OrOneReady", CMT_OR, "312", 1},
                                           MatchCase{"OrNoneReady", CMT_OR, "131", 0}),
                         [](const ::testing::TestParamInfo<MatchCase> &info) { return std::string(info.param.name); });

TEST(ConditionDetect, NullArgumentsChangeNothing)
{
    u8 result = 7;
    EXPECT_EQ(cond_set_detect(nullptr, nullptr, &result), -2);
    EXPECT_EQ(result, 7);
    cond_set_s *set = make_set("2");
    EXPECT_EQ(cond_set_detect(set, nullptr, nullptr), -2);
    free_cond_set(set);
    // Both calls have to accept null; getting past them is the whole check.
    free_cond_set(nullptr);
    conditions_dump_print(nullptr);
}

TEST(ConditionDetect, AndAppliesTheFirstConditionRule)
{
    cond_set_s *set = make_set("22");
    set->match_tp = CMT_AND;
    // Both conditions now share device and DP, which makes conds[0] the first of the pair. Both
    // are ready, yet a report on conds[1] gives 0 and one on conds[0] gives 1.
    for (u32 i = 0; i < 2; ++i) {
        strcpy(set->conds[i].u.dev_id, "same");
        set->conds[i].dp_id = 3;
    }
    u8 result = 9;
    ASSERT_EQ(cond_set_detect(set, &set->conds[1], &result), 0);
    EXPECT_EQ(result, 0);
    ASSERT_EQ(cond_set_detect(set, &set->conds[0], &result), 0);
    EXPECT_EQ(result, 1);
    free_cond_set(set);

    // A lone condition is the first of its device and DP, so the rule cannot hold it back.
    cond_set_s *one = make_set("2");
    one->match_tp = CMT_AND;
    ASSERT_EQ(cond_set_detect(one, &one->conds[0], &result), 0);
    EXPECT_EQ(result, 1);
    free_cond_set(one);
}

/* ---- time on the test clock ---- */

class ConditionTime : public ::testing::Test
{
   protected:
    // The test clock outlives a single test, so it is put back to a fixed moment after each one.
    void TearDown() override { set_clock(utc(2024, 1, 1, 0, 0)); }

    // A one-condition OR set, ready, with a daily window.
    cond_set_s *daily(u8 loops, const char *s_tm, const char *e_tm)
    {
        cond_set_s *set = make_set("2");
        // The mask goes in as a decimal number, 0x40 as 64, whereas a timer condition takes its
        // loops as a text of seven digits.
        cJSON *rule = cJSON_Parse(("{\"timeCond\":{\"loops\":" + std::to_string(loops) + ",\"sTm\":\"" + s_tm +
                                   "\",\"eTm\":\"" + e_tm + "\"}}")
                                      .c_str());
        EXPECT_EQ(conditions_parse_timeCond(rule, set), 0);
        // The rule tree is gone before the set is used, so nothing in the set may point into it.
        cJSON_Delete(rule);
        return set;
    }
    // More than a look at the set: a detection can change the states of timer conditions, so
    // successive calls in one test build on each other. If detection writes nothing, the 9 comes
    // back and matches neither expected value.
    int holds(cond_set_s *set)
    {
        u8 r = 9;
        EXPECT_EQ(cond_set_detect(set, nullptr, &r), 0);
        return r;
    }
};

// 2024-01-06 is a Saturday, 2024-01-07 a Sunday.
TEST_F(ConditionTime, DailyWindowBothEndsInclusive)
{
    cond_set_s *set = daily(0x7F, "08:00", "09:30");
    set_clock(utc(2024, 1, 6, 7, 59));
    EXPECT_EQ(holds(set), 0);
    set_clock(utc(2024, 1, 6, 8, 0));
    EXPECT_EQ(holds(set), 1);
    // The window is compared by whole minutes: 09:30:59 still belongs to the end minute 09:30, and
    // 09:31 is the first moment outside.
    set_clock(utc(2024, 1, 6, 9, 30, 59));
    EXPECT_EQ(holds(set), 1);
    set_clock(utc(2024, 1, 6, 9, 31));
    EXPECT_EQ(holds(set), 0);
    free_cond_set(set);
}

TEST_F(ConditionTime, OneMinuteWindowAndWeekdayMask)
{
    cond_set_s *set = daily(0x40, "08:00", "08:00");  // Sundays only
    // Equal start and end give a window of one minute, neither an empty one nor a full day.
    set_clock(utc(2024, 1, 7, 8, 0, 30));
    EXPECT_EQ(holds(set), 1);
    set_clock(utc(2024, 1, 7, 8, 1));
    EXPECT_EQ(holds(set), 0);
    // The time fits but the day is a Saturday, so the mask alone closes the window.
    set_clock(utc(2024, 1, 6, 8, 0));
    EXPECT_EQ(holds(set), 0);
    free_cond_set(set);
}

TEST_F(ConditionTime, NightWindowRunsThroughMidnightOnTheDayItStarted)
{
    // An end before the start makes the window cross midnight. After midnight the mask is tested
    // against the day before, so Sunday 00:00 to 06:00 counts as Saturday's window.
    cond_set_s *set = daily(0x01, "22:00", "06:00");  // starts on Saturdays
    set_clock(utc(2024, 1, 6, 21, 59));
    EXPECT_EQ(holds(set), 0);
    set_clock(utc(2024, 1, 6, 22, 0));
    EXPECT_EQ(holds(set), 1);
    set_clock(utc(2024, 1, 6, 23, 59));
    EXPECT_EQ(holds(set), 1);
    set_clock(utc(2024, 1, 7, 0, 0));  // Sunday, but the window began on Saturday
    EXPECT_EQ(holds(set), 1);
    set_clock(utc(2024, 1, 7, 6, 0));
    EXPECT_EQ(holds(set), 1);
    set_clock(utc(2024, 1, 7, 6, 1));
    EXPECT_EQ(holds(set), 0);
    set_clock(utc(2024, 1, 7, 22, 30));  // Sunday evening: no window starts
    EXPECT_EQ(holds(set), 0);
    set_clock(utc(2024, 1, 6, 3, 0));  // Saturday morning: Friday started none
    EXPECT_EQ(holds(set), 0);
    free_cond_set(set);
}

TEST_F(ConditionTime, LocalTimeWithZoneAndSummerWindow)
{
    // A window of one minute makes the offset exact: 06:00 UTC plus 3600 s is 07:00 and misses,
    // and the summer hour on top gives 08:00 and hits.
    cond_set_s *set = daily(0x7F, "08:00", "08:00");
    set_clock(utc(2024, 7, 1, 6, 0));
    uni_set_time_zone_seconds(3600);
    EXPECT_EQ(holds(set), 0);  // 07:00 local
    const sum_zone_s summer = {utc(2024, 3, 31, 1, 0), utc(2024, 10, 27, 1, 0)};
    uni_set_sum_zone_tbl(&summer, 1);
    EXPECT_EQ(holds(set), 1);  // 08:00 local in summer time
    free_cond_set(set);
}

TEST_F(ConditionTime, AbsoluteWindowIsOpenAtItsEdges)
{
    cond_set_s *set = make_set("2");
    const u32 s = utc(2024, 2, 1, 0, 0);
    const u32 e = utc(2024, 2, 2, 0, 0);
    // With loops 0 the window is absolute and takes sTms and eTms as clock seconds; with a weekday
    // mask it takes the daily texts sTm and eTm.
    cJSON *rule = cJSON_Parse(("{\"timeCond\":{\"loops\":0,\"sTms\":" + std::to_string(s) +
                               ",\"eTms\":" + std::to_string(e) + "}}")
                                  .c_str());
    ASSERT_EQ(conditions_parse_timeCond(rule, set), 0);
    cJSON_Delete(rule);
    set_clock(s - 1);
    EXPECT_EQ(holds(set), 0);
    set_clock(s);
    EXPECT_EQ(holds(set), 1);
    set_clock(e);
    EXPECT_EQ(holds(set), 1);
    set_clock(e + 1);
    EXPECT_EQ(holds(set), 0);
    // Summer time moves the clock the window is compared with by an hour.
    const sum_zone_s summer = {s - 10, e + 10};
    uni_set_sum_zone_tbl(&summer, 1);
    EXPECT_EQ(holds(set), 0);
    free_cond_set(set);
}

TEST_F(ConditionTime, AbsoluteWindowNumbersAreHeldToTheClockRange)
{
    cond_set_s *set = make_set("2");
    // The values are clamped: -5 becomes 0 and 1e20 becomes 4294967295. Converting a double
    // outside the u32 range directly would be undefined behaviour.
    cJSON *rule = cJSON_Parse(R"({"timeCond":{"loops":0,"sTms":-5,"eTms":1e20}})");
    ASSERT_EQ(conditions_parse_timeCond(rule, set), 0);
    cJSON_Delete(rule);
    EXPECT_EQ(set->time_cond.s_tms, 0u);
    EXPECT_EQ(set->time_cond.e_tms, 0xFFFFFFFFu);
    free_cond_set(set);
}

TEST_F(ConditionTime, TimeCondRefusals)
{
    cond_set_s *set = make_set("2");
    // In order: loops as text, eTm missing, an hour of one digit, sTm as a number, eTms missing,
    // and sTms as text.
    for (const char *text :
         {R"({"timeCond":{"loops":"1"}})", R"({"timeCond":{"loops":1,"sTm":"08:00"}})",
          R"({"timeCond":{"loops":1,"sTm":"8:00","eTm":"09:00"}})", R"({"timeCond":{"loops":1,"sTm":8,"eTm":"09:00"}})",
          R"({"timeCond":{"loops":0,"sTms":1}})", R"({"timeCond":{"loops":0,"sTms":"1","eTms":2}})"}) {
        cJSON *rule = cJSON_Parse(text);
        EXPECT_EQ(conditions_parse_timeCond(rule, set), -1) << text;
        cJSON_Delete(rule);
    }
    // The window is optional: a rule without timeCond is accepted and leaves it switched off.
    cJSON *none = cJSON_Parse("{}");
    EXPECT_EQ(conditions_parse_timeCond(none, set), 0);
    EXPECT_EQ(set->time_cond.enabled, 0u);
    cJSON_Delete(none);
    free_cond_set(set);
}

TEST_F(ConditionTime, OneTimeTimerHoldsForItsMinuteOnly)
{
    cond_set_s *set = nullptr;
    ASSERT_EQ(parse_conditions("[" + timer_cond(R"("0000000")", R"("20240131")", R"("07:05")") + "]", &set), 0);
    set_clock(utc(2024, 1, 31, 7, 4, 59));
    EXPECT_EQ(holds(set), 0);
    set_clock(utc(2024, 1, 31, 7, 5));
    EXPECT_EQ(holds(set), 1);
    set->conds[0].stat = CS_EXECUTED;  // its rule ran in this minute
    set_clock(utc(2024, 1, 31, 7, 5, 40));
    // The clock is still in the timer's minute, but the executed state keeps it from holding a
    // second time.
    EXPECT_EQ(holds(set), 0);
    EXPECT_EQ(set->conds[0].stat, CS_EXECUTED);
    set_clock(utc(2024, 1, 31, 7, 6));
    EXPECT_EQ(holds(set), 0);
    // The first detection outside the minute takes the executed mark away. A weekly timer that
    // kept it would not hold on its next day.
    EXPECT_EQ(set->conds[0].stat, CS_INVALID);
    // Same day and minute a year later: the year of the date counts as well.
    set_clock(utc(2025, 1, 31, 7, 5));
    EXPECT_EQ(holds(set), 0);
    free_cond_set(set);
}

TEST_F(ConditionTime, WeeklyTimerOnSundaysAndSaturdays)
{
    cond_set_s *set = nullptr;
    ASSERT_EQ(parse_conditions("[" + timer_cond(R"("1000001")", "null", R"("07:05")") + "]", &set), 0);
    set_clock(utc(2024, 1, 6, 7, 5));  // Saturday
    EXPECT_EQ(holds(set), 1);
    // No detection has run outside the minute since Saturday, so Saturday's state would still
    // stand. Clearing it makes the next result come from Sunday's own match.
    set->conds[0].stat = CS_INVALID;
    set_clock(utc(2024, 1, 7, 7, 5));  // Sunday
    EXPECT_EQ(holds(set), 1);
    set_clock(utc(2024, 1, 8, 7, 5));  // Monday
    EXPECT_EQ(holds(set), 0);
    free_cond_set(set);
}

TEST_F(ConditionTime, ClosedWindowLeavesTimerStatesAlone)
{
    cond_set_s *set = nullptr;
    ASSERT_EQ(parse_conditions("[" + timer_cond(R"("1111111")", "null", R"("07:05")") + "]", &set), 0);
    cJSON *rule = cJSON_Parse(R"({"timeCond":{"loops":127,"sTm":"20:00","eTm":"21:00"}})");
    ASSERT_EQ(conditions_parse_timeCond(rule, set), 0);
    cJSON_Delete(rule);
    // The timer is due at 07:05 every day and is already ready, so the 0 below can come only from
    // the closed window.
    set->conds[0].stat = CS_READY;
    set_clock(utc(2024, 1, 6, 7, 5));
    EXPECT_EQ(holds(set), 0);
    EXPECT_EQ(set->conds[0].stat, CS_READY);
    free_cond_set(set);
}

}  // namespace
