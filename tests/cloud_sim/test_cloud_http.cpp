// The stand-in's HTTP side against requests built here independently:
// verification of the envelope (order, sign, key, body, time), signed and
// encrypted answers, scripted faults, discovery and its signature, and no
// key in its log lines.
#include <gtest/gtest.h>
#include <mbedtls/x509_crt.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <thread>

#include "cloud_sim/cloud_sim.h"
#include "sim_test_client.h"
#include "wait_until.h"

namespace
{

using cloud_sim::Answer;
using cloud_sim::CloudSim;
using cloud_sim::Fault;
using cloud_sim::KeyKind;
using sim_test::Envelope;

// The log tests search for the AUTHKEY-marker, SECKEY-marker and LOCALKEY-marker prefixes, so a
// key printed only in part beyond its prefix is still found. Changing a prefix here means changing
// the searches too.
const char *const kAuthKey = "AUTHKEY-marker-0123456789abcdef";
const char *const kHttpSecKey = "SECKEY-marker-0123";
const char *const kHttpLocalKey = "LOCALKEY-marker1";
const char *const kDbKey = "DBAUTHKEY-marker";

// GoogleTest builds a new fixture for each test, so the records, scripts and log lines start
// empty. EnvelopeVerification counts on this when it expects exactly i + 1 records.
class CloudHttp : public ::testing::Test
{
   protected:
    // Registers one device that holds both an auth key and a secret key, then starts the simulator
    // with that table. A failed ASSERT here makes GoogleTest skip the test body, so the tests can
    // use sim without checking it.
    void SetUp() override
    {
        cloud_sim::Device d;
        d.uuid = "uuid-sim-1";
        d.auth_key = kAuthKey;
        d.dev_id = "dev-sim-1";
        d.sec_key = kHttpSecKey;
        d.local_key = kHttpLocalKey;
        devices->put(d);
        cloud_sim::Options o;
        o.dbauth_key = kDbKey;
        // These tests read the answers' bytes; the framings have a test of their own.
        o.framing = cloud_sim::Framing::kLength;
        o.mqtt_port = 1883;
        o.mqtts_port = 8883;
        // The lock pairs with the one in log_text(), so a test can read the lines while the
        // simulator is still adding to them.
        o.log = [this](const std::string &line) {
            std::lock_guard<std::mutex> lock(mu);
            lines.push_back(line);
        };
        // The flag is read at this point, so a derived fixture has to change it before it calls
        // this SetUp().
        o.debug = debug;
        o.extra_https_ports = {extra_port};
        sim = std::make_unique<CloudSim>(o, devices);
        ASSERT_TRUE(sim->ok());
    }

    static std::string now() { return std::to_string(time(nullptr)); }

    // Builds a request that names the device by devId and is therefore signed with its secret key.
    // The sign is not made here: tests still change params and key on the returned envelope and
    // get it accepted, so post() must come after the last change.
    Envelope with_dev(const std::string &api)
    {
        Envelope e;
        e.params = {{"a", api}, {"devId", "dev-sim-1"}, {"et", "1"}, {"t", now()}, {"v", "1.0"}};
        e.key = kHttpSecKey;
        return e;
    }
    // The counterpart of with_dev() for requests that carry a uuid, which go with the auth key.
    // Callers may replace the version, as the pskkey request does with 1.0.
    Envelope with_uuid(const std::string &api)
    {
        Envelope e;
        e.params = {{"a", api}, {"et", "1"}, {"t", now()}, {"uuid", "uuid-sim-1"}, {"v", "4.4"}};
        e.key = kAuthKey;
        return e;
    }

    // Returns a copy made under the lock. The newline after each entry keeps the end of one line
    // and the start of the next from forming a match together.
    std::string log_text()
    {
        std::lock_guard<std::mutex> lock(mu);
        std::string all;
        for (const auto &l : lines) all += l + "\n";
        return all;
    }

