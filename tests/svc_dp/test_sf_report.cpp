// The report pipeline: texts as they leave, verification by type and range,
// rate rules on the test tick, change detection, serial numbers and the
// publish states that the publish results set.
#include <cjson/cJSON.h>
#include <string.h>

#include <functional>

#include "dp_fixture.h"
#include "fake_clock.h"
#include "gw_dev_priv.h"
#include "com_protocol.h"
#include "gw_intf.h"
#include "gw_protocol_cfg.h"
#include "lan_phone.h"
#include "mem_pool.h"
#include "sf_priv.h"
#include "uni_module.h"
#include "vexo_settings.h"
#include "wait_until.h"

using namespace dp_test;

namespace
{

// Checks what the report functions hand to a fake message layer, which records publishes so that a
// test can read them back by index with pub(i). The fixture's switches g_ack, g_nw, g_conn and
// g_room decide how a send ends; with Ack::Hold the result waits until the test calls complete()
// with the publish's index and a result code. DP states read through state() then show what the
// result did. Timed behaviour runs on a fake clock, so a test flushes queued work, moves the
// clock, then waits for the publish count to change.
class Report : public DpTest
{
   protected:
    // Rebuilds the fixture in the middle of a test, so that a table row starts with no recorded
    // publishes and no cached values. The framework's own TearDown still finds a fixture that is
    // set up, because SetUp runs last.
    void fresh()
    {
        TearDown();
        SetUp();
    }
};

TEST_F(Report, TextsAsTheyLeave)
{
    struct Case {
        const char *name;
        std::function<i32()> call;
        std::string text;
    };
    const Case cases[] = {
        {"gateway", [] { return sf_obj_dp_report_async(nullptr, R"({"1":true,"2":35})", 0); },
         R"({"dps":{"1":true,"2":35}})"},
        {"gateway by its own id", [] { return sf_obj_dp_report_async(kGwId, R"({"1":true})", 0); },
         R"({"dps":{"1":true}})"},
        {"sub-device", [] { return sf_obj_dp_report_async(kSubId, R"({"4":"mid"})", 0); },
         R"({"dps":{"4":"mid"},"cid":"sub0000000000001"})"},
        {"query answer", [] { return sf_obj_dp_query_response_async(kSubId, R"({"5":4294967295})", 0); },
         R"({"dps":{"5":4294967295},"cid":"sub0000000000001","type":"query"})"},
        {"statistics with time",
         [] { return sf_stat_dp_report_sync(nullptr, R"({"2":5})", R"({"2":1700})", 1, 1); },
         R"({"dps":{"2":5},"t":{"2":1700}})"},
        {"raw",
         [] {
             // Raw bytes travel as Base64: 01 02 03 splits into the six-bit groups 0, 16, 8 and 3,
             // which print as "AQID".
             const u8 b[] = {1, 2, 3};
             return sf_raw_dp_report_sync(kSubId, 6, b, 3, 1, 1);
         },
         R"({"dps":{"6":"AQID"},"cid":"sub0000000000001"})"},
        {"a string cannot forge another DP",
         [] { return sf_obj_dp_report_async(nullptr, R"({"3":"a\",\"1\":false,\"x\":\""})", 0); },
         R"({"dps":{"3":"a\",\"1\":false,\"x\":\""}})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        ASSERT_EQ(c.call(), 0);
        // The count is read without waiting, so the publish has to be recorded before the call
        // returns, for the asynchronous functions too.
        ASSERT_EQ(pub_count(), 1u);
        // Object reports, query answers, statistics and raw reports share this protocol number; a
        // query answer differs only by the "type" member in its text.
        EXPECT_EQ(pub(0).protocol, 4);
        EXPECT_EQ(pub(0).text, c.text);
    }
}

