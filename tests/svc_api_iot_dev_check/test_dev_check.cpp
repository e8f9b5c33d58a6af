// The mutual check: the client's values against the test's own mbedtls
// values, and the server's two cloud calls against the cloud stand-in, which
// knows every device's auth key.
#include <gtest/gtest.h>
#include <mbedtls/aes.h>
#include <mbedtls/md.h>
#include <string.h>

#include <string>
#include <vector>

#include "api_env.h"
#include "assist_api.h"
#include "gw_intf.h"
#include "log_capture.h"
#include "uni_time.h"
#include "vexo_iot_dev_check.h"

namespace
{

using api_test::CloudApiTest;
using Bytes = std::vector<u8>;

constexpr char kClientUuid[] = "uuid-client-0000000000001";  // 25 characters
// The helpers below use just the first 16 of these 32 characters as key material, and those 16 are
// also the text the log check in the exchange test searches for.
constexpr char kClientKey[] = "CLIENTKEY-marker-0123456789abcde";

// HMAC-SHA256 keyed with the first 16 bytes of `key`, whatever its full length, so `key` must hold
// at least 16 characters. The result is 32 bytes.
Bytes hmac(const std::string &key, const Bytes &msg)
{
    Bytes out(32);
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), reinterpret_cast<const u8 *>(key.data()), 16,
                    msg.data(), msg.size(), out.data());
    return out;
}

// AES-128-ECB under the first 16 bytes of `key`. `plain` is taken by value, so the padding never
// reaches the caller's buffer. Without `pad` the length must be a multiple of 16, because the loop
// reads whole blocks.
Bytes ecb(const std::string &key, Bytes plain, bool pad)
{
    if (pad) {
        // PKCS#7 padding: n copies of the byte n. An input that already fills its blocks still
        // gains one more: 16 bytes give n = 16 and a 32-byte result, the size of the encrypted RA
        // and RB buffers in the tests.
        const size_t n = 16 - plain.size() % 16;
        plain.insert(plain.end(), n, static_cast<u8>(n));
    }
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    mbedtls_aes_setkey_enc(&ctx, reinterpret_cast<const u8 *>(key.data()), 128);
    Bytes out(plain.size());
    for (size_t i = 0; i < plain.size(); i += 16) {
        mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_ENCRYPT, plain.data() + i, out.data() + i);
    }
    mbedtls_aes_free(&ctx);
    return out;
}

