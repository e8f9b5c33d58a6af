// Pairing and the network connection of a started gateway over a real record
// store, the fake Wi-Fi and wired tables and a tick the test advances: the
// pairing token, the credentials each pairing method delivers, the pairing
// window's timers, the network connect and the aggregate network status.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "atomic_field.h"
#include "pairing_encoders.h"
#include "fake_clock.h"
#include "fake_host_tables.h"
#include "gw_cntl_priv.h"
#include "gw_test_reset.h"
#include "lan_pro_cntl.h"
#include "log_capture.h"
#include "mqc_app.h"
#include "netcfg_module.h"
#include "store_dir.h"
#include "wf_nw_cfg_priv.h"
#include "uni_module.h"
#include "vexo_iot_com_api.h"
#include "vexo_iot_wifi_api.h"
#include "vexo_ws_db.h"
#include "wait_until.h"
#include "wf_country.h"
#include "ws_db_gw.h"

namespace
{

using vexo_test::FakeWifi;
using vexo_test::FakeWired;

// The product key and firmware version go into the stored descriptor record and again into
// gw_cntl_init. start() uses the same two values for both, so the record on disk describes the
// gateway being started.
constexpr char kPk[] = "pk0123456789abcd";
constexpr char kSw[] = "1.2.3";

vexo_test::StoreDir *dir = nullptr;

std::mutex mu;
// Smart pairing's starts and stops as its controller logs them.
vexo_test::LogCapture *pairing_log = nullptr;

// Picks the number that follows "smart cfg <verb> type:" out of the captured lines, in log order:
// with verb "stop", a line holding "smart cfg stop type:2" adds 2. Lines without the key are
// skipped, so the result is empty when nothing was logged.
std::vector<u32> method_events(const char *verb)
{
    const std::string key = std::string("smart cfg ") + verb + " type:";
    std::vector<u32> out;
    for (const std::string &line : pairing_log->lines()) {
        const size_t at = line.find(key);
        if (at != std::string::npos) {
            // std::stoul stops at the first character that is not a digit, so text after the
            // number does no harm. It throws when no digit follows the key.
            out.push_back(static_cast<u32>(std::stoul(line.substr(at + key.size()))));
        }
    }
    return out;
}
// The LAN server's starts as the real server logs them: 0 normal, 1 WeChat
// mode, -1 a start while one runs already.
vexo_test::LogCapture *lan_log = nullptr;
std::vector<int> lan_inits()
{
    std::vector<int> seen;
    for (const std::string &line : lan_log->lines()) {
        if (line.find("VEXO Mode, start VEXO thread to listen Lan") != std::string::npos) {
            seen.push_back(0);
        } else if (line.find("Wechat Mode, start WeChat thread to listen Lan") != std::string::npos) {
            seen.push_back(1);
        } else if (line.find("lan is inited before") != std::string::npos) {
            seen.push_back(-1);
        }
    }
    return seen;
}
// Counts refused starts (-1) as well as real ones. Tests use the difference between two counts to
// see that a connect was attempted, even when a server was running already.
size_t lan_init_count()
{
    return lan_inits().size();
}
// Stops a LAN server that an earlier step started.
void stop_lan_server()
{
    // The exit is only a request here: the wait below polls until the server reports that it no
    // longer runs. A start made before that could be logged as -1 instead of a fresh start.
    lan_pro_cntl_exit();
    ASSERT_TRUE(vexo_test::wait_until([] { return lan_pro_cntl_is_running() == 0; }));
}

// Written by on_drain when the message is handled and polled by the waiting test, hence atomic.
std::atomic<bool> drained{false};
// 0xFFFF means that no message has been registered yet. stop_gateway() checks for it before it
// posts, and SetUpTestSuite replaces it with the real id.
msg_id drain_id = 0xFFFF;
void on_drain(msg_entry_s *)
{
    drained = true;
}

// Everything posted to "cmmod" before this has run.
void drain()
{
    // Cleared before the post: a value left true by an earlier drain would end the wait at once. A
    // message that a handler posts while this drain runs may land behind the marker and need
    // another drain.
    drained = false;
    ASSERT_EQ(cmmod_post_msg(drain_id, nullptr, 0), 0);
    ASSERT_TRUE(vexo_test::wait_until([] { return drained.load(); }));
}

// Messages still queued run before the record is torn down under them.
void stop_gateway()
{
    // Without a registered id there is no marker message to post, so the drain is skipped and the
    // gateway is stopped directly.
    if (drain_id != 0xFFFF) {
        drain();
    }
    vexo_test::gw_test_stop_gateway();
}

// Returns a snapshot of the work state the running gateway holds in memory. Compare it with
// stored_wsm(), which reads the record in the store: the two may differ on purpose, as when the
// short pairing timer changes the stored type alone.
gw_wsm_s memory_wsm()
{
    gw_wsm_s w;
    gw_cntl_copy_wsm(&w);
    return w;
}

gw_wsm_s stored_wsm()
{
    // Starts zeroed, and the check below is an EXPECT because a function that returns a value
    // cannot use ASSERT. A failed read therefore marks the test as failed and goes on.
    gw_wsm_s w = {};
    EXPECT_EQ(wd_gw_wsm_read(&w), 0);
    return w;
}

netcfg_cred_s cred_of(const char *ssid, const char *passwd, const char *token)
{
    netcfg_cred_s c = {};
    // A text as long as its array is copied without a terminating NUL. The length beside it comes
    // from strnlen with the same bound, so it stays right in that case too.
    strncpy(c.ssid, ssid, sizeof(c.ssid));
    c.ssid_len = static_cast<u8>(strnlen(c.ssid, sizeof(c.ssid)));
    strncpy(c.passwd, passwd, sizeof(c.passwd));
    c.passwd_len = static_cast<u8>(strnlen(c.passwd, sizeof(c.passwd)));
    strncpy(c.token, token, sizeof(c.token));
    c.token_len = static_cast<u8>(strnlen(c.token, sizeof(c.token)));
    return c;
}

// What start() varies in the stored records. Tests fill it by position, as in start({GW_NC_TP_AP},
// 2, ...), so nc_tp has to stay the first field; the defaults give a gateway in smart pairing that
// is not activated and has no network.
struct Stored {
    u8 nc_tp = GW_NC_TP_SMART;
    u8 md = 0;
    u8 stat = 0;
    const char *ssid = "";
    const char *passwd = "";
    const char *ap_passwd = "";
};

class GwNw : public ::testing::Test
{
   protected:
    static void SetUpTestSuite()
    {
        // Comes first because the next call hands the directory's path to the library as its
        // storage location.
        dir = new vexo_test::StoreDir();
        ASSERT_EQ(vexo_iot_init_params((dir->path() + "/").c_str(), nullptr), 0);
        // From here on the tick stands at 1000000 until a test advances it, so the pairing timers
        // expire when a test says so.
        vexo_test::fake_clock_install(1000000);
        // The record's ids are 0 before the first start; marked unused, the
        // first stop leaves this suite's own message alone.
        vexo_test::gw_test_stop_gateway();
        ASSERT_EQ(cmmod_reg_msgcb(on_drain, &drain_id), 0);
        // The captures live as long as the suite and are cleared by SetUp, so each test reads its
        // own lines.
        pairing_log = new vexo_test::LogCapture();
        lan_log = new vexo_test::LogCapture();
    }
    // Takes things down from the users to what they use: gateway, pairing, LAN server and cloud
    // session first, then the log captures, the fake tables, the clock and last the store
    // directory.
    static void TearDownTestSuite()
    {
        stop_gateway();
        // Runs what stopping the gateway may have posted before the pairing module is taken away.
        drain();
        (void)netcfg_stop(0);
        (void)netcfg_module_uninit();
        stop_lan_server();
        // An activated start brought up the cloud session, whose thread asks
        // the wired fake for the station; it ends before the fakes go.
        mqc_app_quit();
        delete pairing_log;
        pairing_log = nullptr;
        delete lan_log;
        lan_log = nullptr;
        FakeWifi::instance().uninstall();
        FakeWired::instance().uninstall();
        vexo_test::fake_clock_uninstall();
        delete dir;
        dir = nullptr;
    }
    // Also called directly by table tests that need a new gateway for each row, so it must work
    // repeatedly within one test and while a gateway is running.
    void SetUp() override
    {
        stop_gateway();
        // Each test's gateway creates its own pairing registry; a method
        // still running would outlive it.
        drain();
        (void)netcfg_stop(0);
        (void)netcfg_module_uninit();
        // Comes after the gateway has stopped, so that the old one is not running on records that
        // vanish. start() then writes a full new set.
        vexo_test::gw_test_delete_records();
        FakeWifi::instance().reset();
        FakeWifi::instance().install();
        FakeWired::instance().reset();
        FakeWired::instance().install();
        // Puts back what tests change: the window length, fast-connect mode, the pairing random
        // and the interface in use. With 900 s the window stays far from its end in a test that
        // advances the clock by a few seconds.
        set_wf_cfg_timeout(900);
        set_wf_is_fast_conn_mode(0);
        vexo_test::airkiss_pairing_with_random(-1);
        vexo::field_store(&get_gw_cntl()->current_net, static_cast<u8>(GW_CUR_NET_WIRED));
        pairing_log->clear();
        // The server is stopped before its log is cleared. The first start in a test then shows as
        // 0 or 1; with a server left running it would show as -1.
        stop_lan_server();
        lan_log->clear();
    }