TEST_F(Report, VerificationByTypeAndRange)
{
    struct Case {
        const char *dps;
        i32 rc;
        const char *sent;  // nullptr: nothing published
    };
    // The two lengths sit on either side of the string DP's limit: 32 characters pass and 33 are
    // refused.
    const std::string s32(32, 's');
    const std::string s33(33, 's');
    const std::string ok32 = R"({"3":")" + s32 + R"("})";
    const std::string bad33 = R"({"3":")" + s33 + R"("})";
    // A fraction is cut off before the range check, so 100.7 passes as 100. Numbers too large for
    // 32 bits must be refused rather than wrapped: 4294967296 would wrap to 0, which lies in the
    // allowed range. In a mixed object the bad member is left out and the good one is still sent
    // with result 0. An empty object is no error but publishes nothing, while an array is refused
    // with a code of its own.
    const Case cases[] = {
        {R"({"1":true})", 0, R"({"1":true})"},
        {R"({"1":"yes"})", -3585, nullptr},
        {R"({"2":100.7})", 0, R"({"2":100})"},
        {R"({"2":101})", -3585, nullptr},
        {R"({"2":-1})", -3585, nullptr},
        {R"({"2":"7"})", -3585, nullptr},
        {R"({"2":4294967296})", -3585, nullptr},
        {R"({"2":1e300})", -3585, nullptr},
        {ok32.c_str(), 0, ok32.c_str()},
        {bad33.c_str(), -3585, nullptr},
        {R"({"4":"high"})", 0, R"({"4":"high"})"},
        {R"({"4":"nope"})", -3585, nullptr},
        {R"({"5":4294967295})", 0, R"({"5":4294967295})"},
        {R"({"5":-1})", -3585, nullptr},
        {R"({"5":4294967296})", -3585, nullptr},
        {R"({"6":"AQID"})", -3585, nullptr},
        {R"({"8":true})", -3585, nullptr},
        {R"({"99":true})", -3585, nullptr},
        {R"({"1":true,"2":101})", 0, R"({"1":true})"},
        {R"({})", 0, nullptr},
        {R"([1])", -7, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dps);
        fresh();
        // A null device id addresses the gateway itself.
        EXPECT_EQ(sf_obj_dp_report_async(nullptr, c.dps, 0), c.rc);
        if (c.sent == nullptr) {
            EXPECT_EQ(pub_count(), 0u);
        } else {
            ASSERT_EQ(pub_count(), 1u);
            // The table holds just the inner object, so the wrapper is added here before the
            // comparison.
            EXPECT_EQ(pub(0).text, std::string(R"({"dps":)") + c.sent + "}");
        }
    }
}

TEST_F(Report, UnchangedValuesAreDroppedUnlessForcedOrDirect)
{
    ASSERT_EQ(sf_obj_dp_report_async(nullptr, R"({"1":true})", 0), 0);
    EXPECT_EQ(state(nullptr, 1), PV_STAT_CLOUD);
    const u32 serial = pub(0).serial;
    // Dropping an unchanged value still counts as success, so only the publish count tells the two
    // outcomes apart.
    EXPECT_EQ(sf_obj_dp_report_async(nullptr, R"({"1":true})", 0), 0);
    EXPECT_EQ(pub_count(), 1u);
    // The last argument forces the report, which gets an unchanged value past the change check.
    EXPECT_EQ(sf_obj_dp_report_async(nullptr, R"({"1":true})", 1), 0);
    ASSERT_EQ(pub_count(), 2u);
    // Nothing sent draws no serial number.
    EXPECT_EQ(pub(1).serial, serial + 1);
    gw_dev_lock();
    // With the direct trigger the same unforced call goes out although the value has not changed.
    // The descriptor belongs to the shared device table, hence the lock around the write.
    dp(nullptr, 1).desc.trig_t = TRIG_DIRECT;
    gw_dev_unlock();
    EXPECT_EQ(sf_obj_dp_report_async(nullptr, R"({"1":true})", 0), 0);
    EXPECT_EQ(pub_count(), 3u);
}

