// Downloads from real loopback HTTP servers (nginx; the test server where
// a fault is needed): the check value in either case, a mismatch, one
// download at a time, the work buffer, failing and partial data callbacks,
// cut connections, refused ranges, the progress rule and the hand-over of
// main firmware to the OTA table.
#include <gtest/gtest.h>

#include <pthread.h>

#include <thread>

#include "download_support.h"
#include "fake_clock.h"
#include "http_client_env.h"
#include "http_test_server.h"
#include "log_capture.h"
#include "nginx_peer.h"
#include "svc_upgrade_priv.h"
#include "upgrade_env.h"
#include "wait_until.h"

namespace upg_test
{
namespace
{

using vexo_test::wait_until;

// Serves one generated firmware file from nginx and runs real downloads of it, with the test OTA
// table installed for each test. Tests start a download into a Sink, or through the built-in
// callback into the OTA table, and wait for its end before they look at the results.
class UpgradeDownload : public UpgradeTest
{
   protected:
    static void SetUpTestSuite()
    {
        UpgradeTest::SetUpTestSuite();
        // The pointer tells whether a server is running. Teardown sets it back to null, so a
        // derived suite such as UpgradeHmac starts its own.
        if (nginx_ == nullptr) {
            // With max_ranges 0 nginx ignores Range headers for that file and sends it whole. The
            // second location answers 403 for whatever is asked below it.
            nginx_ = new vexo_test::NginxPeer(
                30, "location = /whole.bin { max_ranges 0; }\n    location /forbidden/ { return 403; }");
            ASSERT_TRUE(nginx_->start()) << nginx_->error_log();
            // The generator has a fixed default seed, so firmware_file(100000) gives these same
            // bytes wherever it is called.
            file_ = firmware_file(100000);
            nginx_->put_file("fw.bin", file_);
            nginx_->put_file("whole.bin", file_);
            nginx_->put_file("tiny.bin", file_.substr(0, 300));
        }
    }
    // The peer and its directory (configuration, logs) go with the suite.
    static void TearDownTestSuite()
    {
        delete nginx_;
        nginx_ = nullptr;
        UpgradeTest::TearDownTestSuite();
    }
    void SetUp() override
    {
        UpgradeTest::SetUp();
        // Shortens the wait between download attempts to 1 ms. The tests with failures and cut
        // connections would otherwise spend their time waiting.
        retry_ = std::make_unique<vexo_test::ScopedSetting>("http.download_retry_ms", "1");
        TestOta::get().reset();
        TestOta::install();
    }
    void TearDown() override
    {
        // The base class goes first, so the OTA table and the short retry time are still in force
        // while it shuts down.
        UpgradeTest::TearDown();
        TestOta::uninstall();
        retry_.reset();
    }

    static std::string hmac(bool upper = true) { return expected_hmac_hex(file_, api_test::kSecKey, upper); }
    // The default check value is computed at each call, so it is taken from the file the suite has
    // generated by then. The size given is that of the full file, also for paths that answer with
    // an error.
    static fw_ug_info_s fw(const std::string &path = "/fw.bin", const std::string &h = hmac())
    {
        return make_fw(nginx_->url(path), static_cast<u32>(file_.size()), h);
    }
    static i32 start(Sink *s, const fw_ug_info_s &f, const char *dev = nullptr, u8 report = 1, u32 buf = 4096)
    {
        // The Sink travels as the user pointer to both callbacks, so it has to outlive the
        // download. That is why tests call finish() before it leaves scope.
        return vexo_svc_upgrade_start(dev, &f, Sink::data_cb, s, Sink::notify_cb, report, buf);
    }
    static void finish(Sink *s)
    {
        // Two waits are needed. The end callback sets ended while the download is still being
        // closed, and a new start would be refused until download_running() turns false.
        ASSERT_TRUE(wait_until([s] { return s->ended.load(); }, 60000));
        ASSERT_TRUE(wait_until([] { return !vexo::upgrade::download_running(); }));
    }

