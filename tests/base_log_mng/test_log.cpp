// The log manager: the exact line format, filtering by level and module,
// clipping, output terms, hex dumps, life cycle and concurrent logging.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "failing_heap.h"
#include "fake_clock.h"
#include "uni_log.h"
#include "uni_time.h"
#include "vexo_hal.h"

namespace
{

// Logs through a process-wide manager and compares the output byte for byte. The fixture creates a
// manager whose output function, capture, copies finished lines into g_lines; other_term just
// counts its calls, for tests that add or swap outputs. SetUp releases any old manager, creates a
// new one, sets the time to kStamp and then empties the records, in that order, so a test starts
// from a known line prefix. g_mu guards the appends, while the tests read g_lines without it and
// so must first join the threads that log.
std::mutex g_mu;
std::vector<std::string> g_lines;
int g_other_calls = 0;

void capture(const char *line)
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_lines.emplace_back(line);
}

void other_term(const char *)
{
    ++g_other_calls;
}

// 1994-11-06 08:49:37 UTC
constexpr u32 kStamp = 784111777;

// The clock and the time module are set up once for the suite, the manager anew for a test. A test
// that changes something outside the manager, such as the time zone, has to put it back itself.
class Log : public ::testing::Test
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
        // Creating over an existing manager would change its level but keep its buffer and
        // outputs, so an earlier one has to go first.
        ReleaseLogManage();
        ASSERT_EQ(CreateLogManageAndInit(LOG_LEVEL_DEBUG, 1024, capture), 0);
        uni_time_set_posix(kStamp, 0);
        lines().clear();
        g_other_calls = 0;
    }
    void TearDown() override { ReleaseLogManage(); }

    static std::vector<std::string> &lines() { return g_lines; }
    // A count other than one is reported without ending the test, and the newest line is still
    // returned. With no line the result is an empty string, because back() needs a non-empty
    // vector.
    std::string only_line()
    {
        EXPECT_EQ(lines().size(), 1u);
        return lines().empty() ? std::string() : lines().back();
    }
};

TEST_F(Log, LineHasTheExactPrefixAndEndsWithCrLf)
{
    EXPECT_EQ(PrintLog(nullptr, LOG_LEVEL_DEBUG, "src/a/b/file.c", 42, "fn", "hello %d", 7), 0);
    EXPECT_EQ(only_line(), "[11-06 08:49:37 VEXO Debug][file.c:42] hello 7\r\n");

    struct Case {
        const char *file;
        const char *shown;
    };
    // A backslash separates directories just when the path has no forward slash: a\b\win.c becomes
    // win.c, but a/b\c.c is cut at the slash and keeps b\c.c. A null path shows as Null.
    constexpr Case files[] = {
        {nullptr, "Null"}, {"plain.c", "plain.c"}, {"a\\b\\win.c", "win.c"}, {"a/b\\c.c", "b\\c.c"}};
    for (const Case &c : files) {
        lines().clear();
        PrintLog(nullptr, LOG_LEVEL_ERR, c.file, 1, nullptr, "x");
        EXPECT_EQ(only_line(), std::string("[11-06 08:49:37 VEXO Err][") + c.shown + ":1] x\r\n");
    }
}

TEST_F(Log, MillisecondsAreUnpadded)
{
    ASSERT_EQ(SetLogManagemtime(1), 0);
    vexo_test::fake_clock_advance(5);
    PrintLog(nullptr, LOG_LEVEL_WARN, "f.c", 3, nullptr, "m");
    EXPECT_EQ(only_line(), "[11-06 08:49:37:5 VEXO Warn][f.c:3] m\r\n");
    lines().clear();
    // With the earlier 5 ms this makes 1125 ms since kStamp, so the seconds go from 37 to 38 and
    // 125 remains.
    vexo_test::fake_clock_advance(1000 + 120);
    PrintLog(nullptr, LOG_LEVEL_WARN, "f.c", 3, nullptr, "m");
    EXPECT_EQ(only_line(), "[11-06 08:49:38:125 VEXO Warn][f.c:3] m\r\n");
}