TEST_F(Report, LanFrameAndPublishShareTheSerial)
{
    // A phone on the LAN of an activated gateway with a local key.
    gw_desc_if_s di{};
    strcpy(di.id, kGwId);
    strcpy(di.lpv, "3.3");
    gw_cntl_set_desc_if(&di);
    gw_actv_if_s ai{};
    strcpy(ai.lckey, "0123456789abcdef");
    gw_cntl_set_actv_if(&ai);
    com_protocol_set_cfg_reader(vexo_test::gw_read_protocol_cfg);
    gw_nw_status_set_override(2);
    lan_phone::start_server();
    // The phone has to use the same text as the local key stored in the activation data above, or
    // the two ends could not read each other's frames.
    const lan_client::Key key = lan_client::text_key("0123456789abcdef");
    auto phone = lan_phone::connect(&key);

    // This one call is expected to produce both a LAN frame and a publish; the statistics report
    // after it produces a publish alone.
    ASSERT_EQ(sf_obj_dp_report_async(kSubId, R"({"1":true})", 0), 0);
    ASSERT_EQ(sf_stat_dp_report_sync(nullptr, R"({"2":3})", "1", 1, 1), 0);
    lan_client::GwFrame f;
    ASSERT_TRUE(phone->recv_frame(&f));
    EXPECT_EQ(f.type, 8u);
    // The length is asserted first because the next statement reads payload bytes 7 to 10
    // directly.
    ASSERT_GE(f.payload.size(), 15u);
    // The serial is stored with its highest byte first: bytes 00 00 01 02 give 258.
    const u32 serial = (u32(f.payload[7]) << 24) | (u32(f.payload[8]) << 16) | (u32(f.payload[9]) << 8) | f.payload[10];
    const std::string text = lan_client::unpack_v33(lan_client::text_key("0123456789abcdef"), f.payload);
    EXPECT_EQ(serial, pub(0).serial);
    // The LAN form is the text with its time added behind the last member.
    const std::string sent = pub(0).text;
    // The closing brace of the publish is cut off before comparing, because at that position the
    // LAN text goes on with a comma and its time member.
    EXPECT_EQ(text.substr(0, sent.size() - 1) + "}", sent.substr(0, sent.size() - 1) + "}");
    EXPECT_NE(text.find(",\"t\":"), std::string::npos) << text;
    EXPECT_FALSE(phone->recv_frame(&f, 300)) << "a statistics report with time stays off the LAN";
    // The statistics report still draws the next serial even though no phone sees it.
    EXPECT_EQ(pub(1).serial, pub(0).serial + 1);

    // The client goes before the server it is connected to. The config reader and the network
    // override are process-wide, so they are put back for the tests that follow.
    phone.reset();
    lan_phone::stop_server();
    com_protocol_set_cfg_reader(nullptr);
    gw_nw_status_set_override(-1);
}

TEST_F(Report, PublishResultsSetStatesAndFailureArmsTheResync)
{
    g_ack = Ack::Hold;
    ASSERT_EQ(sf_obj_dp_report_async(nullptr, R"({"2":10})", 0), 0);
    // While the result is outstanding the DP is in the LAN state; a result of 0 lifts it to CLOUD
    // and a failure drops it to LOCAL, which marks it for the resync.
    EXPECT_EQ(state(nullptr, 2), PV_STAT_LAN);
    complete(0, 0);
    EXPECT_EQ(state(nullptr, 2), PV_STAT_CLOUD);
    ASSERT_EQ(sf_obj_dp_report_async(nullptr, R"({"2":11})", 0), 0);
    complete(1, -2318);
    EXPECT_EQ(state(nullptr, 2), PV_STAT_LOCAL);
    // Work queued by the failure has to run before the clock moves, or the 2 s delay would be
    // counted from the later time.
    flush();
    // Stopping 1 ms short of 2000 proves that the resync does not fire early; the single
    // millisecond further down completes the delay.
    vexo_test::fake_clock_advance(1999);
    flush();
    EXPECT_EQ(pub_count(), 2u);
    vexo_test::fake_clock_advance(1);
    ASSERT_TRUE(vexo_test::wait_until([] { return pub_count() == 3u; }));
    // The resync sends the value whose publish failed, 11, and not the 10 that was confirmed
    // before it.
    EXPECT_EQ(pub(2).text, R"({"dps":{"2":11}})");
    complete(2, 0);
    EXPECT_EQ(state(nullptr, 2), PV_STAT_CLOUD);
}

TEST_F(Report, AnOlderResultNeverOverridesANewerReport)
{
    g_ack = Ack::Hold;
    ASSERT_EQ(sf_obj_dp_report_async(nullptr, R"({"2":10})", 0), 0);
    ASSERT_EQ(sf_obj_dp_report_async(nullptr, R"({"2":20})", 0), 0);
    // The results arrive in reverse order. The newer report is confirmed first, and the late
    // failure of the older one must not pull the state back to LOCAL, which would cause a needless
    // resend.
    complete(1, 0);
    complete(0, -2318);
    EXPECT_EQ(state(nullptr, 2), PV_STAT_CLOUD);
}