    // A pure gateway with this work state, started with the method.
    static void start(const Stored &s, u8 mthd, u8 start_md = GW_WF_START_SMART, u32 station_ap = 0)
    {
        gw_base_if_s bi = {};
        strcpy(bi.uuid, "uuid0001");
        strcpy(bi.auth_key, "AUTHMARKER-0001");
        strcpy(bi.psk_key, "PSKMARKER-0001");
        strcpy(bi.ap_ssid, "gw-ap");
        strcpy(bi.ap_passwd, s.ap_passwd);
        strcpy(bi.country_code, "JP");
        ASSERT_EQ(wd_gw_base_if_write(&bi), 0);
        gw_wsm_s wsm = {};
        wsm.nc_tp = s.nc_tp;
        wsm.md = s.md;
        wsm.stat = s.stat;
        strcpy(wsm.ssid, s.ssid);
        strcpy(wsm.passwd, s.passwd);
        // SecretsNeverReachTheLog searches the log for these token and key texts, and for the
        // marker keys above and below. Change them there too, or that test looks for texts that no
        // longer exist.
        strcpy(wsm.token, "tokMARK1");
        strcpy(wsm.region, "AY");
        strcpy(wsm.reg_key, "KMRK");
        ASSERT_EQ(wd_gw_wsm_write(&wsm), 0);
        const std::string mode = std::to_string(start_md);
        // The start mode is stored as decimal text, and size() + 1 stores the terminating NUL with
        // it.
        ASSERT_EQ(wd_common_write("wf_start_md", reinterpret_cast<const u8 *>(mode.c_str()), mode.size() + 1), 0);
        const gw_desc_if_s di = vexo_test::gw_test_current_desc(GW_ABI_PURE_GW, kPk, kSw);
        ASSERT_EQ(wd_gw_desc_if_write(&di), 0);
        gw_actv_if_s ai = {};
        // Keys and endpoints exist for an activated gateway alone. For the others the record is
        // still written, with all its fields zero.
        if (s.stat >= GW_WSM_ACTIVATED) {
            strcpy(ai.key, "SECKEYMARKER-001");
            strcpy(ai.lckey, "LCKEYMARKER-001");
            strcpy(ai.h_url.addr, "http://a.example");
            strcpy(ai.hs_url.addr, "https://a.example");
            strcpy(ai.mq_url.addr, "mq.example");
            strcpy(ai.mqs_url.addr, "mqs.example");
            strcpy(ai.time_z, "+08:00");
        }
        ASSERT_EQ(wd_gw_actv_if_write(&ai), 0);
        gw_init_info_s info = {};
        info.abi = GW_ABI_PURE_GW;
        info.mthd = mthd;
        info.wf_start_md = start_md;
        info.station_ap_mode = station_ap;
        ASSERT_EQ(gw_cntl_init(&info, kPk, nullptr, kSw, nullptr, 0, nullptr, 0), 0);
        // The start continues in messages on "cmmod"; without this wait a test could look at the
        // state before they have run.
        drain();
    }
};

// A 14-character text is cut as 2 + 8 + 4: "AYtok12345KEY1" gives region "AY", token "tok12345"
// and key "KEY1". Shorter texts leave the later parts empty.
TEST_F(GwNw, TokenTextSplitsIntoRegionTokenAndKey)
{
    start({}, 1);
    struct Case {
        const char *text;
        i32 rc;
        const char *region;
        const char *token;
        const char *reg_key;
    };
    // The rows build on each other: the two refused texts expect the region "A" and the empty
    // token left by the row before them, so their order matters.
    const Case cases[] = {
        {"AYtok12345KEY1", 0, "AY", "tok12345", "KEY1"},
        {"EUtok12345KEY1xy", 0, "EU", "tok12345", "KEY1"},  // 16: the rest is ignored
        {"AYtok", 0, "AY", "tok", ""},                     // never beyond the text
        {"A", 0, "A", "", ""},
        {"AYtok12345KEY1xyz", -1, "A", "", ""},  // 17: refused, the earlier values stay
        {nullptr, -2, "A", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text == nullptr ? "NULL" : c.text);
        // Taken anew for each row because the server keeps running and the count only grows. From
        // the second bind on, the attempt may be logged as -1, which counts just the same.
        const size_t conns = lan_init_count();
        EXPECT_EQ(gw_user_token_bind(c.text), c.rc);
        const gw_wsm_s w = memory_wsm();
        EXPECT_STREQ(w.region, c.region);
        EXPECT_STREQ(w.token, c.token);
        EXPECT_STREQ(w.reg_key, c.reg_key);
        drain();
        EXPECT_EQ(lan_init_count() - conns, c.rc == 0 ? 1u : 0u) << "a bound token connects";
    }

    // WeChat pairing takes any text, NULL too, and keeps the pairing random.
    netcfg_cred_s cred = cred_of("home", "pw", "ignored");
    // This result type switches the gateway to the WeChat pairing type, which is what makes the
    // next bind ignore its text.
    __nw_cfg_fin_cb(&cred, NETCFG_AIRKISS_RESULT);
    drain();  // pairing stops: the decoder is the test's again
    vexo_test::airkiss_pairing_with_random(77);
    // With the server from the cases above still running, the next start would be logged as -1 and
    // its mode could not be seen.
    stop_lan_server();
    EXPECT_EQ(gw_user_token_bind(nullptr), 0);
    const gw_wsm_s w = memory_wsm();
    EXPECT_EQ(w.nc_tp, GW_NC_TP_WECHAT);
    EXPECT_STREQ(w.token, "wx");
    EXPECT_EQ(w.random, 77);
    drain();
    EXPECT_EQ(lan_inits().back(), 1) << "WeChat pairing starts the LAN server in WeChat mode";
}

TEST_F(GwNw, SmartPairingResultsStoreTheirPairingType)
{
    start({}, 1);
    // The delivered result type decides the pairing type that is stored. The unknown value 0x12345
    // shows the fallback: it ends as closed smart pairing, like NETCFG_SMART itself.
    const std::pair<u32, u8> cases[] = {
        {NETCFG_AP, GW_NC_TP_AP_CLOSED},
        {NETCFG_SMART_BESIDE_AP, GW_NC_TP_CONCURRENT_CLOSED},
        {NETCFG_AP_BESIDE_SNIFF, GW_NC_TP_CONCURRENT_CLOSED},
        {NETCFG_AIRKISS_RESULT, GW_NC_TP_WECHAT},
        {NETCFG_SMART, GW_NC_TP_SMART_CLOSED},
        {0x12345, GW_NC_TP_SMART_CLOSED},
    };
    for (const auto &[type, nc_tp] : cases) {
        SCOPED_TRACE(type);
        // Lets the stop posted by the previous case take effect before the handler's started flag
        // is read.
        drain();
        // Smart pairing runs again (an earlier case stopped it).
        if (netcfg_module_get_handler(NETCFG_SMART)->started == 0) {
            ASSERT_EQ(netcfg_start(NETCFG_SMART, [](const netcfg_cred_s *, u32) { return i32{0}; }, nullptr), 0);
            drain();
        }
        // Drops the stops of earlier cases, so the check at the end sees this case's stop alone.
        pairing_log->clear();
        // The token text splits into "EU", "tokABCDE" and "KEY2". The WeChat case stores "wx" in
        // place of the token.
        netcfg_cred_s cred = cred_of("home-net", "secret-pass", "EUtokABCDEKEY2");
        __nw_cfg_fin_cb(&cred, type);
        const gw_wsm_s w = memory_wsm();
        EXPECT_EQ(w.nc_tp, nc_tp);
        EXPECT_STREQ(w.ssid, "home-net");
        EXPECT_STREQ(w.passwd, "secret-pass");
        EXPECT_STREQ(w.token, nc_tp == GW_NC_TP_WECHAT ? "wx" : "tokABCDE");
        EXPECT_EQ(get_gw_cntl()->cur_netcfg_type, type);
        drain();
        std::lock_guard<std::mutex> lock(mu);
        EXPECT_EQ(method_events("stop"), std::vector<u32>({NETCFG_SMART})) << "every started method stops";
    }
    __nw_cfg_fin_cb(nullptr, NETCFG_SMART);  // nothing happens
}

TEST_F(GwNw, SoftApResultsStopTheApAndStoreTheirPairingType)
{
    start({GW_NC_TP_AP}, 2, GW_WF_START_AP);
    EXPECT_EQ(__gw_ap_nw_cfg_proc(nullptr, NETCFG_AP), -2);
    netcfg_cred_s cred = cred_of("home-net", "secret-pass", "AYtok12345KEY1");

    // Queues one failure: the next ap_stop returns -7 and the later ones succeed again.
    FakeWifi::instance().queue_results("ap_stop", {-7});
    EXPECT_EQ(__gw_ap_nw_cfg_proc(&cred, NETCFG_AP), -7);
    EXPECT_EQ(memory_wsm().nc_tp, GW_NC_TP_AP) << "a soft AP that does not stop keeps the pairing";
    EXPECT_STREQ(memory_wsm().ssid, "");

    for (const auto &[type, nc_tp] : {std::pair<u32, u8>{NETCFG_AP_BESIDE_SNIFF, GW_NC_TP_CONCURRENT_CLOSED},
                                      std::pair<u32, u8>{NETCFG_AP, GW_NC_TP_AP_CLOSED}}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(__gw_ap_nw_cfg_proc(&cred, type), 0);
        EXPECT_EQ(memory_wsm().nc_tp, nc_tp);
        EXPECT_EQ(get_gw_cntl()->cur_netcfg_type, type);
    }
    // One failed stop and two successful ones. The call without credentials adds none, so it is
    // refused before the soft AP is touched.
    EXPECT_EQ(FakeWifi::instance().count("ap_stop"), 3u);

    // The bound token connects: the station joins the delivered network.
    drain();
    // Read after the drain because the bind posts the connect and does not join within the call.
    const auto joins = FakeWifi::instance().calls("station_connect");
    ASSERT_FALSE(joins.empty());
    EXPECT_EQ(joins.back().texts, std::vector<std::string>({"home-net", "secret-pass"}));
}

TEST_F(GwNw, OnlyPairingTypesOfDeliveredCredentialsAreStored)
{
    start({}, 1);
    netcfg_cred_s cred = cred_of("home-net", "secret-pass", "AYtok12345KEY1");
    EXPECT_EQ(__gw_nw_cfg_fin_proc(GW_NC_TP_SMART_CLOSED, nullptr), -2);
    for (int nc_tp = 0; nc_tp <= 12; ++nc_tp) {
        SCOPED_TRACE(nc_tp);
        // Of 0 to 12, the types 3, 4, 5, 9, 11 and 12 are taken. The condition has no upper limit,
        // which the call with 255, the largest u8, checks after the loop.
        const bool accepted = nc_tp == 3 || nc_tp == 4 || nc_tp == 5 || nc_tp == 9 || nc_tp >= 11;
        // A refused type must leave the last accepted one in place: 6, 7 and 8 still find 5, and
        // 10 still finds 9.
        const u8 before = memory_wsm().nc_tp;
        EXPECT_EQ(__gw_nw_cfg_fin_proc(static_cast<u8>(nc_tp), &cred), accepted ? 0 : -2);
        EXPECT_EQ(memory_wsm().nc_tp, accepted ? nc_tp : before);
    }
    EXPECT_EQ(__gw_nw_cfg_fin_proc(255, &cred), 0);
}

// The SSID and password are stored before the token is judged, so the rows with a bad token return
// an error and still expect "home" and "pw" in memory.
TEST_F(GwNw, DeliveredTextsAreBoundedByTheirArrays)
{
    start({}, 1);
    struct Case {
        const char *name;
        netcfg_cred_s cred;
        i32 rc;
        std::string ssid;
        std::string passwd;
    };
    netcfg_cred_s full = {};
    memset(full.ssid, 'S', sizeof(full.ssid));  // 33 characters, no NUL
    // Longer than the 33-byte array. The expected result is 32 characters, which leaves the last
    // byte of the stored text for its NUL; the password is cut from 65 to 64 in the same way.
    full.ssid_len = 200;
    memset(full.passwd, 'P', sizeof(full.passwd));
    full.passwd_len = 65;
    strcpy(full.token, "AYtok12345KEY1");
    netcfg_cred_s no_pass = cred_of("home", "left-over", "AYtok12345KEY1");
    // The length outranks the text: "left-over" is still in the array, yet an empty password is
    // expected.
    no_pass.passwd_len = 0;
    netcfg_cred_s long_token = cred_of("home", "pw", "");
    // Seventeen characters are one more than the longest token text that is accepted, so this
    // gives -1, while the empty token below gives -2.
    memset(long_token.token, 'T', sizeof(long_token.token));  // 17 characters, no NUL
    netcfg_cred_s no_token = cred_of("home", "pw", "");
    const Case cases[] = {
        {"texts filling their arrays", full, 0, std::string(32, 'S'), std::string(64, 'P')},
        {"password length 0", no_pass, 0, "home", ""},
        {"token of 17 characters", long_token, -1, "home", "pw"},
        {"no token", no_token, -2, "home", "pw"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(__gw_nw_cfg_fin_proc(GW_NC_TP_SMART_CLOSED, &c.cred), c.rc);
        const gw_wsm_s w = memory_wsm();
        EXPECT_EQ(std::string(w.ssid), c.ssid);
        EXPECT_EQ(std::string(w.passwd), c.passwd);
    }
}

TEST_F(GwNw, SmartPairingStartsWithTheSoftApItMayOpen)
{
    struct Case {
        const char *name;
        const char *ap_passwd;
        const char *user_ssid;
        std::string ssid;
        // Compared with the md field of the soft-AP configuration: 0 for the row without a
        // password, 3 for the rows that have one.
        u32 security;
    };
    // The host's own soft-AP name outranks the stored one (set last: it is
    // kept for the life of the process).
    const Case cases[] = {
        {"stored name, open", "", nullptr, "gw-ap", 0},
        {"stored name with password", "ap-pass-1", nullptr, "gw-ap", 3},
        {"host's own name", "", "host-ap", "host-ap", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each row a new gateway and an empty pairing log; otherwise a start logged by the
        // previous row would satisfy the wait below at once.
        SetUp();
        // The host's name must be set before the start, since the start is what opens pairing with
        // the soft AP's configuration.
        if (c.user_ssid != nullptr) {
            ASSERT_EQ(vexo_iot_set_user_def_ap_if(c.user_ssid, "host-pass"), 0);
        }
        Stored s;
        s.ap_passwd = c.ap_passwd;
        start(s, 1);
        // The registry runs the start later on "cmmod".
        ASSERT_TRUE(vexo_test::wait_until([] { return !method_events("start").empty(); }));
        drain();
        // Exact equality also shows that pairing was started once and not twice.
        ASSERT_EQ(method_events("start"), std::vector<u32>({NETCFG_SMART}));
        wifi_ap_cfg_s cfg{};
        ASSERT_TRUE(vexo::netcfg::controller_ap_cfg(&cfg));
        EXPECT_EQ(std::string(cfg.ssid), c.ssid);
        EXPECT_EQ(cfg.s_len, c.ssid.size());
        EXPECT_EQ(cfg.md, c.security);
    }
}

TEST_F(GwNw, ShortWindowStoresTheClosedTypeForTheNextStart)
{
    // Method 1: a restart more than 10 s into pairing starts in low power.
    start({GW_NC_TP_SMART}, 1);
    // One tick short of the 10 s limit: 9999 must leave the stored type alone, and the single tick
    // after it brings the total to 10000 and fires the timer.
    vexo_test::fake_clock_advance(9999);
    drain();
    EXPECT_EQ(stored_wsm().nc_tp, GW_NC_TP_SMART);
    vexo_test::fake_clock_advance(1);
    ASSERT_TRUE(vexo_test::wait_until([] { return stored_wsm().nc_tp == GW_NC_TP_IDLE; }));
    EXPECT_EQ(memory_wsm().nc_tp, GW_NC_TP_SMART) << "the pairing in progress goes on";

    stop_gateway();
    // Forgets the calls of the first start, so the work mode read at the end was set by the second
    // one.
    FakeWifi::instance().forget();
    // Starts by hand and not through start(), which would write a new work state over the idle
    // type that the timer stored and this second start has to read.
    gw_init_info_s info = {};
    info.abi = GW_ABI_PURE_GW;
    info.mthd = 1;
    info.wf_start_md = GW_WF_START_SMART;
    ASSERT_EQ(gw_cntl_init(&info, kPk, nullptr, kSw, nullptr, 0, nullptr, 0), 0);
    drain();
    EXPECT_EQ(memory_wsm().nc_tp, GW_NC_TP_IDLE);
    const auto modes = FakeWifi::instance().calls("set_work_mode");
    ASSERT_FALSE(modes.empty());
    EXPECT_EQ(modes.back().nums[0], WWM_LOWPOWER);
}

TEST_F(GwNw, WindowEndClosesPairingByMethodAndActivation)
{
    struct Case {
        const char *name;
        u8 mthd;
        u8 stat;
        u8 memory_nc_tp;  // after the window
        u8 stored_nc_tp;
        bool lowpower;
        bool connects;
    };
    // Method 2's short timer stores the idle type first. An activated
    // gateway with its endpoints starts its cloud session at once, and that
    // start stops the pairing and both window timers: the window never ends.
    const Case cases[] = {
        {"method 2, activated", 2, GW_WSM_ACTIVATED, GW_NC_TP_SMART, GW_NC_TP_SMART, false, false},
        {"method 2, not activated", 2, GW_WSM_UNREGISTERED, GW_NC_TP_IDLE, GW_NC_TP_IDLE, true, false},
        {"method 1", 1, GW_WSM_UNREGISTERED, GW_NC_TP_IDLE, GW_NC_TP_IDLE, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Thirty seconds is below the minimum and is raised to one minute, so the window ends at
        // 60000 and 59999 is the last tick inside it.
        set_wf_cfg_timeout(30);
        Stored s;
        s.stat = c.stat;
        start(s, c.mthd);
        if (c.stat >= GW_WSM_ACTIVATED) {
            // The activated start's stop comes two messages after the start's
            // own (network connect, then activated): the clock moves on only
            // once it has stopped the pairing and its timers. An activated
            // gateway has no pairing registry, so only its log line shows it.
            ASSERT_TRUE(lan_log->wait_for("stop smt cfg mthd"));
            drain();
        }
        // Cleared after the activated start has already stopped its pairing, so the stops counted
        // below belong to the window's end.
        pairing_log->clear();
        const size_t conns = lan_init_count();
        FakeWifi::instance().forget();
        vexo_test::fake_clock_advance(59999);
        drain();
        EXPECT_EQ(memory_wsm().nc_tp, GW_NC_TP_SMART) << "the window is 60 s";
        vexo_test::fake_clock_advance(1);
        // For the activated row the expected type is the one already in memory, so this returns at
        // once and the drain after it gives posted messages their turn. The other rows really wait
        // for the change to idle.
        ASSERT_TRUE(vexo_test::wait_until([&] { return memory_wsm().nc_tp == c.memory_nc_tp; }));
        drain();
        EXPECT_EQ(stored_wsm().nc_tp, c.stored_nc_tp);
        EXPECT_EQ(stored_wsm().stat, c.stat);
        EXPECT_EQ(FakeWifi::instance().count("set_work_mode") > 0, c.lowpower);
        EXPECT_EQ(lan_init_count() - conns, c.connects ? 1u : 0u);
        const std::vector<u32> expected_stops =
            c.stat >= GW_WSM_ACTIVATED ? std::vector<u32>{} : std::vector<u32>({NETCFG_SMART});
        EXPECT_EQ(method_events("stop"), expected_stops) << "the running smart pairing stops once";
    }
}

TEST_F(GwNw, WindowLengthIsAtLeastOneMinute)
{
    // Values below 60 are raised to 60000 ms. The last row keeps the product within 32 bits:
    // 4294967295 s becomes 4294967000 ms, the largest whole number of seconds that fits.
    const std::pair<u32, u32> cases[] = {
        {0, 60000}, {30, 60000}, {60, 60000}, {61, 61000}, {900, 900000}, {UINT32_MAX, (UINT32_MAX / 1000) * 1000},
    };
    for (const auto &[seconds, ms] : cases) {
        SCOPED_TRACE(seconds);
        vexo_iot_wf_timeout_set(seconds);
        EXPECT_EQ(vexo::gw::wf_cfg_window_ms(), ms);
    }
}

// Sets one combination of interface, pairing type, Wi-Fi mode and link at a time and asks for the
// status directly. No cloud session is up, so the best answer here is GW_NW_LAN.
TEST_F(GwNw, AggregateStatusFollowsTheInterfaceInUse)
{
    start({GW_NC_TP_SMART_CLOSED}, 1);
    struct Case {
        const char *name;
        u8 current_net;
        u8 nc_tp;
        wifi_work_mode_e mode;
        wifi_station_stat_e station;
        i32 mode_rc;
        u32 wired;
        i32 wired_rc;
        u8 expected;
    };
    // The Wi-Fi rows that expect offline have the wired link up, and a wired row that expects
    // offline has the station linked. A status that looked at the wrong interface would therefore
    // fail.
    const Case cases[] = {
        {"wifi low power", 1, GW_NC_TP_SMART_CLOSED, WWM_LOWPOWER, 6, 0, 1, 0, GW_NW_OFFLINE},
        {"wifi concurrent pairing (13)", 1, GW_NC_TP_CONCURRENT, WWM_STATION, 6, 0, 1, 0, GW_NW_OFFLINE},
        {"wifi station linked (6)", 1, GW_NC_TP_SMART_CLOSED, WWM_STATION, 6, 0, 0, 0, GW_NW_LAN},
        {"wifi station and AP linked (4)", 1, GW_NC_TP_SMART_CLOSED, WWM_STATIONAP, 6, 0, 0, 0, GW_NW_LAN},
        {"wifi station not linked (5)", 1, GW_NC_TP_SMART_CLOSED, WWM_STATION, 1, 0, 1, 0, GW_NW_OFFLINE},
        {"wifi status unreadable", 1, GW_NC_TP_SMART_CLOSED, WWM_STATION, 6, -3, 1, 0, GW_NW_OFFLINE},
        {"wired link up, wifi ignored", 0, GW_NC_TP_SMART_CLOSED, WWM_LOWPOWER, 0, 0, 1, 0, GW_NW_LAN},
        {"wired link down, wifi linked", 0, GW_NC_TP_SMART_CLOSED, WWM_STATION, 6, 0, 0, 0, GW_NW_OFFLINE},
        {"wired table reports no link", 0, GW_NC_TP_SMART_CLOSED, WWM_STATION, 6, 0, 0, 0, GW_NW_OFFLINE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vexo::field_store(&get_gw_cntl()->current_net, c.current_net);
        // The pairing type belongs to the work state, which is changed under the control lock;
        // current_net is a single field stored through field_store without it.
        gw_cntl_lock();
        get_gw_cntl()->gw_wsm.nc_tp = c.nc_tp;
        gw_cntl_unlock();
        auto wifi = FakeWifi::instance().state();
        // Changes a copy of the present state, so the fields this test does not name keep their
        // values.
        wifi.mode = c.mode;
        wifi.station = c.station;
        FakeWifi::instance().set_state(wifi);
        // Set for each row, zero included, so that the -3 of the unreadable row does not carry
        // over into the next one.
        FakeWifi::instance().set_result("get_work_mode", c.mode_rc);
        auto wired = FakeWired::instance().state();
        wired.station_conn = c.wired != 0;
        FakeWired::instance().set_state(wired);
        FakeWired::instance().set_result("get_nw_stat", c.wired_rc);
        EXPECT_EQ(get_gw_nw_status(), c.expected);
    }

    // A host without a wired table is never online while the wired
    // interface is the one in use, whatever its Wi-Fi does.
    FakeWired::instance().uninstall();
    // SetUp installs the wired table again, so taking it out above does not affect later tests.
    vexo::field_store(&get_gw_cntl()->current_net, static_cast<u8>(GW_CUR_NET_WIRED));
    EXPECT_EQ(get_gw_nw_status(), GW_NW_OFFLINE);
}

TEST_F(GwNw, NetworkConnectJoinsTheStoredStation)
{
    Stored s;
    s.nc_tp = GW_NC_TP_SMART_CLOSED;
    s.ssid = "home-net";
    s.passwd = "secret-pass";
    auto wifi = FakeWifi::instance().state();
    // The station starts in sniffer mode, so the WWM_STATION expected below can only come from the
    // connect itself.
    wifi.mode = WWM_SNIFFER;
    FakeWifi::instance().set_state(wifi);
    start(s, 1);
    auto joins = FakeWifi::instance().calls("station_connect");
    ASSERT_EQ(joins.size(), 1u);
    EXPECT_EQ(joins[0].texts, std::vector<std::string>({"home-net", "secret-pass"}));
    EXPECT_EQ(FakeWifi::instance().state().mode, WWM_STATION);
    EXPECT_EQ(lan_inits(), std::vector<int>({0}));

    // Fast-connect mode leaves the join to the platform.
    set_wf_is_fast_conn_mode(1);
    // A bind triggers the network connect again. The join count stays at 1, so this connect did
    // not call station_connect.
    ASSERT_EQ(gw_user_token_bind("AYtok12345KEY1"), 0);
    drain();
    EXPECT_EQ(FakeWifi::instance().count("station_connect"), 1u);
    set_wf_is_fast_conn_mode(0);

    // A station already linked is not joined again.
    wifi = FakeWifi::instance().state();
    // The state was read again just above because the connect has changed the mode; writing back
    // the copy from before the start would return the fake to sniffer mode.
    wifi.station = 6;
    FakeWifi::instance().set_state(wifi);
    ASSERT_EQ(gw_user_token_bind("AYtok12345KEY1"), 0);
    drain();
    EXPECT_EQ(FakeWifi::instance().count("station_connect"), 1u);

    // New credentials only for an activated gateway.
    EXPECT_EQ(gw_wifi_modify_and_conn(nullptr, "x"), -2);
    // The call has valid arguments but the gateway is not activated yet, so it is refused with -1;
    // a missing SSID gives -2.
    EXPECT_EQ(gw_wifi_modify_and_conn("other-net", "x"), -1);
    gw_cntl_set_wsm_stat(GW_WSM_ACTIVATED);
    // The fake still reports a linked station from the step before, and a linked station is not
    // joined again, so the link is taken down first.
    wifi.station = 0;
    FakeWifi::instance().set_state(wifi);
    // A missing password stands for an open network: an empty text is stored and passed to the
    // join.
    ASSERT_EQ(gw_wifi_modify_and_conn("other-net", nullptr), 0);
    drain();
    EXPECT_STREQ(stored_wsm().ssid, "other-net");
    EXPECT_STREQ(stored_wsm().passwd, "");
    joins = FakeWifi::instance().calls("station_connect");
    ASSERT_EQ(joins.size(), 2u);
    EXPECT_EQ(joins[1].texts, std::vector<std::string>({"other-net", ""}));
}

TEST_F(GwNw, CountryIndexOfTheStoredCountry)
{
    start({}, 1);
    // Takes the country from the base record that start() wrote.
    EXPECT_EQ(vexo_wifi_get_country_code(), 2);  // "JP"
    // An unknown country such as "DE" and a missing text both give index 0, the same as "CN".
    const std::pair<const char *, i32> cases[] = {{"CN", 0}, {"US", 1}, {"JP", 2}, {"EU", 3}, {"DE", 0}, {nullptr, 0}};
    for (const auto &[text, index] : cases) {
        EXPECT_EQ(wf_get_country_code(text), index);
    }
}

TEST_F(GwNw, SecretsNeverReachTheLog)
{
    // Created before the start, so the lines written while the records are loaded are searched as
    // well.
    vexo_test::LogCapture log;
    Stored s;
    s.nc_tp = GW_NC_TP_SMART;
    s.stat = GW_WSM_ACTIVATED;
    s.ap_passwd = "APPASSMARKER";
    start(s, 2);
    netcfg_cred_s cred = cred_of("home-net", "WIFIPASSMARKER", "AYTOKMARKREGK");
    // The same credentials go in through smart pairing, the soft AP, a direct bind and the host's
    // own call, because each of these paths may log what it received.
    __nw_cfg_fin_cb(&cred, NETCFG_SMART);
    EXPECT_EQ(__gw_ap_nw_cfg_proc(&cred, NETCFG_AP), 0);
    ASSERT_EQ(gw_user_token_bind("AYTOKMARKREGK"), 0);
    ASSERT_EQ(vexo_iot_gw_wf_user_cfg("home-net", "WIFIPASSMARKER", "AYTOKMARKREGK"), 0);
    drain();
    // With an empty capture the zero counts below would prove nothing. The search for the network
    // name at the end guards against the same thing.
    ASSERT_FALSE(log.lines().empty());
    // Beginnings of the stored values, without their numeric endings where they have one, so a
    // value that is logged cut short is still found.
    for (const char *secret : {"AUTHMARKER", "PSKMARKER", "APPASSMARKER", "WIFIPASSMARKER", "TOKMARK", "REGK",
                               "tokMARK1", "KMRK", "SECKEYMARKER", "LCKEYMARKER"}) {
        EXPECT_EQ(log.count(secret), 0) << secret;
    }
    EXPECT_GT(log.count("home-net"), 0) << "the network name is logged";
}

}  // namespace

#include "vexo_settings.h"

namespace
{

TEST_F(GwNw, FactoryStoreKeyComesFromTwoSettings)
{
    vexo_test::LogCapture log;
    ASSERT_EQ(vexo_settings_set("mf.key_base", "not-hex"), 0);
    EXPECT_EQ(mf_kv_init(), -2);
    // Takes the bad value out again, so the next call gets past the key and reaches the store.
    ASSERT_EQ(vexo_settings_set("mf.key_base", nullptr), 0);
    // No storage table here: the store's failure is logged and returned.
    EXPECT_NE(mf_kv_init(), 0);
    // One line from two calls: the call with the bad key returned -2 before it tried the store.
    EXPECT_EQ(log.count("simple_flash_app_init err"), 1);
}

}  // namespace

#include "gw_prod.h"

namespace
{

// The start clears the control record; the OEM flag the host gave before
// it survives, and one given later waits for the next start.
TEST_F(GwNw, OemFlagGivenBeforeTheStartIsCopiedByIt)
{
    // Has to precede start(), whose gw_cntl_init copies the flag into the fresh control record.
    // The later gw_oem_set(0) leaves that copy at 1 until the gateway is started again.
    gw_oem_set(1);
    start({}, 1);
    EXPECT_EQ(gw_cntl_get_flag(GW_FLAG_OEM), 1);
    gw_oem_set(0);
    EXPECT_EQ(gw_cntl_get_flag(GW_FLAG_OEM), 1);
    stop_gateway();
    start({}, 1);
    EXPECT_EQ(gw_cntl_get_flag(GW_FLAG_OEM), 0);
}

}  // namespace
