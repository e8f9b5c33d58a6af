// Carrier registration core against the cloud stand-in: the operator code
// fetch and its stored keys, the carrier type, the cycle's passes.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <string>

#include "api_env.h"
#include "base_event.h"
#include "fake_host_tables.h"
#include "gw_intf.h"
#include "log_capture.h"
#include "uni_module.h"
#include "uni_time.h"
#include "vexo_operator.h"
#include "vexo_ws_db.h"
#include "wait_until.h"

namespace
{

using api_test::CloudApiTest;
using vexo_test::wait_until;

// These tests script the simulated cloud's answer to one API, run a fetch, an upload pass or a
// reset, and then look at the stored keys, the number of calls and the number of events. A pass
// uses the stored code if there is one; otherwise it fetches and stores the codes first, and it
// sends the upload event once it has them. Stored keys and the event counter outlive a single
// test, so the keys are deleted before each test and events are compared with a count taken
// earlier.
constexpr char kSnApi[] = "vexo.device.sn.info.get";
// SetUp deletes each of these, so every test starts like a device that has never fetched. A key
// missing from this list would carry its value over into later tests.
const char *const kKeys[] = {"flash_wr_code",     "flash_wr_ctei_code",   "flash_wr_report_code", "flash_wr_sn",
                             "flash_wr_encrypt_key", "flash_wr_manuf_id", "flash_wr_version"};

// Never set back to zero, so tests take a snapshot and compare with it. It is atomic because the
// timed pass can raise it while the test thread is polling.
std::atomic<int> g_events{0};
i32 on_upload(void *)
{
    g_events++;
    return 0;
}

std::string stored(const char *key)
{
    u8 *data = nullptr;
    u32 len = 0;
    if (wd_common_read(key, &data, &len) != 0) {
        return "<none>";
    }
    std::string out(reinterpret_cast<char *>(data), len);
    wd_common_free_data(data);
    return out;
}

// Builds what a fixed-width field should hold: "C1" at 20 becomes two characters and 18 zero
// bytes. A text longer than n would be cut.
std::string padded(const std::string &s, size_t n)
{
    std::string out = s;
    out.resize(n, '\0');
    return out;
}

class Operator : public CloudApiTest
{
   protected:
    static void SetUpTestSuite()
    {
        CloudApiTest::SetUpTestSuite();
        ASSERT_EQ(cmmod_init(), 0);
        vx_event_init();
        // The handler only counts, which lets a test see that a pass got as far as sending its
        // event.
        vx_subscribe_event("EVT_OPR_UPLOAD", "oper_test", on_upload, 0);
        auto &wifi = vexo_test::FakeWifi::instance();
        wifi.reset();
        vexo_test::WifiState st = wifi.state();
        const u8 mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        memcpy(st.mac[0].mac, mac, 6);
        memcpy(st.mac[1].mac, mac, 6);
        wifi.set_state(st);
        wifi.install();
        auto &wired = vexo_test::FakeWired::instance();
        wired.reset();
        vexo_test::WiredState ws = wired.state();
        memcpy(ws.mac.mac, mac, 6);
        strcpy(ws.ip.ip, "192.168.7.2");
        wired.set_state(ws);
        wired.install();
    }
    void SetUp() override
    {
        CloudApiTest::SetUp();
        for (const char *k : kKeys) {
            wd_common_delete(k);
        }
        // With this status at 2 a pass goes ahead; WaitsWhileNotCloudConnected lowers it to 1 and
        // the pass then does nothing. The cloud as the clock's source, set below, is needed as
        // well.
        gw_nw_status_set_override(2);
        gw_cntl_set_wsm_stat(2);
        uni_time_set_posix(1700000000, TIME_SOURCE_CLOUD);
    }
    void TearDown() override
    {
        gw_nw_status_set_override(-1);
        CloudApiTest::TearDown();
    }
    // Earlier scripts are cleared first, so the next fetch meets this answer; the reset test
    // relies on that when it scripts twice. A test that scripts nothing gets the simulator's own
    // answer.
    void script_result(const std::string &result)
    {
        sim->clear_scripts();
        cloud_sim::Answer a;
        a.result = result;
        sim->script(kSnApi, a);
    }
};

TEST_F(Operator, FetchStoresEveryKeyAtItsWidthAndPassesOnTheStoredCode)
{
    // A 15-character code fills its stored field without a terminator.
    script_result(R"({"code":"CMCC-ABCDEFGHIJKL","cteiCode":"C1","reportCode":"R1","sn":"S1",)"
                  R"("channelInfo":{"manufacturerId":"M1","encryptKey":"KEY-marker-0001","version":"V1"}})");
    vexo_test::LogCapture logs;
    operator_code_info_s info;
    memset(&info, 0, sizeof(info));
    ASSERT_EQ(vexo_operator_code_get(nullptr, &info), 0);
    // The reply's code has 17 characters and is cut to 15. The caller's copy is terminated, while
    // the stored one is exactly 15 bytes with no zero at the end.
    EXPECT_STREQ(info.code, "CMCC-ABCDEFGHIJ");
    EXPECT_EQ(stored("flash_wr_code"), "CMCC-ABCDEFGHIJ");
    EXPECT_EQ(stored("flash_wr_ctei_code"), padded("C1", 20));
    EXPECT_EQ(stored("flash_wr_report_code"), padded("R1", 20));
    EXPECT_EQ(stored("flash_wr_sn"), padded("S1", 20));
    EXPECT_EQ(stored("flash_wr_encrypt_key"), padded("KEY-marker-0001", 20));
    EXPECT_EQ(stored("flash_wr_manuf_id"), padded("M1", 10));
    EXPECT_EQ(stored("flash_wr_version"), padded("V1", 10));
    // Without a MAC the request carries no "mac" member, which makes it a question about the
    // gateway itself.
    EXPECT_EQ(body_without_t(last(kSnApi)), "{}");

    // The pass reads the full-width code back as a terminated text: the
    // code line shows it whole and nothing after it.
    const int calls = count(kSnApi);
    const int events = g_events.load();
    ASSERT_EQ(vexo_operator_upload_manual(nullptr, 0), 0);
    EXPECT_EQ(count(kSnApi), calls) << "a stored code needs no cloud call";
    EXPECT_EQ(g_events.load(), events + 1);
    // The pattern is tied to the end of the line, so stray bytes read past the unterminated
    // 15-byte field would make it fail.
    EXPECT_NE(logs.find_regex("get operator info from local success\\. code:CMCC-ABCDEFGHIJ\\s*$"), "");
    int type = 0;
    ASSERT_EQ(vexo_operator_get_type(&type), 0);
    EXPECT_EQ(type, OPERATOR_TYPE_OTHER) << "only the exact text CMCC is CMCC";
    EXPECT_EQ(logs.count("KEY-marker-0001"), 0) << "the encryption key is never logged";
}

struct TypeCase {
    const char *name;
    const char *code;
    // The known texts give 2, 3 and 4, and any other text gives 1.
    int type;
};

class OperatorType : public Operator, public ::testing::WithParamInterface<TypeCase>
{
};

TEST_P(OperatorType, ResolvedByExactText)
{
    // The reply needs a cteiCode, because without one the defaults are stored and the code under
    // test would be lost.
    script_result(std::string(R"({"code":")") + GetParam().code + R"(","cteiCode":"C"})");
    // Nothing is stored at this point, so this single pass has to fetch, store and resolve the
    // type.
    ASSERT_EQ(vexo_operator_upload_manual(nullptr, 0), 0);
    int type = 0;
    ASSERT_EQ(vexo_operator_get_type(&type), 0);
    EXPECT_EQ(type, GetParam().type);
    EXPECT_EQ(stored("flash_wr_report_code"), padded(GetParam().code, 20)) << "no reportCode: the code";
    // A member the reply lacks leaves its key unwritten; it is not stored as an empty field.
    EXPECT_EQ(stored("flash_wr_sn"), "<none>");
}

INSTANTIATE_TEST_SUITE_P(Table, OperatorType,
                         ::testing::Values(TypeCase{"Ctcc", "CTCC", 2}, TypeCase{"Cmcc", "CMCC", 3},
                                           TypeCase{"Cucc", "CUCC", 4}, TypeCase{"LowerCase", "cmcc", 1},
                                           TypeCase{"Other", "ACME", 1}),
                         [](const ::testing::TestParamInfo<TypeCase> &i) { return std::string(i.param.name); });

TEST_F(Operator, ReplyWithoutCodesStoresTheDefaults)
{
    // The code is present but cteiCode is not, and that is enough to drop the reply's code too:
    // all three keys get defaults and the call still returns 0.
    script_result(R"({"code":"CTCC"})");
    operator_code_info_s info;
    memset(&info, 0, sizeof(info));
    ASSERT_EQ(vexo_operator_code_get(nullptr, &info), 0);
    EXPECT_EQ(stored("flash_wr_code"), padded("VEXO", 15));
    EXPECT_EQ(stored("flash_wr_ctei_code"), padded("VEXO001", 20));
    EXPECT_EQ(stored("flash_wr_report_code"), padded("VEXO", 20));
}

TEST_F(Operator, MacAsksForASubDeviceAndStoresNothing)
{
    operator_code_info_s info;
    memset(&info, 0, sizeof(info));
    ASSERT_EQ(vexo_operator_code_get("aa:bb:cc:dd:ee:ff", &info), 0);
    EXPECT_EQ(body_without_t(last(kSnApi)), R"({"mac":"aa:bb:cc:dd:ee:ff"})");
    // No answer is scripted here, so these values are the simulator's own for a sub-device.
    EXPECT_STREQ(info.sn, "SN-SUB-0001");
    EXPECT_STREQ(info.code, "CTCC");
    // The result goes only to the caller. Storing it would put a sub-device's code in the place of
    // the gateway's.
    EXPECT_EQ(stored("flash_wr_code"), "<none>");
    EXPECT_EQ(vexo_operator_code_get(nullptr, nullptr), -2);
    EXPECT_EQ(vexo_operator_inf_upload(nullptr, nullptr, 0), -2);
    EXPECT_EQ(vexo_operator_get_type(nullptr), -2);
}

TEST_F(Operator, ResetFetchesAgainAndKeepsKeysTheNewReplyLacks)
{
    script_result(R"({"code":"CTCC","cteiCode":"C1","sn":"OLD-SN","channelInfo":{"version":"V1"}})");
    ASSERT_EQ(vexo_operator_upload_manual(nullptr, 0), 0);
    EXPECT_EQ(count(kSnApi), 1);
    // Removing the stored code is what makes the next pass ask the cloud again, as the second call
    // counted below shows.
    ASSERT_EQ(vexo_operator_reset(), 0);
    EXPECT_EQ(stored("flash_wr_code"), "<none>");
    script_result(R"({"code":"CMCC","cteiCode":"C2"})");
    ASSERT_EQ(vexo_operator_upload_manual(nullptr, 0), 0);
    EXPECT_EQ(count(kSnApi), 2);
    EXPECT_EQ(stored("flash_wr_ctei_code"), padded("C2", 20));
    // The second reply has neither sn nor version, so the values of the first fetch stay beside
    // the new codes. Reset therefore does not clear every stored key.
    EXPECT_EQ(stored("flash_wr_sn"), padded("OLD-SN", 20));
    EXPECT_EQ(stored("flash_wr_version"), padded("V1", 10));
    int type = 0;
    ASSERT_EQ(vexo_operator_get_type(&type), 0);
    EXPECT_EQ(type, OPERATOR_TYPE_CMCC);
}

TEST_F(Operator, FailedFetchStoresNothingAndSendsNoEvent)
{
    cloud_sim::Answer refused;
    refused.error_code = "SYSTEM_ERROR";
    sim->script(kSnApi, refused);
    const int events = g_events.load();
    operator_code_info_s info;
    memset(&info, 0, sizeof(info));
    EXPECT_NE(vexo_operator_code_get(nullptr, &info), 0);
    // The pass returns 0 even though its fetch failed, whereas the direct call above reports the
    // error. Only the stored keys and the event count show that nothing was obtained.
    ASSERT_EQ(vexo_operator_upload_manual(nullptr, 0), 0);
    EXPECT_EQ(stored("flash_wr_code"), "<none>");
    EXPECT_EQ(g_events.load(), events);
}

// Activated but only on the LAN, or the clock not yet from the cloud: the
// pass waits and reads nothing.
TEST_F(Operator, WaitsWhileNotCloudConnected)
{
    gw_nw_status_set_override(1);
    const int events = g_events.load();
    // Waiting also counts as success, so the call and event counts are what prove that the pass
    // did nothing.
    ASSERT_EQ(vexo_operator_upload_manual(nullptr, 0), 0);
    EXPECT_EQ(count(kSnApi), 0);
    EXPECT_EQ(g_events.load(), events);
}

// The timed cycle: its first pass a second after the start, on "cmmod".
TEST_F(Operator, UploadRunsTheFirstPassOnTheTimer)
{
    const int events = g_events.load();
    // Returns before the pass has run, so the test has to wait for the event.
    ASSERT_EQ(vexo_operator_upload(), 0);
    // The 15 seconds are an upper limit, and the wait ends as soon as the counter moves. The
    // checks that follow at once need the fetch and the storing to be finished before the event is
    // sent.
    ASSERT_TRUE(wait_until([&] { return g_events.load() > events; }, 15000));
    EXPECT_EQ(count(kSnApi), 1);
    EXPECT_EQ(stored("flash_wr_report_code"), padded("CTCC-NJ", 20));
}

}  // namespace
