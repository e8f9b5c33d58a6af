// Activation and the token exchange against the cloud stand-in: the exact
// bodies for fixed records, the exchange first when the product changes,
// user texts that cannot change the JSON, and answers checked against the
// fields that take them.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "api_env.h"
#include "gw_cloud_cfg.h"
#include "iot_httpc_neighbours.h"

namespace api_test
{
namespace
{

using cloud_sim::Answer;

// The helpers are public because the lambdas in the test tables call them through an Activation
// pointer, which protected access from the derived test class would not allow.
class Activation : public CloudApiTest
{
   public:
    // Copies the record, edits it and stores it again, so fields the edit leaves alone keep their
    // values from SetUp.
    void change_desc(const std::function<void(gw_desc_if_s *)> &edit)
    {
        gw_desc_if_s di;
        gw_cntl_copy_desc_if(&di);
        edit(&di);
        gw_cntl_set_desc_if(&di);
    }
    void change_wsm(const std::function<void(gw_wsm_s *)> &edit)
    {
        gw_wsm_s wsm;
        gw_cntl_copy_wsm(&wsm);
        edit(&wsm);
        gw_cntl_set_wsm(&wsm);
    }
};

// The common end of the activation bodies, closing brace included. The options are JSON text
// inside a JSON string, hence the escaped quotes, and the comparison is exact down to the order of
// members.
const std::string kTail = R"("devAttribute":7,"cadVer":"1.0.3","cdVer":"1.0.0","options":"{\"isFK\":false,\"otaChannel\":0}"})";

TEST_F(Activation, BodiesForFixedRecords)
{
    // setup runs after SetUp has written the standard records, so a row states only its
    // differences from them. An empty one expects the modules to list the device's own version
    // 1.0.0 first, then the two attributes.
    struct Case {
        const char *name;
        std::function<void(Activation *)> setup;
        const char *api;
        std::string body;  // without "t"
    };
    const std::vector<Case> cases = {
        {"abi 0 with two attributes", [](Activation *) {}, "vexo.device.active",
         R"({"token":"TOKmark1","softVer":"1.2.3","productKey":"pk0123456789abcd","protocolVer":"2.2",)"
         R"("baselineVer":"40.00","productKeyStr":"fk0123456789abcd","devId":"dev-api-1",)"
         R"("modules":"[{\"otaChannel\":9,\"softVer\":\"1.0.0\",\"online\":true},)"
         R"({\"otaChannel\":3,\"softVer\":\"2.0.0\",\"online\":true},{\"otaChannel\":4,\"softVer\":\"3.1.0\",\"online\":true}]",)" +
             kTail},
        {"abi 2 without attributes, with serial number",
         [](Activation *t) {
             t->change_desc([](gw_desc_if_s *di) {
                 di->abi = GW_ABI_PURE_GW;
                 // With no attributes under this abi the body has no modules member at all.
                 di->attr_num = 0;
             });
             // Static because the control record stores the pointer, which must stay valid after
             // the lambda has returned. The next SetUp sets it to null again.
             static char serial[] = "SN-1";
             get_gw_cntl()->serial_no = serial;
         },
         "vexo.device.active",
         R"({"token":"TOKmark1","softVer":"1.2.3","productKey":"pk0123456789abcd","protocolVer":"2.2",)"
         R"("baselineVer":"40.00","productKeyStr":"fk0123456789abcd","devId":"dev-api-1","hid":"SN-1",)" +
             kTail},
        {"first activation: no device id",
         [](Activation *t) {
             t->change_desc([](gw_desc_if_s *di) {
                 // An empty id is left out of the body, not sent as an empty devId.
                 di->id[0] = '\0';
                 di->abi = GW_ABI_PURE_GW;
                 di->attr_num = 0;
                 // Likewise, an empty firmware key removes productKeyStr.
                 di->firmware_key[0] = '\0';
             });
         },
         "vexo.device.active",
         R"({"token":"TOKmark1","softVer":"1.2.3","productKey":"pk0123456789abcd","protocolVer":"2.2",)"
         R"("baselineVer":"40.00",)" +
             kTail},
        {"WeChat pairing without device id",
         [](Activation *t) {
             t->change_desc([](gw_desc_if_s *di) { di->id[0] = '\0'; });
             // The pairing type selects another API name and body layout. The expected text
             // includes the blank after the time zone, with or without a devId behind it.
             t->change_wsm([](gw_wsm_s *w) { w->nc_tp = GW_NC_TP_WECHAT; });
         },
         "s.gw.dev.pk.active.wx",
         R"({"uuid":"uuid-api-1","gwVer":"1.2.3","ability":0,"bv":"40.00","pv":"2.2","devVer":"1.0.0",)"
         R"("productKey":"pk0123456789abcd","timeZone":"+08:00" })"},
        {"WeChat pairing with device id", [](Activation *t) { t->change_wsm([](gw_wsm_s *w) { w->nc_tp = GW_NC_TP_WECHAT; }); },
         "s.gw.dev.pk.active.wx",
         R"({"uuid":"uuid-api-1","gwVer":"1.2.3","ability":0,"bv":"40.00","pv":"2.2","devVer":"1.0.0",)"
         R"("productKey":"pk0123456789abcd","timeZone":"+08:00" ,"devId":"dev-api-1"})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.setup(this);
        JsonOwner r;
        // Fatal, because the lines below read members of the answer.
        ASSERT_EQ(http_gw_active_v41(&r.j), 0);
        const auto rec = last(c.api);
        EXPECT_EQ(rec.refused, "");
        EXPECT_EQ(rec.uuid, kUuid);
        // Activation goes out under the auth key, unlike the token exchange, which is expected
        // under the secret key.
        EXPECT_EQ(rec.key_kind, cloud_sim::KeyKind::kAuthKey);
        EXPECT_EQ(body_without_t(rec), c.body);
        // The answer's keys reach the caller.
        EXPECT_STREQ(cJSON_GetObjectItem(r.j, "secKey")->valuestring, kSecKey);
        EXPECT_STREQ(cJSON_GetObjectItem(r.j, "localKey")->valuestring, kLocalKey);
        EXPECT_STREQ(cJSON_GetObjectItem(r.j, "schemaId")->valuestring, "sim0001");
        TearDown();
    }
    // The loop ended with a TearDown, and gtest will call TearDown once more, so the fixture is
    // set up again for it.
    SetUp();
}

// A quote in the user-defined text cannot add members to the options; a
// text that is not a JSON object is left out.
TEST_F(Activation, UserTextsStayInside)
{
    struct Case {
        const char *name;
        const char *udf;
        const char *options;
    };
    // In the second row the quotes are escaped and belong to the value of "a"; unescaped on the
    // way into the options they would add a second isFK. The third row has no valid object and
    // loses the udf member.
    const Case cases[] = {
        {"object", R"({"a":1})", R"({"isFK":false,"udf":{"a":1},"otaChannel":0})"},
        {"quotes inside a value", R"({"a":"x\",\"isFK\":true,\"y\":\""})",
         R"({"isFK":false,"udf":{"a":"x\",\"isFK\":true,\"y\":\""},"otaChannel":0})"},
        {"not JSON", "{x\",\"isFK\":true,\"y\":\"}", R"({"isFK":false,"otaChannel":0})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Succeeds for the text that is not JSON too, so leaving it out is up to the code that
        // builds the body.
        ASSERT_EQ(gw_set_udf(c.udf), 0);
        JsonOwner r;
        ASSERT_EQ(http_gw_active_v41(&r.j), 0);
        JsonOwner body;
        // Parsing the body removes one level of escapes, so the options can be compared as plain
        // JSON text.
        body.j = cJSON_Parse(last("vexo.device.active").body.c_str());
        ASSERT_NE(body.j, nullptr);
        EXPECT_STREQ(cJSON_GetObjectItem(body.j, "options")->valuestring, c.options);
    }
}