    bool debug = false;
    // Chosen while the fixture is constructed, so the number is known both to SetUp(), which opens
    // the listener on it, and to Discovery, which sends the /hw requests there.
    uint16_t extra_port = cloud_sim::free_port();
    std::shared_ptr<cloud_sim::DeviceTable> devices = std::make_shared<cloud_sim::DeviceTable>();
    std::unique_ptr<CloudSim> sim;
    std::mutex mu;
    std::vector<std::string> lines;
};

// Each request is verified with the key its API uses, and refused with the
// first check it fails.
TEST_F(CloudHttp, EnvelopeVerification)
{
    struct Case {
        const char *name;
        // A function and not a finished envelope, so that each request is built when its turn
        // comes and takes its t from the clock at that moment.
        std::function<Envelope()> make;
        const char *refused;  // "" = accepted
        // The kind of key the record must name. It is kNone when the request is refused before a
        // key has been found for it.
        KeyKind key;
    };
    const std::vector<Case> cases = {
        {"secret key for devId", [&] { return with_dev("vexo.device.info.sync"); }, "", KeyKind::kSecretKey},
        {"auth key for uuid", [&] { return with_uuid("vexo.device.active"); }, "", KeyKind::kAuthKey},
        {"secret key for gwId",
         [&] {
             Envelope e = with_dev("vexo.device.reset");
             // The same id moves from devId to gwId, and the request must still lead to the same
             // device and its secret key.
             e.params.erase("devId");
             e.params["gwId"] = "dev-sim-1";
             return e;
         },
         "", KeyKind::kSecretKey},
        {"configured key for dbauth",
         [&] {
             Envelope e;
             // Carries neither a devId nor a uuid, so no device key can be looked up. The key
             // comes from Options::dbauth_key instead, which SetUp() set to the same value.
             e.params = {{"a", "vexo.device.dbauth"},
                         {"et", "1"},
                         {"other", "{\"region\":\"EU\"}"},
                         {"t", now()},
                         {"v", "2.0"}};
             e.key = kDbKey;
             return e;
         },
         "", KeyKind::kConfigured},
        {"bad sign",
         [&] {
             Envelope e = with_dev("vexo.device.info.sync");
             e.spoil_sign = true;
             return e;
         },
         "bad sign", KeyKind::kSecretKey},
        {"wrong key",
         [&] {
             Envelope e = with_uuid("vexo.device.active");
             // The sign is well formed but made with the device's other key. The record still says
             // kAuthKey, because the kind follows from the API and id in the request and not from
             // the key that the client used.
             e.key = kHttpSecKey;
             return e;
         },
         "bad sign", KeyKind::kAuthKey},
        {"order",
         [&] {
             Envelope e = with_dev("vexo.device.info.sync");
             // The order is checked before a key is looked up, which is why this case expects
             // kNone although the device is known.
             e.swap_first_two = true;
             return e;
         },
         "parameters out of order", KeyKind::kNone},
        {"body t",
         [&] {
             Envelope e = with_dev("vexo.device.info.sync");
             // Only the t inside the body moves; the query keeps its own. The request gets past
             // the sign check, so the refusal names the difference in t and the secret key is
             // already on record.
             e.body_t_shift = 1;
             return e;
         },
         "body t differs from the query t", KeyKind::kSecretKey},
        {"lower-case hex",
         [&] {
             Envelope e = with_dev("vexo.device.info.sync");
             e.lower_hex = true;
             return e;
         },
         "body is not data=<upper-case hex>", KeyKind::kSecretKey},
        {"unknown device",
         [&] {
             Envelope e = with_dev("vexo.device.info.sync");
             // No entry in the device table matches, so there is no key to check the sign with or
             // to encrypt the answer with.
             e.params["devId"] = "nobody";
             return e;
         },
         "unknown device", KeyKind::kNone},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        Envelope e = cases[i].make();
        // Set after make(), so all cases share one body. The accepted ones must be recorded with t
        // added as the last member, for example {"k":"v","t":1700000000} when the query has
        // t=1700000000.
        e.body = "{\"k\":\"v\"}";
        const sim_test::HttpAnswer answer = e.post(sim->http_port());
        // A refusal is also delivered with HTTP status 200; it shows only in the record and in the
        // "success" member of the answer.
        ASSERT_EQ(answer.status, 200);
        const auto recs = sim->envelopes();
        // Each request must add exactly one record, whether accepted or refused. This has to hold
        // before recs.back() is read, since otherwise the checks would look at the record of an
        // earlier case.
        ASSERT_EQ(recs.size(), i + 1);
        const cloud_sim::EnvelopeRecord &rec = recs.back();
        EXPECT_EQ(rec.refused, cases[i].refused);
        EXPECT_EQ(rec.key_kind, cases[i].key);
        EXPECT_EQ(rec.api, e.params.at("a"));
        if (rec.refused.empty()) {
            EXPECT_EQ(rec.body, "{\"k\":\"v\",\"t\":" + e.params.at("t") + "}");
            EXPECT_EQ(rec.t, e.params.at("t"));
            // Opened with the key from the record and not with e.key, which ties the recorded key
            // to the one that really sealed the answer.
            const std::string inner = sim_test::open_answer(rec.key, answer.body);
            EXPECT_NE(inner.find("\"success\":true"), std::string::npos) << inner;
        } else if (rec.key_kind != KeyKind::kNone) {
            // A refusal with a known key is sealed like any other answer. In the "wrong key" case
            // that is the auth key, although the request was signed with the secret key. For kNone
            // there is no key, so only the record is checked.
            const std::string inner = sim_test::open_answer(rec.key, answer.body);
            EXPECT_NE(inner.find("\"success\":false"), std::string::npos) << inner;
        }
    }
    // Over TLS too, with the other record fields.
    Envelope e = with_uuid("vexo.device.uuid.pskkey.get");
    e.params["v"] = "1.0";
    const auto answer = e.post(sim->https_port(), true);
    ASSERT_EQ(answer.status, 200);
    const auto rec = sim->envelopes().back();
    EXPECT_EQ(rec.refused, "");
    EXPECT_EQ(rec.uuid, "uuid-sim-1");
    EXPECT_EQ(rec.version, "1.0");
    // No body was set on this envelope, so the recorded one holds t alone.
    EXPECT_EQ(rec.body, "{\"t\":" + e.params.at("t") + "}");
}

// The default answers carry what the device takes from them.
TEST_F(CloudHttp, DefaultAnswersDecryptAndVerify)
{
    struct Case {
        const char *api;
        bool by_uuid;
        // Pieces of text looked for in the decrypted answer. They are matched as written, so
        // spacing and quoting in the answer count, while the order of the members does not.
        std::vector<const char *> members;
    };
    const std::vector<Case> cases = {
        {"vexo.device.active",
         true,
         {"\"devId\":\"dev-sim-1\"", "\"secKey\":\"SECKEY-marker-0123\"", "\"localKey\":\"LOCALKEY-marker1\"",
          "\"schemaId\"", "\"schema\""}},
        {"vexo.device.token.create", false, {"\"token\"", "\"secret\""}},
        {"vexo.device.uuid.pskkey.get", true, {"\"pskKey\""}},
        {"vexo.device.info.sync", false, {"\"status\":\"enable\""}},
        {"vexo.device.dynamic.config.get", false, {"\"timezone\"", "\"rateRule\"", "\"ackId\""}},
        {"vexo.device.versions.update", false, {"\"result\":true"}},
        {"some.other.api", false, {"\"result\":true"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.api);
        const Envelope e = c.by_uuid ? with_uuid(c.api) : with_dev(c.api);
        // The answer is opened with the key that signed the request: the auth key for uuid
        // requests, the secret key for the others.
        const std::string inner = sim_test::open_answer(e.key, e.post(sim->http_port()).body);
        // open_answer() gives an empty string when the sign does not match, as the kBadSign step
        // in ScriptedAnswers shows, so this line is the check of the seal.
        ASSERT_FALSE(inner.empty());
        cJSON *json = cJSON_Parse(inner.c_str());
        ASSERT_NE(json, nullptr);
        EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(json, "success")));
        // The answer's t must lie within five seconds of the test's clock, which leaves room for a
        // slow run.
        EXPECT_NEAR(cJSON_GetObjectItem(json, "t")->valuedouble, static_cast<double>(time(nullptr)), 5);
        cJSON_Delete(json);
        for (const char *m : c.members) {
            EXPECT_NE(inner.find(m), std::string::npos) << inner;
        }
    }
}