    static vexo_test::NginxPeer *nginx_;
    static std::string file_;
    std::unique_ptr<vexo_test::ScopedSetting> retry_;
};

vexo_test::NginxPeer *UpgradeDownload::nginx_ = nullptr;
std::string UpgradeDownload::file_;

struct HmacCase {
    const char *name;
    // A function and not a string, so the value is worked out inside the test body and not while
    // the cases are being registered.
    std::function<std::string()> hmac;
    i32 result;
};

class UpgradeHmac : public UpgradeDownload, public ::testing::WithParamInterface<HmacCase>
{
};

TEST_P(UpgradeHmac, EndCallbackAndStatus)
{
    // Set to upgrading beforehand, so that the normal state found at the end must come from the
    // download's own cleanup.
    set_gw_ext_stat(GW_EXT_STAT_GW_UPGRADING);
    Sink s;
    ASSERT_EQ(start(&s, fw("/fw.bin", GetParam().hmac())), 0);
    finish(&s);
    EXPECT_EQ(s.result.load(), GetParam().result);
    EXPECT_EQ(s.ends.load(), 1);
    // The bytes arrive in full even when the check fails, because the code covers the whole file
    // and can be compared once the last block is in.
    EXPECT_TRUE(s.data == file_) << s.data.size();
    EXPECT_EQ(get_gw_ext_stat(), GW_EXT_STAT_NORMAL);
    const auto st = bodies(cloud_sim::kUpgradeStatusApi);
    ASSERT_GE(st.size(), 1u);
    EXPECT_EQ(st.front(), R"({"type":0,"upgradeStatus":2})");
    // Status 2 is published at the start in every case. A matching file leaves it as the last one,
    // a mismatch is followed by 4.
    EXPECT_EQ(st.back(), GetParam().result == 0 ? R"({"type":0,"upgradeStatus":2})" : R"({"type":0,"upgradeStatus":4})");
}

std::string one_digit_changed()
{
    // Generates the file anew, since the fixture's copy is a protected member that a free function
    // cannot reach.
    std::string h = expected_hmac_hex(firmware_file(100000), api_test::kSecKey, true);
    // A '0' becomes '1' and any other digit becomes '0', so the result always differs and is still
    // a valid hexadecimal digit.
    h[17] = h[17] == '0' ? '1' : '0';
    return h;
}

INSTANTIATE_TEST_SUITE_P(
    Check, UpgradeHmac,
    ::testing::Values(
        HmacCase{"UpperCase", [] { return expected_hmac_hex(firmware_file(100000), api_test::kSecKey, true); }, 0},
        HmacCase{"LowerCase", [] { return expected_hmac_hex(firmware_file(100000), api_test::kSecKey, false); }, 0},
        HmacCase{"OneDigitChanged", one_digit_changed, -1},
        HmacCase{"Truncated", [] { return std::string(63, 'A'); }, -1}),
    [](const ::testing::TestParamInfo<HmacCase> &info) { return std::string(info.param.name); });

TEST_F(UpgradeDownload, BuiltInPreCallbackHandsMainFirmwareToTheOtaTable)
{
    // Each block but the last is taken only in part, so the image comes out right only if the rest
    // is offered again at the right place.
    TestOta::get().consume = 1000;  // the platform takes part of each block
    fw_ug_info_s f = fw();
    int handled = 0;
    vexo::upgrade::builtin_pre_cb(&handled, &f);
    EXPECT_EQ(handled, 1);
    // No Sink is involved here and so no end callback to wait for. The running flag is the sign
    // that the download is over.
    ASSERT_TRUE(wait_until([] { return !vexo::upgrade::download_running(); }, 60000));
    std::lock_guard<std::mutex> l(TestOta::get().mu);
    // One start with the full size, and below it one end with the reset flag set, show that the
    // update was neither begun nor finished twice.
    EXPECT_EQ(TestOta::get().starts, std::vector<u32>{100000});
    EXPECT_TRUE(TestOta::get().image == file_) << TestOta::get().image.size();
    EXPECT_EQ(TestOta::get().ends, std::vector<bool>{true});
}

TEST_F(UpgradeDownload, MismatchReachesTheOtaTableButNeverItsEnd)
{
    fw_ug_info_s f = fw("/fw.bin", one_digit_changed());
    int handled = 0;
    vexo::upgrade::builtin_pre_cb(&handled, &f);
    ASSERT_TRUE(wait_until([] { return !vexo::upgrade::download_running(); }, 60000));
    {
        std::lock_guard<std::mutex> l(TestOta::get().mu);
        // The table does receive the whole image, since its bytes are passed on before the check
        // can be made. What protects the device is that end is not called.
        EXPECT_TRUE(TestOta::get().image == file_) << TestOta::get().image.size();
        EXPECT_TRUE(TestOta::get().ends.empty());
    }
    EXPECT_EQ(bodies(cloud_sim::kUpgradeStatusApi).back(), R"({"type":0,"upgradeStatus":4})");
    // Other firmware types are the host's to decide.
    f.tp = 3;
    // A value that is neither 0 nor 1, so that the 0 expected below must have been written by the
    // callback.
    handled = 7;
    vexo::upgrade::builtin_pre_cb(&handled, &f);
    EXPECT_EQ(handled, 0);
    EXPECT_FALSE(vexo::upgrade::download_running());
}

// The code computed over the downloaded bytes is the device key's answer
// for bytes the server chose: no log line shows it. (The cloud's value is
// logged; here it differs from the computed one in a digit.)
TEST_F(UpgradeDownload, ComputedCheckNeverLogged)
{
    vexo_test::LogCapture log;
    fw_ug_info_s f = fw("/fw.bin", one_digit_changed());
    int handled = 0;
    vexo::upgrade::builtin_pre_cb(&handled, &f);
    ASSERT_TRUE(wait_until([] { return !vexo::upgrade::download_running(); }, 60000));
    // Proves that the check was computed and failed. Without this a download that broke off early
    // would pass the search below for nothing.
    EXPECT_EQ(log.count("file hmac check fail"), 1);
    const std::string computed = expected_hmac_hex(file_, api_test::kSecKey, false);
    for (const std::string &line : log.lines()) {
        // The computed code is in lower case and the lines are lowered as well, so a code logged
        // in capitals would be found too.
        std::string lower = line;
        for (char &ch : lower) {
            ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        }
        EXPECT_EQ(lower.find(computed), std::string::npos) << line;
    }
}

// An error page is not firmware: nothing of a 403 or a 404 reaches the data
// callback or the OTA table, and the download ends with the status.
TEST_F(UpgradeDownload, ErrorAnswersHandNothingToTheOtaTable)
{
    // The end result is the HTTP status with its sign turned, 403 giving -403.
    const std::pair<const char *, i32> answers[] = {{"/forbidden/fw.bin", -403}, {"/missing.bin", -404}};
    for (const auto &[path, status] : answers) {
        Sink s;
        ASSERT_EQ(start(&s, fw(path)), 0);
        finish(&s);
        EXPECT_EQ(s.result.load(), status) << path;
        // Zero calls is stricter than empty data: the callback is not even called with a length of
        // 0.
        EXPECT_EQ(s.calls, 0) << path;
        EXPECT_TRUE(s.data.empty()) << path << " " << s.data.size();

        // The same path goes through the built-in callback next, and the records of the previous
        // round must not count for this one.
        TestOta::get().reset();
        fw_ug_info_s f = fw(path);
        int handled = 0;
        vexo::upgrade::builtin_pre_cb(&handled, &f);
        ASSERT_TRUE(wait_until([] { return !vexo::upgrade::download_running(); }, 60000));
        std::lock_guard<std::mutex> l(TestOta::get().mu);
        EXPECT_TRUE(TestOta::get().image.empty()) << path << " " << TestOta::get().image.size();
        EXPECT_TRUE(TestOta::get().ends.empty()) << path;
    }
    EXPECT_EQ(bodies(cloud_sim::kUpgradeStatusApi).back(), R"({"type":0,"upgradeStatus":4})");
}

TEST_F(UpgradeDownload, SecondStartLeavesTheFirstUntouched)
{
    Sink first;
    first.hold = true;
    ASSERT_EQ(start(&first, fw(), "sub0000001"), 0);
    // From here on the first download is known to sit inside its data callback, so the starts
    // below really meet a running one.
    first.wait_held();
    Sink second;
    // Refused both for the gateway itself and for another sub-device: there is one download at a
    // time for the whole device, not one per target.
    EXPECT_EQ(start(&second, fw()), -1);
    EXPECT_EQ(start(&second, fw(), "sub0000002"), -1);
    first.release();
    finish(&first);
    EXPECT_EQ(first.result.load(), 0);
    EXPECT_TRUE(first.data == file_) << first.data.size();
    // A refused start calls neither callback, so the caller has just the return value to go by.
    EXPECT_EQ(second.calls, 0);
    EXPECT_FALSE(second.ended.load());
    // The status names the sub-device of the accepted start.
    EXPECT_EQ(bodies(cloud_sim::kUpgradeStatusApi).front(), R"({"subId":"sub0000001","upgradeStatus":2,"type":0})");
}

TEST_F(UpgradeDownload, MissingArgumentsAreRefusedWithItemTwenty)
{
    Sink s;
    const fw_ug_info_s f = fw();
    // The firmware record, the data callback and the end callback are left out in turn. Each
    // refusal must leave one item, which makes the three counted below.
    EXPECT_EQ(vexo_svc_upgrade_start(nullptr, nullptr, Sink::data_cb, &s, Sink::notify_cb, 1, 0), -2);
    EXPECT_EQ(vexo_svc_upgrade_start(nullptr, &f, nullptr, &s, Sink::notify_cb, 1, 0), -2);
    EXPECT_EQ(vexo_svc_upgrade_start(nullptr, &f, Sink::data_cb, &s, nullptr, 1, 0), -2);
    EXPECT_EQ(seen().items().size(), 3u);
    EXPECT_TRUE(seen().has_item(20, -2));
}

TEST_F(UpgradeDownload, BufferSizeZeroMeans15360)
{
    Sink s;
    ASSERT_EQ(start(&s, fw(), nullptr, 0, 0), 0);
    finish(&s);
    EXPECT_EQ(s.result.load(), 0);
    u32 most = 0;
    for (u32 len : s.lens) {
        most = std::max(most, len);
    }
    // The file of 100000 bytes is far larger than the buffer, so full blocks occur and the longest
    // one shows the buffer's size.
    EXPECT_EQ(most, 15360u);
}

TEST_F(UpgradeDownload, UnconsumedBytesAreOfferedAgain)
{
    Sink s;
    // Of a block of 4096 bytes the Sink takes 4083, so the next block must start at offset 4083
    // with the 13 bytes left over. Any other offset is counted in offset_errors.
    s.keep = 13;
    ASSERT_EQ(start(&s, fw()), 0);
    finish(&s);
    EXPECT_EQ(s.result.load(), 0);
    EXPECT_EQ(s.offset_errors, 0);
    EXPECT_TRUE(s.data == file_) << s.data.size();
}

TEST_F(UpgradeDownload, AlwaysFailingDataCallbackEndsTheDownloadWithItsStatus)
{
    Sink s;
    s.fail = -77;
    ASSERT_EQ(start(&s, fw()), 0);
    finish(&s);
    EXPECT_EQ(s.result.load(), -77);
    EXPECT_GE(s.calls, 1);
    // The failing block may be offered again, but the number of attempts is bounded, so a host
    // that keeps refusing cannot hold the download forever.
    EXPECT_LE(s.calls, 8);
    EXPECT_EQ(bodies(cloud_sim::kUpgradeStatusApi).back(), R"({"type":0,"upgradeStatus":4})");
    EXPECT_EQ(get_gw_ext_stat(), GW_EXT_STAT_NORMAL);
}

TEST_F(UpgradeDownload, RangesRefusedGiveTheWholeFile)
{
    Sink s;
    // The server answers a range request for this path with the complete file, and the download
    // has to accept that without storing any part twice.
    ASSERT_EQ(start(&s, fw("/whole.bin")), 0);
    finish(&s);
    EXPECT_EQ(s.result.load(), 0);
    EXPECT_TRUE(s.data == file_) << s.data.size();
}

TEST_F(UpgradeDownload, CutConnectionsResumeFromTheOffsetReached)
{
    vexo_test::HttpTestServer server;
    std::atomic<int> n{0};
    const std::string file = file_;
    server.set_handler([&](const vexo_test::HttpTestRequest &req) {
        vexo_test::HttpTestReply r = vexo_test::serve_range(file, req);
        // fetch_add returns the count before adding, so requests 0 and 1 are cut and the third is
        // served to its end.
        if (n.fetch_add(1) < 2) {
            // The cut is counted from the start of the reply, headers included. Adding
            // body_offset() lets 20000 bytes of the file itself through.
            r.cut_after = r.body_offset() + 20000;  // twice cut in the middle
        }
        return r;
    });
    Sink s;
    ASSERT_EQ(start(&s, make_fw(server.url("/fw.bin"), static_cast<u32>(file_.size()), hmac())), 0);
    finish(&s);
    EXPECT_EQ(s.result.load(), 0);
    EXPECT_TRUE(s.data == file_) << s.data.size();
    EXPECT_EQ(s.offset_errors, 0);
    const auto reqs = server.requests();
    // Two cut replies and one complete one make three requests at the least.
    ASSERT_GE(reqs.size(), 3u);
    // The second request must ask for the part still missing. Starting again at 0 would hand the
    // first bytes to the Sink twice.
    EXPECT_NE(reqs[1].header("Range"), "bytes=0-");
}

TEST_F(UpgradeDownload, ReportFlagZeroPublishesNothingButLogsThePercentage)
{
    vexo_test::LogCapture log;
    Sink s;
    ASSERT_EQ(start(&s, fw(), "sub0000009", 0), 0);
    finish(&s);
    EXPECT_TRUE(seen().progress().empty());
    // The percentage line is logged with the flag at 0 too, so an empty progress list does not
    // mean that no progress was computed.
    EXPECT_GE(log.count("report:0"), 1);
    // With the flag: the sub-device's id goes with the report.
    Sink t;
    ASSERT_EQ(start(&t, fw(), "sub0000009", 1), 0);
    finish(&t);
    const auto p = seen().progress();
    ASSERT_GE(p.size(), 1u);
    EXPECT_EQ(p[0].cid, "sub0000009");
    for (const auto &r : p) {
        // The percentage stays at 98 or below for as long as the download runs, even when all
        // bytes are in.
        EXPECT_LE(r.percent, 98u);
    }
}

TEST(UpgradeProgress, PercentageNeverReaches99During)
{
    using vexo::upgrade::progress_percent;
    // The share is scaled to 98 and not to 100: half of the file gives 49, all of it 98.
    EXPECT_EQ(progress_percent(25000000, 50000000), 49u);
    EXPECT_EQ(progress_percent(1000, 1000), 98u);
    EXPECT_EQ(progress_percent(0, 1000), 0u);
    EXPECT_EQ(progress_percent(500, 1000), 49u);
    // 42949671 x 100 is 4294967100, just below 2^32.
    EXPECT_EQ(progress_percent(42949671, 42949671), 98u);
    // This size times 98 is far beyond 32 bits, so a product kept in a u32 would wrap and give a
    // wrong percentage.
    EXPECT_EQ(progress_percent(4000000000u, 4000000000u), 98u);
}

TEST(UpgradeProgress, RateRule)
{
    using vexo::upgrade::progress_due;
    // percent and now_s describe the new state, last and last_s the previous report. last_after is
    // what the function must leave behind in last.
    struct Row {
        u32 percent, last, last_s, now_s;
        bool due;
        u32 last_after;
    };
    const Row rows[] = {
        {10, 5, 100, 101, false, 5},   // quiet, small rise
        {10, 5, 100, 105, true, 5},    // 5 quiet seconds
        {40, 5, 100, 101, true, 5},    // a jump of 30 or more
        {34, 5, 100, 101, false, 5},   // 29 points
        {3, 5, 100, 101, true, 5},     // a fall
        {98, 97, 100, 100, true, 0},   // reaching 98 is always reported
        {98, 98, 100, 100, false, 98}, // 98 again in the same second
        {98, 98, 100, 101, true, 98},  // 98 in a later second
    };
    for (const Row &r : rows) {
        // A copy, because the function may write through the pointer. In these rows it does so
        // just when 98 is first reached, setting 0; otherwise last is left as it was, also when a
        // report is due.
        u32 last = r.last;
        EXPECT_EQ(progress_due(r.percent, &last, r.last_s, r.now_s), r.due) << r.percent << " " << r.last;
        EXPECT_EQ(last, r.last_after);
    }
}

// The progress timer may be due just as a download ends; its callback must
// never read a record already freed.
TEST_F(UpgradeDownload, ManyTinyDownloadsWithTheProgressTimerDueAtTheEnd)
{
    std::atomic<bool> stop{false};
    // Moves the clock 2 s on about every 200 microseconds, so the progress timer keeps coming due
    // at points that shift against the downloads.
    std::thread ticker([&] {
        while (!stop) {
            vexo_test::fake_clock_advance(2000);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // The overlap at the end is a matter of chance, so many short downloads are run. A buffer of
    // 64 bytes splits the 300 into at least five blocks, 4 x 64 + 44.
    for (int i = 0; i < 60; ++i) {
        Sink s;
        ASSERT_EQ(start(&s, make_fw(nginx_->url("/tiny.bin"), 300, expected_hmac_hex(file_.substr(0, 300),
                                                                                        api_test::kSecKey, true)),
                        nullptr, 1, 64),
                  0);
        // Waits for the complete end, since the Sink of this round is destroyed right after it.
        finish(&s);
        ASSERT_EQ(s.result.load(), 0);
    }
    stop = true;
    ticker.join();
}

}  // namespace
}  // namespace upg_test

namespace upg_test
{
namespace
{

// Handshake between a test and the timer thread: the first flag arms the block, the second reports
// that the thread is inside it, the third lets it go on.
std::atomic<bool> g_block_timer{false};
std::atomic<bool> g_in_timer{false};
std::atomic<bool> g_release_timer{false};

// Blocks the timer thread's report only.
i32 blocking_progress(u32, const char *, u8)
{
    char name[16] = {};
    // Linux limits thread names to 16 bytes with the terminator, so the buffer holds the longest
    // one.
    pthread_getname_np(pthread_self(), name, sizeof(name));
    // Progress can also be reported from the download thread, which must pass freely here. If it
    // were held as well, the test could not tell who is waiting for whom.
    if (g_block_timer.load() && strcmp(name, "sys_timer") == 0) {
        g_in_timer = true;
        while (!g_release_timer.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return 0;
}

// A progress report running on the timer thread as the download ends: the
// end waits for it, and the record outlives it.
TEST_F(UpgradeDownload, TeardownWaitsForARunningProgressCallback)
{
    // The table of operations is shared by the whole process, so the original is kept and put back
    // at the end.
    const vexo::upgrade::Ops saved = vexo::upgrade::ops();
    vexo::upgrade::ops().progress_rept = blocking_progress;
    g_block_timer = false;
    g_in_timer = false;
    g_release_timer = false;
    Sink s;
    s.hold = true;
    ASSERT_EQ(start(&s, fw()), 0);
    s.wait_held();  // the download thread waits inside its first block
    // Armed only once the download is held in its first block, so that the timer's report is sure
    // to fall into a running download.
    g_block_timer = true;
    // Just over the 2 s after which the progress report comes due.
    vexo_test::fake_clock_advance(2001);
    ASSERT_TRUE(wait_until([] { return g_in_timer.load(); }));
    s.release();
    // The download finishes its bytes but cannot end under the callback.
    EXPECT_FALSE(wait_until([&] { return s.ended.load(); }, 300));
    // Only now may the callback return, and the end that was held back has to follow.
    g_release_timer = true;
    ASSERT_TRUE(wait_until([&] { return s.ended.load(); }, 60000));
    EXPECT_EQ(s.result.load(), 0);
    // The operations are put back after the download has fully stopped, so none of its threads is
    // using them while they are overwritten.
    ASSERT_TRUE(wait_until([] { return !vexo::upgrade::download_running(); }));
    vexo::upgrade::ops() = saved;
}

}  // namespace
}  // namespace upg_test

namespace upg_test
{
namespace
{

// Mode 1: plain HTTP, the integrity resting on the HMAC under the secret
// key, which no log line shows.
TEST_F(UpgradeDownload, PlainHttpDownloadNeverLogsTheSecretKey)
{
    // Created before the download starts, so that its first lines are captured as well.
    vexo_test::LogCapture log;
    fw_ug_info_s f = fw();
    // Checks the premise of the test: rfind with position 0 looks at the beginning alone, and the
    // address must really be plain HTTP.
    ASSERT_EQ(std::string(f.fw_url).rfind("http://", 0), 0u);
    int handled = 0;
    vexo::upgrade::builtin_pre_cb(&handled, &f);
    ASSERT_TRUE(wait_until([] { return !vexo::upgrade::download_running(); }, 60000));
    {
        std::lock_guard<std::mutex> l(TestOta::get().mu);
        // The finished update shows that the whole path ran, including the comparison of the check
        // value.
        EXPECT_EQ(TestOta::get().ends, std::vector<bool>{true});
    }
    // This line is logged after the code has been computed with the key. It makes the zero below
    // meaningful, since the key was in use during the capture.
    EXPECT_GE(log.count("file hmac check success"), 1);
    EXPECT_EQ(log.count(api_test::kSecKey), 0);
}

}  // namespace
}  // namespace upg_test
