// Condition expressions: parsing into the level tree, refusals, and the
// value over condition states.
#include <string>

#include "linkage_test_util.h"
#include "mem_pool.h"

using namespace linkage_test;

namespace
{

struct ExprCase {
    const char *name;
    std::string text;
    std::string states;  // one state per condition, '1' invalid, '2' ready, '3' executed
    i32 rc;              // of parsing and the range check together
    int value;           // when rc is 0
};

// Wraps inner in plain brackets, nested(2, "C1") giving ((C1)), where no level adds an operand of
// its own.
std::string nested(int depth, const std::string &inner)
{
    return std::string(depth, '(') + inner + std::string(depth, ')');
}

// C1||(C1||(...)): every level a bracket alternative that really recurses.
std::string deep_or(int depth)
{
    // Two rounds give C1||(C1||(C1)). The C1|| before each bracket keeps it from being an outer
    // pair around the whole text, which is what sets this apart from nested().
    std::string text = "C1";
    for (int i = 0; i < depth; ++i) {
        text = "C1||(" + text + ")";
    }
    return text;
}

class Expression : public ::testing::TestWithParam<ExprCase>
{
};

TEST_P(Expression, ParsesAndEvaluates)
{
    const ExprCase &c = GetParam();
    cond_set_s *set = make_set(c.states);
    exep_s *root = nullptr;
    i32 rc = __cond_exep_parse(c.text.c_str(), &root);
    // The range check needs a tree, so it runs only after a successful parse; rc then holds the
    // code of the step that failed.
    if (rc == 0) {
        rc = __exep_check_range(root, set->count);
    }
    EXPECT_EQ(rc, c.rc) << c.text;
    // The value is compared only when success was expected too; a wrong code has already been
    // reported above.
    if (rc == 0 && c.rc == 0) {
        u8 value = 9;
        ASSERT_EQ(__cond_exep_brk_rd_exec(&root->or_items, &root->and_items, set, nullptr, &value), 0);
        EXPECT_EQ(value, c.value) << c.text << " states " << c.states;
    }
    // The tree is never attached to the set, so the two are freed apart. Root starts as null,
    // which __exep_free accepts, so a parse that yields no tree needs no branch here.
    __exep_free(root);
    Free(set);
}

// && binds tighter than ||: C1||C2&&C3 with states 211 is 1 through C1 alone, while (C1||C2)&&C3
// would fail on the invalid C3. C12 with only C1 ready gives 0, so both digits are read. A bad
// operator gives -1 at the top level but -3 inside a bracket alternative. Both depth limits lie at
// 32: one level more is refused, whether the brackets are plain or recurse.
INSTANTIATE_TEST_SUITE_P(
    Table, Expression,
    ::testing::Values(
        ExprCase{"SingleReady", "C1", "2", 0, 1}, ExprCase{"SingleInvalid", "C1", "1", 0, 0},
        ExprCase{"SingleExecutedIsFalse", "C1", "3", 0, 0}, ExprCase{"LowerCaseNamesSecond", "c2", "12", 0, 1},
        ExprCase{"TwoDigitNumber", "C12", "111111111112", 0, 1},
        ExprCase{"TwoDigitNumberNotFirst", "C12", "211111111111", 0, 0},
        ExprCase{"DoubleBrackets", "((C1))", "2", 0, 1}, ExprCase{"SpacedBrackets", "( C1 )", "2", 0, 1},
        ExprCase{"WhiteSpaceAround", " C1 &&\tC2\n", "22", 0, 1}, ExprCase{"SingleAmpersand", "C1&C2", "22", -1, 0},
        ExprCase{"LeadingOperator", "&&C1", "2", -1, 0}, ExprCase{"TrailingOperator", "C1||", "2", -1, 0},
        ExprCase{"EmptyBrackets", "()", "2", -1, 0}, ExprCase{"Empty", "", "2", -1, 0},
        ExprCase{"OperandAfterBracket", "C1&&(C2||C3)C4", "2222", -1, 0},
        ExprCase{"AndOrAndSecondGroup", "C1&&C2||C3&&C4", "1122", 0, 1},
        ExprCase{"AndOrAndNeither", "C1&&C2||C3&&C4", "2112", 0, 0},
        ExprCase{"AndOrAndFirstGroup", "C1&&C2||C3&&C4", "2211", 0, 1},
        ExprCase{"OrBothExecuted", "C1||C2", "33", 0, 0}, ExprCase{"LeadingJunkDropped", "x C1||C2", "21", 0, 1},
        ExprCase{"TrailingJunkIgnored", "C1x", "2", 0, 1}, ExprCase{"AndBindsTighter", "C1||C2&&C3", "122", 0, 1},
        ExprCase{"AndBindsTighterFalse", "C1||C2&&C3", "121", 0, 0},
        ExprCase{"AndBindsTighterOrSide", "C1||C2&&C3", "211", 0, 1},
        ExprCase{"BracketInAnd", "(C1||C2)&&C3", "122", 0, 1},
        ExprCase{"BracketInAndExecuted", "(C1||C2)&&C3", "213", 0, 0},
        ExprCase{"BracketsOnBothSides", "(C1)||(C2)", "12", 0, 1},
        ExprCase{"FailingBracketAlternative", "C1||(C2&)", "22", -3, 0},
        ExprCase{"ZeroRefused", "C0", "22", -1, 0}, ExprCase{"BareCRefused", "C", "22", -1, 0},
        ExprCase{"BeyondCountRefused", "C1||C4", "222", -1, 0},
        ExprCase{"BeyondCountInBracketRefused", "C1&&(C2||C9)", "222", -1, 0},
        ExprCase{"NotACondition", "D1", "2", -1, 0}, ExprCase{"Depth32Stripped", nested(32, "C1"), "2", 0, 1},
        ExprCase{"Depth33Refused", nested(33, "C1"), "2", -1, 0},
        ExprCase{"Recursing32", deep_or(32), "2", 0, 1}, ExprCase{"Recursing33Refused", deep_or(33), "2", -1, 0}),
    [](const ::testing::TestParamInfo<ExprCase> &info) { return std::string(info.param.name); });

TEST(ExpressionArgs, NullsAreRefused)
{
    exep_s *root = nullptr;
    EXPECT_EQ(__cond_exep_parse(nullptr, &root), -2);
    EXPECT_EQ(__cond_exep_parse("C1", nullptr), -2);
    cond_set_s *set = make_set("2");
    u8 v = 0;
    // An empty list with a valid address, so each call below has one null that must be refused.
    // The null trigger is no such case: ParsesAndEvaluates passes it as well.
    exep_item_s *none = nullptr;
    EXPECT_EQ(__cond_exep_brk_rd_exec(nullptr, &none, set, nullptr, &v), -2);
    EXPECT_EQ(__cond_exep_brk_rd_exec(&none, &none, nullptr, nullptr, &v), -2);
    EXPECT_EQ(__cond_exep_brk_rd_exec(&none, &none, set, nullptr, nullptr), -2);
    __exep_free(nullptr);
    Free(set);
}

// Two edge conditions on the same device and DP: an AND list holds only for
// a report on the first of them; an OR list is not affected.
TEST(ExpressionFirstCondition, AndListNeedsTheFirstConditionOfItsDeviceAndDp)
{
    cond_set_s *set = make_set("22");
    for (u32 i = 0; i < 2; ++i) {
        strcpy(set->conds[i].u.dev_id, "same");
        set->conds[i].dp_id = 3;
    }
    // Each call parses and frees its own tree, but the set is shared, so a change made to a
    // condition between calls shows in the next result.
    auto eval = [&](const char *text, const cond_s *trigger) {
        exep_s *root = nullptr;
        EXPECT_EQ(__cond_exep_parse(text, &root), 0);
        u8 v = 9;
        EXPECT_EQ(__cond_exep_brk_rd_exec(&root->or_items, &root->and_items, set, trigger, &v), 0);
        __exep_free(root);
        return v;
    };
    // The AND list is tried in brackets and at the top level, since the rule has to hold in both
    // places.
    EXPECT_EQ(eval("(C1&&C2)", &set->conds[1]), 0);
    EXPECT_EQ(eval("C1&&C2", &set->conds[1]), 0);
    EXPECT_EQ(eval("C1||C2", &set->conds[1]), 1);
    EXPECT_EQ(eval("(C1&&C2)", &set->conds[0]), 1);
    // Without a triggering condition the rule does not apply, and two ready states are enough.
    EXPECT_EQ(eval("(C1&&C2)", nullptr), 1);
    // The rule concerns edge conditions: once C2 is a repeat condition, a report on it satisfies
    // the list although C1 comes first.
    set->conds[1].strategy = CST_REPEAT;
    EXPECT_EQ(eval("(C1&&C2)", &set->conds[1]), 1);
    Free(set);
}

}  // namespace
