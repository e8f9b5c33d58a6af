// The upgrade and schema cloud calls on the wire: API, version and the
// exact body of each wrapper, what a missing argument or identity sends
// (nothing), and the error routine.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>

#include "log_capture.h"
#include "upgrade_env.h"
#include "vexo_svc_upgrade_http.h"

namespace upg_test
{
namespace
{

using UpgradeHttp = UpgradeTest;

// One wrapper call and the request it must leave behind. The call is a closure so that rows
// needing set-up and clean-up look the same to the loop. The body is compared as text, so key
// order counts, and so does the difference between 3 and "3".
struct Row {
    std::function<i32()> call;
    const char *api;
    const char *version;
    const char *body;
};

// Adapts wrappers that return a result through a pointer to the plain shape of Row::call. r starts
// null and cJSON_Delete accepts null, so a call that leaves no result needs no separate path.
i32 with_result(const std::function<i32(cJSON **)> &f)
{
    cJSON *r = nullptr;
    const i32 rc = f(&r);
    cJSON_Delete(r);
    return rc;
}

TEST_F(UpgradeHttp, WrapperBodiesInTheirOrderAndTypes)
{
    const std::vector<Row> rows = {
        {[] { return with_result([](cJSON **r) { return http_gw_chk_upgd_info(9, r); }); },
         "vexo.device.upgrade.get", "4.4", R"({"type":9})"},
        {[] { return with_result([](cJSON **r) { return http_dev_chk_upgd_info("sub1", 255, r); }); },
         "vexo.device.upgrade.get", "4.4", R"({"subId":"sub1","type":255})"},
        {[] { return http_gw_update_upgrade_status_v41(3, 4); }, "vexo.device.upgrade.status.update", "4.1",
         R"({"type":3,"upgradeStatus":4})"},
        {[] { return http_dev_update_upgd_stat_v41("sub1", 3, 2); }, "vexo.device.upgrade.status.update", "4.1",
         R"({"subId":"sub1","upgradeStatus":2,"type":3})"},
        {[] {
             // A null version still goes out, as an empty string, while a null node id drops its
             // key; the next row passes both.
             return with_result([](cJSON **r) { return http_device_schema_newest_get("sch1", nullptr, nullptr, r); });
         },
         "vexo.device.schema.newest.get", "1.0", R"({"schemaId":"sch1","version":""})"},
        {[] {
             return with_result([](cJSON **r) { return http_device_schema_newest_get("sch1", "1.0.2", "node7", r); });
         },
         "vexo.device.schema.newest.get", "1.0", R"({"schemaId":"sch1","version":"1.0.2","nodeId":"node7"})"},
        {[] { return http_device_schema_version_update("sch1", "2", nullptr, nullptr, nullptr); },
         "vexo.device.schema.version.update", "1.0",
         R"({"schemaId":"sch1","version":"2","result":"true","reason":"ok"})"},
        {[] {
             cJSON *ids = cJSON_CreateArray();
             cJSON_AddItemToArray(ids, cJSON_CreateString("a1"));
             cJSON_AddItemToArray(ids, cJSON_CreateString("b2"));
             const i32 rc = http_device_schema_version_update("sch1", "2", ids, "false", "bad");
             // The array stays the caller's.
             EXPECT_EQ(cJSON_GetArraySize(ids), 2);
             // This would free the array a second time if the wrapper had attached it to its own
             // request and freed it there.
             cJSON_Delete(ids);
             return rc;
         },
         "vexo.device.schema.version.update", "1.0",
         R"({"schemaId":"sch1","version":"2","result":"false","reason":"bad","nodeIds":["a1","b2"]})"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.body);
        // Several rows share an API name, so the check is on the increase; before + 1 also catches
        // a wrapper that sends twice.
        const int before = count(row.api);
        EXPECT_EQ(row.call(), 0);
        ASSERT_EQ(count(row.api), before + 1);
        const auto rec = last(row.api);
        EXPECT_EQ(rec.version, row.version);
        EXPECT_EQ(rec.dev_id, api_test::kDevId);
        EXPECT_EQ(rec.key_kind, cloud_sim::KeyKind::kSecretKey);
        EXPECT_EQ(body_without_t(rec), row.body);
    }
}

TEST_F(UpgradeHttp, MissingArgumentsOrIdentitySendNothing)
{
    // Counts requests to every API, so one comparison at the end covers all the calls below.
    const size_t before = sim->envelopes().size();
    cJSON *r = nullptr;
    EXPECT_EQ(http_dev_update_upgd_stat_v41(nullptr, 0, 4), -2);
    EXPECT_EQ(http_dev_chk_upgd_info(nullptr, 0, &r), -2);
    EXPECT_EQ(http_gw_chk_upgd_info(0, nullptr), -2);
    EXPECT_EQ(http_device_schema_newest_get(nullptr, "1", nullptr, &r), -2);
    EXPECT_EQ(http_device_schema_version_update("s", nullptr, nullptr, nullptr, nullptr), -2);
    // A gateway without its secret key yet.
    gw_actv_if_s ai;
    // The key is emptied after the argument checks: done earlier, a -2 above could come from the
    // missing key instead of the null argument.
    gw_cntl_copy_actv_if(&ai);
    ai.key[0] = '\0';
    gw_cntl_set_actv_if(&ai);
    EXPECT_EQ(http_gw_update_upgrade_status_v41(0, 4), -2);
    EXPECT_EQ(vexo_svc_upgrade_result_report(nullptr, 0, 3), -2);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(sim->envelopes().size(), before);
}

TEST_F(UpgradeHttp, ErrorRoutineNeverSucceeds)
{
    vexo_test::LogCapture log;
    // The second text has a URL and a size and still gets -1: the routine reports the object and
    // does not judge it.
    for (const char *text : {"{}", R"({"url":"u","size":"1"})"}) {
        cJSON *o = cJSON_Parse(text);
        EXPECT_EQ(http_upgrade_err_proc(o), -1);
        EXPECT_EQ(log.count(std::string("data format err:") + text), 1);
        cJSON_Delete(o);
    }
    EXPECT_EQ(http_upgrade_err_proc(nullptr), -3);
}

}  // namespace
}  // namespace upg_test