// By default the answers take the three framings in turn: length, chunks,
// and a body that ends when the stand-in closes the connection.
TEST(CloudHttpFraming, AnswersCycleThroughLengthChunksAndClose)
{
    // The table stays empty because /v1/dns_query is answered without a known device.
    // Options::framing is left alone, as its default is what is tested here.
    auto devices = std::make_shared<cloud_sim::DeviceTable>();
    cloud_sim::Options o;
    o.mqtt_port = 1883;
    o.mqtts_port = 8883;
    CloudSim sim(o, devices);
    ASSERT_TRUE(sim.ok());
    std::vector<std::string> seen;
    for (int i = 0; i < 6; ++i) {
        // Odd requests go over TLS. The turn is shared by both listeners, so six requests meet
        // each pair of transport and framing once: plain gets length, close, chunked, and TLS gets
        // chunked, length, close.
        const bool tls = i % 2 == 1;
        const auto answer =
            sim_test::http_exchange(tls ? sim.https_port() : sim.http_port(), tls, "GET", "/v1/dns_query", "", "");
        ASSERT_EQ(answer.status, 200) << answer.raw;
        const bool length = answer.head.find("Content-Length:") != std::string::npos;
        const bool chunked = answer.head.find("Transfer-Encoding: chunked") != std::string::npos;
        // Close framing has no header of its own, so it is recognised by the absence of the other
        // two.
        seen.push_back(length ? "length" : chunked ? "chunked" : "close");
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"length", "chunked", "close", "length", "chunked", "close"}));
}