TEST_F(Report, FailuresBeforeThePublishKeepTheDpsForLater)
{
    g_nw = 0;
    // Without a network and without a connection the call fails with different codes, but in both
    // cases the value is stored as LOCAL, so the caller does not have to report it again.
    EXPECT_EQ(sf_obj_dp_report_async(nullptr, R"({"1":true})", 0), -3589);
    EXPECT_EQ(state(nullptr, 1), PV_STAT_LOCAL);
    g_nw = 2;
    g_conn = 0;
    EXPECT_EQ(sf_obj_dp_report_async(nullptr, R"({"2":3})", 0), -5890);
    EXPECT_EQ(state(nullptr, 2), PV_STAT_LOCAL);
    // An answer of 1 means that the resync was not started, as there is no connection to send
    // over.
    EXPECT_EQ(sf_start_sync_obj_dp(), 1);
    // The connection comes back: the resync sends both 2 s later.
    g_conn = 1;
    ASSERT_EQ(sf_start_sync_obj_dp(), 0);
    flush();
    vexo_test::fake_clock_advance(2000);
    ASSERT_TRUE(vexo_test::wait_until([] { return pub_count() == 1u; }));
    // Values from two separate failed calls are gathered into one publish.
    EXPECT_EQ(pub(0).text, R"({"dps":{"1":true,"2":3}})");
    EXPECT_EQ(state(nullptr, 1), PV_STAT_CLOUD);
    EXPECT_EQ(state(nullptr, 2), PV_STAT_CLOUD);
}

TEST_F(Report, AReportWithoutSendRoomIsRefusedBeforeItIsBuilt)
{
    g_keep_reports = true;
    g_room = 0;
    // The room check refuses both the asynchronous and the synchronous path with -1.
    EXPECT_EQ(sf_obj_dp_report_async(kSubId, R"({"2":42})", 0), -1);
    EXPECT_EQ(sf_stat_dp_report_sync(nullptr, R"({"2":4})", nullptr, 1, 1), -1);
    // Never handed to the message layer, so never encrypted; kept for the
    // resynchronisation as any refused report is.
    EXPECT_TRUE(kept_reports().empty());
    EXPECT_EQ(state(kSubId, 2), PV_STAT_LOCAL);
    EXPECT_EQ(state(nullptr, 2), PV_STAT_LOCAL);
    g_room = 1;
    EXPECT_EQ(sf_obj_dp_report_async(kSubId, R"({"2":43})", 0), 0);
    EXPECT_EQ(kept_reports().size(), 1u);
    EXPECT_EQ(state(kSubId, 2), PV_STAT_CLOUD);
    // The fake's references are given back before keeping is switched off, so no message outlives
    // the test.
    release_kept();
    g_keep_reports = false;
}

// The room check comes before the build, not before the value is kept: the
// refused value still reaches the cloud with the resync once room returns.
TEST_F(Report, AValueRefusedForWantOfRoomReachesTheCloudWhenRoomReturns)
{
    g_room = 0;
    EXPECT_EQ(sf_obj_dp_report_async(nullptr, R"({"2":42})", 0), -1);
    EXPECT_EQ(state(nullptr, 2), PV_STAT_LOCAL);
    flush();
    EXPECT_EQ(pub_count(), 0u) << "a refused report is never handed to the message layer";
    g_room = 1;
    // The resync is started by hand here, and the 2 s delay applies just as it does after a failed
    // publish.
    ASSERT_EQ(sf_start_sync_obj_dp(), 0);
    flush();
    vexo_test::fake_clock_advance(2000);
    ASSERT_TRUE(vexo_test::wait_until([] { return pub_count() == 1u; }));
    EXPECT_EQ(pub(0).text, R"({"dps":{"2":42}})");
    EXPECT_EQ(state(nullptr, 2), PV_STAT_CLOUD);
}

TEST_F(Report, UnboundDeviceIsRefused)
{
    gw_dev_lock();
    get_dev_cntl_unlock(kSubId)->dev_if.bind = 0;
    gw_dev_unlock();
    // A known device whose bind flag is cleared and an id that does not exist are told apart by
    // their codes, and neither leads to a publish.
    EXPECT_EQ(sf_obj_dp_report_async(kSubId, R"({"1":true})", 0), -3587);
    EXPECT_EQ(sf_obj_dp_report_async("nobody", R"({"1":true})", 0), -6);
    EXPECT_EQ(pub_count(), 0u);
}

TEST_F(Report, SynchronousReportsAnswerWithThePublishResult)
{
    struct Case {
        Ack ack;
        // Decides what becomes of a value whose publish failed: with 1 it stays LOCAL and is sent
        // again later, with 0 it is marked INVALID and given up.
        i32 retrans;
        i32 rc;
        u8 state;
    };
    const Case cases[] = {
        {Ack::Ok, 1, 0, PV_STAT_CLOUD},
        {Ack::Fail, 1, -2318, PV_STAT_LOCAL},
        {Ack::Fail, 0, -2318, PV_STAT_INVALID},
    };
    const u8 bytes[] = {9};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.retrans);
        fresh();
        g_ack = c.ack;
        // A synchronous call returns the publish result itself, so a failed publish shows as -2318
        // here, where an asynchronous report has already answered 0.
        EXPECT_EQ(sf_raw_dp_report_sync(nullptr, 6, bytes, 1, 1, c.retrans), c.rc);
        EXPECT_EQ(state(nullptr, 6), c.state);
        EXPECT_EQ(sf_stat_dp_report_sync(nullptr, R"({"2":4})", nullptr, 1, c.retrans), c.rc);
        EXPECT_EQ(state(nullptr, 2), c.state);
    }
}

