// The host's DP report and query functions over the DP engine: what reaches
// the message layer, what reaches the local and LAN rule engines and what
// the host gets back; and the argument rules of the application getters.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "dp_fixture.h"
#include "gw_intf.h"
#include "lan_linkage_detect.h"
#include "lan_simple_mq.h"
#include "log_capture.h"
#include "scene_linkage.h"
#include "vexo_iot_com_api.h"

namespace
{

using namespace dp_test;

// One DP report as a rule engine logged it. Equality takes in engine, id and text, so comparing
// two lists also checks the order and number of reports.
struct Detected {
    std::string engine;  // "local" or "lan"
    std::string dev_id;
    std::string dps;
    bool operator==(const Detected &o) const { return engine == o.engine && dev_id == o.dev_id && dps == o.dps; }
};

// Both rule engines are the real ones: the local pass logs every report it
// takes as "rev id:<device> cmd:<text>", LAN linkage (started, with no
// master) as "lan_dp_condition_detect id[<device>] dp_cmd[<text>] state[0]".
vexo_test::LogCapture *g_local_log = nullptr;

// Rebuilds the LAN engine's reports from the captured log by cutting the id and the DP text out
// from between fixed markers. The offsets are marker lengths: 27 for "lan_dp_condition_detect id["
// and 9 for "] dp_cmd[", so they must change with the log format.
std::vector<Detected> lan_detected()
{
    std::vector<Detected> lan;
    for (const std::string &line : g_local_log->lines()) {
        const size_t id_at = line.find("lan_dp_condition_detect id[");
        const size_t cmd_at = line.find("] dp_cmd[", id_at);
        // Searched from the end, so a "] state[" inside the DP text would not cut it short.
        const size_t st_at = line.rfind("] state[");
        if (id_at != std::string::npos && cmd_at != std::string::npos && st_at != std::string::npos) {
            const size_t id0 = id_at + 27;
            lan.push_back({"lan", line.substr(id0, cmd_at - id0), line.substr(cmd_at + 9, st_at - cmd_at - 9)});
        }
    }
    return lan;
}

// Merges what both engines logged since the last clear() into one list. In a local line the id
// follows the 7 characters of "rev id:" and the DP text the 5 of " cmd:".
std::vector<Detected> detected()
{
    std::vector<Detected> local;
    for (const std::string &line : g_local_log->lines()) {
        const size_t id_at = line.find("rev id:");
        const size_t cmd_at = line.find(" cmd:", id_at);
        if (id_at != std::string::npos && cmd_at != std::string::npos) {
            std::string dps = line.substr(cmd_at + 5);
            // The local text runs to the end of the line, so the line break has to go before it
            // can equal the expected JSON. With nothing but line breaks, npos + 1 is 0 and the
            // whole text is erased.
            dps.erase(dps.find_last_not_of("\r\n") + 1);
            local.push_back({"local", line.substr(id_at + 7, cmd_at - id_at - 7), dps});
        }
    }
    const std::vector<Detected> lan = lan_detected();
    // Each report reaches the local engine first, then the LAN one.
    std::vector<Detected> all;
    // Pairs the lists by position and runs to the end of the longer one, so a report that one
    // engine missed still shows: two local entries and one LAN entry come out as local, lan,
    // local.
    for (size_t i = 0; i < local.size() || i < lan.size(); ++i) {
        if (i < local.size()) {
            all.push_back(local[i]);
        }
        if (i < lan.size()) {
            all.push_back(lan[i]);
        }
    }
    return all;
}

std::ostream &operator<<(std::ostream &os, const Detected &d)
{
    return os << d.engine << "(" << d.dev_id << ", " << d.dps << ")";
}

obj_dp_s dp_bool(u8 id, bool v)
{
    obj_dp_s d{};
    d.dpid = id;
    d.type = PROP_BOOL;
    d.value.dp_bool = v ? 1 : 0;
    return d;
}

obj_dp_s dp_value(u8 id, i32 v, u32 t = 0)
{
    obj_dp_s d{};
    d.dpid = id;
    d.type = PROP_VALUE;
    d.value.dp_value = v;
    d.time_stamp = t;
    return d;
}

// v is an index into the DP's enum names: for DP 4, 2 is published as "high" and 3 is refused.
obj_dp_s dp_enum(u8 id, u32 v)
{
    obj_dp_s d{};
    d.dpid = id;
    d.type = PROP_ENUM;
    d.value.dp_enum = v;
    return d;
}

class AppReport : public DpTest
{
   protected:
    // The capture starts before the engines do and stays for the whole test, because detected()
    // gets its evidence from it.
    void SetUp() override
    {
        DpTest::SetUp();
        g_local_log = new vexo_test::LogCapture();
        ASSERT_EQ(scene_linkage_module_init(), 0);
        // Started once for the process; without a cluster there is no
        // master, so each report is only looked at.
        ASSERT_EQ(lan_simple_mq_init(), 0);
        (void)lan_scene_linkage_init(kGwId);
    }
    void TearDown() override
    {
        delete g_local_log;
        g_local_log = nullptr;
        scene_linkage_module_uninit();
        DpTest::TearDown();
    }
};

using ReportFn = std::function<i32(const char *, const obj_dp_s *, u32)>;

// Fixes the last two arguments at 5 and 0, so that the statistics call fits ReportFn and can share
// a table with the async calls.
i32 stat_report(const char *dev, const obj_dp_s *dps, u32 cnt)
{
    return dev_report_dp_stat_sync_extend(dev, dps, cnt, 5, 0);
}

// Compares the published message with what the engines saw. A null device stands for the gateway:
// the message then has no "cid", yet the engines get kGwId. The engines see the bare DP object,
// without the "dps" wrapper, "cid", "type" or "t".
TEST_F(AppReport, ObjectReportsReachTheCloudAndBothRuleEngines)
{
    struct Case {
        const char *name;
        ReportFn fn;
        const char *dev;
        std::vector<obj_dp_s> dps;
        const char *published;  // the message text
        const char *dps_text;   // what the rule engines see
        const char *dev_seen;   // the id they see
    };
    const Case cases[] = {
        {"gateway report", dev_report_dp_json_async, nullptr, {dp_bool(1, true), dp_value(2, 42)},
         R"({"dps":{"1":true,"2":42}})", R"({"1":true,"2":42})", kGwId},
        {"sub-device report", dev_report_dp_json_async, kSubId, {dp_enum(4, 2)},
         R"({"dps":{"4":"high"},"cid":"sub0000000000001"})", R"({"4":"high"})", kSubId},
        {"query answer", dev_query_dp_json_async, kSubId, {dp_bool(1, false)},
         R"({"dps":{"1":false},"cid":"sub0000000000001","type":"query"})", R"({"1":false})", kSubId},
        {"statistics", stat_report, nullptr, {dp_value(2, 9, 1700000000)},
         R"({"dps":{"2":9},"t":{"2":1700000000}})", R"({"2":9})", kGwId},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // detected() reads everything captured so far, so the previous case's reports would
        // otherwise be counted again.
        g_local_log->clear();
        const size_t before = pub_count();
        EXPECT_EQ(c.fn(c.dev, c.dps.data(), static_cast<u32>(c.dps.size())), 0);
        // This has to be an ASSERT: pub(before) below is the new message only if one was added.
        ASSERT_EQ(pub_count(), before + 1);
        const std::string text = pub(before).text;
        EXPECT_EQ(text, c.published);
        const std::vector<Detected> want = {{"local", c.dev_seen, c.dps_text}, {"lan", c.dev_seen, c.dps_text}};
        EXPECT_EQ(detected(), want);
    }
}

// Sends six bad inputs through three entry points and expects the same code from each. An
// unregistered device and a DP outside the schema share OPRT_SF_NO_VALID_DP, while a null list or
// a count of 0 gives -2.
TEST_F(AppReport, RefusedArgumentsSendNothingAndDetectNothing)
{
    const obj_dp_s good[] = {dp_bool(1, true)};
    const obj_dp_s wrong_type[] = {dp_value(1, 1)};
    const obj_dp_s bad_enum[] = {dp_enum(4, 3)};
    const obj_dp_s unknown_dp[] = {dp_bool(99, true)};
    struct Case {
        const char *name;
        const char *dev;
        const obj_dp_s *dps;
        u32 cnt;
        i32 rc;
    };
    const Case cases[] = {
        {"no DPs", nullptr, nullptr, 1, -2},
        {"count 0", nullptr, good, 0, -2},
        {"device not registered", "nosuchdevice", good, 1, OPRT_SF_NO_VALID_DP},
        {"type differs from the schema", nullptr, wrong_type, 1, OPRT_SF_DP_TYPE_MISMATCH},
        {"enum index beyond the names", kSubId, bad_enum, 1, OPRT_SF_ENUM_MISMATCH},
        {"DP not in the schema", kSubId, unknown_dp, 1, OPRT_SF_NO_VALID_DP},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vexo_test::LogCapture log;
        EXPECT_EQ(dev_report_dp_json_async(c.dev, c.dps, c.cnt), c.rc);
        EXPECT_EQ(dev_query_dp_json_async(c.dev, c.dps, c.cnt), c.rc);
        EXPECT_EQ(dev_report_dp_stat_sync_extend(c.dev, c.dps, c.cnt, 1, 0), c.rc);
        // Three calls were made but two lines are expected: one of the entry points refuses
        // without this text.
        EXPECT_EQ(log.count("dp composition fail.ret:" + std::to_string(c.rc)), 2);
    }
    EXPECT_EQ(pub_count(), 0u);
    EXPECT_TRUE(detected().empty());
}

// The engines get a valid report even when sending it fails. Each case breaks one condition and
// leaves the other good: g_conn is 0 with g_nw at 2, then g_nw is 0 with g_conn at 1.
TEST_F(AppReport, AReportTheEngineRefusesStillReachesBothRuleEngines)
{
    struct Case {
        const char *name;
        i32 conn;
        u8 nw;
        i32 rc;
    };
    const Case cases[] = {
        {"MQTT not connected", 0, 2, OPRT_MQC_NOT_CONNECTED},
        {"gateway offline", 1, 0, OPRT_SF_NET_INVALID},
    };
    // Raised before use, so the cases report 11 and 12 and the second cannot pass on the first
    // one's value.
    u8 level = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_local_log->clear();
        g_conn = c.conn;
        g_nw = c.nw;
        // Counts this case's failure line alone. g_local_log has to go on receiving while this
        // inner capture exists, because detected() reads the outer one below.
        vexo_test::LogCapture log;
        const obj_dp_s dps[] = {dp_value(2, ++level)};
        EXPECT_EQ(dev_report_dp_json_async(nullptr, dps, 1), c.rc);
        EXPECT_EQ(log.count("dp report async fail.ret:" + std::to_string(c.rc)), 1);
        const std::string text = R"({"2":)" + std::to_string(level) + "}";
        const std::vector<Detected> want = {{"local", kGwId, text}, {"lan", kGwId, text}};
        EXPECT_EQ(detected(), want);
        // The value waits for the resync instead of being lost.
        EXPECT_EQ(state(nullptr, 2), PV_STAT_LOCAL);
    }
    EXPECT_EQ(pub_count(), 0u);
}