// Scripted answers: replaced, refused, unsigned, spoilt, in the clear, cut,
// chunked, an HTTP error; a scripted answer serves its count, then the
// handler's own answers again.
TEST_F(CloudHttp, ScriptedAnswers)
{
    const std::string api = "vexo.device.info.sync";
    // With times set to 1, each fault is used up by the next request for this API and cannot reach
    // the step after it.
    auto script = [&](Fault fault) {
        Answer a;
        a.fault = fault;
        a.times = 1;
        return a;
    };
    Answer replaced = script(Fault::kNone);
    // This JSON text takes the place of the "result" value only; the answer around it is still
    // signed and encrypted as usual.
    replaced.result = "{\"status\":\"reset\"}";
    sim->script(api, replaced);
    EXPECT_NE(sim_test::open_answer(kHttpSecKey, with_dev(api).post(sim->http_port()).body)
                  .find("\"result\":{\"status\":\"reset\"}"),
              std::string::npos);

    Answer error = script(Fault::kNone);
    error.error_code = "EXPIRE";
    error.error_msg = "token expired";
    sim->script(api, error);
    const std::string inner = sim_test::open_answer(kHttpSecKey, with_dev(api).post(sim->http_port()).body);
    EXPECT_NE(inner.find("\"success\":false"), std::string::npos);
    EXPECT_NE(inner.find("\"errorCode\":\"EXPIRE\""), std::string::npos);

    sim->script(api, script(Fault::kUnsigned));
    auto body = with_dev(api).post(sim->http_port()).body;
    // The outer body is searched here without opening it: "result" is present and just the sign is
    // left out.
    EXPECT_EQ(body.find("\"sign\""), std::string::npos);
    EXPECT_NE(body.find("\"result\""), std::string::npos);

    sim->script(api, script(Fault::kBadSign));
    body = with_dev(api).post(sim->http_port()).body;
    EXPECT_NE(body.find("\"sign\""), std::string::npos);
    EXPECT_EQ(sim_test::open_answer(kHttpSecKey, body), "");

    sim->script(api, script(Fault::kNotEncrypted));
    EXPECT_EQ(with_dev(api).post(sim->http_port()).body, "{\"e\":false}");

    sim->script(api, script(Fault::kCut));
    auto answer = with_dev(api).post(sim->http_port());
    // The 16 skips "Content-Length: ", the space included, and stoul stops at the line end after
    // the digits. The body received must be shorter than the length announced.
    const size_t length = std::stoul(answer.head.substr(answer.head.find("Content-Length: ") + 16));
    EXPECT_LT(answer.body.size(), length);

    sim->script(api, script(Fault::kChunked));
    answer = with_dev(api).post(sim->http_port());
    EXPECT_NE(answer.head.find("Transfer-Encoding: chunked"), std::string::npos);
    std::string joined;  // the chunks put together
    // Each chunk is a hex size, CRLF, the data and CRLF, and size 0 ends the walk. For
    // "5\r\nhello\r\n0\r\n" the first eol is 1, the data starts at 3 and the next size is at 1 + 2
    // + 5 + 2 = 10.
    for (size_t at = 0;;) {
        const size_t eol = answer.body.find("\r\n", at);
        const size_t size = std::stoul(answer.body.substr(at, eol - at), nullptr, 16);
        if (size == 0) break;
        joined += answer.body.substr(eol + 2, size);
        at = eol + 2 + size + 2;
    }
    // The sign and the encryption cover the whole body, so it opens only after the chunks have
    // been joined.
    EXPECT_NE(sim_test::open_answer(kHttpSecKey, joined).find("\"success\":true"), std::string::npos);

    Answer status = script(Fault::kHttpStatus);
    status.http_status = 503;
    sim->script(api, status);
    EXPECT_EQ(with_dev(api).post(sim->http_port()).status, 503);

    // All the scripts are used up by now, so the default "enable" has to be back.
    EXPECT_NE(
        sim_test::open_answer(kHttpSecKey, with_dev(api).post(sim->http_port()).body).find("\"enable\""),
        std::string::npos);
}

