// The sequenced-log recorder: rendered lines, repeat suppression, storage
// in files while the cloud is away, the statistics record across restarts
// (damaged ones included) and the "netcfg_log" file under concurrent
// appends and uploads. Timers run on the test tick.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_clock.h"
#include "gw_intf.h"
#include "log_capture.h"
#include "log_seq.h"
#include "log_seq_priv.h"
#include "mem_pool.h"
#include "runtime_base.h"
#include "file_text.h"
#include "temp_dir.h"
#include "timer_steps.h"
#include "uni_module.h"
#include "uni_time.h"
#include "uni_time_queue.h"
#include "wait_until.h"

namespace
{

using vexo_test::wait_until;
namespace ls = vexo::log_seq;

// Drives the sequenced-log recorder from insert to upload, with a fake upload function, a
// temporary directory and a tick the tests move themselves. Items collect under a name until a
// trigger closes the sequence; the line is then uploaded, or stored in a file when that is not
// possible, and stored files are tried again as timers fall due. Tests call settle or advance
// before they look at results, because queued work runs on "cmmod". Netcfg lines differ: they go
// to a file of their own first. Releasing and starting again within a test plays a restart.
constexpr u32 kMarch7 = 1772892309;  // 2026-03-07 14:05:09 UTC

std::mutex g_mu;
std::vector<std::string> g_uploads;
std::atomic<int> g_fail_uploads{0};  // the next n uploads fail
std::atomic<int> g_settled{0};
msg_id g_settle_msg = 0;

// May run outside the test's thread, hence the atomic counter and the lock. A failing call uses up
// one of the ordered failures and records no text, so uploads() shows just what was accepted.
i32 upload(const char *text)
{
    if (g_fail_uploads.load() > 0) {
        g_fail_uploads.fetch_sub(1);
        return -1;
    }
    std::lock_guard<std::mutex> lock(g_mu);
    g_uploads.emplace_back(text);
    return 0;
}

std::vector<std::string> uploads()
{
    std::lock_guard<std::mutex> lock(g_mu);
    return g_uploads;
}

std::string read_file(const std::string &path)
{
    return vexo_test::file_text(path);
}

// Returns once everything queued on "cmmod" so far has run.
void settle()
{
    // The handler of g_settle_msg adds one to g_settled. The queue runs messages in order, so a
    // higher count means that everything posted earlier is done. Reading the count before posting
    // keeps a quick handler from being missed.
    const int before = g_settled.load();
    ASSERT_EQ(cmmod_post_msg(g_settle_msg, nullptr, 0), 0);
    ASSERT_TRUE(wait_until([&] { return g_settled.load() > before; }));
}

// Advances the tick by ms; returns once every timer due by then has run.
void advance(u64 ms)
{
    vexo_test::advance_tick(ms);
    settle();
}

class LogSeq : public ::testing::Test
{
   protected:
    // Once for every suite of this file: the timer thread reads the table.
    static void SetUpTestSuite()
    {
        static bool once = false;
        // The parameterized classes derive from this fixture, so the function is called again for
        // their suites; a second registration or clock must not follow.
        if (once) {
            return;
        }
        once = true;
        vexo_test::start_runtime_base();
        vexo_test::fake_clock_install(1000000);
        ASSERT_EQ(cmmod_init(), 0);
        ASSERT_EQ(cmmod_reg_msgcb([](msg_entry_s *) { ++g_settled; }, &g_settle_msg), 0);
    }

    void SetUp() override
    {
        old_cwd_ = std::filesystem::current_path();
        // The file "netcfg_log" goes by a relative name, so the working directory has to be the
        // test's own. The other files are found by the prefix.
        std::filesystem::current_path(dir_.path());
        {
            std::lock_guard<std::mutex> lock(g_mu);
            g_uploads.clear();
        }
        g_fail_uploads = 0;
        ls::release_for_test();
        uni_time_set_posix(kMarch7, 0);
        gw_nw_status_set_override(GW_NW_CLOUD);
        start();
    }

    void TearDown() override
    {
        ls::release_for_test();
        gw_nw_status_set_override(-1);
        // Leaves the temporary directory before dir_ is destroyed together with the fixture
        // object.
        std::filesystem::current_path(old_cwd_);
    }