TEST_F(Report, ALostResultDoesNotBlockTheHostForEver)
{
    // With the extra wait at zero, the call gives up soon after its own wait time instead of
    // stretching the test.
    ASSERT_EQ(vexo_settings_set("dp.sync_wait_extra_ms", "0"), 0);
    g_ack = Ack::Hold;
    // Running out of time gives the same code and the same LOCAL state as a failed publish, so a
    // caller cannot tell the two apart by the result.
    EXPECT_EQ(sf_stat_dp_report_sync(nullptr, R"({"2":4})", nullptr, 1, 1), -2318);
    EXPECT_EQ(state(nullptr, 2), PV_STAT_LOCAL);
    // The result that comes late finds its context still alive.
    complete(0, 0);
    ASSERT_EQ(vexo_settings_set("dp.sync_wait_extra_ms", nullptr), 0);
}

// Each holder of a report message releases its reference once: the fake
// keeps one of its own, so after the engine is done exactly that one is
// left (a second release by the engine would take it, or wrap the count).
struct OwnerCase {
    const char *name;
    Ack ack;
    // What the host call itself answers. AsyncFailed expects 0 because the failure arrives through
    // the result callback and not through the return value.
    i32 rc;
    std::function<i32()> call;
};

class ReportOwnership : public DpTest, public ::testing::WithParamInterface<OwnerCase>
{
};

TEST_P(ReportOwnership, EachHolderReleasesTheMessageOnce)
{
    const OwnerCase &c = GetParam();
    g_keep_reports = true;
    g_ack = c.ack;
    EXPECT_EQ(c.call(), c.rc);
    const std::vector<rfc_data_s *> kept = kept_reports();
    // A refused message is kept too, since it was built and handed over before the refusal. That
    // differs from missing send room, where no message is built at all.
    ASSERT_EQ(kept.size(), 1u);
    if (c.ack == Ack::Hold) {
        // The callback's reference waits for the result.
        EXPECT_EQ(kept[0]->ref_cnt, 2u);
        complete(0, 0);
    }
    // The count is checked after complete(), because with a held result the callback's reference
    // is dropped only at that point.
    EXPECT_EQ(kept[0]->ref_cnt, 1u);
    if (c.ack == Ack::Refuse) {
        EXPECT_EQ(pub_count(), 0u);  // and no result ever comes
    }
    // The pointers in the kept list refer to these messages, so the counts above must be read
    // before this release.
    release_kept();
    g_keep_reports = false;
}

i32 async_report()
{
    return sf_obj_dp_report_async(kSubId, R"({"2":42})", 0);
}
i32 sync_report()
{
    return sf_stat_dp_report_sync(nullptr, R"({"2":4})", nullptr, 1, 1);
}
i32 multi_report()
{
    const char text[] = R"({"dps":{"1":true}})";
    // The caller supplies the complete text with its "dps" wrapper and passes the length without
    // the terminator: 18 here, where sizeof would give 19.
    return sf_multi_dp_report_async(text, static_cast<i32>(strlen(text)), 0, nullptr);
}

// Hold is paired with the asynchronous calls alone: the test delivers the result after the call
// has returned, and a synchronous call would by then have given up waiting.
INSTANTIATE_TEST_SUITE_P(Outcomes, ReportOwnership,
                         ::testing::Values(OwnerCase{"AsyncAcked", Ack::Ok, 0, async_report},
                                           OwnerCase{"AsyncFailed", Ack::Fail, 0, async_report},
                                           OwnerCase{"AsyncRefused", Ack::Refuse, -1, async_report},
                                           OwnerCase{"AsyncLate", Ack::Hold, 0, async_report},
                                           OwnerCase{"SyncAcked", Ack::Ok, 0, sync_report},
                                           OwnerCase{"SyncRefused", Ack::Refuse, -1, sync_report},
                                           OwnerCase{"MultiAcked", Ack::Ok, 0, multi_report},
                                           OwnerCase{"MultiRefused", Ack::Refuse, -1, multi_report},
                                           OwnerCase{"MultiLate", Ack::Hold, 0, multi_report}),
                         [](const ::testing::TestParamInfo<OwnerCase> &i) {
                             // The framework accepts only letters, digits and underscores in these
                             // names, so the name fields must not contain spaces.
                             return std::string(i.param.name);
                         });

