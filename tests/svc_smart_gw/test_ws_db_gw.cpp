// The gateway's stored records: the exact stored objects, reading them back
// through the record layer and the typed readers, the older work-state form,
// bounds on what is read, and a full store that keeps the old value.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "gw_intf.h"
#include "gw_test_env.h"
#include "log_capture.h"
#include "store_seam.h"
#include "ws_db_gw.h"

using gw_test::stored;

namespace
{

// Records left by one test would change what the next one reads, above all where a test expects a
// record to be absent, so the store is emptied first.
class WsDbGw : public ::testing::Test
{
   protected:
    void SetUp() override { gw_test::clear_store(); }
};

// Compares raw bytes, so text tails and unused slots count as well. Both records should start
// zeroed; otherwise leftovers behind a terminator make equal texts differ.
template <typename T>
bool same(const T &a, const T &b)
{
    return memcmp(&a, &b, sizeof(T)) == 0;
}

// A work state that strains the stored form: the password has the greatest length that is
// accepted, with characters that plain JSON would have to escape, and dns_prio is negative.
gw_wsm_s sample_wsm()
{
    gw_wsm_s w{};
    w.nc_tp = GW_NC_TP_AP_CLOSED;
    w.md = 2;
    strcpy(w.ssid, "home");
    // 64 characters with quotes and backslashes.
    strcpy(w.passwd, "\"pa\\ss\"012345678901234567890123456789012345678901234567890123456");
    w.random = 9;
    w.dns_prio = -1;
    w.stat = GW_WSM_ACTIVATED;
    strcpy(w.token, "tok12345");
    strcpy(w.region, "EU");
    strcpy(w.reg_key, "rk01");
    return w;
}

TEST_F(WsDbGw, IdentityStoredInOrderWithNullForEmpty)
{
    gw_base_if_s bi{};
    strcpy(bi.uuid, "uuid0001");
    strcpy(bi.auth_key, "authkey");
    strcpy(bi.country_code, "DE");
    bi.prod_test = 1;
    ASSERT_EQ(wd_gw_base_if_write(&bi), 0);
    // The exact text pins the member order and the closing form. Empty texts are stored as null
    // and the prod_test number as true; the read must turn both back, or the byte comparison below
    // fails.
    EXPECT_EQ(stored("gw_bi"), R"({"uuid":"uuid0001","psk_key":null,"auth_key":"authkey","ap_ssid":null,)"
                               R"("ap_passwd":null,"country_code":"DE","prod_test":true,"fac_pin":null })");
    gw_base_if_s back{};
    ASSERT_EQ(wd_gw_base_if_read(&back), 0);
    EXPECT_TRUE(same(back, bi));
}

TEST_F(WsDbGw, WorkStateStoresBase64TextsAndReadsThemBack)
{
    const gw_wsm_s w = sample_wsm();
    ASSERT_EQ(wd_gw_wsm_write(&w), 0);
    const std::string text = stored("gw_wsm");
    // wfb64 set to 1 marks ssid and passwd as Base64; the other texts stay plain. The 4 bytes of
    // "home" become the 8 characters aG9tZQ==, and the 64-byte password becomes 88.
    EXPECT_EQ(
        text,
        R"({"nc_tp":4,"ssid":"aG9tZQ==","passwd":"InBhXHNzIjAxMjM0NTY3ODkwMTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTIzNDU2Nzg5MDEyMzQ1Ng==",)"
        R"("md":2,"random":9,"wfb64":1,"stat":2,"token":"tok12345","region":"EU","reg_key":"rk01","dns_prio":-1 })");
    gw_wsm_s back{};
    ASSERT_EQ(wd_gw_wsm_read(&back), 0);
    EXPECT_TRUE(same(back, w));

    // Empty texts are stored as null rather than as encoded text, although wfb64 is still 1.
    gw_wsm_s empty{};
    ASSERT_EQ(wd_gw_wsm_write(&empty), 0);
    EXPECT_EQ(stored("gw_wsm"),
              R"({"nc_tp":0,"ssid":null,"passwd":null,"md":0,"random":0,"wfb64":1,"stat":0,)"
              R"("token":null,"region":null,"reg_key":null,"dns_prio":0 })");
    // The record is filled with the sample first, so the empty texts checked below show that the
    // read clears old content.
    back = w;
    ASSERT_EQ(wd_gw_wsm_read(&back), 0);
    EXPECT_STREQ(back.ssid, "");
    EXPECT_STREQ(back.passwd, "");
}

TEST_F(WsDbGw, OlderWorkStateHoldsPlainTexts)
{
    // Without wfb64 the texts are taken as they stand; decoding "plain net" would not give the
    // name back. Members that are absent, such as md, read as 0.
    const std::string older = R"({"nc_tp":1,"ssid":"plain net","passwd":"pw","stat":1})";
    ASSERT_EQ(wd_common_write("gw_wsm", reinterpret_cast<const u8 *>(older.c_str()),
                              static_cast<i32>(older.size() + 1)),
              0);
    gw_wsm_s back{};
    ASSERT_EQ(wd_gw_wsm_read(&back), 0);
    EXPECT_STREQ(back.ssid, "plain net");
    EXPECT_STREQ(back.passwd, "pw");
    EXPECT_EQ(back.stat, 1);
    EXPECT_EQ(back.md, 0);
}

// A stored name or password that would not fit its field is refused and
// nothing is written past the fields.
TEST_F(WsDbGw, OverlongStoredWifiTextsAreRefused)
{
    const std::string long33_b64 = "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFh";  // 33 x "a"
    const std::string pw65_plain(65, 'p');
    // The first name is 44 characters as stored but 33 once decoded, so the decoded length
    // decides. The second case has a name that fits and a password one character too long. The
    // third has no wfb64 and is measured as plain text.
    const std::string cases[] = {
        R"({"ssid":")" + long33_b64 + R"(","wfb64":1})",
        R"({"ssid":"x","passwd":")" + pw65_plain + R"(","wfb64":0})",
        R"({"ssid":")" + std::string(33, 's') + R"("})",
    };
    for (const std::string &c : cases) {
        ASSERT_EQ(wd_common_write("gw_wsm", reinterpret_cast<const u8 *>(c.c_str()),
                                  static_cast<i32>(c.size() + 1)),
                  0);
        gw_wsm_s back{};
        strcpy(back.ssid, "kept");
        EXPECT_EQ(wd_gw_wsm_read(&back), -1) << c;
        // The name must survive in the second case too, where it would have fitted: both texts
        // have to be checked before either is copied.
        EXPECT_STREQ(back.ssid, "kept") << c;
    }
}

TEST_F(WsDbGw, DescriptionWritesAllFourAttributePairs)
{
    gw_desc_if_s di{};
    di.abi = GW_ABI_PURE_GW;
    strcpy(di.id, "dev0001");
    strcpy(di.sw_ver, "1.2.3");
    strcpy(di.bv, "40.00");
    strcpy(di.pv, "2.2");
    strcpy(di.lpv, "3.3");
    strcpy(di.cadv, "1.0.3");
    strcpy(di.cdv, "1.0.0");
    strcpy(di.product_key, "pk123");
    strcpy(di.s_id, "schema9");
    di.tp = 3;
    di.attr_num = 1;
    di.attr[0].tp = 9;
    strcpy(di.attr[0].ver, "1.0.1");
    di.sync = 1;
    ASSERT_EQ(wd_gw_desc_if_write(&di), 0);
    // attr_num is 1, yet four pairs are written, the unused ones as 0 and null. Some stored names
    // differ from the fields: product_key is kept as pk and tp as dtp.
    EXPECT_EQ(
        stored("gw_di"),
        R"({"abi":2,"id":"dev0001","swv":"1.2.3","bv":"40.00","pv":"2.2","lpv":"3.3","pk":"pk123","firmk":null,)"
        R"("cadv":"1.0.3","cdv":"1.0.0","dev_swv":null,"s_id":"schema9","dtp":3,"sync":1,"attr_num":1,)"
        R"("mst_tp_0":9,"mst_ver_0":"1.0.1","mst_tp_1":0,"mst_ver_1":null,"mst_tp_2":0,"mst_ver_2":null,)"
        R"("mst_tp_3":0,"mst_ver_3":null })");
    gw_desc_if_s back{};
    ASSERT_EQ(wd_gw_desc_if_read(&back), 0);
    EXPECT_TRUE(same(back, di));
    EXPECT_EQ(wd_gw_desc_if_delete(), 0);
    // After the delete the record is absent, which the read reports as -6.
    EXPECT_EQ(wd_gw_desc_if_read(&back), -6);
}

// A stored text and the result expected from reading it.
struct DescCase {
    const char *json;
    i32 rc;
};

TEST_F(WsDbGw, DescriptionVersionAndAttributeChecks)
{
    // -1 stands for a value out of bounds, -9 for a member of the wrong type and -8 for text that
    // is not JSON. A null version is accepted, but "1..0" has an empty part and "x" has no number.
    // attr_num may be 4, the number of pairs kept, and 256 is one more than a byte can hold.
    const DescCase cases[] = {
        {R"({"swv":"1.0","dev_swv":null})", 0},
        {R"({"swv":"1..0"})", -1},
        {R"({"swv":"1.0","dev_swv":"x"})", -1},
        {R"({"attr_num":4})", 0},
        {R"({"attr_num":5})", -1},
        {R"({"abi":256})", -1},
        {R"({"id":7})", -9},
        {R"(not json)", -8},
    };
    for (const DescCase &c : cases) {
        // These texts are stored with their terminator, while the records written by the gateway
        // have none; the reader accepts both.
        ASSERT_EQ(wd_common_write("gw_di", reinterpret_cast<const u8 *>(c.json),
                                  static_cast<i32>(strlen(c.json) + 1)),
                  0);
        gw_desc_if_s back{};
        EXPECT_EQ(wd_gw_desc_if_read(&back), c.rc) << c.json;
    }
}

TEST_F(WsDbGw, ActivationRecordInStoredOrder)
{
    gw_actv_if_s ai{};
    strcpy(ai.key, "secretkey0123456");
    strcpy(ai.lckey, "localkey");
    strcpy(ai.h_url.addr, "http://h/d.json");
    strcpy(ai.h_url.ip, "127.0.0.1");
    strcpy(ai.mq_url.addr, "mq:1883");
    strcpy(ai.mq_psk.addr, "psk:8886");
    strcpy(ai.time_z, "+01:00");
    strcpy(ai.s_time_z, "[]");
    ai.cloud_cap = 5;
    ai.dy_tls_m = DYNAMIC_TLS_MODE_CERT;
    strcpy(ai.psk21_key, "psk21");
    ASSERT_EQ(wd_gw_actv_if_write(&ai), 0);
    // Each address and its IP are stored as two neighbouring members, so h_url fills h_url and
    // h_ip. The TLS mode is stored as its number, here 4.
    EXPECT_EQ(
        stored("gw_ai"),
        R"({"key":"secretkey0123456","lckey":"localkey","h_url":"http://h/d.json","h_ip":"127.0.0.1",)"
        R"("hs_url":null,"hs_ip":null,"hs_psk":null,"hs_psk_ip":null,"mqs_url":null,"mqs_ip":null,)"
        R"("mq_url":"mq:1883","mq_ip":null,"ai_sp":null,"ai_sp_ip":null,"mq_psk":"psk:8886","mq_psk_ip":null,)"
        R"("time_z":"+01:00","s_time_z":"[]","wx_app_id":null,"wx_uuid":null,"dy_tls_m":4,"cloud_cap":5,)"
        R"("psk21_key":"psk21" })");
    gw_actv_if_s back{};
    ASSERT_EQ(wd_gw_actv_if_read(&back), 0);
    EXPECT_TRUE(same(back, ai));

    // A time zone text of 257 characters does not fit its field, and the whole read fails with -1.
    const std::string too_long = R"({"s_time_z":")" + std::string(257, 'z') + R"("})";
    ASSERT_EQ(wd_common_write("gw_ai", reinterpret_cast<const u8 *>(too_long.c_str()),
                              static_cast<i32>(too_long.size() + 1)),
              0);
    EXPECT_EQ(wd_gw_actv_if_read(&back), -1);
}

TEST_F(WsDbGw, MeshKeysAndMissingMembers)
{
    gw_sigmesh_if_s si{};
    strcpy(si.net_key, "net");
    ASSERT_EQ(wd_gw_sigmesh_if_write(&si), 0);
    EXPECT_EQ(stored("gw_si"), R"({"net_key":"net","app_key":null })");
    gw_sigmesh_if_s back{};
    // The stored app_key is null, so the read must overwrite "old" with an empty text instead of
    // skipping the member.
    strcpy(back.app_key, "old");
    ASSERT_EQ(wd_gw_sigmesh_if_read(&back), 0);
    EXPECT_STREQ(back.net_key, "net");
    EXPECT_STREQ(back.app_key, "");

    // An older identity record without the factory PIN reads it as empty.
    const char older[] = R"({"uuid":"u1","auth_key":"a1"})";
    ASSERT_EQ(wd_common_write("gw_bi", reinterpret_cast<const u8 *>(older), sizeof(older)), 0);
    gw_base_if_s bi{};
    strcpy(bi.fac_pin, "stale");
    ASSERT_EQ(wd_gw_base_if_read(&bi), 0);
    EXPECT_STREQ(bi.uuid, "u1");
    EXPECT_STREQ(bi.fac_pin, "");
    // Null pointers are refused with -2 by the reader and the writer alike.
    EXPECT_EQ(wd_gw_base_if_read(nullptr), -2);
    EXPECT_EQ(wd_gw_wsm_write(nullptr), -2);
}

// A full store makes the old value give way once; when the new value still
// does not fit, the old one is written back and the failure reported.
TEST_F(WsDbGw, FullStoreKeepsTheOldValue)
{
    gw_actv_if_s old_ai{};
    strcpy(old_ai.key, "oldsecret");
    ASSERT_EQ(wd_gw_actv_if_write(&old_ai), 0);
    const std::string old_text = stored("gw_ai");
    gw_actv_if_s new_ai{};
    strcpy(new_ai.key, "newsecret");
    {
        // Two refusals use up the first write and the retry made once the old value is removed.
        // The third write, which puts the old value back, is let through.
        gw_test::FullStore full("gw_ai", 2);
        EXPECT_EQ(wd_gw_actv_if_write(&new_ai), -7424);
        // Exactly two refusals show that there was one retry and that the restoring write was not
        // refused.
        EXPECT_EQ(full.refused(), 2);
    }
    EXPECT_EQ(stored("gw_ai"), old_text);
    {
        // With one refusal the retry succeeds, so the new value replaces the old.
        gw_test::FullStore full("gw_ai", 1);
        EXPECT_EQ(wd_gw_actv_if_write(&new_ai), 0);
    }
    gw_actv_if_s back{};
    ASSERT_EQ(wd_gw_actv_if_read(&back), 0);
    EXPECT_STREQ(back.key, "newsecret");

    // With no old value there is nothing to put back.
    const gw_wsm_s w = sample_wsm();
    // Declared outside a block, so the store still counts as full for this key until the test
    // ends. The failed write must leave no record.
    gw_test::FullStore full("gw_wsm", 2);
    EXPECT_EQ(wd_gw_wsm_write(&w), -7424);
    EXPECT_EQ(stored("gw_wsm"), "<absent:-6>");
}

TEST_F(WsDbGw, SecretsNeverReachTheLog)
{
    // Capturing starts before the first write, so lines from the writes and the reads are all
    // collected.
    vexo_test::LogCapture logs;
    gw_base_if_s bi{};
    // The five secrets share the text MARK, so a single search per line covers them all.
    strcpy(bi.psk_key, "MARKPSK");
    strcpy(bi.auth_key, "MARKAUTH");
    gw_wsm_s w{};
    strcpy(w.passwd, "MARKPASS");
    gw_actv_if_s ai{};
    strcpy(ai.key, "MARKSEC");
    strcpy(ai.lckey, "MARKLOCAL");
    {
        // The failing path is run as well, since errors are where a value might be printed. Its
        // result is left unchecked, and the block ends the full state so that the same write
        // succeeds later.
        gw_test::FullStore full("gw_ai", 2);
        wd_gw_actv_if_write(&ai);
    }
    ASSERT_EQ(wd_gw_base_if_write(&bi), 0);
    ASSERT_EQ(wd_gw_wsm_write(&w), 0);
    ASSERT_EQ(wd_gw_actv_if_write(&ai), 0);
    ASSERT_EQ(wd_gw_base_if_read(&bi), 0);
    ASSERT_EQ(wd_gw_wsm_read(&w), 0);
    ASSERT_EQ(wd_gw_actv_if_read(&ai), 0);
    // Without any captured line the loop below would pass without checking anything.
    ASSERT_FALSE(logs.lines().empty());
    for (const std::string &line : logs.lines()) {
        EXPECT_EQ(line.find("MARK"), std::string::npos) << line;
    }
}

}  // namespace