    void start() { ASSERT_EQ(log_seq_init(prefix().c_str(), upload), 0); }
    std::string prefix() const { return dir_.path() + "/"; }
    std::string seq_file(u32 n) const { return prefix() + "logseq" + std::to_string(n); }

    // Waits for the n-th upload (1-based) and returns it.
    std::string upload_no(size_t n)
    {
        // A timeout is reported here; the empty string returned then fails the caller's comparison
        // instead of reading past the end.
        EXPECT_TRUE(wait_until([&] { return uploads().size() >= n; }));
        const auto all = uploads();
        return all.size() >= n ? all[n - 1] : std::string();
    }

    vexo_test::TempDir dir_;
    std::filesystem::path old_cwd_;
};

// ---- rendering ----

struct Item {
    u8 id;
    u8 type;
    i64 value;          // types 1-3
    std::string text;   // type 4
    u8 state;           // 1 normal, 2 trigger
};

struct RenderCase {
    const char *name;
    std::string seq;
    std::vector<Item> items;
    std::string line;
};

// The cast to u32 keeps the 32-bit pattern of a negative number: -2060 travels as 4294965236 and
// the int type shows it as -2060 again.
void insert(const std::string &seq, const Item &it)
{
    const log_seq_value_t v =
        it.type == LOG_SEQ_TYPE_STR ? log_seq_text(it.text.c_str()) : static_cast<log_seq_value_t>(static_cast<u32>(it.value));
    ASSERT_EQ(log_seq_insert(seq.c_str(), it.id, it.type, v, it.state), 0);
}

std::vector<Item> normals(int n)
{
    std::vector<Item> v;
    for (int i = 0; i < n; ++i) {
        v.push_back({static_cast<u8>(i), LOG_SEQ_TYPE_INT, i, "", 1});
    }
    return v;
}

std::vector<RenderCase> render_cases()
{
    const std::string head = " | 1.0.0 | 03-07 14:05:09 | erc:0 | [";
    std::vector<RenderCase> c;
    c.push_back({"WorkedExample", "http",
                 {{20, LOG_SEQ_TYPE_STR, 0, "vexo.device.upgrade.get", 1}, {21, LOG_SEQ_TYPE_INT, -2060, "", 2}},
                 "http | 1.0.0 | 03-07 14:05:09 | erc:0 | [20:vexo.device.upgrade.get | 21:-2060]"});
    // NONE and the unknown type 9 show their id alone. The time item lies 86400 seconds after
    // kMarch7, so the day moves to 03-08 and the hour stays.
    c.push_back({"EveryType", "svc_timer_task",
                 {{1, LOG_SEQ_TYPE_NONE, 5, "", 1},
                  {2, LOG_SEQ_TYPE_HEX, 0xbeef, "", 1},
                  {3, LOG_SEQ_TYPE_TIME, kMarch7 + 86400, "", 1},
                  {4, 9, 77, "", 1},
                  {5, LOG_SEQ_TYPE_STR, 0, "x-0", 2}},
                 "svc_timer_task" + head + "1 | 2:0xbeef | 3:03-08 14:05:09 | 4 | 5:x-0]"});
    {
        // Of ids 0 to 11 the depth of 10 keeps 0 to 9 and drops 10 and 11. The trigger is still
        // appended, as the eleventh item.
        auto items = normals(12);
        items.push_back({99, LOG_SEQ_TYPE_INT, -1, "", 2});
        c.push_back({"DepthTenKeepsTheEarliest", "upgrade", items,
                     "upgrade" + head + "0:0 | 1:1 | 2:2 | 3:3 | 4:4 | 5:5 | 6:6 | 7:7 | 8:8 | 9:9 | 99:-1]"});
    }
    c.push_back({"FifteenCharacterName", "abcdefghijklmno", {{1, LOG_SEQ_TYPE_INT, 1, "", 2}},
                 "abcdefghijklmno" + head + "1:1]"});
    // An item holds 127 characters including its id: "7:" takes 2, so 125 of the 300 letters
    // remain.
    c.push_back({"LongTextIsCutToTheItemBuffer", "http",
                 {{7, LOG_SEQ_TYPE_STR, 0, std::string(300, 'a'), 2}},
                 "http" + head + "7:" + std::string(125, 'a') + "]"});
    return c;
}

class Render : public LogSeq, public ::testing::WithParamInterface<RenderCase>
{
};

TEST_P(Render, LineOfAClosedSequence)
{
    // The last item of each case is the trigger, so the final insert is the one that sends the
    // line.
    for (const auto &it : GetParam().items) {
        insert(GetParam().seq, it);
    }
    EXPECT_EQ(upload_no(1), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(Lines, Render, ::testing::ValuesIn(render_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(LogSeq, NamesArePartOfTheContract)
{
    EXPECT_EQ(log_seq_insert_log(nullptr, 1, LOG_SEQ_TYPE_INT, 0), OPRT_INVALID_PARM);
    EXPECT_EQ(log_seq_insert_log("abcdefghijklmnop", 1, LOG_SEQ_TYPE_INT, 0), OPRT_LOG_SEQ_NAME_INVALID);
    EXPECT_EQ(__log_seq_is_name_valid("abcdefghijklmno"), 1);
    // The kind is found by substring: a match may sit in the middle or at the end of the name.
    EXPECT_EQ(__log_seq_is_netcfg("ap_netcfg_x"), 1);
    EXPECT_EQ(__log_seq_is_mqtt("xmqtt"), 1);
    EXPECT_EQ(__log_seq_is_http("http"), 1);
    EXPECT_EQ(__log_seq_is_http("htp"), 0);
}

TEST_F(LogSeq, ALineTooLongForItsBufferIsLostWhole)
{
    vexo_test::LogCapture log;
    // Ten items of 127 characters cannot fit the 782-byte line.
    const std::string text(200, 'b');
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(log_seq_insert_log("http", static_cast<u8>(i), LOG_SEQ_TYPE_STR, log_seq_text(text.c_str())), 0);
    }
    ASSERT_EQ(log_seq_insert_error_log("http", 20, LOG_SEQ_TYPE_INT, log_seq_int(-1)), 0);
    ASSERT_EQ(log_seq_insert_error_log("http", 21, LOG_SEQ_TYPE_INT, log_seq_int(-2)), 0);
    // Item 21 stands alone, so the items of the lost line went with it and were not carried over.
    // Its erc is 0 because -2 differs from the value before.
    EXPECT_EQ(upload_no(1), "http | 1.0.0 | 03-07 14:05:09 | erc:0 | [21:-2]");
    EXPECT_EQ(log.count("make log error"), 1);
    EXPECT_EQ(log.count("err log is NULL"), 1);
}

// ---- repeat suppression ----

struct ErcCase {
    const char *name;
    std::string seq;
    std::vector<int> sent;  // occurrences (1-based) of 12 equal triggers that are sent
};

class Erc : public LogSeq, public ::testing::WithParamInterface<ErcCase>
{
};

// Equal triggers under one name count as repeats. For http each fifth repeat is sent, for mqtt
// each tenth, so of twelve occurrences 1, 6 and 11 go out, or 1 and 11.
TEST_P(Erc, RepeatedTriggersAreSentOnceInAWhile)
{
    for (int i = 1; i <= 12; ++i) {
        // Different ids, same type and value: still a repeat.
        ASSERT_EQ(log_seq_insert_error_log(GetParam().seq.c_str(), static_cast<u8>(i), LOG_SEQ_TYPE_INT,
                                           log_seq_int(-5)),
                  0);
    }
    // A new value ends the series, so this trigger is sent at once and its erc starts at 0 again.
    ASSERT_EQ(log_seq_insert_error_log(GetParam().seq.c_str(), 1, LOG_SEQ_TYPE_INT, log_seq_int(-6)), 0);
    settle();
    std::vector<std::string> want;
    for (int n : GetParam().sent) {
        // erc tells how many repeats came before: occurrence 6 reads "erc:5 | [6:-5]". The items
        // of suppressed triggers do not pile up in the line.
        want.push_back(GetParam().seq + " | 1.0.0 | 03-07 14:05:09 | erc:" + std::to_string(n - 1) + " | [" +
                       std::to_string(n) + ":-5]");
    }
    want.push_back(GetParam().seq + " | 1.0.0 | 03-07 14:05:09 | erc:0 | [1:-6]");
    EXPECT_TRUE(wait_until([&] { return uploads().size() >= want.size(); }));
    EXPECT_EQ(uploads(), want);
}

INSTANTIATE_TEST_SUITE_P(Names, Erc,
                         ::testing::Values(ErcCase{"Http", "http", {1, 6, 11}},
                                           ErcCase{"Mqtt", "mqtt", {1, 11}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(LogSeq, DisabledRecorderTouchesNothing)
{
    // An enabled recorder writes a netcfg trigger to its file even when offline, so the missing
    // file proves that the insert was skipped.
    gw_nw_status_set_override(GW_NW_OFFLINE);
    ASSERT_EQ(log_seq_set_enable(0), 0);
    EXPECT_EQ(log_seq_insert_error_log("netcfg", 1, LOG_SEQ_TYPE_INT, 0), 0);
    EXPECT_EQ(log_seq_insert_error_log(nullptr, 1, LOG_SEQ_TYPE_INT, 0), 0);
    char *buf = nullptr;
    u32 len = 0;
    EXPECT_EQ(log_seq_get_netcfg_log(&buf, &len), 0);
    ASSERT_EQ(log_seq_set_enable(1), 0);
    EXPECT_FALSE(std::filesystem::exists("netcfg_log"));
}

TEST_F(LogSeq, DepthAndCleanShapeTheNextLine)
{
    ASSERT_EQ(log_seq_set_depth(3), 0);  // below 10 means 10
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(log_seq_insert_log("upgrade", static_cast<u8>(i), LOG_SEQ_TYPE_INT, log_seq_int(i)), 0);
    }
    // Items that survived this call would fill the first places of the next line. With depth 12
    // that line instead shows new ids 0 to 11, drops 12 and adds trigger 99.
    ASSERT_EQ(log_seq_clean(), 0);
    ASSERT_EQ(log_seq_set_depth(12), 0);
    for (int i = 0; i < 13; ++i) {
        ASSERT_EQ(log_seq_insert_log("upgrade", static_cast<u8>(i), LOG_SEQ_TYPE_INT, log_seq_int(i)), 0);
    }
    ASSERT_EQ(log_seq_insert_error_log("upgrade", 99, LOG_SEQ_TYPE_INT, log_seq_int(-1)), 0);
    EXPECT_EQ(upload_no(1), "upgrade | 1.0.0 | 03-07 14:05:09 | erc:0 | [0:0 | 1:1 | 2:2 | 3:3 | 4:4 | 5:5 | 6:6 | "
                            "7:7 | 8:8 | 9:9 | 10:10 | 11:11 | 99:-1]");
}

TEST_F(LogSeq, LinesBeforeTheStartAreDroppedButNetcfgIsKept)
{
    ls::release_for_test();
    // The insert returns 0 although the line is dropped, so a caller cannot tell from the result
    // that the recorder was not started.
    EXPECT_EQ(log_seq_insert_error_log("http", 1, LOG_SEQ_TYPE_INT, log_seq_int(-1)), 0);
    EXPECT_EQ(log_seq_insert_error_log("netcfg", 1, LOG_SEQ_TYPE_INT, log_seq_int(-1)), 0);
    EXPECT_EQ(log_seq_upload_custom_log("early"), OPRT_COM_ERROR);
    // Netcfg records carry neither time nor erc, and each ends in "/", which separates them in the
    // file.
    EXPECT_EQ(read_file("netcfg_log"), "netcfg | 1.0.0 | [1:-1]/");
    start();
    settle();
    EXPECT_TRUE(uploads().empty());
}

TEST_F(LogSeq, CustomTextTravelsLikeALine)
{
    EXPECT_EQ(log_seq_upload_custom_log(nullptr), OPRT_INVALID_PARM);
    ASSERT_EQ(log_seq_upload_custom_log("host says hi"), 0);
    EXPECT_EQ(upload_no(1), "host says hi");
}

// ---- storage while the cloud is away ----

// A line of about 300 bytes; seven fill a 2048-byte file except its tail.
void fill_line(int n)
{
    // A new n changes both the text and the trigger value, so the line is not suppressed as a
    // repeat.
    const std::string text = std::to_string(n) + std::string(100, 'x');
    ASSERT_EQ(log_seq_insert_log("http", 1, LOG_SEQ_TYPE_STR, log_seq_text(text.c_str())), 0);
    ASSERT_EQ(log_seq_insert_log("http", 2, LOG_SEQ_TYPE_STR, log_seq_text(text.c_str())), 0);
    ASSERT_EQ(log_seq_insert_error_log("http", 3, LOG_SEQ_TYPE_INT, log_seq_int(n)), 0);
}

TEST_F(LogSeq, CloudDownFillsEightFilesThenDropsAndRestartUploadsOldestFirst)
{
    vexo_test::LogCapture log;
    gw_nw_status_set_override(GW_NW_OFFLINE);
    int n = 0;
    // Eight files of seven lines take about 56 rounds; the limit of 100 ends the loop if the
    // message does not come. Settling has each line stored before the count is read again.
    while (log.count("reach max.8") == 0 && n < 100) {
        fill_line(n++);
        settle();
    }
    ASSERT_EQ(log.count("reach max.8"), 1);
    for (u32 i = 0; i < 8; ++i) {
        ASSERT_TRUE(std::filesystem::exists(seq_file(i))) << i;
        EXPECT_LE(std::filesystem::file_size(seq_file(i)), 2048u);
        EXPECT_EQ(read_file(seq_file(i)).back(), '/');
    }
    EXPECT_FALSE(std::filesystem::exists(seq_file(8)));
    const std::string stat = read_file(prefix() + "log_seq_stat");
    ASSERT_EQ(stat.size(), 64u);
    // The record is padded to 64 bytes with zeros, and c_str() stops at the first, which leaves
    // the JSON text. max counts the files, first and last are their indexes: 7 - 0 + 1 = 8.
    EXPECT_EQ(std::string(stat.c_str()), R"({"max":8,"last":7,"first":0})");
    EXPECT_TRUE(uploads().empty());

    // A restart restores the counts; the cloud's first refusal keeps every file.
    ls::release_for_test();
    start();
    EXPECT_EQ(ls::stats_for_test().max, 8u);
    EXPECT_EQ(ls::stats_for_test().last, 7u);
    gw_nw_status_set_override(GW_NW_CLOUD);
    g_fail_uploads = 1;
    // The timer falls due within these 5000 ms and meets the one ordered failure. Files and counts
    // must stay until an upload is accepted, or the lines would be lost.
    advance(5000);
    EXPECT_TRUE(uploads().empty());
    EXPECT_TRUE(std::filesystem::exists(seq_file(0)));
    EXPECT_EQ(ls::stats_for_test().max, 8u);
    advance(5000);
    const auto all = uploads();
    // One upload for each file. The "1:0x" looked for below is no hex value but the text of
    // fill_line(0), a 0 followed by letters x.
    ASSERT_EQ(all.size(), 8u);
    // Oldest first; the records of one file are joined by "/".
    EXPECT_EQ(all[0].rfind("http | 1.0.0 | 03-07 14:05:09 | erc:0 | [1:0x", 0), 0u);
    EXPECT_NE(all[0].find("]/http"), std::string::npos);
    for (u32 i = 0; i < 8; ++i) {
        EXPECT_FALSE(std::filesystem::exists(seq_file(i)));
    }
    EXPECT_EQ(std::string(read_file(prefix() + "log_seq_stat").c_str()), R"({"max":0,"last":0,"first":0})");
}

TEST_F(LogSeq, AFailedUploadStoresTheLineAndRetriesSoon)
{
    // The network state still says cloud, so it is the refused upload that sends this line into
    // file 0.
    g_fail_uploads = 1;
    fill_line(1);
    settle();
    EXPECT_TRUE(uploads().empty());
    EXPECT_TRUE(std::filesystem::exists(seq_file(0)));
    advance(1000);
    ASSERT_EQ(uploads().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(seq_file(0)));
}

// ---- the statistics record ----

struct StatsCase {
    const char *name;
    std::string text;
    bool valid;
    u32 max, first, last;
};

class StatsFile : public LogSeq, public ::testing::WithParamInterface<StatsCase>
{
};

TEST_P(StatsFile, OnlyConsistentCountsAreTaken)
{
    const auto &c = GetParam();
    ls::Stats s;
    EXPECT_EQ(ls::parse_stats(c.text.c_str(), c.text.size(), &s), c.valid);
    if (c.valid) {
        EXPECT_EQ(s.max, c.max);
        EXPECT_EQ(s.first, c.first);
        EXPECT_EQ(s.last, c.last);
    }
    // The same record on disk at start: damaged counts start empty and no
    // stored file goes.
    ls::release_for_test();
    std::string padded = c.text;
    padded.resize(64, '\0');
    std::ofstream(prefix() + "log_seq_stat", std::ios::binary) << padded;
    std::ofstream(seq_file(0), std::ios::binary) << "kept/";
    start();
    const ls::Stats got = ls::stats_for_test();
    EXPECT_EQ(got.max, c.valid ? c.max : 0u);
    EXPECT_EQ(got.first, c.valid ? c.first : 0u);
    EXPECT_TRUE(std::filesystem::exists(seq_file(0)));
}

// A record is taken when max is at most 8 and last - first + 1 equals it, or when all three are 0.
// Indexes may pass 8: 11 - 9 + 1 = 3. NineFiles and HugeMax have a matching span but too many
// files. IndexWraps reaches 2 just by 32-bit overflow and is refused, as are missing, negative,
// fractional and text counts.
INSTANTIATE_TEST_SUITE_P(
    Records, StatsFile,
    ::testing::Values(StatsCase{"Empty", R"({"max":0,"last":0,"first":0})", true, 0, 0, 0},
                      StatsCase{"IndexesPastEight", R"({"max":3,"first":9,"last":11})", true, 3, 9, 11},
                      StatsCase{"EightFiles", R"({"max":8,"last":7,"first":0})", true, 8, 0, 7},
                      StatsCase{"HugeMax", R"({"max":4294967295,"last":4294967294,"first":0})", false, 0, 0, 0},
                      StatsCase{"NineFiles", R"({"max":9,"last":8,"first":0})", false, 0, 0, 0},
                      StatsCase{"LastOffTheSpan", R"({"max":2,"last":5,"first":0})", false, 0, 0, 0},
                      StatsCase{"ZeroMaxWithIndexes", R"({"max":0,"last":4,"first":5})", false, 0, 0, 0},
                      StatsCase{"IndexWraps", R"({"max":2,"last":0,"first":4294967295})", false, 0, 0, 0},
                      StatsCase{"Negative", R"({"max":-1,"last":0,"first":0})", false, 0, 0, 0},
                      StatsCase{"Fraction", R"({"max":1.5,"last":0,"first":0})", false, 0, 0, 0},
                      StatsCase{"MissingFirst", R"({"max":1,"last":0})", false, 0, 0, 0},
                      StatsCase{"TextCounts", R"({"max":"1","last":0,"first":0})", false, 0, 0, 0},
                      StatsCase{"NotJson", "\x01\x02garbage", false, 0, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- netcfg_log ----

TEST_F(LogSeq, NetcfgLinesGoToTheirFileAndUploadOnceConnected)
{
    gw_nw_status_set_override(GW_NW_OFFLINE);
    // A normal item waits in memory until the trigger closes the sequence, so both end up in one
    // record.
    ASSERT_EQ(log_seq_insert_log("netcfg", 1, LOG_SEQ_TYPE_STR, log_seq_text("ez")), 0);
    ASSERT_EQ(log_seq_insert_error_log("netcfg", 2, LOG_SEQ_TYPE_HEX, 0x1f), 0);
    // Every netcfg trigger is written, repeats included.
    ASSERT_EQ(log_seq_insert_error_log("netcfg", 2, LOG_SEQ_TYPE_HEX, 0x1f), 0);
    EXPECT_EQ(read_file("netcfg_log"), "netcfg | 1.0.0 | [1:ez | 2:0x1f]/netcfg | 1.0.0 | [2:0x1f]/");
    char *buf = nullptr;
    u32 len = 0;
    ASSERT_EQ(log_seq_get_netcfg_log(&buf, &len), 0);
    // The copy leaves out the file's last "/", and len includes the terminating zero.
    EXPECT_STREQ(buf, "netcfg | 1.0.0 | [1:ez | 2:0x1f]/netcfg | 1.0.0 | [2:0x1f]");
    EXPECT_EQ(len, strlen(buf) + 1);
    // The buffer belongs to the caller, who gives it back with Free.
    Free(buf);
    EXPECT_EQ(log_seq_get_netcfg_log(nullptr, &len), OPRT_INVALID_PARM);
    advance(5000);
    EXPECT_TRUE(uploads().empty());
    gw_nw_status_set_override(GW_NW_CLOUD);
    advance(5000);
    EXPECT_EQ(uploads(), (std::vector<std::string>{"netcfg | 1.0.0 | [1:ez | 2:0x1f]/netcfg | 1.0.0 | [2:0x1f]"}));
    EXPECT_FALSE(std::filesystem::exists("netcfg_log"));
    EXPECT_EQ(log_seq_get_netcfg_log(&buf, &len), OPRT_LOG_SEQ_FILE_NOT_EXIST);
}

TEST_F(LogSeq, NetcfgAppendsRacingTheSyncLoseNothing)
{
    constexpr int kThreads = 4;
    constexpr int kEach = 20;
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        // The values t * 100 + i do not overlap, since i stays below 20: thread 2 writes 200 to
        // 219. That makes each of the 80 lines countable by its value.
        writers.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                (void)log_seq_insert_error_log("netcfg", 1, LOG_SEQ_TYPE_INT, log_seq_int(t * 100 + i));
            }
        });
    }
    std::thread syncer([&] {
        while (!done.load()) {
            (void)log_seq_force_sync();
            vexo_test::fake_clock_advance(500);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (auto &w : writers) {
        w.join();
    }
    done = true;
    syncer.join();
    // A sync the last steps made due may still be on its way to "cmmod";
    // one more step runs it, so the lines are read in one place or the
    // other, not between the upload and the file's removal.
    advance(1000);
    std::string all;
    // An upload comes without its last "/", which is put back so that the joined texts keep the
    // form of the file.
    for (const auto &u : uploads()) {
        all += u + "/";
    }
    all += read_file("netcfg_log");
    // The test asks that no line is missing; a value met twice counts once in the set.
    std::set<int> seen;
    size_t pos = 0;
    while ((pos = all.find("[1:", pos)) != std::string::npos) {
        // Steps over "[1:" so that stoi begins at the number and stops at the closing bracket, and
        // the next search starts further on.
        pos += 3;
        seen.insert(std::stoi(all.substr(pos)));
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(LogSeq, InsertsFromManyThreadsKeepEverySequenceWhole)
{
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([t] {
            // Each thread has a sequence of its own, so a line with unequal values would mean that
            // the recorder mixed up names or rounds.
            const std::string name = "http" + std::to_string(t);
            // The trigger value changes with i, so none is suppressed as a repeat: 4 * 50 = 200
            // uploads.
            for (int i = 0; i < 50; ++i) {
                (void)log_seq_insert_log(name.c_str(), 1, LOG_SEQ_TYPE_INT, log_seq_int(i));
                (void)log_seq_insert_error_log(name.c_str(), 2, LOG_SEQ_TYPE_INT, log_seq_int(i));
            }
        });
    }
    for (auto &w : writers) {
        w.join();
    }
    settle();
    // 50 distinct triggers per name, each line with its own pair.
    EXPECT_TRUE(wait_until([&] { return uploads().size() == 200; }));
    for (const auto &u : uploads()) {
        const auto open = u.find('[');
        ASSERT_NE(open, std::string::npos);
        // The start values differ, so numbers that were not read could not pass as an equal pair.
        int a = -1, b = -2;
        ASSERT_EQ(sscanf(u.c_str() + open, "[1:%d | 2:%d]", &a, &b), 2) << u;
        EXPECT_EQ(a, b) << u;
    }
}

}  // namespace