// A product change runs the token exchange first; its failure stops the
// activation; an over-long token is refused, not cut.
TEST_F(Activation, TokenExchangeFirstWhenStriding)
{
    // SetUp clears this flag, so it does not carry over into other tests.
    gw_cntl_set_flag(GW_FLAG_STRIDE, 1);
    vexo::httpc_neighbours::set_new_pid_key("newpk0123456789a", "newfk0123456789a");
    struct Case {
        const char *name;
        std::string token_result;  // "" = the stand-in's own token
        std::string error_code;
        i32 expected;
        bool activated;
    };
    const std::vector<Case> cases = {
        {"exchange succeeds", "", "", 0, true},
        {"exchange refused", "", "EXPIRE", HTTPC_EXPIRE, false},
        {"no token", R"({"secret":"ab"})", "", -9, false},
        {"token too long", R"({"token":"123456789"})", "", OPRT_INVALID_PARM, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        gw_wsm_s wsm;
        gw_cntl_copy_wsm(&wsm);
        // A successful row leaves its new token in the record. Putting the old one back lets the
        // checks at the end tell whether this row changed it.
        strcpy(wsm.token, kToken);
        gw_cntl_set_wsm(&wsm);
        Answer a;
        a.result = c.token_result;
        a.error_code = c.error_code;
        a.error_msg = "m";
        // Used up by a single request, so it cannot answer for the next row.
        a.times = 1;
        if (!c.token_result.empty() || !c.error_code.empty()) {
            sim->script("vexo.device.token.create", a);
        }
        const int actives = count("vexo.device.active");
        JsonOwner r;
        EXPECT_EQ(http_gw_active_v41(&r.j), c.expected);
        EXPECT_EQ(count("vexo.device.active"), actives + (c.activated ? 1 : 0));
        const auto exchange = last("vexo.device.token.create");
        EXPECT_EQ(body_without_t(exchange), R"({"options":{"isStridePF":true}})");
        EXPECT_EQ(exchange.key_kind, cloud_sim::KeyKind::kSecretKey);
        // Reads the record again: wsm still holds the copy written before the call.
        gw_cntl_copy_wsm(&wsm);
        if (c.activated) {
            JsonOwner body;
            body.j = cJSON_Parse(last("vexo.device.active").body.c_str());
            EXPECT_STREQ(cJSON_GetObjectItem(body.j, "productKey")->valuestring, "newpk0123456789a");
            // The new token must be both stored and sent: the body agrees with the record, and the
            // record no longer holds kToken.
            EXPECT_STREQ(cJSON_GetObjectItem(body.j, "token")->valuestring, wsm.token);
            EXPECT_STRNE(wsm.token, kToken);
        } else {
            // A failed exchange leaves the old token in place.
            EXPECT_STREQ(wsm.token, kToken);
        }
    }
}

// Answers are bounded by the fields that take them, and complete.
TEST_F(Activation, AnswersAreChecked)
{
    struct Case {
        const char *api;
        std::string result;
        std::function<i32(cJSON **)> call;
        i32 expected;
    };
    // Starts behind the secKey member and closes the object, so a row can put a secKey of its own
    // in front.
    const std::string ok_tail = R"("localKey":"l","devId":"d","schemaId":"s","schema":"[]"})";
    // Each refused activation row differs from the accepted one in a single field: a secKey of 17
    // characters against 16 in kSecKey, no secKey, or no schema. The psk key has 65 characters
    // against 64 in kPskKey. In the last row the token has the 8 characters of kToken, so the
    // refusal is due to the secret.
    const std::vector<Case> cases = {
        {"vexo.device.active", R"({"secKey":"12345678901234567",)" + ok_tail, http_gw_active_v41, OPRT_INVALID_PARM},
        {"vexo.device.active", R"({"localKey":"l","devId":"d","schemaId":"s","schema":"[]"})", http_gw_active_v41, -9},
        {"vexo.device.active", R"({"secKey":"k","localKey":"l","devId":"d","schemaId":"s"})", http_gw_active_v41, -9},
        {"vexo.device.active", R"({"secKey":"k","localKey":"l","devId":"d","schemaId":"s","schema":"[]"})",
         http_gw_active_v41, 0},
        {"vexo.device.uuid.pskkey.get", "{\"pskKey\":\"" + std::string(65, 'p') + "\"}", http_pskkey_get,
         OPRT_INVALID_PARM},
        {"vexo.device.uuid.pskkey.get", "{}", http_pskkey_get, -9},
        {"vexo.device.token.create", R"({"token":"123456789","secret":"ab"})", http_get_dev_token_create_v20,
         OPRT_INVALID_PARM},
        {"vexo.device.token.create", R"({"token":"12345678","secret":"abcde"})", http_get_dev_token_create_v20,
         OPRT_INVALID_PARM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.result);
        Answer a;
        a.result = c.result;
        a.times = 1;
        sim->script(c.api, a);
        JsonOwner r;
        EXPECT_EQ(c.call(&r.j), c.expected);
        // The caller receives a tree only on success; after a refused answer the pointer stays
        // null and there is nothing to free.
        EXPECT_EQ(r.j != nullptr, c.expected == 0);
    }
}

}  // namespace
}  // namespace api_test