// Raw bytes go out as Base64, so 1, 2, 3 becomes "AQID". The time is passed as text but appears as
// a bare number for the whole message, unlike the per-DP "t" object of a statistics report.
TEST_F(AppReport, RawReportsForwardWithoutRuleDetection)
{
    const u8 data[] = {1, 2, 3};
    EXPECT_EQ(dev_report_dp_raw_sync_extend(nullptr, 6, data, sizeof(data), 5, 0), 0);
    EXPECT_EQ(dev_report_dp_raw_sync_extend_with_time(kSubId, 6, data, sizeof(data), 5, 0, "1700000001"), 0);
    ASSERT_EQ(pub_count(), 2u);
    EXPECT_EQ(pub(0).text, R"({"dps":{"6":"AQID"}})");
    EXPECT_EQ(pub(1).text, R"({"dps":{"6":"AQID"},"cid":"sub0000000000001","t":1700000001})");
    EXPECT_EQ(dev_report_dp_raw_sync_extend(nullptr, 6, nullptr, 3, 5, 0), -2);
    EXPECT_TRUE(detected().empty());
}

// Shows what a null or unknown device means to the getters. For vexo_iot_get_dev_if and
// vexo_iot_get_dp_desc null is the gateway; the online query refuses it with -2 and answers an
// unknown id with -1.
TEST_F(AppReport, DeviceAndDpGetters)
{
    EXPECT_EQ(vexo_iot_get_dev_online_status(nullptr, nullptr), -2);
    // Starts at a value that is neither 0 nor 1, so the check after the unknown device proves that
    // the output was left alone.
    i32 online = -1;
    EXPECT_EQ(vexo_iot_get_dev_online_status(nullptr, &online), -2);
    {
        vexo_test::LogCapture log;
        EXPECT_EQ(vexo_iot_get_dev_online_status("nosuchdevice", &online), -1);
        EXPECT_EQ(log.count("device nosuchdevice is not found"), 1);
        EXPECT_EQ(online, -1);
    }
    ASSERT_EQ(sf_dev_online_stat_update(kSubId, 1, 1), 0);
    EXPECT_EQ(vexo_iot_get_dev_online_status(kSubId, &online), 0);
    EXPECT_EQ(online, 1);

    ASSERT_NE(vexo_iot_get_dev_if(nullptr), nullptr);
    EXPECT_STREQ(vexo_iot_get_dev_if(nullptr)->id, kGwId);
    ASSERT_NE(vexo_iot_get_dev_if(kSubId), nullptr);
    EXPECT_STREQ(vexo_iot_get_dev_if(kSubId)->id, kSubId);
    EXPECT_EQ(vexo_iot_get_dev_if("nosuchdevice"), nullptr);

    // The walk skips the gateway's own entry.
    std::vector<std::string> walked;
    // The lock is held over the whole walk, because the cursor has to stay valid between calls.
    // The ids are copied into strings, so the comparison can wait until after the unlock.
    gw_dev_lock();
    dev_cntl_s *cursor = nullptr;
    while (const dev_desc_if_s *d = vexo_iot_dev_traversal(&cursor)) {
        walked.push_back(d->id);
    }
    gw_dev_unlock();
    EXPECT_EQ(walked, std::vector<std::string>{kSubId});

    const dp_cntl_s *dp = vexo_iot_get_dp_desc(nullptr, 4);
    ASSERT_NE(dp, nullptr);
    EXPECT_EQ(dp->desc.dp_id, 4);
    EXPECT_EQ(dp->desc.prop_tp, PROP_ENUM);
    const dp_prop_value_s *prop = vexo_iot_get_dp_prop_value(kSubId, 2);
    ASSERT_NE(prop, nullptr);
    EXPECT_EQ(prop->prop_value.max, 100);
    EXPECT_EQ(vexo_iot_get_dp_desc(kSubId, 99), nullptr);
    EXPECT_EQ(vexo_iot_get_dp_prop_value("nosuchdevice", 1), nullptr);

    EXPECT_STREQ(vexo_iot_get_gw_id(), kGwId);
    EXPECT_EQ(vexo_iot_get_active_stat(), GW_WSM_ACTIVATED);
}