// Appends the characters without a terminator: a 16-byte RA and the 25-character uuid give 41
// bytes.
Bytes cat(Bytes a, const std::string &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The session key as the wire format defines it.
Bytes session_of(const std::string &key, const Bytes &ra, const Bytes &rb)
{
    // The XOR of RA and RB is encrypted as text, not as raw bytes: 16 bytes become 32 lowercase
    // hex digits. For example 0x09 ^ 0xA0 adds "a9". Uppercase digits would give a different key.
    std::string text;
    char two[3];
    for (size_t i = 0; i < 16; ++i) {
        snprintf(two, sizeof(two), "%02x", static_cast<u8>(ra[i] ^ rb[i]));
        text += two;
    }
    Bytes t(text.begin(), text.end());
    Bytes enc = ecb(key, t, true);
    // The padded 32-character text encrypts to 48 bytes, of which the first block is the session
    // key.
    return Bytes(enc.begin(), enc.begin() + 16);
}

// Uppercase is the form the request bodies are compared in; the lowercase form serves the search
// through the log.
std::string hex(const Bytes &b, bool upper = true)
{
    static const char *u = "0123456789ABCDEF";
    static const char *l = "0123456789abcdef";
    std::string out;
    for (u8 c : b) {
        out += (upper ? u : l)[c >> 4];
        out += (upper ? u : l)[c & 15];
    }
    return out;
}

class DevCheck : public CloudApiTest
{
   protected:
    void SetUp() override
    {
        CloudApiTest::SetUp();
        cloud_sim::Device client;
        client.uuid = kClientUuid;
        client.auth_key = kClientKey;
        client.dev_id = "dev-client-1";
        client.sec_key = "SECKEY-client-01";
        client.local_key = "LOCALKEY-client1";
        devices->put(client);
        cloud_sim::assist_reset();
        gw_nw_status_set_override(2);
        gw_cntl_set_wsm_stat(2);
        uni_time_set_posix(1700000000, TIME_SOURCE_CLOUD);
    }
    void TearDown() override
    {
        gw_nw_status_set_override(-1);
        cloud_sim::assist_reset();
        CloudApiTest::TearDown();
    }
    // A client's challenge, made by the test under the client's key.
    struct Challenge {
        // Sizes are 16 bytes for `ra`, 32 for `enc_ra` (one data block and one padding block) and
        // 32 for the HMAC, which covers RA followed by the client's uuid.
        Bytes ra, enc_ra, ra_uuid_hmac;
    };
    static Challenge client_challenge()
    {
        Challenge c;
        c.ra = Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        c.enc_ra = ecb(kClientKey, c.ra, true);
        c.ra_uuid_hmac = hmac(kClientKey, cat(c.ra, kClientUuid));
        return c;
    }
    // Earlier scripts are dropped first, so that a loop over several replies gets the answer of
    // its own round and not one left from the round before.
    void script_config(const std::string &result)
    {
        sim->clear_scripts();
        cloud_sim::Answer a;
        a.result = result;
        sim->script(cloud_sim::kAssistConfigApi, a);
    }
};

TEST_F(DevCheck, ClientValuesMatchTheWireFormatAndRaNeverHoldsFF)
{
    const std::string key(api_test::kAuthKey, 16);
    // RA differs from call to call, so the 0xFF rule needs many samples. 300 rounds check 4800
    // bytes; if 0xFF were as likely as other values, the chance of not meeting it would be below
    // one in ten million.
    for (int round = 0; round < 300; ++round) {
        Bytes ra(16), enc(32), ra_uuid(32), ra_hmac(32);
        ASSERT_EQ(vexo_dev_gen_ra_check(ra.data(), enc.data(), ra_uuid.data(), ra_hmac.data()), 0);
        for (u8 b : ra) {
            ASSERT_NE(b, 0xFF);
        }
        ASSERT_EQ(enc, ecb(key, ra, true));
        // The two digests differ in their message: this one binds RA to the gateway's uuid, the
        // next covers RA alone.
        ASSERT_EQ(ra_uuid, hmac(key, cat(ra, api_test::kUuid)));
        ASSERT_EQ(ra_hmac, hmac(key, ra));
    }
    Bytes uuid_hmac(32);
    ASSERT_EQ(vexo_dev_gen_uuid_hmac(uuid_hmac.data()), 0);
    EXPECT_EQ(uuid_hmac, hmac(key, Bytes(api_test::kUuid, api_test::kUuid + strlen(api_test::kUuid))));

    // A 25-character uuid makes a 41-byte message.
    Bytes ra(16, 7), out(32);
    ASSERT_EQ(vexo_ra_uuid_hmac_calc(reinterpret_cast<const u8 *>(kClientKey), ra.data(), kClientUuid, 25,
                                     out.data()),
              0);
    EXPECT_EQ(out, hmac(kClientKey, cat(ra, kClientUuid)));
    // A uuid length of 0 is refused with -2 even though the pointers are valid.
    EXPECT_EQ(vexo_ra_uuid_hmac_calc(reinterpret_cast<const u8 *>(kClientKey), ra.data(), kClientUuid, 0,
                                     out.data()),
              -2);
    EXPECT_EQ(vexo_dev_gen_ra_check(nullptr, out.data(), out.data(), out.data()), -2);
    EXPECT_EQ(vexo_dev_gen_uuid_hmac(nullptr), -2);
}

TEST_F(DevCheck, SessionKeyFromTheCloudChallenge)
{
    const Bytes ra{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0xFE, 0x10, 0x20, 0x30, 0x40, 0x50};
    // The second RB equals RA, which makes the XOR all zeros. The first gives a text starting with
    // "a909", so it also exercises a hex letter.
    const Bytes rbs[] = {Bytes{0xA0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, ra};
    for (const Bytes &rb : rbs) {
        // The function is handed RB only in encrypted form and must decrypt it before it can
        // compute the HMAC and the session key.
        const Bytes aes_b = ecb(kClientKey, rb, true);
        Bytes rb_hmac(32), session(16);
        ASSERT_EQ(vexo_dev_rarb_session_key_calc(reinterpret_cast<const u8 *>(kClientKey), aes_b.data(), ra.data(),
                                                 rb_hmac.data(), session.data()),
                  0);
        EXPECT_EQ(rb_hmac, hmac(kClientKey, rb));
        EXPECT_EQ(session, session_of(kClientKey, ra, rb));
    }
    // RA = RB: the text is 32 zeros.
    const Bytes zeros_enc = ecb(kClientKey, Bytes(32, '0'), true);
    // Checks the helper session_of itself against a text written out by hand, so the comparisons
    // above do not rest on the helper alone.
    EXPECT_EQ(session_of(kClientKey, ra, ra), Bytes(zeros_enc.begin(), zeros_enc.begin() + 16));
    Bytes buf(32);
    EXPECT_EQ(vexo_dev_rarb_session_key_calc(nullptr, buf.data(), buf.data(), buf.data(), buf.data()), -2);
}

TEST_F(DevCheck, ExchangeWithTheCloudGivesBothSidesOneSessionKey)
{
    const Challenge c = client_challenge();
    const Bytes rb{0x55, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0x66};
    // Fixing the cloud's RB lets the test compute the expected HMAC and session key in advance.
    cloud_sim::assist_set_next_rb(std::string(rb.begin(), rb.end()));
    Bytes ha(32), ab(32), hb(32), sk(16);
    vexo_test::LogCapture logs;
    // Only the encrypted RA and its HMAC go in. The four outputs come from the cloud's reply: HMAC
    // of RA, encrypted RB, HMAC of RB and the session key.
    ASSERT_EQ(vexo_dev_http_ra_check_exchange(kClientUuid, c.enc_ra.data(), 32, c.ra_uuid_hmac.data(), 32,
                                              ha.data(), ab.data(), hb.data(), sk.data()),
              0);
    EXPECT_EQ(ha, hmac(kClientKey, c.ra));
    EXPECT_EQ(hb, hmac(kClientKey, rb));
    EXPECT_EQ(sk, session_of(kClientKey, c.ra, rb));
    // The client derives the same key from the relayed aesRandomB.
    Bytes rb_hmac(32), client_sk(16);
    ASSERT_EQ(vexo_dev_rarb_session_key_calc(reinterpret_cast<const u8 *>(kClientKey), ab.data(), c.ra.data(),
                                             rb_hmac.data(), client_sk.data()),
              0);
    EXPECT_EQ(client_sk, sk);
    EXPECT_EQ(rb_hmac, hb);

    const auto rec = last(cloud_sim::kAssistConfigApi);
    EXPECT_EQ(rec.version, "1.0");
    EXPECT_EQ(rec.dev_id, api_test::kDevId) << "the query carries the gateway's own devId";
    // The body is compared as one string, so member order and uppercase hex count too; the time
    // member is left out of the comparison.
    EXPECT_EQ(body_without_t(rec), std::string("{\"uuid\":\"") + kClientUuid + "\",\"encryptedAuthKey\":\"" +
                                       hex(c.enc_ra) + "\",\"hmac\":\"" + hex(c.ra_uuid_hmac) + "\"}");
    // No value of the exchange reaches a log line.
    for (const Bytes &secret : {sk, ha, hb, ab, c.ra, c.enc_ra}) {
        // Both letter cases are searched, because a hex dump could print either.
        EXPECT_EQ(logs.count(hex(secret)), 0);
        EXPECT_EQ(logs.count(hex(secret, false)), 0);
    }
    EXPECT_EQ(logs.count("CLIENTKEY-marker"), 0);
    EXPECT_EQ(logs.count("AUTHKEY-marker"), 0);
}

TEST_F(DevCheck, ReplyMembersOfTheWrongShapeCopyNothing)
{
    const Challenge c = client_challenge();
    // 64 digits 'A' decode to 32 bytes of 0xAA, and 32 digits 'B' to 16 bytes of 0xBB, the values
    // a good reply must leave in the outputs.
    const std::string h64(64, 'A');
    const std::string k32(32, 'B');
    struct Case {
        const char *name;
        std::string result;
        i32 rc;
    };
    // The arguments are raw JSON, quotes included, which is what lets a case pass the bare number
    // 12 where a string is expected.
    auto reply = [&](const std::string &a, const std::string &b, const std::string &ab, const std::string &sk) {
        return "{\"hmacRandomA\":" + a + ",\"hmacRandomB\":" + b + ",\"aesRandomB\":" + ab + ",\"sessionKey\":" +
               sk + "}";
    };
    const std::string q = "\"";
    const Case cases[] = {
        {"ok", reply(q + h64 + q, q + h64 + q, q + h64 + q, q + k32 + q), 0},
        {"key31", reply(q + h64 + q, q + h64 + q, q + h64 + q, q + k32.substr(1) + q), -2062},
        {"key33", reply(q + h64 + q, q + h64 + q, q + h64 + q, q + k32 + "B" + q), -2062},
        {"number", reply(q + h64 + q, "12", q + h64 + q, q + k32 + q), -2062},
        {"missing", "{\"hmacRandomA\":\"" + h64 + "\"}", -2062},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.name);
        script_config(cs.result);
        // 0xEE marks untouched output; none of the scripted replies decodes to it.
        Bytes ha(32, 0xEE), ab(32, 0xEE), hb(32, 0xEE), sk(16, 0xEE);
        EXPECT_EQ(vexo_dev_http_ra_check_exchange(kClientUuid, c.enc_ra.data(), 32, c.ra_uuid_hmac.data(), 32,
                                                  ha.data(), ab.data(), hb.data(), sk.data()),
                  cs.rc);
        if (cs.rc != 0) {
            // In the failing cases hmacRandomA is itself well formed, yet `ha` must keep its
            // marker. The reply therefore has to be checked as a whole before the first copy is
            // made.
            EXPECT_EQ(ha, Bytes(32, 0xEE));
            EXPECT_EQ(sk, Bytes(16, 0xEE));
        } else {
            EXPECT_EQ(ha, Bytes(32, 0xAA));
            EXPECT_EQ(sk, Bytes(16, 0xBB));
        }
    }
    // Lowercase hex decodes to the same bytes.
    script_config(reply(q + std::string(64, 'a') + q, q + h64 + q, q + h64 + q, q + std::string(32, 'b') + q));
    Bytes ha(32), ab(32), hb(32), sk(16);
    ASSERT_EQ(vexo_dev_http_ra_check_exchange(kClientUuid, c.enc_ra.data(), 32, c.ra_uuid_hmac.data(), 32,
                                              ha.data(), ab.data(), hb.data(), sk.data()),
              0);
    EXPECT_EQ(ha, Bytes(32, 0xAA));
    EXPECT_EQ(sk, Bytes(16, 0xBB));
    // An encrypted RA of length 0 is refused with -2.
    EXPECT_EQ(vexo_dev_http_ra_check_exchange(kClientUuid, c.enc_ra.data(), 0, c.ra_uuid_hmac.data(), 32,
                                              ha.data(), ab.data(), hb.data(), sk.data()),
              -2);
}

TEST_F(DevCheck, RelationFlags)
{
    const Bytes uuid_hmac = hmac(kClientKey, Bytes(kClientUuid, kClientUuid + strlen(kClientUuid)));
    // 9 is neither flag value, so an output that was not written shows up.
    u8 ind = 9, sub = 9, fam = 9;
    ASSERT_EQ(vexo_dev_http_relation_exchange(kClientUuid, uuid_hmac.data(), 32, &ind, &sub, &fam), 0);
    EXPECT_EQ(fam, 1);
    EXPECT_EQ(ind, 0);
    EXPECT_EQ(sub, 0);
    EXPECT_EQ(body_without_t(last(cloud_sim::kAssistRelationApi)),
              std::string("{\"uuid\":\"") + kClientUuid + "\",\"hmacAuthKey\":\"" + hex(uuid_hmac) + "\"}");
    cloud_sim::assist_set_family(kClientUuid, false);
    ASSERT_EQ(vexo_dev_http_relation_exchange(kClientUuid, uuid_hmac.data(), 32, &ind, &sub, &fam), 0);
    EXPECT_EQ(fam, 0);

    struct Case {
        const char *family;
        i32 rc;
        u8 value;
    };
    // A flag must be a string of exactly one character: "1" gives 1, while "0" and "x" both give
    // 0. The two-character "10" and the unquoted 1 are refused with -2062 and leave the 9 in
    // place.
    for (const Case &cs : {Case{"\"1\"", 0, 1}, Case{"\"0\"", 0, 0}, Case{"\"x\"", 0, 0}, Case{"\"10\"", -2062, 9},
                           Case{"1", -2062, 9}}) {
        SCOPED_TRACE(cs.family);
        sim->clear_scripts();
        cloud_sim::Answer a;
        a.result = std::string("{\"isIndependent\":\"1\",\"isSub\":\"0\",\"isFamily\":") + cs.family + "}";
        sim->script(cloud_sim::kAssistRelationApi, a);
        // Set again for each case, otherwise a refused reply would show the value of the case
        // before it.
        fam = 9;
        EXPECT_EQ(vexo_dev_http_relation_exchange(kClientUuid, uuid_hmac.data(), 32, &ind, &sub, &fam), cs.rc);
        EXPECT_EQ(fam, cs.value);
    }
}

TEST_F(DevCheck, OfflineGatewayGivesMinus5)
{
    gw_nw_status_set_override(0);
    const Challenge c = client_challenge();
    Bytes ha(32), ab(32), hb(32), sk(16);
    vexo_test::LogCapture logs;
    EXPECT_EQ(vexo_dev_http_ra_check_exchange(kClientUuid, c.enc_ra.data(), 32, c.ra_uuid_hmac.data(), 32,
                                              ha.data(), ab.data(), hb.data(), sk.data()),
              -5);
    // The caller sees -5, while the inner code -6656 appears only in the log line.
    EXPECT_NE(logs.find_regex("_vexo_dev_http_ra_check_post ERR_RET:-6656"), "");
    u8 a, b, f;
    EXPECT_EQ(vexo_dev_http_relation_exchange(kClientUuid, c.ra_uuid_hmac.data(), 32, &a, &b, &f), -5);
    EXPECT_EQ(count(cloud_sim::kAssistConfigApi), 0);
}

}  // namespace