// Shows that a stalled answer is held back until release_stalls() and then arrives whole. The
// request runs on a thread of its own because post() blocks until the answer is in.
TEST_F(CloudHttp, StalledAnswerGoesOnWhenReleased)
{
    Answer stall;
    stall.fault = Fault::kStall;
    stall.times = 1;
    sim->script("vexo.device.reset", stall);
    // Written by the client thread and read only after join(), which is what orders the two
    // without a lock.
    std::string body;
    std::atomic<bool> done{false};
    std::thread client([&] {
        body = with_dev("vexo.device.reset").post(sim->http_port()).body;
        done = true;
    });
    // The envelope is recorded before the answer is held back, so one record means the request has
    // arrived and been checked while the client is still waiting.
    ASSERT_TRUE(vexo_test::wait_until([&] { return sim->envelopes().size() == 1; }));
    EXPECT_FALSE(done.load());
    // A release that comes before the answer starts waiting is not seen, so
    // it is repeated until the answer is through.
    EXPECT_TRUE(vexo_test::wait_until([&] {
        sim->release_stalls();
        return done.load();
    }));
    client.join();
    EXPECT_NE(sim_test::open_answer(kHttpSecKey, body).find("\"success\":true"), std::string::npos);
}

// Discovery over HTTPS: the signed request and its answer slots, a bad
// sign refused with "errcode", and the query forms.
TEST_F(CloudHttp, Discovery)
{
    const std::string ts = now();
    // The signed text is name=value pairs in order of name, joined with "&". The config list is
    // not part of it. The same ts must go into the body, where it stands as a number without
    // quotes.
    const std::string input = "env=pre&region=EU&ts=" + ts + "&uuid=uuid-sim-1";
    unsigned char mac[32];
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), sim_test::u8(std::string(kAuthKey)),
                    strlen(kAuthKey), sim_test::u8(input), input.size(), mac);
    // The last argument of b64() picks the direction: true encodes, as here, and false decodes, as
    // for the certificate below.
    const std::string sign = sim_test::b64(std::string(reinterpret_cast<char *>(mac), 32), true);
    const std::string config =
        "[{\"key\":\"httpUrl\",\"need_ca\":false},{\"key\":\"mqttUrl\",\"need_ca\":false},"
        "{\"key\":\"httpsSelfUrl\",\"need_ca\":true},{\"key\":\"mqttsSelfUrl\",\"need_ca\":true}]";
    // Takes the sign as an argument so that the second request differs from the accepted one in
    // nothing but its sign.
    auto body = [&](const std::string &s) {
        return "{\"region\":\"EU\",\"env\":\"pre\",\"uuid\":\"uuid-sim-1\",\"ts\":" + ts + ",\"sign\":\"" +
               s + "\",\"config\":" + config + "}";
    };
    auto answer = sim_test::http_exchange(sim->https_port(), true, "POST", "/v2/url_config", body(sign),
                                          "application/json");
    ASSERT_EQ(answer.status, 200);
    cJSON *json = cJSON_Parse(answer.body.c_str());
    ASSERT_NE(json, nullptr);
    for (const char *slot : {"httpUrl", "mqttUrl", "httpsSelfUrl", "mqttsSelfUrl"}) {
        const cJSON *s = cJSON_GetObjectItem(json, slot);
        EXPECT_TRUE(cJSON_IsString(cJSON_GetObjectItem(s, "addr"))) << slot;
        EXPECT_STREQ(cJSON_GetArrayItem(cJSON_GetObjectItem(s, "ips"), 0)->valuestring, "127.0.0.1");
    }
    EXPECT_EQ(
        std::string(cJSON_GetObjectItem(cJSON_GetObjectItem(json, "httpsSelfUrl"), "addr")->valuestring),
        sim->https_url());
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetObjectItem(json, "mqttUrl"), "addr")->valuestring,
                 "127.0.0.1:1883");
    // The certificate arrives as base64 text of its DER form. It is decoded into a string of its
    // own, and the parser returns 0 only when it accepts the bytes as a certificate.
    const std::string der =
        sim_test::b64(cJSON_GetArrayItem(cJSON_GetObjectItem(json, "caArr"), 0)->valuestring, false);
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    EXPECT_EQ(mbedtls_x509_crt_parse_der(&crt, sim_test::u8(der), der.size()), 0);
    mbedtls_x509_crt_free(&crt);
    cJSON_Delete(json);
    EXPECT_EQ(sim->discoveries().back().refused, "");

    std::string bad = sign;
    // Swaps the first character for one that is sure to differ: "A" becomes "B" and anything else
    // becomes "A". The result is still base64 of the same length, so it is the comparison of signs
    // that fails.
    bad[0] = bad[0] == 'A' ? 'B' : 'A';
    answer = sim_test::http_exchange(sim->https_port(), true, "POST", "/v2/url_config", body(bad),
                                     "application/json");
    EXPECT_NE(answer.body.find("\"errcode\""), std::string::npos);
    EXPECT_EQ(sim->discoveries().back().refused, "bad sign");

    struct Case {
        const char *method;
        const char *target;
        const char *body;
        const char *expect;
    };
    // The expected text only has to occur somewhere in the answer. The two /hw rows show that two
    // hosts are answered in the order asked and that four are refused with "errcode".
    const Case cases[] = {
        {"POST", "/v1/url_config", "{\"config\":[]}", "\"mqttsSelfUrl\""},
        {"POST", "/v1/dns_query", "[{\"domain\":\"a.example\"}]",
         "{\"a.example\":{\"Ips\":[\"127.0.0.1\"]}}"},
        {"POST", "/device/dns_query",
         "[{\"host\":\"b.example\",\"port\":443,\"need_ca\":false,\"need_ip\":true}]",
         "[{\"host\":\"b.example\",\"port\":443,\"ips\":[\"127.0.0.1\"]}]"},
        {"GET", "/hw?host=c.example&host=d.example", "",
         "[{\"host\":\"c.example\",\"ips\":[\"127.0.0.1\"]},{\"host\":\"d.example\",\"ips\":[\"127.0.0.1\"]}"
         "]"},
        {"GET", "/hw?host=1&host=2&host=3&host=4", "", "\"errcode\""},
    };
    // HTTP-DNS has a port of its own, served by the extra listener.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        // rfind() with position 0 can match only at the very start, so this asks whether the
        // target begins with "/hw".
        const bool hw = std::string(c.target).rfind("/hw", 0) == 0;
        answer = sim_test::http_exchange(hw ? extra_port : sim->https_port(), true, c.method, c.target,
                                         c.body, "application/json");
        EXPECT_NE(answer.body.find(c.expect), std::string::npos) << answer.body;
    }
}