// The lambdas give calls with different argument lists one shape, so one table can hold them.
// Since the five refusals share the code -2, the log text is what tells which check refused.
TEST_F(AppReport, FirmwareTypesAndVersionsAreChecked)
{
    struct Case {
        const char *name;
        std::function<i32()> call;
        const char *log;
    };
    const Case cases[] = {
        {"version update, type 20", [] { return vexo_iot_gw_version_update(20, "1.0.0"); }, "tp is invalid 20"},
        {"version update, bad version", [] { return vexo_iot_gw_version_update(0, "1.0.x"); }, "ver is invalid"},
        {"version update, no version", [] { return vexo_iot_gw_version_update(0, nullptr); }, "ver is invalid"},
        {"progress, type 20", [] { return vexo_iot_dev_upgd_progress_rept(50, kSubId, 20); }, "tp is invalid 20"},
        {"result, type 255", [] { return vexo_iot_dev_upgd_result_report(kSubId, 255, 3); }, "tp is invalid 255"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vexo_test::LogCapture log;
        EXPECT_EQ(c.call(), -2);
        EXPECT_EQ(log.count(c.log), 1);
    }
    // Type 19 passes the check and reaches the message layer's own rules.
    EXPECT_EQ(vexo_iot_dev_upgd_progress_rept(101, kSubId, 19), -2);
}

// 0x10000 keeps 0 in its low 16 bits and 0x10001 keeps 1, so the range check has to come before
// any narrowing. A length of 0 is refused as well.
TEST_F(AppReport, MediaBlocksBeyondSixteenBitsAreRefusedNotCut)
{
    static u8 block[0x10001];
    // Cut to 16 bits these would be block 0 and a 1-byte block: both sent as
    // if they were what the host asked for.
    EXPECT_EQ(vexo_iot_upload_incre_data(0x10000, 0, block, 16), -2);
    EXPECT_EQ(vexo_iot_upload_incre_data(1, 0, block, 0x10001), -2);
    EXPECT_EQ(vexo_iot_upload_incre_data(1, 0, block, 0), -2);
}

TEST_F(AppReport, RegionInfoAndLeftOutEntryPoints)
{
    gw_wsm_s wsm{};
    // Copies the current record, changes one field and writes it back, so the rest keeps its
    // values. The activation record below is handled the same way.
    gw_cntl_copy_wsm(&wsm);
    strcpy(wsm.region, "EU");
    gw_cntl_set_wsm(&wsm);
    gw_actv_if_s ai{};
    gw_cntl_copy_actv_if(&ai);
    strcpy(ai.time_z, "+01:00");
    gw_cntl_set_actv_if(&ai);
    gw_region_info_s info;
    // Filled with non-zero bytes, so the string checks need the call itself to write the
    // terminators.
    memset(&info, 'x', sizeof(info));
    {
        vexo_test::LogCapture log;
        EXPECT_EQ(vexo_iot_get_region_info(&info), 0);
        EXPECT_EQ(log.count("Get Region:EU  TimeZone:+01:00"), 1);
    }
    EXPECT_STREQ(info.region, "EU");
    EXPECT_STREQ(info.time_zone, "+01:00");
    EXPECT_EQ(sizeof(gw_region_info_s), 14u);
    EXPECT_EQ(sizeof(gw_location_info_s), 25u);

    // Counts add up in this one capture to the end of the test, which works because the three
    // groups look for different texts.
    vexo_test::LogCapture log;
    EXPECT_EQ(vexo_iot_get_region_info(nullptr), -2);
    EXPECT_EQ(vexo_iot_get_location_info(nullptr), -2);
    EXPECT_EQ(log.count("input is invalid"), 2);
    EXPECT_EQ(vexo_iot_release_custom_cfg(nullptr), -2);
    EXPECT_EQ(vexo_iot_get_custom_cfg(1, nullptr), -2);
    EXPECT_EQ(log.count("input is null"), 2);

    const u8 buf[4] = {};
    EXPECT_EQ(vexo_iot_map_cleaner_upload_buffer(1, buf, 4), -1);
    EXPECT_EQ(vexo_iot_map_cleaner_upload_file(1, "/tmp/x"), -1);
    EXPECT_EQ(vexo_iot_map_record_upload_buffer(1, buf, 4, "d"), -1);
    EXPECT_EQ(vexo_iot_map_record_upload_buffer_with_filename(1, buf, 4, "f", "d"), -1);
    EXPECT_EQ(vexo_iot_map_record_upload_file(1, "/tmp/x", "d"), -1);
    EXPECT_EQ(log.count("ENABLE_CLOUD_OPERATION is not enabled when build"), 5);
}

}  // namespace