TEST_F(Log, LocalTimeFollowsTheZone)
{
    uni_set_time_zone_seconds(8 * 3600);
    PrintLog(nullptr, LOG_LEVEL_INFO, "f.c", 9, nullptr, "z");
    EXPECT_EQ(only_line(), "[11-06 16:49:37 VEXO Info][f.c:9] z\r\n");
    // SetUp makes no zone call, so a zone left here could shift the times other tests compare.
    uni_set_time_zone_seconds(0);
}

TEST_F(Log, LevelsAndModules)
{
    // Larger numbers mean more detail, and a line passes when its level is not above the limit.
    // The fixture's limit is Debug, so Trace is refused and reaches no output.
    EXPECT_EQ(PrintLog(nullptr, LOG_LEVEL_TRACE, "f.c", 1, nullptr, "t"), OPRT_LOG_FILTERED);
    EXPECT_TRUE(lines().empty());

    // A registered module has a level of its own, here wider than the global one, and its name
    // replaces VEXO in the prefix.
    ASSERT_EQ(AddModuleLevel("mqtt", LOG_LEVEL_TRACE), 0);
    EXPECT_EQ(PrintLog("mqtt", LOG_LEVEL_TRACE, "f.c", 1, nullptr, "t"), 0);
    EXPECT_EQ(only_line(), "[11-06 08:49:37 mqtt Trace][f.c:1] t\r\n");

    lines().clear();
    // Not registered: shown as VEXO and filtered by the global level.
    EXPECT_EQ(PrintLog("http", LOG_LEVEL_TRACE, "f.c", 1, nullptr, "t"), OPRT_LOG_FILTERED);
    EXPECT_EQ(PrintLog("http", LOG_LEVEL_DEBUG, "f.c", 1, nullptr, "d"), 0);
    EXPECT_EQ(only_line(), "[11-06 08:49:37 VEXO Debug][f.c:1] d\r\n");

    lines().clear();
    EXPECT_EQ(AddModuleLevel("mqtt", LOG_LEVEL_ERR), 0);  // updates, no second entry
    // The global level is still Debug, so this refusal comes from the module's narrower level.
    EXPECT_EQ(PrintLog("mqtt", LOG_LEVEL_WARN, "f.c", 1, nullptr, "w"), OPRT_LOG_FILTERED);
    i32 level = -1;
    EXPECT_EQ(GetModuleLevel("mqtt", &level), 0);
    EXPECT_EQ(level, LOG_LEVEL_ERR);
    // AddModuleLevel refuses 6, but this call stores 9 as it is, and Trace lies below that.
    EXPECT_EQ(SetModuleLevel("mqtt", 9), 0);  // no range test
    EXPECT_EQ(PrintLog("mqtt", LOG_LEVEL_TRACE, "f.c", 1, nullptr, "t"), 0);
    EXPECT_EQ(DeleteModuleLevel("mqtt"), 0);
    // Finding nothing on the second delete also proves that the repeated AddModuleLevel made no
    // duplicate entry.
    EXPECT_EQ(DeleteModuleLevel("mqtt"), OPRT_LOG_MODULE_NOT_FOUND);
    EXPECT_EQ(GetModuleLevel("mqtt", &level), OPRT_LOG_MODULE_NOT_FOUND);
    EXPECT_EQ(SetModuleLevel("mqtt", 1), OPRT_LOG_MODULE_NOT_FOUND);

    EXPECT_EQ(SetLogManageAttr(LOG_LEVEL_ERR), 0);
    u32 global = 0;
    EXPECT_EQ(GetLogManageAttr(&global), 0);
    EXPECT_EQ(global, 0u);
    EXPECT_EQ(PrintLog(nullptr, LOG_LEVEL_WARN, "f.c", 1, nullptr, "w"), OPRT_LOG_FILTERED);
}

