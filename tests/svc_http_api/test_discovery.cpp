// Endpoint discovery and HTTP-DNS against the cloud stand-in: the signed
// request, a complete answer, an answer without TLS endpoints, bad answers
// that change nothing, DNS seeding, and HTTP-DNS that keeps certificate
// verification on for its own and every other connection.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "api_env.h"
#include "kvs.h"
#include "uni_dns_cache.h"
#include "vexo_hal.h"
#include "vexo_settings.h"
#include "wait_until.h"

namespace api_test
{
namespace
{

using cloud_sim::Answer;
using cloud_sim::Fault;
using vexo_test::ScopedSetting;

// Reads one stored value for the assertions. Any failed read comes back as the text "<absent>", so
// a test can expect a key to be missing in the same way as it expects a value, without a second
// return path.
std::string kv(const char *key)
{
    u8 *value = nullptr;
    u32 len = 0;
    if (kvs_read(key, &value, &len) != 0) {
        return "<absent>";
    }
    // The copy is made by length, because stored values may hold zero bytes, and before
    // kvs_free_data gives the buffer back.
    std::string out(reinterpret_cast<char *>(value), len);
    kvs_free_data(value);
    return out;
}

class Discovery : public CloudApiTest
{
   protected:
    void SetUp() override
    {
        CloudApiTest::SetUp();
        host_ = std::make_unique<ScopedSetting>("http.discovery_host",
                                                ("localhost:" + std::to_string(sim->https_port())).c_str());
        unw_clear_all_dns_cache();
    }
    void TearDown() override
    {
        // Undone in the reverse order of SetUp: the setting goes while the base fixture is still
        // up.
        host_.reset();
        CloudApiTest::TearDown();
    }
    // Wraps a body in a 200 answer that is sent as it stands, so a test decides every byte the
    // discovery parser gets. It covers one request; a test that makes several calls scripts each
    // one anew.
    Answer raw(const std::string &body)
    {
        Answer a;
        a.fault = Fault::kHttpStatus;
        a.http_status = 200;
        a.raw_body = body;
        a.times = 1;
        return a;
    }
    std::string slot(const char *addr) { return R"({"addr":")" + std::string(addr) + R"(","ips":["127.0.0.1"]})"; }
    std::unique_ptr<ScopedSetting> host_;
};

TEST_F(Discovery, CompleteAnswerFillsSlotsModeAndCaList)
{
    ASSERT_EQ(http_iot_dns_get_cloud_url(), 0);
    const auto recs = sim->discoveries();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].path, "/v2/url_config");
    EXPECT_EQ(recs[0].refused, "");  // members in order, sign verified with the auth key
    gw_actv_if_s ai;
    gw_cntl_copy_actv_if(&ai);
    EXPECT_EQ(std::string(ai.h_url.addr), sim->http_url());
    EXPECT_EQ(std::string(ai.hs_url.addr), sim->https_url());
    EXPECT_STREQ(ai.mq_url.addr, "127.0.0.1:1883");
    EXPECT_EQ(std::string(ai.mqs_url.addr), "localhost:8883");
    EXPECT_STREQ(ai.h_url.ip, "127.0.0.1");
    EXPECT_EQ(ai.dy_tls_m, DYNAMIC_TLS_MODE_DEFAULT);
    // The count is stored as five bytes, the digit and four zero bytes. The explicit length 5 is
    // needed, since a string built from the bare literal would end after the "1".
    EXPECT_EQ(kv("tls_ca_cnt"), std::string("1\0\0\0\0", 5));
    EXPECT_NE(kv("tls_ca0"), "<absent>");
    // Stored certificates are numbered from 0, so with a count of 1 there is no entry with index
    // 1.
    EXPECT_EQ(kv("tls_ca1"), "<absent>");
    // The next call goes over HTTPS, verified against the stored list.
    set_mode(DYNAMIC_TLS_MODE_CERT);
    EXPECT_EQ(http_gw_reset(), 0);
}