TEST_F(Report, RateRulesCountOnlyAcknowledgedReports)
{
    gw_dev_lock();
    // The rule allows two reports in 60 s; the last two members start at zero.
    dp(nullptr, 2).flow_ctrl_s = {60, 2, 0, 0};
    gw_dev_unlock();
    g_ack = Ack::Fail;
    for (int v = 1; v <= 3; ++v) {
        // The value changes on each pass, so the change check cannot drop a report and spoil the
        // count of the rate rule.
        ASSERT_EQ(sf_obj_dp_report_async(nullptr, ("{\"2\":" + std::to_string(v) + "}").c_str(), 0), 0);
    }
    EXPECT_EQ(pub_count(), 3u);
    g_ack = Ack::Ok;
    for (int v = 4; v <= 6; ++v) {
        ASSERT_EQ(sf_obj_dp_report_async(nullptr, ("{\"2\":" + std::to_string(v) + "}").c_str(), 0), 0);
    }
    // Three failed publishes use up nothing of the limit. Of the values 4, 5 and 6 the first two
    // are acknowledged and fill the window, which makes 3 + 2 = 5.
    EXPECT_EQ(pub_count(), 5u);  // the third acknowledged one is filtered
    // The failures armed a resync, which resets the rate counters: left
    // armed, the jump below would let it fire at any moment of the rest.
    ASSERT_EQ(cmmod_stop_tm_msg(sf_cntl_ref().tm_dp_sync), 0);
    flush();
    vexo_test::fake_clock_advance(60000);
    // The filtered value went out when the window reopened.
    ASSERT_TRUE(vexo_test::wait_until([] { return pub_count() == 6u; }));
    EXPECT_EQ(pub(5).text, R"({"dps":{"2":6}})");
    // The released 6 took the first place in the new window, so 7 still fits as the second.
    ASSERT_EQ(sf_obj_dp_report_async(nullptr, R"({"2":7})", 0), 0);
    EXPECT_EQ(pub_count(), 7u);
    // The global rule counts every DP of every device.
    *get_all_dp_flow_ctrl_rule() = {60, 1, 0, 0};
    ASSERT_EQ(sf_obj_dp_report_async(kSubId, R"({"1":true})", 0), 0);
    ASSERT_EQ(sf_obj_dp_report_async(nullptr, R"({"1":true})", 0), 0);
    // The sub-device's report uses up the single global place, so the gateway's report is held
    // although it is another DP of another device: 7 + 1 = 8.
    EXPECT_EQ(pub_count(), 8u);
}

// A value held back by any rate rule keeps its latest value, which goes out
// when the window reopens; the report itself still answers 0.
struct WindowCase {
    const char *name;
    const char *dev;
    // How many reports the window lets through. The test sends two more than this and expects both
    // to be held.
    u32 limit;
    // Installs the rule under test and runs with the device lock held. Null leaves in place the
    // rule that binding set up.
    void (*rule)(dp_cntl_s &dp);
};

class RateWindow : public DpTest, public ::testing::WithParamInterface<WindowCase>
{
};

TEST_P(RateWindow, TheLatestHeldValueGoesOutWhenTheWindowReopens)
{
    const WindowCase &c = GetParam();
    if (c.rule != nullptr) {
        gw_dev_lock();
        c.rule(dp(c.dev, 2));
        gw_dev_unlock();
    }
    // The modulo keeps long runs inside the DP's range while neighbouring values still differ:
    // 199, 200 and 201 are sent as 99, 0 and 1.
    auto report = [&](u32 v) {
        // Within the schema's 0..100, each value unlike the one before.
        return sf_obj_dp_report_async(c.dev, ("{\"2\":" + std::to_string(v % 100) + "}").c_str(), 0);
    };
    for (u32 v = 1; v <= c.limit; ++v) {
        ASSERT_EQ(report(v), 0);
    }
    ASSERT_EQ(pub_count(), c.limit);
    ASSERT_EQ(report(c.limit + 1), 0);
    // Replaces the value held just before. With a limit of 3, the values 4 and 5 are both held and
    // only 5 is sent later.
    ASSERT_EQ(report(c.limit + 2), 0);
    EXPECT_EQ(pub_count(), c.limit);
    EXPECT_EQ(state(c.dev, 2), PV_STAT_LOCAL);
    flush();
    // After 59 s the window must still be closed; the further second completes the 60.
    vexo_test::fake_clock_advance(59000);
    flush();
    EXPECT_EQ(pub_count(), c.limit);
    vexo_test::fake_clock_advance(1000);
    ASSERT_TRUE(vexo_test::wait_until([&] { return pub_count() == c.limit + 1; }));
    cJSON *sent = cJSON_Parse(pub(c.limit).text.c_str());
    // Publish indexes start at 0, so index limit is the first one after the window reopened. For
    // the default rule the expected value is 202 % 100 = 2.
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(sent, "dps"), "2")->valueint,
              static_cast<int>((c.limit + 2) % 100));
    cJSON_Delete(sent);
    EXPECT_EQ(state(c.dev, 2), PV_STAT_CLOUD);
}