TEST_F(Log, ArgumentErrors)
{
    EXPECT_EQ(PrintLog(nullptr, 6, "f.c", 1, nullptr, "x"), -2);
    EXPECT_EQ(PrintLog(nullptr, -1, "f.c", 1, nullptr, "x"), -2);
    // Emptiness is judged on the formatted text, not on the format string, and the prefix is not
    // sent alone.
    EXPECT_EQ(PrintLog(nullptr, LOG_LEVEL_ERR, "f.c", 1, nullptr, "%s", ""), OPRT_LOG_EMPTY);
    EXPECT_EQ(PrintLogRaw("%s", ""), OPRT_LOG_EMPTY);
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(SetLogManageAttr(6), -2);
    EXPECT_EQ(GetLogManageAttr(nullptr), -2);
    EXPECT_EQ(AddModuleLevel(nullptr, 1), -2);
    EXPECT_EQ(AddModuleLevel("m", 6), -2);
    EXPECT_EQ(SetModuleLevel(nullptr, 1), -2);
    EXPECT_EQ(GetModuleLevel("m", nullptr), -2);
    EXPECT_EQ(DeleteModuleLevel(nullptr), -2);
    EXPECT_EQ(AddOutputTerm(nullptr, capture), -2);
    EXPECT_EQ(AddOutputTerm("x", nullptr), -2);
    DelOutputTerm(nullptr);
    DelOutputTerm("no such term");
}

TEST_F(Log, LongMessagesAreClippedTo1021Characters)
{
    const std::string text(2000, 'x');
    EXPECT_EQ(PrintLog(nullptr, LOG_LEVEL_ERR, "f.c", 1, nullptr, "%s", text.c_str()), 0);
    const std::string line = only_line();
    // Prefix and message share 1021 characters; CR, LF and the terminating zero fill the rest of
    // the buffer: 1021 + 2 + 1 = 1024.
    ASSERT_EQ(line.size(), 1021u + 2);
    EXPECT_EQ(line.substr(1021), "\r\n");
    EXPECT_EQ(line.find('\r'), 1021u);

    lines().clear();
    EXPECT_EQ(PrintLogRaw("%s", text.c_str()), 0);
    EXPECT_EQ(only_line(), text.substr(0, 1023));  // cut by the buffer, nothing added
}

TEST_F(Log, APrefixLongerThanTheBufferStaysInside)
{
    ReleaseLogManage();
    // Three bytes are the minimum, for CR, LF and the terminating zero.
    EXPECT_EQ(CreateLogManageAndInit(LOG_LEVEL_DEBUG, 2, capture), -2);
    ASSERT_EQ(CreateLogManageAndInit(LOG_LEVEL_DEBUG, 20, capture), 0);
    EXPECT_EQ(PrintLog(nullptr, LOG_LEVEL_ERR, "a_rather_long_file_name.c", 1, nullptr, "msg"), 0);
    // Of 20 bytes, 3 go to the line end and the terminator. The 17 left hold the text up to the V
    // of VEXO.
    EXPECT_EQ(only_line(), std::string("[11-06 08:49:37 V\r\n"));
    ReleaseLogManage();
    ASSERT_EQ(CreateLogManageAndInit(LOG_LEVEL_DEBUG, 3, capture), 0);
    lines().clear();
    EXPECT_EQ(PrintLog(nullptr, LOG_LEVEL_ERR, "f.c", 1, nullptr, "msg"), 0);
    EXPECT_EQ(only_line(), "\r\n");
}