TEST_F(Discovery, AnswerWithoutTlsEndpointsSetsPlainMode)
{
    gw_actv_if_s ai;
    gw_cntl_copy_actv_if(&ai);
    strcpy(ai.hs_url.addr, "https://kept");
    ai.dy_tls_m = DYNAMIC_TLS_MODE_CERT;
    gw_cntl_set_actv_if(&ai);
    sim->script("/v2/url_config", raw(R"({"httpUrl":)" + slot(sim->http_url().c_str()) + R"(,"mqttUrl":)" +
                                      slot("127.0.0.1:1883") + "}"));
    ASSERT_EQ(http_iot_dns_get_cloud_url(), 0);
    gw_cntl_copy_actv_if(&ai);
    EXPECT_EQ(ai.dy_tls_m, DYNAMIC_TLS_MODE_PLAIN);
    EXPECT_STREQ(ai.hs_url.addr, "https://kept");
    // The answer had no caArr, so no certificate count is written either.
    EXPECT_EQ(kv("tls_ca_cnt"), "<absent>");
}

// A bad answer leaves the slots, the mode and the stored CA list as they were.
TEST_F(Discovery, BadAnswersChangeNothing)
{
    // A good answer comes first, so that there are filled slots and a stored certificate for a bad
    // answer to damage. Every case below is compared with this one state.
    ASSERT_EQ(http_iot_dns_get_cloud_url(), 0);
    gw_actv_if_s before;
    gw_cntl_copy_actv_if(&before);
    const std::string ca_before = kv("tls_ca0");
    // These addresses differ from those of the good answer. If a valid httpUrl were stored before
    // a later member is found to be bad, the record would differ from the copy taken above.
    const std::string h = slot("http://other/d.json");
    const std::string m = slot("other:1883");
    struct Case {
        const char *name;
        std::string body;
        i32 expected;
    };
    // The bad member mostly follows valid ones, so the cases catch an answer that is applied piece
    // by piece. For example, "caArr with a number" has two usable endpoints and fails only at the
    // list.
    const std::vector<Case> cases = {
        {"no mqttUrl", R"({"httpUrl":)" + h + "}", OPRT_INVALID_PARM},
        {"mqttUrl without ips", R"({"httpUrl":)" + h + R"(,"mqttUrl":{"addr":"x:1883","ips":[]}})", OPRT_INVALID_PARM},
        {"httpsSelfUrl without addr",
         R"({"httpUrl":)" + h + R"(,"mqttUrl":)" + m + R"(,"httpsSelfUrl":{"ips":["1.2.3.4"]},"mqttsSelfUrl":)" + m + "}",
         OPRT_INVALID_PARM},
        {"caArr with a number", R"({"httpUrl":)" + h + R"(,"mqttUrl":)" + m + R"(,"caArr":[1]})", OPRT_INVALID_PARM},
        {"caArr not a list", R"({"httpUrl":)" + h + R"(,"mqttUrl":)" + m + R"(,"caArr":"x"})", OPRT_INVALID_PARM},
        {"error answer", R"({"errcode":"SIGN_ERROR"})", HTTPC_SIGN_WRONG},
        {"not JSON", "<html>", -8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim->script("/v2/url_config", raw(c.body));
        EXPECT_EQ(http_iot_dns_get_cloud_url(), c.expected);
        gw_actv_if_s after;
        gw_cntl_copy_actv_if(&after);
        // Comparing the whole record also covers the fields this test does not name, the mode
        // among them.
        EXPECT_EQ(memcmp(&before, &after, sizeof(before)), 0);
        EXPECT_EQ(kv("tls_ca_cnt"), std::string("1\0\0\0\0", 5));
        EXPECT_EQ(kv("tls_ca0"), ca_before);
    }
}

// The mode is set to CERT beforehand because a complete answer to the regional call leaves
// DEFAULT, as the first test shows. Finding CERT afterwards means this variant did not touch it.
TEST_F(Discovery, RegionlessVariantKeepsMode)
{
    gw_actv_if_s ai;
    gw_cntl_copy_actv_if(&ai);
    ai.dy_tls_m = DYNAMIC_TLS_MODE_CERT;
    gw_cntl_set_actv_if(&ai);
    ASSERT_EQ(http_iot_dns_get_cloud_url_without_region(nullptr), 0);
    ASSERT_EQ(sim->discoveries().size(), 1u);
    EXPECT_EQ(sim->discoveries()[0].path, "/v1/url_config");
    // rfind with position 0 can match only at the start, so this is a prefix check: the first key
    // asked for is pinned, the rest of the list is left open.
    EXPECT_EQ(sim->discoveries()[0].body.rfind("{\"config\":[{\"key\":\"httpUrl\",\"need_ca\":false}", 0), 0u);
    gw_cntl_copy_actv_if(&ai);
    EXPECT_EQ(ai.dy_tls_m, DYNAMIC_TLS_MODE_CERT);
}

// The addresses that come with the answer seed the DNS cache: a host that
// no resolver knows is reached through them.
TEST_F(Discovery, AnswerSeedsTheDnsCache)
{
    const std::string url = "http://seeded.invalid:" + std::to_string(sim->http_port()) + "/d.json";
    sim->script("/v2/url_config",
                raw(R"({"httpUrl":)" + slot(url.c_str()) + R"(,"mqttUrl":)" + slot("127.0.0.1:1883") + "}"));
    ASSERT_EQ(http_iot_dns_get_cloud_url(), 0);
    EXPECT_EQ(http_gw_reset(), 0);
    EXPECT_EQ(last("vexo.device.reset").refused, "");
}

// The two host queries over the discovery service hand back the answer.
TEST_F(Discovery, HostQueries)
{
    JsonOwner ip;
    ASSERT_EQ(http_iot_dns_get_host_ip("m.example", &ip.j), 0);
    // cJSON returns null for a missing member and accepts null as input, so an answer of another
    // shape fails this check without a crash.
    EXPECT_TRUE(cJSON_IsArray(cJSON_GetObjectItem(cJSON_GetObjectItem(ip.j, "m.example"), "Ips")));
    EXPECT_EQ(sim->discoveries().back().body, R"([{"domain":"m.example"}])");
    EXPECT_EQ(http_iot_dns_get_host_ip(nullptr, &ip.j), OPRT_INVALID_PARM);

    ScopedSetting regional("http.regional_host", ("localhost:" + std::to_string(sim->https_port())).c_str());
    // The two entries have opposite flags, so swapped fields would show in the body: {443, 1, 0}
    // must become need_ca true and need_ip false, {8883, 0, 1} the reverse.
    const http_dns_query_s entries[] = {{"a.example", 443, 1, 0}, {"b.example", 8883, 0, 1}};
    JsonOwner ca;
    EXPECT_EQ(http_iot_dns_get_host_ca(entries, 0, &ca.j), OPRT_INVALID_PARM);
    ASSERT_EQ(http_iot_dns_get_host_ca(entries, 2, &ca.j), 0);
    EXPECT_EQ(sim->discoveries().back().path, "/device/dns_query");
    EXPECT_EQ(sim->discoveries().back().body,
              R"([{"host":"a.example","port":443,"need_ca":true,"need_ip":false},)"
              R"({"host":"b.example","port":8883,"need_ca":false,"need_ip":true}])");
    EXPECT_EQ(cJSON_GetArraySize(ca.j), 2);
}

class HttpDns : public CloudApiTest
{
   protected:
    void SetUp() override
    {
        CloudApiTest::SetUp();
        const std::string port = std::to_string(sim->https_port());
        // All three tables are replaced, so it does not matter which of them the query picks.
        for (const char *table : {"http.dns_servers_ay", "http.dns_servers_eu", "http.dns_servers_other"}) {
            settings_.push_back(std::make_unique<ScopedSetting>(table, "127.0.0.1,127.0.0.1,127.0.0.1"));
        }
        settings_.push_back(std::make_unique<ScopedSetting>("http.dns_port_cert", port.c_str()));
        settings_.push_back(std::make_unique<ScopedSetting>("http.dns_port_psk", port.c_str()));
        settings_.push_back(std::make_unique<ScopedSetting>("http.dns_tls_name", "localhost"));
        unw_clear_all_dns_cache();
        set_mode(DYNAMIC_TLS_MODE_DEFAULT);
    }
    void TearDown() override
    {
        settings_.clear();
        CloudApiTest::TearDown();
    }
    std::vector<std::unique_ptr<ScopedSetting>> settings_;
};

// One to three hosts are accepted. The array holds four names so that the refused count of 4 still
// describes memory that exists. Plain mode is refused even with a valid count.
TEST_F(HttpDns, QueryByModeAndCount)
{
    const char *hosts[] = {"a.example", "b.example", "c.example", "d.example"};
    struct Case {
        u8 mode;
        u32 count;
        i32 expected;
        const char *query;  // nullptr: no request
    };
    const std::vector<Case> cases = {
        {DYNAMIC_TLS_MODE_DEFAULT, 1, 0, "host=a.example"},
        {DYNAMIC_TLS_MODE_PSK_API_CERT_ACTV, 2, 0, "host=a.example&host=b.example"},
        {DYNAMIC_TLS_MODE_CERT, 3, 0, "host=a.example&host=b.example&host=c.example"},
        {DYNAMIC_TLS_MODE_DEFAULT, 0, OPRT_INVALID_PARM, nullptr},
        {DYNAMIC_TLS_MODE_DEFAULT, 4, OPRT_INVALID_PARM, nullptr},
        {DYNAMIC_TLS_MODE_PLAIN, 1, OPRT_COM_ERROR, nullptr},
    };
    const std::string port = std::to_string(sim->https_port());
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.count));
        set_mode(c.mode);
        // The psk port is the only one that works in modes 2 and 3.
        const bool psk = c.mode == DYNAMIC_TLS_MODE_PSK_API_CERT_ACTV;
        vexo_settings_set("http.dns_port_cert", psk ? "1" : port.c_str());
        vexo_settings_set("http.dns_port_psk", psk ? port.c_str() : "1");
        const size_t before = sim->discoveries().size();
        JsonOwner r;
        EXPECT_EQ(http_dns_by_vexo(hosts, c.count, &r.j), c.expected);
        const auto recs = sim->discoveries();
        if (c.query == nullptr) {
            EXPECT_EQ(recs.size(), before);
            continue;
        }
        ASSERT_EQ(recs.size(), before + 1);
        EXPECT_EQ(recs.back().path, "/hw");
        EXPECT_EQ(recs.back().query, c.query);
        EXPECT_EQ(cJSON_GetArraySize(r.j), static_cast<int>(c.count));
    }
}