INSTANTIATE_TEST_SUITE_P(Rules, RateWindow,
                         ::testing::Values(WindowCase{"DefaultRuleOfTheBind", nullptr, 200, nullptr},
                                           WindowCase{"ShortRule", kSubId, 3,
                                                      [](dp_cntl_s &d) {
                                                          d.flow_ctrl_s = {60, 3, 0, 0};
                                                      }},
                                           WindowCase{"LongRule", kSubId, 2,
                                                      [](dp_cntl_s &d) {
                                                          // The short rule is emptied so that the long rule
                                                          // alone can hold the third value.
                                                          d.flow_ctrl_s = {};
                                                          d.flow_ctrl_l = {60, 2, 0, 0};
                                                      }},
                                           WindowCase{"GlobalRule", nullptr, 1,
                                                      [](dp_cntl_s &) {
                                                          *get_all_dp_flow_ctrl_rule() = {60, 1, 0, 0};
                                                      }}),
                         [](const ::testing::TestParamInfo<WindowCase> &i) {
                             return std::string(i.param.name);
                         });

TEST_F(Report, AnEarlierResultDoesNotConfirmAHeldValue)
{
    *get_all_dp_flow_ctrl_rule() = {60, 1, 0, 0};
    g_ack = Ack::Hold;
    // This publish stays unacknowledged and so takes no place in the global window, which leaves
    // room for the next report.
    ASSERT_EQ(sf_obj_dp_report_async(nullptr, R"({"2":5})", 0), 0);
    ASSERT_EQ(sf_obj_dp_report_async(nullptr, R"({"1":true})", 0), 0);
    complete(1, 0);  // the global window is now full
    ASSERT_EQ(sf_obj_dp_report_async(nullptr, R"({"2":6})", 0), 0);
    EXPECT_EQ(pub_count(), 2u);
    complete(0, 0);  // the result of 5 says nothing about 6
    // Confirming the DP here would lose the 6: a value marked CLOUD counts as delivered and would
    // not be sent again.
    EXPECT_EQ(state(nullptr, 2), PV_STAT_LOCAL);
    // Acknowledgement is switched back on before the window reopens, so that the released value
    // can reach CLOUD without a call to complete().
    g_ack = Ack::Ok;
    flush();
    vexo_test::fake_clock_advance(60000);
    ASSERT_TRUE(vexo_test::wait_until([] { return pub_count() == 3u; }));
    EXPECT_EQ(pub(2).text, R"({"dps":{"2":6}})");
    EXPECT_EQ(state(nullptr, 2), PV_STAT_CLOUD);
}