TEST_F(Log, OutputTermsNewestFirstAndReplacedByName)
{
    std::vector<std::string> order;
    // An output term is a plain function pointer, so the lambdas cannot capture; they reach the
    // local vector through this static pointer.
    static std::vector<std::string> *s_order = nullptr;
    s_order = &order;
    ASSERT_EQ(AddOutputTerm("first", [](const char *) { s_order->push_back("first"); }), 0);
    ASSERT_EQ(AddOutputTerm("second", [](const char *) { s_order->push_back("second"); }), 0);
    PrintLog(nullptr, LOG_LEVEL_ERR, "f.c", 1, nullptr, "x");
    EXPECT_EQ(order, (std::vector<std::string>{"second", "first"}));
    EXPECT_EQ(lines().size(), 1u);  // "def_output" runs last

    order.clear();
    ASSERT_EQ(AddOutputTerm("first", other_term), 0);
    PrintLog(nullptr, LOG_LEVEL_ERR, "f.c", 1, nullptr, "x");
    EXPECT_EQ(order, (std::vector<std::string>{"second"}));
    EXPECT_EQ(g_other_calls, 1);  // one entry, new function

    // Both terms go before the local vector does, since the lambda behind "second" still writes to
    // it through s_order.
    DelOutputTerm("second");
    DelOutputTerm("first");
    order.clear();
    PrintLog(nullptr, LOG_LEVEL_ERR, "f.c", 1, nullptr, "x");
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(g_other_calls, 1);
    EXPECT_EQ(lines().size(), 3u);
    s_order = nullptr;
}

TEST_F(Log, SecondCreateOnlySetsTheLevel)
{
    ASSERT_EQ(CreateLogManageAndInit(LOG_LEVEL_INFO, 64, other_term), 0);
    u32 level = 0;
    GetLogManageAttr(&level);
    EXPECT_EQ(level, 3u);
    EXPECT_EQ(PrintLog(nullptr, LOG_LEVEL_DEBUG, "f.c", 1, nullptr, "x"), OPRT_LOG_FILTERED);
    const std::string text(2000, 'y');
    PrintLog(nullptr, LOG_LEVEL_ERR, "f.c", 1, nullptr, "%s", text.c_str());
    // The clipped 1021 characters and CR LF need the fixture's 1024 bytes; a 64-byte buffer could
    // hold no more than 63 characters.
    EXPECT_EQ(only_line().size(), 1023u);  // the old buffer and the old output
    EXPECT_EQ(g_other_calls, 0);
    EXPECT_EQ(CreateLogManageAndInit(7, 64, other_term), -2);
    EXPECT_EQ(CreateLogManageAndInit(1, 0, other_term), -2);
    EXPECT_EQ(CreateLogManageAndInit(1, 64, nullptr), -2);
}

TEST_F(Log, HexDumpRows)
{
    u8 data[100];
    for (int i = 0; i < 100; ++i) {
        data[i] = static_cast<u8>(i);
    }
    vexo_debug_hex_dump("blob", 16, data, 100);  // width raised to 64
    std::string all;
    for (const std::string &piece : lines()) {
        all += piece;
    }
    std::string expected = "blob 100\r\n";
    for (int i = 0; i < 100; ++i) {
        char hex[4];
        snprintf(hex, sizeof(hex), "%02x ", i);
        expected += hex;
        if (i == 63) {
            expected += "\r\n";
        }
    }
    expected += "\r\n";
    EXPECT_EQ(all, expected);
    // The heading, 100 single bytes, the row end after byte 63 and the closing line end make 103
    // outputs.
    EXPECT_EQ(lines().size(), 1u + 100 + 1 + 1);  // each piece is its own output

    lines().clear();
    vexo_debug_hex_dump("row", 64, data, 64);  // a full last row still gets the final line end
    all.clear();
    for (const std::string &piece : lines()) {
        all += piece;
    }
    // Byte 63 prints as 3f and a space, then come its row end and the closing line end: 3 + 2 + 2
    // = 7 characters.
    EXPECT_EQ(all.substr(all.size() - 7), "3f \r\n\r\n");
}

