// The schema refresh's two loops, a step at a time: the gateway's and the
// sub-devices' newest schemas stored with the update mark, letter case and
// "{}" answers, sibling devices sharing a schema, the event after a pass
// that stored something, the confirmation of 120 devices in steps of 50
// and grouped by schema id and version, and a notice before the update
// loop has finished.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>

#include "base_event.h"
#include "log_capture.h"
#include "mem_pool.h"
#include "svc_upgrade_priv.h"
#include "uni_work_queue.h"
#include "upgrade_env.h"
#include "wait_until.h"
#include "vexo_svc_schema_upgrade.h"
#include "ws_db_dev.h"

namespace upg_test
{
namespace
{

using vexo::schema_upgrade::get_step;
using vexo::schema_upgrade::update_step;

std::atomic<int> g_events{0};

i32 on_schema_event(void *)
{
    g_events.fetch_add(1);
    return 0;
}

std::string read_text(i32 (*reader)(const char *, char **), const std::string &sid)
{
    char *text = nullptr;
    if (reader(sid.c_str(), &text) != 0 || text == nullptr) {
        return "<none>";
    }
    std::string out = text;
    Free(text);
    return out;
}

std::string version_record(const std::string &sid)
{
    return read_text(wd_dev_schema_read_ver, sid);
}

std::string schema_text(const std::string &sid)
{
    return read_text(wd_dev_schema_read, sid);
}

class SchemaRefresh : public UpgradeTest
{
   protected:
    static void SetUpTestSuite()
    {
        UpgradeTest::SetUpTestSuite();
        static const bool once = vx_subscribe_event(SCHEMA_UPDATE_EVENT, "schema_test", on_schema_event, 0) == 0;
        ASSERT_TRUE(once);
    }
    void SetUp() override
    {
        UpgradeTest::SetUp();
        gw_desc_if_s di;
        gw_cntl_copy_desc_if(&di);
        strcpy(di.s_id, "gwsch0001");
        gw_cntl_set_desc_if(&di);
        for (const char *sid : {"gwsch0001", "sx", "big", "grpA", "grpB"}) {
            wd_dev_schema_delete(sid);
            wd_dev_schema_delete((std::string(sid) + "_ver").c_str());
        }
        vexo::schema_upgrade::reset_for_test(false);
        // The activation queued the loop's first step on the work queue; it
        // may not have run yet on a loaded machine, and the steps a test
        // takes itself must not meet it: one worker, so a marker behind it
        // tells when it is done. Then the loop starts from scratch again.
        static std::atomic<bool> drained{false};
        drained = false;
        ASSERT_EQ(vx_work_queue_add([](void *) { drained = true; }, nullptr), 0);
        ASSERT_TRUE(vexo_test::wait_until([] { return drained.load(); }));
        vexo::schema_upgrade::reset_for_test(false);
        g_events = 0;
    }
    void answer(const std::string &schema, const std::string &version, int times = 1)
    {
        script(cloud_sim::kSchemaNewestGetApi, cloud_sim::schema_result(schema, version), times);
    }
};

constexpr const char *kSchema = R"([{"id":1,"mode":"rw","property":{"type":"bool"},"type":"obj"}])";

TEST_F(SchemaRefresh, GatewayNewerSchemaIsStoredMarkedAndAnnouncedAfterThePass)
{
    answer(kSchema, "1.0.1");
    vexo_test::LogCapture log;
    get_step();  // gateway
    EXPECT_EQ(bodies(cloud_sim::kSchemaNewestGetApi).back(), R"({"schemaId":"gwsch0001","version":""})");
    EXPECT_EQ(schema_text("gwsch0001"), kSchema);
    EXPECT_EQ(version_record("gwsch0001"), R"({"version":"1.0.1","update":true})");
    EXPECT_EQ(g_events.load(), 0);
    get_step();  // no sub-devices: the sub-device step ends the pass
    get_step();  // the end of the pass
    EXPECT_EQ(g_events.load(), 1);
    const std::string slot = log.find_regex("next schema get slot [0-9]+");
    ASSERT_FALSE(slot.empty());
    const int s = std::stoi(slot.substr(slot.find("slot ") + 5));
    EXPECT_GE(s, 43200);
    EXPECT_LT(s, 86400);
    // A pass that stores nothing announces nothing; the stored version goes
    // with the question.
    get_step();
    get_step();
    get_step();
    EXPECT_EQ(g_events.load(), 1);
    EXPECT_EQ(bodies(cloud_sim::kSchemaNewestGetApi).back(), R"({"schemaId":"gwsch0001","version":"1.0.1"})");
}

struct GwCase {
    const char *name;
    const char *stored;  // version record or nullptr
    const char *schema;
    const char *version;
    bool written;
};

class SchemaGwAnswers : public SchemaRefresh, public ::testing::WithParamInterface<GwCase>
{
};

TEST_P(SchemaGwAnswers, WhatIsStored)
{
    if (GetParam().stored != nullptr) {
        ASSERT_EQ(wd_dev_schema_write_ver("gwsch0001", GetParam().stored), 0);
    }
    answer(GetParam().schema, GetParam().version);
    get_step();
    EXPECT_EQ(schema_text("gwsch0001") != "<none>", GetParam().written);
    get_step();
    get_step();
    EXPECT_EQ(g_events.load(), GetParam().written ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Gateway, SchemaGwAnswers,
    ::testing::Values(GwCase{"EmptyObjectIsNoSchema", nullptr, "{}", "2.0", false},
                      GwCase{"EmptyVersion", nullptr, kSchema, "", false},
                      GwCase{"OnlyLetterCaseDiffers", R"({"version":"1.0.A","update":false})", kSchema, "1.0.a",
                             false},
                      GwCase{"Newer", R"({"version":"1.0.A","update":false})", kSchema, "1.0.B", true},
                      GwCase{"UnreadableRecordCountsAsNone", "not json", kSchema, "1.0.0", true}),
    [](const ::testing::TestParamInfo<GwCase> &info) { return std::string(info.param.name); });

TEST_F(SchemaRefresh, FailedGatewayFetchRepeatsTheStep)
{
    script_error(cloud_sim::kSchemaNewestGetApi, "SYS_ERROR", 1);
    get_step();
    answer(kSchema, "1.0.9");
    get_step();  // the gateway again
    EXPECT_EQ(count(cloud_sim::kSchemaNewestGetApi), 2);
    EXPECT_EQ(version_record("gwsch0001"), R"({"version":"1.0.9","update":true})");
}

TEST_F(SchemaRefresh, SubDevicesSharingASchemaAreAskedOnce)
{
    for (const char *id : {"sx00000001", "sx00000002", "sx00000003"}) {
        bind_sub(id, "sx", 0, true);
    }
    answer("{}", "", 1);  // the gateway: nothing new
    get_step();
    answer(kSchema, "3.1.0", 1);
    get_step();  // one device, its siblings marked
    get_step();  // nobody left: the pass ends
    get_step();  // the end
    std::vector<std::string> sub;
    for (const std::string &b : bodies(cloud_sim::kSchemaNewestGetApi)) {
        if (b.find("nodeId") != std::string::npos) {
            sub.push_back(b);
        }
    }
    ASSERT_EQ(sub.size(), 1u);
    EXPECT_NE(sub[0].find(R"("schemaId":"sx","version":"","nodeId":"sx0000000)"), std::string::npos);
    EXPECT_EQ(version_record("sx"), R"({"version":"3.1.0","update":true})");
    EXPECT_EQ(g_events.load(), 1);
}

TEST_F(SchemaRefresh, SameVersionLeavesSiblingsToBeAsked)
{
    ASSERT_EQ(wd_dev_schema_write_ver("sx", R"({"version":"3.1.0","update":false})"), 0);
    for (const char *id : {"sx00000001", "sx00000002"}) {
        bind_sub(id, "sx", 0, true);
    }
    answer("{}", "", 1);
    get_step();
    answer(kSchema, "3.1.0", 2);
    get_step();
    get_step();
    get_step();  // the end of the pass
    get_step();
    int sub = 0;
    for (const std::string &b : bodies(cloud_sim::kSchemaNewestGetApi)) {
        sub += b.find("nodeId") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(sub, 2);
    EXPECT_EQ(g_events.load(), 0);
}

std::vector<std::string> node_ids(const std::string &body)
{
    std::vector<std::string> out;
    cJSON *j = cJSON_Parse(body.c_str());
    const cJSON *ids = cJSON_GetObjectItem(j, "nodeIds");
    const cJSON *id = nullptr;
    cJSON_ArrayForEach(id, ids)
    {
        out.push_back(id->valuestring);
    }
    cJSON_Delete(j);
    return out;
}

TEST_F(SchemaRefresh, HundredTwentyDevicesAreReadInStepsOfFifty)
{
    vexo::schema_upgrade::reset_for_test(true);
    ASSERT_EQ(wd_dev_schema_write_ver("big", R"({"version":"7","update":true})"), 0);
    for (int i = 0; i < 120; ++i) {
        char id[16];
        snprintf(id, sizeof(id), "big%07d", i);
        bind_sub(id, "big", 0, true);
    }
    update_step();  // the gateway: no record
    for (int step = 0; step < 2; ++step) {
        update_step();
        EXPECT_EQ(count(cloud_sim::kSchemaVersionUpdateApi), 0) << step;
    }
    update_step();  // the last 20, then the group
    ASSERT_EQ(count(cloud_sim::kSchemaVersionUpdateApi), 1);
    const std::string body = bodies(cloud_sim::kSchemaVersionUpdateApi).back();
    EXPECT_EQ(node_ids(body).size(), 120u);
    EXPECT_EQ(body.find(R"({"schemaId":"big","version":"7","result":"true","reason":"ok","nodeIds":[)"), 0u);
    EXPECT_EQ(version_record("big"), R"({"version":"7","update":false})");
    update_step();  // nothing left to confirm
    EXPECT_EQ(count(cloud_sim::kSchemaVersionUpdateApi), 1);
}

TEST_F(SchemaRefresh, ConfirmationsAreGroupedBySchemaIdAndVersion)
{
    vexo::schema_upgrade::reset_for_test(true);
    ASSERT_EQ(wd_dev_schema_write_ver("gwsch0001", R"({"version":"g1","update":true})"), 0);
    ASSERT_EQ(wd_dev_schema_write_ver("grpA", R"({"version":"v1","update":true})"), 0);
    for (const char *id : {"grpA000001", "grpA000002", "grpA000003", "grpA000004"}) {
        bind_sub(id, "grpA", 0, true);
    }
    update_step();  // the gateway's own confirmation
    EXPECT_EQ(bodies(cloud_sim::kSchemaVersionUpdateApi).back(),
              R"({"schemaId":"gwsch0001","version":"g1","result":"true","reason":"ok"})");
    EXPECT_EQ(version_record("gwsch0001"), R"({"version":"g1","update":false})");
    // A fourth device's record was read with another version (a newer
    // schema was stored for it since).
    script_error(cloud_sim::kSchemaVersionUpdateApi, "SYS_ERROR", 1);
    update_step();  // phase A, then a failed confirmation
    gw_dev_lock();
    dev_cntl_s *d4 = get_dev_cntl_unlock("grpA000004");
    ASSERT_NE(d4, nullptr);
    strcpy(d4->dev_if.schema_ver, "v2");
    gw_dev_unlock();
    update_step();  // the same group again, now it passes
    update_step();  // the fourth alone
    const auto b = bodies(cloud_sim::kSchemaVersionUpdateApi);
    ASSERT_EQ(b.size(), 4u);
    EXPECT_EQ(node_ids(b[1]).size(), 3u + 1u);  // the failed call held all four (one version then)
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    for (size_t i = 2; i < 4; ++i) {
        auto ids = node_ids(b[i]);
        std::sort(ids.begin(), ids.end());
        const size_t at = b[i].find(R"("version":")") + 11;
        groups.emplace_back(b[i].substr(at, 2), ids);
    }
    std::sort(groups.begin(), groups.end());
    EXPECT_EQ(groups[0].first, "v1");
    EXPECT_EQ(groups[0].second, (std::vector<std::string>{"grpA000001", "grpA000002", "grpA000003"}));
    EXPECT_EQ(groups[1].first, "v2");
    EXPECT_EQ(groups[1].second, std::vector<std::string>{"grpA000004"});
}

TEST_F(SchemaRefresh, NoticeBeforeTheUpdateLoopEndsChangesNothing)
{
    vexo::schema_upgrade::reset_for_test(true);
    vexo_test::LogCapture log;
    EXPECT_EQ(vexo_svc_upgrade_schema_notify(), 0);
    EXPECT_EQ(log.count("Can't start schema get timer"), 1);
    vexo::schema_upgrade::reset_for_test(false);
    EXPECT_EQ(vexo_svc_upgrade_schema_notify(), 0);
    EXPECT_EQ(log.count("Can't start schema get timer"), 1);
    // The restart begins again at the gateway.
    get_step();
    EXPECT_EQ(log.count("restart schema get loop now."), 1);
    EXPECT_EQ(bodies(cloud_sim::kSchemaNewestGetApi).back(), R"({"schemaId":"gwsch0001","version":""})");
}

TEST_F(SchemaRefresh, StepsWaitWhileOfflineOrUpgrading)
{
    set_gw_ext_stat(GW_EXT_STAT_DEV_UPGRADING);
    get_step();
    set_gw_ext_stat(GW_EXT_STAT_NORMAL);
    set_nw(1);
    get_step();
    EXPECT_EQ(count(cloud_sim::kSchemaNewestGetApi), 0);
    set_nw(2);
    get_step();
    EXPECT_EQ(count(cloud_sim::kSchemaNewestGetApi), 1);
}

}  // namespace
}  // namespace upg_test
