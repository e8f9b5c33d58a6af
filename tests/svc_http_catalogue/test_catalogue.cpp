// The cloud API catalogue against the cloud stand-in: what each call puts
// on the wire (API, version, device parameter, key, exact body), the first
// missing argument of each low-level call, bodies that must not be cut and
// user texts that must arrive unchanged.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "api_env.h"
#include "iot_httpc_catalogue.h"
#include "mqc_pending.h"
#include "log_capture.h"
#include "mem_pool.h"
#include "settings.h"
#include "vexo_hal.h"
#include "vexo_os_adapt_linux.h"

namespace api_test
{
namespace
{

using cloud_sim::Answer;
using cloud_sim::KeyKind;

// Two add-on modules for the calls that take attributes. Their channels 3 and 4 differ from the 9
// and 7 used for the device itself, so an expected body shows which entry came from where: in the
// versions update the modules come first and the device's own channel last.
const gw_attr_s kModules[2] = {{3, "2.0.0"}, {4, "3.1.0"}};

// Each test gets a new simulator with an empty list of envelopes, so a test may compare absolute
// counts. The activation data, the network status and the settings are reached through free
// functions and outlive the fixture, so what a test changes there has to be put back.
class Catalogue : public CloudApiTest
{
   protected:
    // The base set-up has to run first, because this one replaces the simulator it finds and
    // reuses the base's devices. The old simulator is destroyed before the new one is built, so
    // the two never run side by side; a plain assignment would build the new one first.
    void SetUp() override
    {
        CloudApiTest::SetUp();
        // A stand-in that knows the database authorisation key as configured.
        sim.reset();
        cloud_sim::Options o;
        // The client signs with the same setting, so reading the key here keeps both ends in step
        // whatever the configuration holds. With a different key the dbauth row of the wire table
        // could not be accepted.
        o.dbauth_key = vexo::settings::str(vexo::settings::Key::HttpDbauthKey);
        sim = std::make_unique<cloud_sim::CloudSim>(o, devices);
        // A fatal failure in SetUp makes gtest skip the test body, so no test goes on with a
        // simulator that did not start.
        ASSERT_TRUE(sim->ok());
        set_mode(DYNAMIC_TLS_MODE_PLAIN);
        // Status 2 lets the certificate and storage key calls through; with 1 they return
        // IOT_HTTPC_NOT_CONNECTED, as CertificateCallsNeedTheCloud checks.
        mqc_pending_set_nw_status(2);
    }
    // The status is reset in the reverse order of SetUp, before the base takes its part down, so
    // that the next test does not inherit a connected state.
    void TearDown() override
    {
        mqc_pending_set_nw_status(0);
        CloudApiTest::TearDown();
    }
    // Returns a copy. A test that needs a C string must keep that copy in a local variable for as
    // long as the pointer is used, as the two table tests do with u.
    std::string url() const { return sim->http_url(); }
};

// One expected exchange. The call has no parameters, so functions with quite different signatures
// fit in one table. The body is compared as text and not as parsed JSON: member order and even the
// blank after a comma count, as in the versions update body.
struct Row {
    const char *api;
    std::function<i32()> call;
    const char *version;
    // An empty name means that the request carries no device parameter at all; the loop then
    // expects an empty device id too.
    const char *id_name;
    KeyKind key;
    const char *body;  // decrypted, without "t"
};

// The table mixes the http_ wrappers, which are given no URL or key, with httpc_ functions that
// get them as arguments. Both must end in one accepted envelope. To add an API call, add a row;
// the loop below needs no change.
TEST_F(Catalogue, EveryCallOnTheWire)
{
    // The string must outlive the rows, since several lambdas keep h, a pointer into it, and run
    // only in the loop further down.
    const std::string u = url();
    const char *h = u.c_str();
    // Turns a call with a result parameter into one without parameters. The function is captured
    // by value because the reference f is gone once with_result returns, while the lambda runs
    // much later. The result holder is created anew in each run, so no row sees the reply of
    // another.
    auto with_result = [](const std::function<i32(cJSON **)> &f) {
        return [f] {
            JsonOwner r;
            return f(&r.j);
        };
    };
    const std::vector<Row> rows = {
        {"vexo.device.timer.count",
         with_result([](cJSON **r) { return http_gw_get_timer_cnt(1700000000, r); }), "4.0", "devId",
         KeyKind::kSecretKey, R"({"devId":"dev-api-1","lastFetchTime":"1700000000"})"},
        {"vexo.device.timer.get", with_result([](cJSON **r) { return http_gw_get_timer_content(0, 6, r); }),
         "4.1", "devId", KeyKind::kSecretKey, R"({"devId":"dev-api-1","offset":"0","limit":"6"})"},
        {"vexo.device.upgrade.get",
         with_result([h](cJSON **r) { return httpc_get_gw_upgrd_if_v44(h, kDevId, kSecKey, 9, r); }), "4.4",
         "devId", KeyKind::kSecretKey, R"({"type":9})"},
        {"vexo.device.upgrade.status.update",
         [h] { return httpc_gw_upgrd_stat_update_v41(h, kDevId, 9, kSecKey, 2); }, "4.1", "devId",
         KeyKind::kSecretKey, R"({"type":9,"upgradeStatus":2})"},
        {"vexo.device.upgrade.get",
         with_result([h](cJSON **r) { return httpc_get_dev_upgrd_if_v44(h, kDevId, kSecKey, "sub1", 3, r); }),
         "4.4", "devId", KeyKind::kSecretKey, R"({"subId":"sub1","type":3})"},
        {"vexo.device.upgrade.status.update",
         [h] { return httpc_dev_upgrd_stat_update_v41(h, kDevId, kSecKey, "sub1", 3, 4); }, "4.1", "devId",
         KeyKind::kSecretKey, R"({"subId":"sub1","upgradeStatus":4,"type":3})"},
        {"vexo.device.upgrade.silent.get",
         with_result([](cJSON **r) { return http_get_self_fm_ug_info("sub1", r); }), "4.4", "devId",
         KeyKind::kSecretKey, R"({"subId":"sub1"})"},
        {"vexo.device.upgrade.silent.get",
         with_result([](cJSON **r) { return http_get_self_fm_ug_info(nullptr, r); }), "4.4", "devId",
         KeyKind::kSecretKey, R"({"subId":null})"},
        {"vexo.device.versions.update",
         [] { return http_device_update_versions_v41("sub1", "1.0.1", 9, kModules, 2); }, "4.1", "devId",
         KeyKind::kSecretKey,
         R"({"subId":"sub1", "versions":[{"otaChannel":3,"softVer":"2.0.0"},{"otaChannel":4,"softVer":"3.1.0"},)"
         R"({"otaChannel":9,"softVer":"1.0.1"}]})"},
        {"vexo.device.versions.update",
         [] { return http_device_update_versions_v41("sub1", "1.0.1", 9, nullptr, 0); }, "4.1", "devId",
         KeyKind::kSecretKey, R"({"subId":"sub1", "versions":[{"otaChannel":9,"softVer":"1.0.1"}]})"},
        {"vexo.device.sub.bind", with_result([](cJSON **r) {
             // The empty fourth text leaves "productKeyStr" out of the body, and zero modules
             // leave "modules" out. The 1 becomes "online":true. The 7 appears twice, as "type"
             // and inside "options", which is itself JSON text in a string and therefore has
             // escaped quotes.
             return http_device_bind("node1", "pk1", "", "1.0.0", 1, 7, nullptr, 0, 0, r);
         }),
         "4.4", "devId", KeyKind::kSecretKey,
         R"({"nodeId":"node1","productKey":"pk1","softVer":"1.0.0","type":7,"online":true,)"
         R"("options":"{\"otaChannel\":7}"})"},
        {"vexo.device.sub.bind", with_result([](cJSON **r) {  // no product key text: as empty
             // NULL must give exactly the body of the row above, so callers may pass either for a
             // device without that text.
             return http_device_bind("node1", "pk1", nullptr, "1.0.0", 1, 7, nullptr, 0, 0, r);
         }),
         "4.4", "devId", KeyKind::kSecretKey,
         R"({"nodeId":"node1","productKey":"pk1","softVer":"1.0.0","type":7,"online":true,)"
         R"("options":"{\"otaChannel\":7}"})"},
        {"vexo.device.sub.bind", with_result([](cJSON **r) {
             // The opposite choices: 0 gives "online":false, "fk1" adds "productKeyStr", the flag
             // 1 puts "isFK":true in front of the channel inside "options", and two attributes add
             // the "modules" array at the end.
             return http_device_bind("node1", "pk1", "fk1", "1.0.0", 0, 7, kModules, 2, 1, r);
         }),
         "4.4", "devId", KeyKind::kSecretKey,
         R"({"nodeId":"node1","productKey":"pk1","softVer":"1.0.0","type":7,"online":false,"productKeyStr":"fk1",)"
         R"("options":"{\"isFK\":true,\"otaChannel\":7}","modules":[{"otaChannel":3,"softVer":"2.0.0"},)"
         R"({"otaChannel":4,"softVer":"3.1.0"}]})"},
        {"vexo.device.sub.unbind", [] { return http_device_unbind_v41("node1"); }, "4.1", "devId",
         KeyKind::kSecretKey, R"({"nodeId":"node1"})"},
        {"vexo.device.sub.reset", [] { return http_device_reset_v10("node1"); }, "1.0", "devId",
         KeyKind::kSecretKey, R"({"nodeId":"node1"})"},
        {"vexo.device.sub.list", with_result(http_get_dev_list_v20), "2.0", "devId", KeyKind::kSecretKey,
         "{}"},
        {"vexo.device.sub.list", with_result(http_get_dev_list_v30), "3.0", "devId", KeyKind::kSecretKey,
         "{}"},
        {"vexo.device.sub.detail.get",
         with_result([](cJSON **r) { return http_get_dev_sigmesh_info_v10("node1", r); }), "1.0", "devId",
         KeyKind::kSecretKey, R"({"node":"node1"})"},
        {"vexo.device.skill.update", [] { return http_device_update_skill("sub1", R"({"a":1})"); }, "1.0",
         "devId", KeyKind::kSecretKey, R"({"subId":"sub1","skill":"{\"a\":1}"})"},
        {"vexo.device.skill.update", [] { return http_device_update_skill(nullptr, "s"); }, "1.0", "devId",
         KeyKind::kSecretKey, R"({"skill":"s"})"},
        {"qelm.online.debug.log", [] { return http_put_rst_log(); }, "", "devId", KeyKind::kSecretKey,
         R"({"data":"255"})"},
        {"vexo.device.linkage.rule.query",
         with_result([](cJSON **r) { return http_gw_get_linkage_content(0, 10, "r1,r2", 1, r); }), "4.0",
         "devId", KeyKind::kSecretKey,
         R"({"devId":"dev-api-1","offset":"0","limit":"10","withScene":true,"ruleIds":"r1,r2","linkageType":"1"})"},
        {"vexo.device.linkage.rule.query",
         with_result([](cJSON **r) { return http_gw_get_linkage_content(10, 1, nullptr, 2, r); }), "4.0",
         "devId", KeyKind::kSecretKey,
         R"({"devId":"dev-api-1","offset":"10","limit":"1","withScene":true,"linkageType":"2"})"},
        {"vexo.device.linkage.rule.query",
         with_result([](cJSON **r) { return http_gw_get_linkage_content_old(20, 10, r); }), "1.0", "devId",
         KeyKind::kSecretKey, R"({"devId":"dev-api-1","offset":"20","limit":"10","withScene":true})"},
        {"vexo.device.linkage.rule.localize", [] { return http_gw_update_linkage_rule_localize("r1", 2); },
         "3.0", "devId", KeyKind::kSecretKey, R"({"ruleIds":"r1","gwId":"dev-api-1","linkageType":"2"})"},
        {"vexo.device.linkage.rule.localize", [] { return http_gw_update_linkage_rule_localize_old("r1"); },
         "1.0", "devId", KeyKind::kSecretKey, R"({"ruleIds":"r1","gwId":"dev-api-1"})"},
        {"vexo.device.linkage.rule.fail.back",
         [] { return http_gw_linkage_rule_failback("r1", 2, 3, 1700000000); }, "1.0", "devId",
         KeyKind::kSecretKey,
         R"({"ruleIds":"r1","gwId":"dev-api-1","linkageType":"2", "takeOverType":"3", "timestamp":1700000000})"},
        {"vexo.device.dbauth", with_result([h](cJSON **r) {
             // The only row signed with the configured key instead of the device's. The argument
             // order differs from the body order: the token is passed fifth but written first. The
             // region is not in the body; it travels beside it and is checked through rec.other.
             return httpc_secure_verify_v20(h, "chip1", "sc1", "rnd1", "tok1", "EU", r);
         }),
         "2.0", "", KeyKind::kConfigured,
         R"({"token":"tok1","chipId":"chip1","secureCode":"sc1","randomStr":"rnd1"})"},
        {"vexo.device.construction.config.upload", [] { return http_put_cloud_config(R"({"a":1})"); }, "1.0",
         "devId", KeyKind::kSecretKey, R"({"a":1})"},
        {"vexo.device.property.save", [] { return http_gw_property_save(R"({"b":"x"})"); }, "1.0", "devId",
         KeyKind::kSecretKey, R"({"b":"x"})"},
        {"vexo.device.delete.status.get",
         with_result([h](cJSON **r) { return httpc_gw_delete_status_get_v10(h, kDevId, kSecKey, r); }), "1.0",
         "devId", KeyKind::kSecretKey, "{}"},
        {"vexo.device.custom.config.get", with_result([](cJSON **r) { return http_gw_custom_cfg_get(3, r); }),
         "1.0", "devId", KeyKind::kSecretKey, R"({"bizType":"3"})"},
        {"vexo.device.location.info.get", with_result(http_gw_location_info_get), "1.0", "devId",
         KeyKind::kSecretKey, "{}"},
        {"vexo.device.cache.mark.publish", [] { return http_device_dp_cache_query_v10(); }, "1.0", "devId",
         KeyKind::kSecretKey, R"({"devId":"dev-api-1"})"},
        {"vexo.device.cache.dp.publish", [] { return http_device_dp_cache_push_v10("sub1"); }, "1.0", "devId",
         KeyKind::kSecretKey, R"({"gwId":"dev-api-1","devId":"sub1"})"},
        {"vexo.device.domain.certificate.get",
         with_result([](cJSON **r) { return httpc_iot_certificate_get_v10(r, "a.example"); }), "1.0", "devId",
         KeyKind::kSecretKey, R"({"domain":"a.example"})"},
        {"vexo.device.ipc.storage.secret.get", with_result(httpc_iot_cloud_storage_encrypt_key_get), "1.0",
         "devId", KeyKind::kSecretKey, "{}"},
    };
    for (const Row &row : rows) {
        // API names occur more than once in the table, so the body is added to the trace to tell
        // which row failed.
        SCOPED_TRACE(std::string(row.api) + " " + row.body);
        // All rows share one simulator, so each one measures from the current count rather than
        // from zero.
        const size_t before = sim->envelopes().size();
        ASSERT_EQ(row.call(), 0);
        const auto recs = sim->envelopes();
        // Exactly one new envelope: a repeated request would fail here as well as a missing one.
        // The check is fatal because back() would otherwise give the record of an earlier row, or
        // be called on an empty list.
        ASSERT_EQ(recs.size(), before + 1);
        const auto &rec = recs.back();
        // The simulator records refused requests too, so the presence of an envelope alone does
        // not show that it was accepted.
        EXPECT_EQ(rec.refused, "");
        EXPECT_EQ(rec.api, row.api);
        EXPECT_EQ(rec.version, row.version);
        EXPECT_EQ(rec.id_name, row.id_name);
        EXPECT_EQ(rec.dev_id, std::string(row.id_name).empty() ? "" : kDevId);
        EXPECT_EQ(rec.key_kind, row.key);
        EXPECT_EQ(rec.uuid, "");
        // The region parameter belongs to the row with the configured key. The device-signed rows
        // must send nothing beyond the fields checked above.
        EXPECT_EQ(rec.other, row.key == KeyKind::kConfigured ? R"({"region":"EU"})" : "");
        // The "t" member is taken out before the comparison, so the rows can hold fixed texts.
        EXPECT_EQ(body_without_t(rec), row.body);
    }
}

// pick(i, k, v): the k-th checked argument, NULL when it is the i-th.
template <typename T>
T *pick(int i, int k, T *v)
{
    // The index k is a place in the names list of the case, not a place in the argument list. An
    // argument that may be missing is passed without pick. With an index that no pick uses, the
    // call would go out with all its arguments.
    return i == k ? nullptr : v;
}

// The index i links the two halves: call(i) passes NULL for the argument whose message is
// names[i]. A name without a blank is completed to "<name> is null"; one with a blank is already
// the whole message.
struct NullCase {
    const char *fn;
    std::vector<const char *> names;  // in the order they are checked
    std::function<i32(int)> call;     // the argument of that index NULL
};

// Each call runs once for each of its names with that one argument NULL. It must return
// OPRT_INVALID_PARM, log one message about it, send nothing and leave the result pointer alone.
TEST_F(Catalogue, FirstMissingArgumentIsNamed)
{
    const std::string u = url();
    // The casts give plain char pointers, which also convert to const char *, so one set of
    // variables suits signatures of either kind. The string u has to stay alive as long as h is
    // used.
    char *h = const_cast<char *>(u.c_str());
    char *g = const_cast<char *>(kDevId);
    char *k = const_cast<char *>(kSecKey);
    // This one text serves as sub-device id, version, product key, token and so on: the calls stop
    // at the missing argument, so the content of the others does not matter as long as they are
    // not NULL.
    char s[] = "sub1";
    // The upload cases pass sizeof(data), the 64 bytes of the whole array, although the text takes
    // only 7 characters and a NUL.
    char data[64] = R"({"a":1})";
    cJSON *r = nullptr;
    cJSON **rp = &r;
    const std::vector<NullCase> cases = {
        {"timer_cnt",
         {"url", "active_key", "gw_id", "result"},
         [&](int i) {
             // In this call the key comes before the device id, so index 1 belongs to the key and
             // 2 to the id. The device upgrade calls have them the other way round, which is why
             // each case lists its own order.
             return httpc_gw_timer_cnt_v40(pick(i, 0, h), pick(i, 1, k), 0, pick(i, 2, g), pick(i, 3, rp));
         }},
        {"timer",
         {"url", "active_key", "gw_id", "result"},
         [&](int i) {
             return httpc_gw_timer_v41(pick(i, 0, h), pick(i, 1, k), 0, 6, pick(i, 2, g), pick(i, 3, rp));
         }},
        {"gw_upgrd_if",
         {"url", "gw_id", "active_key", "result"},
         [&](int i) {
             return httpc_get_gw_upgrd_if_v44(pick(i, 0, h), pick(i, 1, g), pick(i, 2, k), 0, pick(i, 3, rp));
         }},
        {"gw_upgrd_stat",
         {"url", "gw_id", "active_key"},
         [&](int i) {
             return httpc_gw_upgrd_stat_update_v41(pick(i, 0, h), pick(i, 1, g), 0, pick(i, 2, k), 1);
         }},
        {"dev_upgrd_if",
         {"url", "gw_id", "active_key", "sub_id", "result"},
         [&](int i) {
             return httpc_get_dev_upgrd_if_v44(pick(i, 0, h), pick(i, 1, g), pick(i, 2, k), pick(i, 3, s), 0,
                                               pick(i, 4, rp));
         }},
        {"dev_upgrd_stat",
         {"url", "gw_id", "active_key", "sub_id"},
         [&](int i) {
             return httpc_dev_upgrd_stat_update_v41(pick(i, 0, h), pick(i, 1, g), pick(i, 2, k),
                                                    pick(i, 3, s), 0, 1);
         }},
        {"self_fw",
         {"url", "gw_id", "active_key", "result"},
         [&](int i) {
             // The sub-device id is passed without pick because it may be missing: the wire table
             // sends "subId":null for it.
             return httpc_get_self_fw_ug_info_v44(pick(i, 0, h), pick(i, 1, g), s, pick(i, 2, k),
                                                  pick(i, 3, rp));
         }},
        {"dev_update",
         {"url", "gw_id", "active_key", "sub_id", "sw_ver", "attr"},
         [&](int i) {
             // NULL attributes are an error here because the count is 1. With a count of 0 they
             // are accepted, as the second versions row of the wire table shows.
             return httpc_dev_update_if_v41(pick(i, 0, h), pick(i, 1, g), pick(i, 2, k), pick(i, 3, s), 0,
                                            pick(i, 4, s), i == 5 ? nullptr : kModules, 1);
         }},
        {"bind",
         {"url", "gw_id", "active_key", "sub_id", "product_key", "sw_ver", "result", "attr"},
         [&](int i) {
             // Index 6 is the result and 7 the attributes, although the attributes stand earlier
             // in the argument list; names and indexes have to be changed together. The "" is not
             // a checked argument. The attributes are required because the count after them is 1.
             return httpc_dev_bind_v44(pick(i, 0, h), pick(i, 1, g), pick(i, 2, k), pick(i, 3, s),
                                       pick(i, 4, s), "", pick(i, 5, s), 1, 0, i == 7 ? nullptr : kModules, 1,
                                       0, pick(i, 6, rp));
         }},
        {"unbind",
         {"url", "gw_id", "active_key", "sub_id"},
         [&](int i) {
             return httpc_dev_unbind_v41(pick(i, 0, h), pick(i, 1, g), pick(i, 2, k), pick(i, 3, s));
         }},
        {"reset",
         {"url", "gw_id", "active_key", "id"},
         [&](int i) {
             return httpc_dev_reset_v10(pick(i, 0, h), pick(i, 1, g), pick(i, 2, k), pick(i, 3, s));
         }},
        {"list20",
         {"url", "gw_id", "active_key", "result"},
         [&](int i) {
             return httpc_get_dev_list_v20(pick(i, 0, h), pick(i, 1, g), pick(i, 2, k), pick(i, 3, rp));
         }},
        {"list30",
         {"url", "gw_id", "active_key", "result"},
         [&](int i) {
             return httpc_get_dev_list_v30(pick(i, 0, h), pick(i, 1, g), pick(i, 2, k), pick(i, 3, rp));
         }},
        {"sigmesh",
         {"url", "gw_id", "sub_id", "active_key", "result"},
         [&](int i) {
             // The sub-device id comes before the key here, in the arguments and in the names, so
             // index 2 is the id and 3 the key.
             return httpc_get_dev_sigmesh_info_v10(pick(i, 0, h), pick(i, 1, g), pick(i, 2, s), pick(i, 3, k),
                                                   pick(i, 4, rp));
         }},
        {"skill",
         {"url", "gw_id", "active_key", "skill"},
         [&](int i) {
             // The first s is the sub-device id, which may be missing: the wire table has a skill
             // update with NULL that sends a body without "subId". Only the skill text itself is
             // required.
             return httpc_dev_update_skill_v10(pick(i, 0, h), pick(i, 1, g), pick(i, 2, k), s, pick(i, 3, s));
         }},
        {"rst_log",
         {"url", "gw_id", "active_key"},
         [&](int i) { return httpc_put_rst_log_v10(pick(i, 0, h), pick(i, 1, g), pick(i, 2, k)); }},
        {"linkage40",
         {"url", "active_key", "gw_id", "result"},
         [&](int i) {
             // The rule ids are passed without pick: when they are NULL, "ruleIds" is left out of
             // the body, as in the wire table's second linkage query.
             return httpc_gw_get_linkage_content_v40(pick(i, 0, h), pick(i, 1, k), 0, 10, pick(i, 2, g), s, 1,
                                                     pick(i, 3, rp));
         }},
        {"linkage10",
         {"url", "active_key", "gw_id", "result"},
         [&](int i) {
             return httpc_gw_get_linkage_content_v10(pick(i, 0, h), pick(i, 1, k), 0, 10, pick(i, 2, g),
                                                     pick(i, 3, rp));
         }},
        {"localize30",
         {"url", "gw_id", "active_key", "Para null"},
         [&](int i) {
             // The message for the rule ids is "Para null" here and "Parm null" in the two calls
             // below. The texts are matched literally, so the spelling has to follow the code
             // under test.
             return httpc_gw_update_linkage_rule_localize_v30(pick(i, 0, h), pick(i, 1, g), pick(i, 2, k),
                                                              pick(i, 3, s), 1);
         }},
        {"localize10",
         {"url", "gw_id", "active_key", "Parm null"},
         [&](int i) {
             return httpc_gw_update_linkage_rule_localize_v10(pick(i, 0, h), pick(i, 1, g), pick(i, 2, k),
                                                              pick(i, 3, s));
         }},
        {"failback",
         {"url", "gw_id", "active_key", "Parm null"},
         [&](int i) {
             return httpc_gw_update_linkage_rule_failback_v10(pick(i, 0, h), pick(i, 1, g), pick(i, 2, k),
                                                              pick(i, 3, s), 1, 2, 3);
         }},
        {"dbauth",
         {"url", "chipId", "secureCode1", "randomA", "token", "region", "result"},
         [&](int i) {
             // The logged names "secureCode1" and "randomA" are not the JSON members "secureCode"
             // and "randomStr" of the same call; the log check needs the former.
             return httpc_secure_verify_v20(pick(i, 0, h), pick(i, 1, s), pick(i, 2, s), pick(i, 3, s),
                                            pick(i, 4, s), pick(i, 5, s), pick(i, 6, rp));
         }},
        {"put_cloud_config",
         {"url", "gw_id", "active_key", "data"},
         [&](int i) {
             return httpc_gw_put_cloud_config_v10(pick(i, 0, h), pick(i, 1, g), pick(i, 2, k),
                                                  pick(i, 3, data), sizeof(data));
         }},
        {"property_save",
         {"url", "gw_id", "active_key", "data"},
         [&](int i) {
             return httpc_gw_property_save_v10(pick(i, 0, h), pick(i, 1, g), pick(i, 2, k), pick(i, 3, data),
                                               sizeof(data));
         }},
        {"delete_status",
         {"url", "gw_id", "active_key", "result"},
         [&](int i) {
             return httpc_gw_delete_status_get_v10(pick(i, 0, h), pick(i, 1, g), pick(i, 2, k),
                                                   pick(i, 3, rp));
         }},
        {"custom_cfg",
         {"url", "gw_id", "active_key", "result"},
         [&](int i) {
             return httpc_gw_custom_cfg_get_v10(pick(i, 0, h), pick(i, 1, g), pick(i, 2, k), 1,
                                                pick(i, 3, rp));
         }},
        {"location",
         {"url", "gw_id", "active_key", "result"},
         [&](int i) {
             return httpc_gw_location_info_get_v10(pick(i, 0, h), pick(i, 1, g), pick(i, 2, k),
                                                   pick(i, 3, rp));
         }},
        {"dp_cache_push", {"dev_id"}, [&](int i) { return http_device_dp_cache_push_v10(pick(i, 0, s)); }},
        {"certificate",
         {"result", "domain"},
         [&](int i) { return httpc_iot_certificate_get_v10(pick(i, 0, rp), pick(i, 1, s)); }},
        {"storage_key",
         {"result"},
         [&](int i) { return httpc_iot_cloud_storage_encrypt_key_get(pick(i, 0, rp)); }},
    };
    vexo_test::LogCapture log;
    const size_t before = sim->envelopes().size();
    for (const NullCase &c : cases) {
        for (size_t i = 0; i < c.names.size(); ++i) {
            SCOPED_TRACE(std::string(c.fn) + " " + c.names[i]);
            // Without this, messages of earlier cases would stay in the capture and the counts of
            // 1 below would fail from the second call on.
            log.clear();
            EXPECT_EQ(c.call(static_cast<int>(i)), OPRT_INVALID_PARM);
            // For example "url" becomes "url is null", while "Parm null" contains a blank and is
            // used as it stands.
            const std::string expected = strchr(c.names[i], ' ') != nullptr
                                             ? std::string(c.names[i])
                                             : std::string(c.names[i]) + " is null";
            EXPECT_EQ(log.count(expected), 1);
            // Counts the missing-argument messages of all three spellings together. The line above
            // finds the expected one; this one makes sure that no second argument was reported
            // with it.
            EXPECT_EQ(log.count(" is null") + log.count("Para null") + log.count("Parm null"), 1);
        }
    }
    // Checked once after all cases: none of the refused calls may have reached the simulator.
    EXPECT_EQ(sim->envelopes().size(), before);
    EXPECT_EQ(r, nullptr);
}

// The sub-device reset goes to the plain endpoint even where every other
// call goes over TLS.
TEST_F(Catalogue, SubDeviceResetUsesThePlainEndpoint)
{
    // The activation data is copied out, changed and set back as a whole, so the fields not
    // touched here keep the values of the fixture.
    gw_actv_if_s ai;
    gw_cntl_copy_actv_if(&ai);
    strcpy(ai.hs_url.addr, "https://127.0.0.1:1/d.json");  // nothing listens there
    ai.dy_tls_m = DYNAMIC_TLS_MODE_CERT;
    gw_cntl_set_actv_if(&ai);
    // This failure is needed for the test to mean something: it shows that the TLS address is in
    // force for ordinary calls. Only then does the success of the reset below prove that it takes
    // another way.
    EXPECT_NE(http_device_unbind_v41("node1"), 0);
    EXPECT_EQ(http_device_reset_v10("node1"), 0);
    EXPECT_EQ(body_without_t(last("vexo.device.sub.reset")), R"({"nodeId":"node1"})");
}

// With status 1 both calls give up before a request is made: the return value tells the caller
// why, and the two counts show that nothing was sent.
TEST_F(Catalogue, CertificateCallsNeedTheCloud)
{
    mqc_pending_set_nw_status(1);
    JsonOwner r;
    EXPECT_EQ(httpc_iot_certificate_get_v10(&r.j, "a.example"), IOT_HTTPC_NOT_CONNECTED);
    EXPECT_EQ(httpc_iot_cloud_storage_encrypt_key_get(&r.j), IOT_HTTPC_NOT_CONNECTED);
    EXPECT_EQ(count("vexo.device.domain.certificate.get") + count("vexo.device.ipc.storage.secret.get"), 0);
}

// The function has a single error value for different causes: a reply with a key missing, an error
// code from the cloud and a NULL output pointer all give HTTPC_MESH_FAILED. A caller cannot tell
// them apart.
TEST_F(Catalogue, MeshKeysAndEveryFailureAsMinusSeven)
{
    Answer keys;
    keys.result = R"({"appKey":"A1","networkKey":"N1"})";
    // One use only, so that the answers scripted later for the same API are not hidden behind this
    // one.
    keys.times = 1;
    sim->script("vexo.device.mesh.get", keys);
    char *app = nullptr;
    char *net = nullptr;
    ASSERT_EQ(httpc_get_mesh_v10(&app, &net), 0);
    // The keys come back as JSON text, not as plain strings: A1 arrives as four characters, with
    // its quotes. Code that needs the bare key has to strip them.
    EXPECT_STREQ(app, "\"A1\"");
    EXPECT_STREQ(net, "\"N1\"");
    // On success both texts belong to the caller and go back through Free, not through free or
    // delete.
    Free(app);
    Free(net);
    const auto rec = last("vexo.device.mesh.get");
    EXPECT_EQ(rec.version, "1.0");
    EXPECT_EQ(rec.dev_id, kDevId);
    EXPECT_EQ(body_without_t(rec), "{}");

    Answer half;
    half.result = R"({"appKey":"A1"})";
    half.times = 1;
    sim->script("vexo.device.mesh.get", half);
    // One key without the other is not a partial success. After a failure the test neither reads
    // nor frees the two pointers.
    EXPECT_EQ(httpc_get_mesh_v10(&app, &net), HTTPC_MESH_FAILED);
    Answer refused;
    refused.error_code = "NOT_EXISTS";
    refused.times = 1;
    sim->script("vexo.device.mesh.get", refused);
    EXPECT_EQ(httpc_get_mesh_v10(&app, &net), HTTPC_MESH_FAILED);
    EXPECT_EQ(httpc_get_mesh_v10(nullptr, &net), HTTPC_MESH_FAILED);
}

// Texts with quotes and backslashes travel as JSON strings: the stand-in
// parses back exactly what was given.
TEST_F(Catalogue, UserTextsArriveUnchanged)
{
    // The text tries to end its JSON string, close the object and add a member "x". The raw
    // literal keeps each backslash as typed, while the second literal adds a real newline, a tab
    // and the byte 1, which JSON does not allow unescaped in a string.
    const std::string nasty = R"(a"b\c\"},"x":"y)"
                              "\n\t\x01";
    // The member tells where the text must turn up in the body, which differs by call: the same
    // text is "skill" in one and "nodeId" in another.
    struct Case {
        const char *api;
        const char *member;
        std::function<i32()> call;
    };
    const std::vector<Case> cases = {
        {"vexo.device.skill.update", "skill",
         [&] { return http_device_update_skill("sub1", nasty.c_str()); }},
        {"vexo.device.sub.unbind", "nodeId", [&] { return http_device_unbind_v41(nasty.c_str()); }},
        {"vexo.device.linkage.rule.localize", "ruleIds",
         [&] { return http_gw_update_linkage_rule_localize(nasty.c_str(), 1); }},
        {"vexo.device.cache.dp.publish", "devId",
         [&] { return http_device_dp_cache_push_v10(nasty.c_str()); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.api);
        ASSERT_EQ(c.call(), 0);
        JsonOwner body;
        body.j = cJSON_Parse(last(c.api).body.c_str());
        // Fails if the text broke the syntax of the body, and stops before the lookup uses a NULL
        // tree.
        ASSERT_NE(body.j, nullptr);
        const cJSON *m = cJSON_GetObjectItemCaseSensitive(body.j, c.member);
        ASSERT_TRUE(cJSON_IsString(m));
        EXPECT_EQ(std::string(m->valuestring), nasty);
        // The quoted part must stay inside its string. A member "x" at the top level would mean
        // that the text had changed the structure of the body.
        EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(body.j, "x"), nullptr);
    }
}

// A body that would not fit its buffer is refused before anything is sent.
TEST_F(Catalogue, OverlongBodyRefusedNotCut)
{
    // With its 13 fixed characters, {"nodeId":""}, this id makes a body of 133 characters, which
    // is more than the unbind call's 128-byte buffer.
    const std::string long_id(120, 'n');
    const std::string long_ver(480, 'v');
    vexo_test::LogCapture log;
    EXPECT_EQ(http_device_unbind_v41(long_id.c_str()), OPRT_INVALID_PARM);
    // Here the version text alone takes 480 characters, before the two modules and the fixed parts
    // are added.
    EXPECT_EQ(http_device_update_versions_v41("sub1", long_ver.c_str(), 9, kModules, 2), OPRT_INVALID_PARM);
    JsonOwner r;
    EXPECT_EQ(http_get_self_fm_ug_info(long_id.c_str(), &r.j), OPRT_INVALID_PARM);
    EXPECT_EQ(sim->envelopes().size(), 0u);
    // One message for each of the three refused calls, so a caller's log shows why nothing was
    // sent.
    EXPECT_EQ(log.count("body does not fit"), 3);
    // The longest node id that fits leaves exactly the envelope's room.
    const std::string fits(128 - 20 - strlen(R"({"nodeId":""})"), 'n');
    EXPECT_EQ(http_device_unbind_v41(fits.c_str()), 0);
    EXPECT_EQ(http_device_unbind_v41((fits + "n").c_str()), OPRT_INVALID_PARM);
}

// The uploads carry a JSON object whose last character the envelope
// replaces: anything else is refused rather than sent broken.
TEST_F(Catalogue, UploadsTakeOnlyAnObject)
{
    // An empty text, an array, plain words, an object followed by a blank and a bare string. The
    // fourth is valid JSON, but its last character is the blank and not the brace, so replacing
    // that character would leave the object closed too early.
    for (const char *text : {"", "[1]", "not json", R"({"a":1} )", R"("s")"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(http_put_cloud_config(text), OPRT_INVALID_PARM);
        EXPECT_EQ(http_gw_property_save(text), OPRT_INVALID_PARM);
    }
    EXPECT_EQ(sim->envelopes().size(), 0u);
}

// The database authorisation signs with the configured key, which never
// reaches the log.
TEST_F(Catalogue, DbAuthSignsWithTheConfiguredKey)
{
    // The setting is changed for this scope only. The fixture's simulator read its key in SetUp,
    // before this change, so the test starts a second one that is given the same new key.
    vexo_test::ScopedSetting key("http.dbauth_key", "CfmGbMutbCvn4424");
    cloud_sim::Options o;
    o.dbauth_key = "CfmGbMutbCvn4424";
    cloud_sim::CloudSim other(o, devices);
    ASSERT_TRUE(other.ok());
    // The capture has to start before the call, otherwise the count of zero for the key further
    // down would say nothing about it.
    vexo_test::LogCapture log;
    JsonOwner r;
    // The URL is passed explicitly, so the request goes to the second simulator and the fixture's
    // own one is not involved.
    ASSERT_EQ(httpc_secure_verify_v20(other.http_url().c_str(), "c", "s", "r", "t", "EU", &r.j), 0);
    // Fatal, because the next two checks read element 0.
    ASSERT_EQ(other.envelopes().size(), 1u);
    EXPECT_EQ(other.envelopes()[0].refused, "");
    EXPECT_EQ(other.envelopes()[0].key_kind, KeyKind::kConfigured);
    EXPECT_EQ(log.count("CfmGbMutbCvn4424"), 0);
    EXPECT_EQ(http_secure_verify_v20(), 0);
}

// A platform that knows its reset reason (3) and an extended text.
std::string g_rst_ext;

// The number is sent as a string, "data":"3". Without this platform the same call sends "255", as
// the wire table shows.
i32 rst_reason()
{
    return 3;
}

// Hands the caller a buffer from Malloc with room for the NUL. The global text is read at the time
// of the call, so a test can change it between two calls without registering the platform again.
i32 rst_ext(char **out)
{
    *out = static_cast<char *>(Malloc(g_rst_ext.size() + 1));
    memcpy(*out, g_rst_ext.c_str(), g_rst_ext.size() + 1);
    return 0;
}

// Replaces two functions of the system interface for the lifetime of the object. The destructor
// brings the default table back even when an ASSERT leaves the test early, so later tests are not
// affected.
class ResetInfoPlatform
{
   public:
    ResetInfoPlatform()
    {
        // The default table is registered first so that the lookup on the next line finds it. It
        // is then copied whole: all entries except the two replaced ones keep working.
        vexo_os_adapt_reg_system_intf();
        table_ = *static_cast<const os_system_intf_s *>(vexo_os_adapter_get_intf(INTF_SYSTEM));
        table_.system_get_rst_info = rst_reason;
        table_.system_get_rst_ext_info = rst_ext;
        // The address of the member is registered, not that of a local variable, so the table
        // stays valid until the destructor has put the default one back.
        vexo_os_adapt_reg_intf(INTF_SYSTEM, &table_);
        vexo_os_system_intf_init();
    }
    ~ResetInfoPlatform()
    {
        // The same two steps as in the constructor: register, then initialise again.
        vexo_os_adapt_reg_system_intf();
        vexo_os_system_intf_init();
    }

   private:
    os_system_intf_s table_{};
};

TEST_F(Catalogue, ResetLogWithExtendedText)
{
    ResetInfoPlatform platform;
    // The text holds a quote pair and a backslash, which must come out escaped: the 9 characters
    // wdt "a\b" become 12 in the body.
    g_rst_ext = R"(wdt "a\b")";
    ASSERT_EQ(http_put_rst_log(), 0);
    const auto rec = last("qelm.online.debug.log");
    EXPECT_EQ(rec.version, "");
    EXPECT_EQ(body_without_t(rec), R"({"data":"3", "exp":"wdt \"a\\b\""})");
    // Too long for the 72-byte body: refused whole, nothing sent.
    g_rst_ext.assign(40, 'x');
    EXPECT_EQ(http_put_rst_log(), OPRT_INVALID_PARM);
    // Still only the first log: the refused one did not reach the simulator.
    EXPECT_EQ(count("qelm.online.debug.log"), 1);
}

}  // namespace
}  // namespace api_test