TEST_F(Log, ReleaseAndCreateAgain)
{
    ASSERT_EQ(AddModuleLevel("mod", 2), 0);
    ASSERT_EQ(AddOutputTerm("extra", other_term), 0);
    ReleaseLogManage();
    EXPECT_EQ(PrintLog(nullptr, LOG_LEVEL_ERR, "f.c", 1, nullptr, "x"), -2);
    EXPECT_EQ(PrintLogRaw("x"), -2);
    EXPECT_EQ(SetLogManageAttr(1), -2);
    EXPECT_EQ(SetLogManagemtime(1), -2);
    EXPECT_EQ(AddModuleLevel("mod", 1), -2);
    EXPECT_EQ(GetModuleLevel("mod", nullptr), -2);
    EXPECT_EQ(AddOutputTerm("extra", other_term), -2);
    ReleaseLogManage();  // twice is harmless
    ASSERT_EQ(CreateLogManageAndInit(LOG_LEVEL_DEBUG, 1024, capture), 0);
    EXPECT_EQ(PrintLog(nullptr, LOG_LEVEL_ERR, "f.c", 1, nullptr, "x"), 0);
    EXPECT_EQ(g_other_calls, 0);
    i32 level = 0;
    EXPECT_EQ(GetModuleLevel("mod", &level), OPRT_LOG_MODULE_NOT_FOUND);
}

TEST_F(Log, OutputTermThatLogsIsRefusedNotDeadlocked)
{
    // Starts at 0, so a term that was not called cannot pass for one that was refused.
    static i32 s_inner = 0;
    ASSERT_EQ(AddOutputTerm("loops",
                            [](const char *) {
                                // This runs while the outer PrintLog is still under way. The
                                // second result overwrites the first just when the first was -1,
                                // so s_inner ends at -1 only if both nested calls were refused.
                                s_inner = PrintLog(nullptr, LOG_LEVEL_ERR, "f.c", 1, nullptr, "inner");
                                if (s_inner == -1) {
                                    s_inner = AddOutputTerm("more", other_term);
                                }
                            }),
              0);
    EXPECT_EQ(PrintLog(nullptr, LOG_LEVEL_ERR, "f.c", 1, nullptr, "outer"), 0);
    EXPECT_EQ(s_inner, -1);
    EXPECT_EQ(lines().size(), 1u);
}

TEST_F(Log, OutOfMemoryLeavesNoManager)
{
    ReleaseLogManage();
    // Each round lets one more allocation succeed, so creation breaks off at a later stage and
    // must clean up after more finished work.
    for (i32 succeed = 0; succeed < 4; ++succeed) {
        vexo_test::failing_heap_install(succeed);
        const i32 rc = CreateLogManageAndInit(LOG_LEVEL_DEBUG, 1024, capture);
        vexo_test::failing_heap_uninstall();
        if (rc == 0) {
            break;  // every allocation it needs succeeded
        }
        EXPECT_EQ(rc, -3) << succeed;
        EXPECT_EQ(PrintLogRaw("x"), -2);
    }
    // The loop may have ended with a manager in place; this call then sets its level, and
    // otherwise creates one.
    ASSERT_EQ(CreateLogManageAndInit(LOG_LEVEL_DEBUG, 1024, capture), 0);
    vexo_test::failing_heap_install(1);
    EXPECT_EQ(AddOutputTerm("extra", other_term), -3);
    EXPECT_EQ(AddModuleLevel("mod", 1), -3);
    vexo_test::failing_heap_uninstall();
    PrintLog(nullptr, LOG_LEVEL_ERR, "f.c", 1, nullptr, "x");
    // The term whose adding failed did not enter the list, so printing does not reach it.
    EXPECT_EQ(g_other_calls, 0);
}

TEST_F(Log, ExistingEntriesChangeWithoutMemory)
{
    ASSERT_EQ(AddOutputTerm("extra", capture), 0);
    ASSERT_EQ(AddModuleLevel("mod", LOG_LEVEL_ERR), 0);
    // No allocation succeeds from here on, so the results are kept in locals and checked after the
    // normal heap is back.
    vexo_test::failing_heap_install(0);
    const i32 term_rc = AddOutputTerm("extra", other_term);
    const i32 module_rc = AddModuleLevel("mod", LOG_LEVEL_TRACE);
    const i32 new_rc = AddModuleLevel("new", LOG_LEVEL_TRACE);
    vexo_test::failing_heap_uninstall();
    lines().clear();  // the allocator's own failure lines
    g_other_calls = 0;
    EXPECT_EQ(term_rc, 0);
    EXPECT_EQ(module_rc, 0);
    EXPECT_EQ(new_rc, -3);
    i32 level = -1;
    EXPECT_EQ(GetModuleLevel("mod", &level), 0);
    EXPECT_EQ(level, LOG_LEVEL_TRACE);
    EXPECT_EQ(GetModuleLevel("new", &level), OPRT_LOG_MODULE_NOT_FOUND);
    EXPECT_EQ(PrintLog("mod", LOG_LEVEL_TRACE, "f.c", 1, nullptr, "x"), 0);
    EXPECT_EQ(g_other_calls, 1);    // the replaced function
    EXPECT_EQ(lines().size(), 1u);  // only "def_output" still captures
}