// The servers' certificates are checked against the configured name.
TEST_F(HttpDns, ServerWhoseCertificateDoesNotVerifyIsRefused)
{
    ScopedSetting name("http.dns_tls_name", "not-the-server.invalid");
    const char *hosts[] = {"a.example"};
    JsonOwner r;
    EXPECT_NE(http_dns_by_vexo(hosts, 1, &r.j), 0);
    EXPECT_EQ(r.j, nullptr);
    EXPECT_TRUE(sim->discoveries().empty());
}

// While an HTTP-DNS query is under way, a connection another thread opens
// to a server whose certificate does not match is still refused.
TEST_F(HttpDns, OtherConnectionsStayVerifiedMeanwhile)
{
    Answer stall;
    stall.fault = Fault::kStall;
    stall.times = 1;
    sim->script("/hw", stall);
    // Starts at 1 so that the 0 expected at the end can come only from the finished query.
    std::atomic<i32> dns_result{1};
    std::thread query([&] {
        const char *hosts[] = {"a.example"};
        cJSON *reply = nullptr;
        dns_result = http_dns_by_vexo(hosts, 1, &reply);
        cJSON_Delete(reply);
    });
    // Failures below still release and join the query thread.
    EXPECT_TRUE(vexo_test::wait_until([&] { return !sim->discoveries().empty(); }));
    EXPECT_EQ(unw_add_dns_cache("mismatch.invalid", vexo_hal_net_str2addr("127.0.0.1")), 0);
    const std::string url = "https://mismatch.invalid:" + std::to_string(sim->https_port()) + "/d.json";
    vexo_test::CollectedReply reply;
    EXPECT_NE(http_inf_client_get(url.c_str(), vexo_test::collect_body, &reply), 0);
    // Released only after the other connection has been refused, so the two overlap. The join
    // comes before dns_result is read and before the locals captured by the thread go away.
    sim->release_stalls();
    query.join();
    EXPECT_EQ(dns_result.load(), 0);
}

}  // namespace
}  // namespace api_test
