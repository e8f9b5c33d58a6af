// The PR_* shorthands ask for the level before anything of the line is
// evaluated: a filtered debug line costs neither its arguments nor a format.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_clock.h"
#include "uni_log.h"
#include "uni_time.h"

namespace
{

// Tells a skipped log line from one that was evaluated, by comparing two records: counted raises
// g_evaluated when a macro argument is evaluated, and keep stores in g_shown what was printed. The
// fixture creates a manager at the Err level and then empties both records, so a test starts with
// Debug and Trace switched off.
std::vector<std::string> g_shown;

void keep(const char *line)
{
    g_shown.emplace_back(line);
}

int g_evaluated = 0;

int counted(int v)
{
    ++g_evaluated;
    return v;
}

class LogLevelFirst : public ::testing::Test
{
   protected:
    static void SetUpTestSuite()
    {
        vexo_test::fake_clock_install(1000);
        ASSERT_EQ(uni_time_init(), 0);
    }
    static void TearDownTestSuite() { vexo_test::fake_clock_uninstall(); }

    void SetUp() override
    {
        ReleaseLogManage();
        ASSERT_EQ(CreateLogManageAndInit(LOG_LEVEL_ERR, 256, keep), 0);
        g_shown.clear();
        g_evaluated = 0;
    }
    void TearDown() override { ReleaseLogManage(); }
};

TEST_F(LogLevelFirst, FilteredLinesAreNeitherEvaluatedNorFormatted)
{
    PR_DEBUG("value %d", counted(1));
    PR_TRACE("value %d", counted(2));
    EXPECT_EQ(g_evaluated, 0);
    EXPECT_TRUE(g_shown.empty());
    EXPECT_EQ(vexo_log_level_on(nullptr, LOG_LEVEL_DEBUG), 0);
    EXPECT_EQ(vexo_log_level_on(nullptr, LOG_LEVEL_ERR), 1);

    PR_ERR("value %d", counted(3));
    EXPECT_EQ(g_evaluated, 1);
    ASSERT_EQ(g_shown.size(), 1u);
    EXPECT_NE(g_shown[0].find("value 3"), std::string::npos);

    ASSERT_EQ(SetLogManageAttr(LOG_LEVEL_DEBUG), 0);
    // The level is looked up anew at the call: the same macro that was skipped above now raises
    // the count from 1 to 2.
    PR_DEBUG("value %d", counted(4));
    EXPECT_EQ(g_evaluated, 2);
    ASSERT_EQ(g_shown.size(), 2u);
    EXPECT_NE(g_shown[1].find("Debug"), std::string::npos);
}

TEST_F(LogLevelFirst, WithoutAManagerNothingIsEvaluated)
{
    ReleaseLogManage();
    PR_ERR("value %d", counted(1));
    EXPECT_EQ(g_evaluated, 0);
    // The query answers 0, not an error code, so a missing manager reads as a level that is off.
    EXPECT_EQ(vexo_log_level_on(nullptr, LOG_LEVEL_ERR), 0);
}

TEST_F(LogLevelFirst, AModuleKeepsItsOwnLevel)
{
    // Wider than the fixture's global Err, so the Trace line below can pass just by the module's
    // own level.
    ASSERT_EQ(AddModuleLevel("loud", LOG_LEVEL_TRACE), 0);
    // A module's level is tested by PrintLog, under the manager's lock.
    EXPECT_EQ(vexo_log_level_on("loud", LOG_LEVEL_TRACE), 1);
    EXPECT_EQ(PrintLog("loud", LOG_LEVEL_TRACE, "f.c", 1, nullptr, "t"), 0);
    EXPECT_EQ(g_shown.size(), 1u);
}

}  // namespace