TEST_F(Log, ThreadsNeverInterleaveInsideALine)
{
    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                // The thread number is also passed as the source line, so the prefix and the
                // message of a line must carry the same digit.
                PrintLog(nullptr, LOG_LEVEL_INFO, "thread.c", t, nullptr, "thread %d line %d %s", t, i,
                         "payload-payload-payload");
            }
        });
    }
    // Levels and terms change while the lines flow.
    for (int i = 0; i < 200; ++i) {
        // Runs through the valid levels 0 to 5 of a module that no thread logs under, so the
        // expected count stays 8 * 400 = 3200.
        AddModuleLevel("noise", i % 6);
        AddOutputTerm("other", other_term);
        DelOutputTerm("other");
    }
    for (std::thread &th : threads) {
        th.join();
    }
    ASSERT_EQ(lines().size(), static_cast<size_t>(kThreads * kLines));
    // The match covers the entire string, so a piece of another line before, inside or after it
    // fails. One digit is enough for threads 0 to 7.
    const std::regex whole(
        R"(\[11-06 08:49:3\d VEXO Info\]\[thread\.c:(\d)\] thread (\d) line \d+ payload-payload-payload\r\n)");
    for (const std::string &line : lines()) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
        EXPECT_EQ(m[1], m[2]);
    }
}

// The PR_* shorthands ask for the level before anything of the line is
// evaluated: a filtered debug line costs neither its arguments nor a format.
int g_evaluated = 0;

// The side effect is the point: the counter shows whether a macro evaluated its argument at all.
int counted(int v)
{
    ++g_evaluated;
    return v;
}

TEST_F(Log, ShorthandsAskForTheLevelBeforeEvaluatingTheirArguments)
{
    g_evaluated = 0;
    ASSERT_EQ(SetLogManageAttr(LOG_LEVEL_ERR), 0);
    PR_DEBUG("value %d", counted(1));
    PR_TRACE("value %d", counted(2));
    EXPECT_EQ(g_evaluated, 0);
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(vexo_log_level_on(nullptr, LOG_LEVEL_DEBUG), 0);
    EXPECT_EQ(vexo_log_level_on(nullptr, LOG_LEVEL_ERR), 1);

    PR_ERR("value %d", counted(3));
    EXPECT_EQ(g_evaluated, 1);
    EXPECT_NE(only_line().find("value 3"), std::string::npos);

    ASSERT_EQ(SetLogManageAttr(LOG_LEVEL_DEBUG), 0);
    PR_DEBUG("value %d", counted(4));
    EXPECT_EQ(g_evaluated, 2);
    ASSERT_EQ(lines().size(), 2u);

    // A module's level lives under the manager's lock: PrintLog tests it.
    ASSERT_EQ(AddModuleLevel("loud", LOG_LEVEL_TRACE), 0);
    EXPECT_EQ(vexo_log_level_on("loud", LOG_LEVEL_TRACE), 1);

    ReleaseLogManage();
    // With no manager even an Err line is skipped before its argument is evaluated, so the count
    // stays at 2.
    PR_ERR("value %d", counted(5));
    EXPECT_EQ(g_evaluated, 2);
    EXPECT_EQ(vexo_log_level_on(nullptr, LOG_LEVEL_ERR), 0);
}

}  // namespace