TEST_F(Report, CompositionEscapesTextsAndPrintsBitmapsUnsigned)
{
    obj_dp_s dps[3] = {};
    dps[0].dpid = 3;
    dps[0].type = PROP_STR;
    char forged[] = "a\",\"1\":false,\"x\":\"";
    dps[0].value.dp_str = forged;
    dps[1].dpid = 5;
    dps[1].type = PROP_BITMAP;
    // The top bit is set on purpose: printed as a signed number this would come out as
    // -2147483647.
    dps[1].value.dp_bitmap = 0x80000001u;
    // Only this entry carries a time, so the time text has one member while the value text has
    // three.
    dps[1].time_stamp = 1700;
    dps[2].dpid = 4;
    dps[2].type = PROP_ENUM;
    dps[2].value.dp_enum = 1;
    char *text = nullptr;
    char *time = nullptr;
    ASSERT_EQ(sf_dp_data_composition(nullptr, dps, 3, &text, &time), 0);
    EXPECT_STREQ(text, R"({"3":"a\",\"1\":false,\"x\":\"","5":2147483649,"4":"mid"})");
    EXPECT_STREQ(time, R"({"5":1700})");
    Free(text);
    Free(time);

    struct Case {
        obj_dp_s dp;
        u32 cnt;
        i32 rc;
    };
    // In order: an unknown id, a type that differs from the schema, an enum index past the last
    // name, then counts of 0 and 257, which are both refused as bad arguments.
    const Case cases[] = {
        {{99, PROP_BOOL, {1}, 0}, 1, -3585}, {{1, PROP_VALUE, {1}, 0}, 1, -3586},
        {{4, PROP_ENUM, {3}, 0}, 1, -3588},  {{1, PROP_BOOL, {1}, 0}, 0, -2},
        {{1, PROP_BOOL, {1}, 0}, 257, -2},
    };
    for (const Case &c : cases) {
        // A count of 0 still gets one real element, so the refusal has to come from the count and
        // not from a null pointer.
        std::vector<obj_dp_s> v(c.cnt == 0 ? 1 : c.cnt, c.dp);
        text = nullptr;
        EXPECT_EQ(sf_dp_data_composition(nullptr, v.data(), c.cnt, &text, nullptr), c.rc);
        EXPECT_EQ(text, nullptr);
    }
    dps[0] = {1, PROP_BOOL, {1}, 0};
    time = nullptr;
    ASSERT_EQ(sf_dp_data_composition(nullptr, dps, 1, &text, &time), 0);
    EXPECT_STREQ(text, R"({"1":true})");
    // With no time stamp in the input the time output stays null, so there is just one text to
    // free.
    EXPECT_EQ(time, nullptr);
    Free(text);
}

}  // namespace

namespace
{

class Resync : public DpTest
{
};

TEST_F(Resync, ManyUnreportedDpsGoOutInPacksTwoSecondsApart)
{
    std::string schema = "[";
    for (int i = 1; i <= 60; ++i) {
        schema += (i > 1 ? "," : "") + std::string(R"({"id":)") + std::to_string(i) +
                  R"(,"mode":"rw","property":{"type":"bool"}})";
    }
    schema += "]";
    bind_device("big", schema.c_str());
    gw_dev_lock();
    dev_cntl_s *dev = get_dev_cntl_unlock("big");
    for (int i = 0; i < 60; ++i) {
        dev->dps[i].prop.prop_bool.value = 1;
        // Index i holds DP i + 1, so DPs 1 to 50 wait for the resync and 51 to 60 count as
        // delivered.
        dev->dps[i].pv_stat = i < 50 ? PV_STAT_LOCAL : PV_STAT_CLOUD;
    }
    gw_dev_unlock();

    // A LAN query packs every DP with a value, confirmed ones too.
    char *all = sf_pack_local_obj_dp_data(dev, UINT32_MAX, 1, nullptr, 0, 1);
    ASSERT_NE(all, nullptr);
    cJSON *root = cJSON_Parse(all);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(root, "dps")), 60);
    EXPECT_STREQ(cJSON_GetObjectItem(root, "cid")->valuestring, "big");
    cJSON_Delete(root);
    Free(all);

    // Counts the DPs carried by publish i.
    auto keys = [](size_t i) {
        cJSON *r = cJSON_Parse(pub(i).text.c_str());
        const int n = cJSON_GetArraySize(cJSON_GetObjectItem(r, "dps"));
        cJSON_Delete(r);
        return n;
    };
    ASSERT_EQ(sf_start_sync_obj_dp(), 0);
    flush();
    vexo_test::fake_clock_advance(2000);
    ASSERT_TRUE(vexo_test::wait_until([] { return pub_count() == 1u; }));
    // A pack holds at most 30 DPs, so the 50 waiting ones need two: 30 and then 20.
    EXPECT_EQ(keys(0), 30);
    flush();
    vexo_test::fake_clock_advance(2000);
    ASSERT_TRUE(vexo_test::wait_until([] { return pub_count() == 2u; }));
    EXPECT_EQ(keys(1), 20);  // the unconfirmed rest; confirmed DPs stay out
    flush();
    vexo_test::fake_clock_advance(2000);
    flush();
    // Once nothing is unconfirmed the resync stops by itself; a third period must bring no further
    // publish, not even an empty one.
    EXPECT_FALSE(vexo_test::wait_until([] { return pub_count() > 2u; }, 50));
    for (int i = 1; i <= 60; ++i) {
        EXPECT_EQ(state("big", static_cast<u8>(i)), PV_STAT_CLOUD) << i;
    }
}

}  // namespace
