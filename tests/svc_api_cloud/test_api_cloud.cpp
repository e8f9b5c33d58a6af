// The application API's questions to the cloud, against the cloud stand-in
// over HTTPS: the low-power DP query (request body, signed call, records
// the host frees with one Free each), the custom configuration and the
// location.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "api_env.h"
#include "gw_dev_priv.h"
#include "log_capture.h"
#include "mem_pool.h"
#include "mqc_pending.h"
#include "vexo_iot_com_api.h"

namespace api_test
{
namespace
{

using cloud_sim::Answer;

constexpr char kApiDpGet[] = "vexo.device.dev.dp.get";

// The order of the enum's range matters below: "mid" is the second entry, so it arrives as index
// 1. Ids 1, 3 and 4 come back as object records, while id 6 is raw and comes back through a
// separate pointer.
constexpr char kSchema[] = R"([{"id":1,"mode":"rw","property":{"type":"bool"}},)"
                           R"({"id":3,"mode":"rw","property":{"type":"string","maxlen":64}},)"
                           R"({"id":4,"mode":"rw","property":{"type":"enum","range":["low","mid","high"]}},)"
                           R"({"id":6,"mode":"rw","type":"raw"}])";

// The argument goes in as JSON source, so an answer that is itself a text must bring its own
// quotes and escapes, as the custom configuration test's does.
Answer result(const std::string &json)
{
    Answer a;
    a.result = json;
    return a;
}

class AppCloud : public CloudApiTest
{
   protected:
    void SetUp() override
    {
        CloudApiTest::SetUp();
        mqc_pending_set_nw_status(2);  // these calls need the cloud connected
        dev_desc_if_s d{};
        strcpy(d.id, kDevId);
        strcpy(d.s_id, "lpschema");
        d.bind = 1;
        ASSERT_EQ(__gw_lc_bind_device(&d, kSchema, 1), 0);
    }
    void TearDown() override
    {
        gw_dev_lock();
        // Unbinding removes the head, so the loop reads the list's head anew each round instead of
        // following a next pointer out of a record that is gone. The device lock is held across
        // the whole loop.
        while (get_gw_cntl()->dev_list != nullptr) {
            __gw_lc_unbind_device_unlock(get_gw_cntl()->dev_list->dev_if.id);
        }
        gw_dev_unlock();
        gw_nw_status_set_override(-1);
        CloudApiTest::TearDown();
    }
};

TEST_F(AppCloud, LowPowerQueryAsksForTheGatewaysDpsAndHandsOverRecords)
{
    // Each element is a text that holds an object of its own. The first four are usable; the empty
    // object and the enum value outside the range yield no record, and the second value for id 6
    // does not replace the first.
    sim->script(kApiDpGet,
                result(R"(["{\"1\":true}","{\"4\":\"mid\"}","{\"3\":\"cached text\"}","{\"6\":\"AQIDBA==\"}",)"
                       R"("{}","{\"4\":\"bogus\"}","{\"6\":\"BQ==\"}"])"));
    const u8 ids[] = {1, 3, 4, 6};
    obj_dp_cmd_s *obj = nullptr;
    raw_dp_cmd_s *raw = nullptr;
    ASSERT_EQ(vexo_iot_dp_low_power_query(ids, 4, &obj, &raw), 0);

    const cloud_sim::EnvelopeRecord rec = last(kApiDpGet);
    EXPECT_EQ(rec.refused, "");
    EXPECT_EQ(rec.version, "1.0");
    EXPECT_EQ(rec.id_name, "devId");
    EXPECT_EQ(rec.dev_id, kDevId);
    EXPECT_EQ(rec.key_kind, cloud_sim::KeyKind::kSecretKey);
    EXPECT_EQ(body_without_t(rec), R"({"dps":[1,3,4,6]})");

    ASSERT_NE(obj, nullptr);
    // Three records from seven elements, in the order of the answer (1, 4, 3) and not of the
    // request (1, 3, 4).
    ASSERT_EQ(obj->dps_cnt, 3u);
    EXPECT_EQ(obj->cid, nullptr);
    EXPECT_EQ(obj->dps[0].dpid, 1);
    EXPECT_EQ(obj->dps[0].value.dp_bool, 1);
    EXPECT_EQ(obj->dps[1].dpid, 4);
    EXPECT_EQ(obj->dps[1].value.dp_enum, 1u);
    EXPECT_EQ(obj->dps[2].dpid, 3);
    // The text is read before obj is freed; no separate release is made for it.
    EXPECT_STREQ(obj->dps[2].value.dp_str, "cached text");
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->dpid, 6);
    EXPECT_EQ(std::vector<u8>(raw->data, raw->data + raw->len), (std::vector<u8>{1, 2, 3, 4}));
    Free(obj);
    Free(raw);
}

// No ids means the body has no "dps" key at all, rather than an empty array. The answer holds a
// raw DP only, so the object pointer must stay null while the raw one is filled.
TEST_F(AppCloud, LowPowerQueryWithoutIdsSendsAnEmptyObject)
{
    sim->script(kApiDpGet, result(R"(["{\"6\":\"AQ==\"}"])"));
    obj_dp_cmd_s *obj = nullptr;
    raw_dp_cmd_s *raw = nullptr;
    ASSERT_EQ(sf_dp_low_power_query(nullptr, 0, &obj, &raw), 0);
    EXPECT_EQ(body_without_t(last(kApiDpGet)), "{}");
    EXPECT_EQ(obj, nullptr);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->len, 1u);
    Free(raw);
}

// Two kinds of failure are told apart: a refusal by the cloud returns its negative code and logs
// it, while an answer of the wrong shape counts as success with nothing in it. A caller therefore
// has to check the pointers as well as the return code.
TEST_F(AppCloud, LowPowerQueryFailuresLeaveNoRecords)
{
    struct Case {
        const char *name;
        Answer answer;
        bool cloud_error;  // the call's error comes back
    };
    Answer refused;
    refused.error_code = "PARAM_ILLEGAL";
    refused.error_msg = "no";
    const Case cases[] = {
        {"cloud refuses", refused, true},
        {"answer is no array", result(R"({"1":true})"), false},
        {"answer is an object text", result(R"("{\"1\":true}")"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim->clear_scripts();
        sim->script(kApiDpGet, c.answer);
        // Both pointers start as a non-null dummy, so the null checks below prove that the call
        // itself clears them, even when it fails.
        obj_dp_cmd_s *obj = reinterpret_cast<obj_dp_cmd_s *>(1);
        raw_dp_cmd_s *raw = reinterpret_cast<raw_dp_cmd_s *>(1);
        // A new capture for each case keeps the count of 1 from including an earlier case's line.
        vexo_test::LogCapture log;
        const i32 rc = vexo_iot_dp_low_power_query(nullptr, 0, &obj, &raw);
        if (c.cloud_error) {
            EXPECT_LT(rc, 0);
            EXPECT_EQ(log.count("post dp.get fail:" + std::to_string(rc)), 1);
        } else {
            EXPECT_EQ(rc, 0);
        }
        EXPECT_EQ(obj, nullptr);
        EXPECT_EQ(raw, nullptr);
    }
}

TEST_F(AppCloud, CustomConfigIsAHeapCopyOfTheAnswersText)
{
    // The result is a JSON text whose content looks like an object. One level of escaping is
    // undone, so the caller gets {"mode":"eco"} as plain characters.
    sim->script("vexo.device.custom.config.get", result(R"("{\"mode\":\"eco\"}")"));
    char *cfg = nullptr;
    ASSERT_EQ(vexo_iot_get_custom_cfg(7, &cfg), 0);
    ASSERT_NE(cfg, nullptr);
    EXPECT_STREQ(cfg, R"({"mode":"eco"})");
    // The number 7 travels as the text "7".
    EXPECT_EQ(body_without_t(last("vexo.device.custom.config.get")), R"({"bizType":"7"})");
    EXPECT_EQ(vexo_iot_release_custom_cfg(cfg), 0);

    // An answer that holds no text gives no configuration.
    sim->clear_scripts();
    // The same content, now as a real object instead of a text, is refused with -9.
    sim->script("vexo.device.custom.config.get", result(R"({"mode":"eco"})"));
    // The old pointer was released above; starting from null also shows that the failing call
    // hands nothing out.
    cfg = nullptr;
    vexo_test::LogCapture log;
    EXPECT_EQ(vexo_iot_get_custom_cfg(7, &cfg), -9);
    EXPECT_EQ(cfg, nullptr);
    EXPECT_EQ(log.count("get custom cfg fail. type:7 ret:-9"), 1);
}

TEST_F(AppCloud, LocationInfoFillsOnlyFromACompleteAnswer)
{
    struct Case {
        const char *name;
        const char *answer;
        i32 rc;
        const char *country;  // nullptr: record untouched
        const char *ip;
    };
    // In the cut case 10 characters of country code become 8 and 19 of the address become 15, each
    // still terminated. The last two cases carry a valid country code, so they show that one bad
    // field rejects the whole answer.
    const Case cases[] = {
        {"complete", R"({"countryCode":"DE","ip":"192.0.2.10"})", 0, "DE", "192.0.2.10"},
        {"texts cut to fit", R"({"countryCode":"ABCDEFGHIJ","ip":"1234567890123456789"})", 0, "ABCDEFGH",
         "123456789012345"},
        {"no ip", R"({"countryCode":"DE"})", -9, nullptr, nullptr},
        {"ip not a text", R"({"countryCode":"DE","ip":7})", -9, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim->clear_scripts();
        sim->script("vexo.device.location.info.get", result(c.answer));
        gw_location_info_s info;
        // The filler makes any write visible, including a lone terminator.
        memset(&info, 'x', sizeof(info));
        vexo_test::LogCapture log;
        EXPECT_EQ(vexo_iot_get_location_info(&info), c.rc);
        if (c.country == nullptr) {
            EXPECT_EQ(log.count("cjson get object fail."), 1);
            // The country code was valid in these answers, yet its first byte is still the filler:
            // nothing is copied until both fields have been found.
            EXPECT_EQ(info.country_code[0], 'x');
            EXPECT_EQ(info.ip[15], 'x');
        } else {
            EXPECT_STREQ(info.country_code, c.country);
            EXPECT_STREQ(info.ip, c.ip);
        }
    }
}

}  // namespace
}  // namespace api_test
