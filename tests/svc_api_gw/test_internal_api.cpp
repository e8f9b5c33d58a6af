// The internal API's own rules: text comparison, the JSON-safety copy, the
// engineering mode, the build text and the custom pairing mode's checks.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "gw_intf.h"
#include "mem_pool.h"
#include "runtime_base.h"
#include "vexo_iot_internal_api.h"

namespace
{

class InternalApi : public ::testing::Test
{
   protected:
    // Once for the whole suite, so the tests share one runtime and its state.
    static void SetUpTestSuite() { vexo_test::start_runtime_base(); }
};

TEST_F(InternalApi, CompareTwoStrings)
{
    // Null equals only null: it differs from the empty text in either position. A shared beginning
    // is not enough, as "ab" against "abc" shows both ways round.
    const struct {
        const char *a;
        const char *b;
        i32 same;
    } cases[] = {
        {nullptr, nullptr, 1}, {nullptr, "", 0}, {"", nullptr, 0}, {"", "", 1},
        {"a", "A", 0},         {"ab", "ab", 1},  {"ab", "abc", 0}, {"abc", "ab", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(vexo_iot_compare_two_string(c.a, c.b), c.same)
            << (c.a != nullptr ? c.a : "NULL") << " / " << (c.b != nullptr ? c.b : "NULL");
    }
}

TEST_F(InternalApi, JsonSafetyStringEscapesBareQuotesOnly)
{
    // A quote that already follows a backslash is left alone, so a"b" gains two backslashes while
    // a\"b"c gains just one, before its second quote.
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"", ""},
        {"plain", "plain"},
        {R"(\")", R"(\")"},
        {R"("x)", R"(\"x)"},
        {R"(a"b")", R"(a\"b\")"},
        {R"(a\"b"c)", R"(a\"b\"c)"},
        {R"("")", R"(\"\")"},
    };
    for (const auto &c : cases) {
        char *out = vexo_iot_get_json_safety_string(c.in);
        ASSERT_NE(out, nullptr) << c.in;
        EXPECT_STREQ(out, c.out) << c.in;
        Free(out);
    }
    EXPECT_EQ(vexo_iot_get_json_safety_string(nullptr), nullptr);
}

TEST_F(InternalApi, EngineerModeStaysOffAndTheBuildTextHasThreeLines)
{
    vexo_iot_set_engineer_mode();
    EXPECT_EQ(vexo_iot_get_engineer_mode(), 0);
    const std::string info = vexo_iot_get_sdk_info();
    // regex_match must cover the whole text, so anything before, between or after the three lines
    // fails. The build time is checked by its digit counts alone, since its value differs from
    // build to build.
    const std::regex shape(
        "< VEXO IOT SDK V:1\\.0\\.0 BS:40\\.00_PT:2\\.2_LAN:3\\.3_CAD:1\\.0\\.3_CD:1\\.0\\.0 >\r\n"
        "< BUILD AT:[0-9]{4}_[0-9]{2}_[0-9]{2}_[0-9]{2}_[0-9]{2}_[0-9]{2} BY [^ ]+ FOR [^ ]+ AT [^ ]+ >\r\n"
        "IOT DEFS < WIFI_GW:1 [^\r\n]* ENABLE_LAN_DEV_MASTER:0 >\r\n");
    EXPECT_TRUE(std::regex_match(info, shape)) << info;
}

TEST_F(InternalApi, CustomModeRefusesOtherModesWhileAlternating)
{
    gw_cntl_lock();
    get_gw_cntl()->wf_start_md = GW_WF_START_AP_ALTERNATE;
    gw_cntl_unlock();
    EXPECT_EQ(iot_wf_gw_unactive_custom_mode(4), -1);
    gw_cntl_lock();
    // The refusal must also leave the start mode as it was.
    EXPECT_EQ(get_gw_cntl()->wf_start_md, GW_WF_START_AP_ALTERNATE);
    // The control record outlives this test, so it is not left in the alternating mode.
    get_gw_cntl()->wf_start_md = GW_WF_START_AP;
    gw_cntl_unlock();
}

}  // namespace