// Keys and decrypted bodies stay out of the log lines unless debugging is
// asked for.
TEST_F(CloudHttp, NoKeyInLogLines)
{
    // The answer to this API carries the secret key and the local key, as
    // DefaultAnswersDecryptAndVerify shows, so a logged answer body would bring the markers into
    // the text.
    with_uuid("vexo.device.active").post(sim->http_port());
    with_dev("vexo.device.token.create").post(sim->http_port());
    Envelope bad = with_dev("vexo.device.info.sync");
    // A refused request is included because it is handled on another path, which must keep keys
    // out of the log as well.
    bad.spoil_sign = true;
    bad.post(sim->http_port());
    const std::string text = log_text();
    // Proves that requests were logged at all; with an empty log the searches below would pass
    // without testing anything.
    EXPECT_NE(text.find("vexo.device.active"), std::string::npos);
    for (const char *marker : {"AUTHKEY-marker", "SECKEY-marker", "LOCALKEY-marker"}) {
        EXPECT_EQ(text.find(marker), std::string::npos) << marker;
    }
}

class CloudHttpDebug : public CloudHttp
{
   protected:
    void SetUp() override
    {
        // Must come before the call to the base class, which copies the flag into the options and
        // starts the simulator.
        debug = true;
        CloudHttp::SetUp();
    }
};

// The counterpart of NoKeyInLogLines: it shows that the marker search does find a key once one is
// logged.
TEST_F(CloudHttpDebug, KeysLoggedOnlyWhenAsked)
{
    with_dev("vexo.device.reset").post(sim->http_port());
    EXPECT_NE(log_text().find("SECKEY-marker"), std::string::npos);
}

}  // namespace
