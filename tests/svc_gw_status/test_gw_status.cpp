// The gateway's status and Wi-Fi settings over the fake Wi-Fi and wired
// tables: the Wi-Fi status table, the wired status, soft-AP naming and
// configuration, address, MAC and signal strength of the interface in use,
// credentials from the application and firmware version updates.
#include <string.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "mqc_env.h"
#include "status_env.h"
#include "uni_module.h"
#include "wait_until.h"

namespace status_test
{
namespace
{

using vexo_test::wait_until;

constexpr u8 kNoIdentity = 0xFF;  // row marker: ext_stat 0

// One row of inputs for the work mode, pairing type and station state, with the return code and
// status they must give.
struct StatusRow {
    const char *name;
    u8 mode;
    u8 nc_tp;
    u8 station;
    i32 expected_rc;
    u8 expected;
};

// Every row of the table that needs no cloud session; a row's ext_stat is
// normal unless marked.
TEST_F(StatusTest, WifiStatusFollowsIdentityWorkModePairingAndStation)
{
    // The rows show which input decides. Low power and pairing type 0 give 0 even with a linked
    // station, and pairing types 1, 2 and 10 give 1, 2 and 13. In the remaining rows the mode and
    // the link decide: a station alone is 6 with a link and 5 without, station plus AP is 4 or 3.
    const StatusRow rows[] = {
        {"no identity whatever the radio does", kNoIdentity, 3, WSS_GOT_IP, 0, 2},
        {"low power", WWM_LOWPOWER, 3, WSS_GOT_IP, 0, 0},
        {"idle pairing type", WWM_STATION, 0, WSS_GOT_IP, 0, 0},
        {"sniffer", WWM_SNIFFER, 3, WSS_IDLE, 0, 1},
        {"smart pairing in station mode", WWM_STATION, 1, WSS_IDLE, 0, 1},
        {"soft-AP pairing", WWM_STATIONAP, 2, WSS_IDLE, 0, 2},
        {"soft-AP pairing on station", WWM_STATION, 2, WSS_IDLE, 0, 2},
        {"concurrent pairing", WWM_SOFTAP, 10, WSS_IDLE, 0, 13},
        {"soft AP only", WWM_SOFTAP, 3, WSS_GOT_IP, 0, 3},
        {"station and AP, linked, no cloud", WWM_STATIONAP, 3, WSS_GOT_IP, 0, 4},
        {"station linked, no cloud", WWM_STATION, 6, WSS_GOT_IP, 0, 6},
        {"station and AP, no link", WWM_STATIONAP, 6, WSS_CONNECTING, 0, 3},
        {"station without link", WWM_STATION, 6, WSS_CONN_SUCCESS, 0, 5},
    };
    for (const StatusRow &r : rows) {
        SCOPED_TRACE(r.name);
        // The marker sits in the mode field, so it has to be replaced by a real mode before it
        // reaches the radio. That row runs as a linked station and still expects 2, which shows
        // that a missing identity outranks the radio.
        set_gw_ext_stat(r.mode == kNoIdentity ? GW_EXT_STAT_NO_IDENTITY : GW_EXT_STAT_NORMAL);
        set_radio(r.mode == kNoIdentity ? WWM_STATION : r.mode, r.station);
        set_pairing(r.nc_tp, 0);
        // 0xEE is no status in the table, so an output that was not written shows up as a
        // mismatch.
        u8 st = 0xEE;
        EXPECT_EQ(get_wf_gw_nw_status(&st), r.expected_rc);
        EXPECT_EQ(st, r.expected);
    }
    set_gw_ext_stat(GW_EXT_STAT_NORMAL);
    EXPECT_EQ(get_wf_gw_nw_status(nullptr), OPRT_INVALID_PARM);
    // The Wi-Fi layer's errors come back unchanged.
    wifi.queue_results("get_work_mode", {-7});
    u8 st = 0;
    EXPECT_EQ(get_wf_gw_nw_status(&st), -7);
    // The pairing type is still 6 from the last row, so the status depends on the station and its
    // failing read is reached.
    set_radio(WWM_STATION, WSS_GOT_IP);
    wifi.queue_results("station_get_status", {-9});
    EXPECT_EQ(get_wf_gw_nw_status(&st), -9);
}

// Without a cloud session the wired status is 0 or 1, following the link alone. The error code is
// copied out of the gateway record as it stands.
TEST_F(StatusTest, WiredStatusFollowsTheLinkAndTheErrorCodeIsCopied)
{
    u8 st = 0xEE;
    EXPECT_EQ(get_base_gw_nw_status(&st), 0);
    EXPECT_EQ(st, 0);
    auto s = wired.state();
    s.station_conn = true;
    wired.set_state(s);
    EXPECT_EQ(get_base_gw_nw_status(&st), 0);
    EXPECT_EQ(st, 1);
    EXPECT_EQ(get_base_gw_nw_status(nullptr), OPRT_INVALID_PARM);

    get_gw_cntl()->nw_cfg_err_code = 7;
    u8 code = 0;
    EXPECT_EQ(get_wf_gw_nw_cfg_err_code(&code), 0);
    EXPECT_EQ(code, 7);
    // SetUp does not reset this field, so the test puts it back for those that follow.
    get_gw_cntl()->nw_cfg_err_code = 0;
    EXPECT_EQ(get_wf_gw_nw_cfg_err_code(nullptr), OPRT_INVALID_PARM);
}

// The user's soft-AP settings last for the process, so the cases run in
// the order in which they build on each other.
TEST_F(StatusTest, SoftApNameFromUserProductOrStationMac)
{
    auto ws = wifi.state();
    // The last two bytes, 0x1A and 0x2B, become the suffix of the default name, "1A2B".
    ws.mac[WF_STATION] = {{0x10, 0x20, 0x30, 0x40, 0x1A, 0x2B}};
    wifi.set_state(ws);
    char ssid[33];
    char passwd[65];
    // Both buffers are refilled before every call, so "unset" afterwards means that the call left
    // that output alone.
    auto get = [&](i32 expected_rc = 0) {
        strcpy(ssid, "unset");
        strcpy(passwd, "unset");
        EXPECT_EQ(get_dev_ap_if(ssid, passwd), expected_rc);
    };

    get();
    EXPECT_STREQ(ssid, "Lumenhive-1A2B");
    EXPECT_STREQ(passwd, "unset") << "the default name has no password";
    wifi.queue_results("get_mac", {-5});
    get(-5);
    EXPECT_EQ(get_dev_ap_if(nullptr, passwd), OPRT_INVALID_PARM);

    // A product name replaces the default built from the MAC. While the product has no password,
    // the password output is not touched.
    gw_base_if_s bi = {};
    strcpy(bi.ap_ssid, "prod-ap");
    gw_cntl_set_base_if(&bi);
    get();
    EXPECT_STREQ(ssid, "prod-ap");
    EXPECT_STREQ(passwd, "unset");
    strcpy(bi.ap_passwd, "prodpass");
    gw_cntl_set_base_if(&bi);
    get();
    EXPECT_STREQ(passwd, "prodpass");

    EXPECT_EQ(set_user_def_ap_if(nullptr, "x"), OPRT_INVALID_PARM);
    // The user's name and password win over the product's, which are still set at this point.
    ASSERT_EQ(set_user_def_ap_if("user-ap", "userpass"), 0);
    get();
    EXPECT_STREQ(ssid, "user-ap");
    EXPECT_STREQ(passwd, "userpass");
    // An empty and a NULL password are treated alike: both calls replace the name and leave
    // "userpass" in place.
    ASSERT_EQ(set_user_def_ap_if("user-ap2", ""), 0);
    ASSERT_EQ(set_user_def_ap_if("user-ap3", nullptr), 0);
    get();
    EXPECT_STREQ(ssid, "user-ap3");
    EXPECT_STREQ(passwd, "userpass") << "an empty password keeps the one set before";
    // 40 characters go in and 32 come out, which with the terminator fills the 33 bytes of ssid.
    const std::string long_name(40, 'n');
    ASSERT_EQ(set_user_def_ap_if(long_name.c_str(), nullptr), 0);
    get();
    EXPECT_EQ(std::string(ssid), long_name.substr(0, 32)) << "the name output holds 32 characters";
    // The product settings live in the gateway record and SetUp does not clear them, so they are
    // emptied here.
    gw_base_if_s none = {};
    gw_cntl_set_base_if(&none);
}

TEST_F(StatusTest, SoftApConfigurationDefaultsThenTheHostsAddress)
{
    wifi_ap_cfg_s cfg;
    // The filler makes sure that the values checked below were written by the call and were not
    // zeros left in the structure.
    memset(&cfg, 0xA5, sizeof(cfg));
    ASSERT_EQ(set_ap_cfg_info(&cfg), 0);
    EXPECT_EQ(cfg.max_conn, 3);
    EXPECT_EQ(cfg.ms_interval, 100);
    EXPECT_STREQ(cfg.ip.ip, "192.168.175.1");
    EXPECT_STREQ(cfg.ip.mask, "255.255.255.0");
    EXPECT_STREQ(cfg.ip.gw, "192.168.175.1");
    EXPECT_EQ(set_ap_cfg_info(nullptr), OPRT_INVALID_PARM);

    // One missing text refuses the whole call, so the two valid addresses beside it are not stored
    // either.
    EXPECT_EQ(set_nw_ip("10.1.1.1", nullptr, "10.1.1.1"), OPRT_INVALID_PARM);
    ASSERT_EQ(set_ap_cfg_info(&cfg), 0);
    EXPECT_STREQ(cfg.ip.ip, "192.168.175.1") << "a NULL text changes nothing";

    set_max_sta_conn(5);
    // The last text has 19 characters and is cut after 15, the length of the longest dotted IPv4
    // address, such as 255.255.255.255.
    ASSERT_EQ(set_nw_ip("10.1.1.1", "255.255.0.0", "10.1.1.254-and-more"), 0);
    ASSERT_EQ(set_ap_cfg_info(&cfg), 0);
    EXPECT_EQ(cfg.max_conn, 5);
    EXPECT_STREQ(cfg.ip.ip, "10.1.1.1");
    EXPECT_STREQ(cfg.ip.mask, "255.255.0.0");
    EXPECT_STREQ(cfg.ip.gw, "10.1.1.254-and-") << "each text is cut to 15 characters";
    // The limit outlasts the test, so it goes back to the default of 3.
    set_max_sta_conn(3);
}

// Every interface gets its own address and its own first MAC byte (station 1, AP 2, wired 9), so
// each result tells which interface was read.
TEST_F(StatusTest, AddressMacAndSignalOfTheInterfaceInUse)
{
    auto ws = wifi.state();
    strcpy(ws.ip[WF_STATION].ip, "10.0.0.2");
    strcpy(ws.ip[WF_AP].ip, "192.168.175.1");
    ws.mac[WF_STATION] = {{1, 1, 1, 1, 1, 1}};
    ws.mac[WF_AP] = {{2, 2, 2, 2, 2, 2}};
    ws.rssi = -61;
    wifi.set_state(ws);
    auto wd = wired.state();
    strcpy(wd.ip.ip, "10.9.9.9");
    wd.mac = {{9, 9, 9, 9, 9, 9}};
    wd.rssi = -33;
    wired.set_state(wd);

    struct Case {
        const char *name;
        u8 net;
        u8 mode;
        u8 nc_tp;
        u8 station;
        i32 ip_rc;
        const char *ip;
        u8 mac0;
        s8 rssi;
    };
    // On Wi-Fi the status, given in brackets, picks the interface. Status 6 reads the station, and
    // 3 and 2 read the soft AP. With 5 and 1 there is no address to give, so the call returns -1,
    // yet the MAC still comes from the station. The signal is the station's in all Wi-Fi cases.
    const Case cases[] = {
        {"wired", GW_CUR_NET_WIRED, WWM_STATION, 6, WSS_IDLE, 0, "10.9.9.9", 9, -33},
        {"wifi station linked (6)", GW_CUR_NET_WIFI, WWM_STATION, 6, WSS_GOT_IP, 0, "10.0.0.2", 1, -61},
        {"wifi soft AP only (3)", GW_CUR_NET_WIFI, WWM_SOFTAP, 3, WSS_IDLE, 0, "192.168.175.1", 2, -61},
        {"wifi soft-AP pairing (2)", GW_CUR_NET_WIFI, WWM_STATIONAP, 2, WSS_IDLE, 0, "192.168.175.1", 2, -61},
        {"wifi station without link (5)", GW_CUR_NET_WIFI, WWM_STATION, 6, WSS_CONNECTING, -1, "", 1, -61},
        {"wifi smart pairing (1)", GW_CUR_NET_WIFI, WWM_SNIFFER, 1, WSS_IDLE, -1, "", 1, -61},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        set_wired_wifi_current_net(c.net);
        set_radio(c.mode, c.station);
        set_pairing(c.nc_tp, 0);
        // Zeroed first, so a refused call must leave the text empty.
        nw_ip_s ip = {};
        EXPECT_EQ(gw_get_ip(&ip), c.ip_rc);
        EXPECT_STREQ(ip.ip, c.ip);
        nw_mac_s mac = {};
        EXPECT_EQ(gw_get_mac(&mac), 0);
        EXPECT_EQ(mac.mac[0], c.mac0);
        s8 rssi = 0;
        EXPECT_EQ(gw_get_rssi(&rssi), 0);
        EXPECT_EQ(rssi, c.rssi);
    }
    EXPECT_EQ(gw_get_ip(nullptr), OPRT_INVALID_PARM);
    EXPECT_EQ(gw_get_mac(nullptr), OPRT_INVALID_PARM);
    EXPECT_EQ(gw_get_rssi(nullptr), OPRT_INVALID_PARM);

    // Platform errors come back unchanged; a failed signal read leaves 0.
    set_wired_wifi_current_net(GW_CUR_NET_WIFI);
    set_radio(WWM_STATION, WSS_GOT_IP);
    set_pairing(6, 0);
    wifi.queue_results("station_get_conn_ap_rssi", {-4});
    // Starts at 5 so that the 0 expected after the failure must have been written by the call.
    s8 rssi = 5;
    EXPECT_EQ(gw_get_rssi(&rssi), -4);
    EXPECT_EQ(rssi, 0);
    wifi.queue_results("get_ip", {-6});
    nw_ip_s ip = {};
    EXPECT_EQ(gw_get_ip(&ip), -6);
    set_wired_wifi_current_net(GW_CUR_NET_WIRED);
    wired.queue_results("get_mac", {-8});
    nw_mac_s mac = {};
    EXPECT_EQ(gw_get_mac(&mac), -8);
    wired.uninstall();
    EXPECT_EQ(gw_get_ip(&ip), OPRT_NOT_SUPPORTED) << "no wired table";
}

// Each case sets a pairing state and a radio mode, passes new credentials and checks three things:
// which stop messages are posted, in what order, and what the work record holds afterwards.
TEST_F(StatusTest, ApplicationCredentialsStopThePairingThatMayRunAndReplaceTheStation)
{
    gw_wsm_s w = {};
    strcpy(w.ssid, "old-net");
    strcpy(w.passwd, "old-pass");
    gw_cntl_set_wsm(&w);
    EXPECT_EQ(gw_wifi_user_cfg("net", "pass", "tok"), OPRT_COM_ERROR) << "not started";
    start_gateway();
    EXPECT_EQ(gw_wifi_user_cfg(nullptr, "pass", "tok"), OPRT_INVALID_PARM);
    EXPECT_EQ(gw_wifi_user_cfg("net", "pass", nullptr), OPRT_INVALID_PARM);

    struct Case {
        const char *name;
        u8 nc_tp;
        u8 md;
        u8 mode;
        std::vector<std::string> stops;
    };
    // Types 1 and 2 stop only their own kind of pairing, and type 10 stops both. With other types
    // the second value or the radio decides: 1 or low power stops both, while 2 in station mode
    // stops nothing.
    const std::vector<Case> cases = {
        {"smart pairing", 1, 0, WWM_SNIFFER, {"nw_cfg_stop"}},
        {"soft-AP pairing", 2, 0, WWM_STATIONAP, {"ap_cfg_stop"}},
        {"concurrent pairing", 10, 0, WWM_STATIONAP, {"nw_cfg_stop", "ap_cfg_stop"}},
        {"window closed, smart pending", 3, 1, WWM_STATION, {"nw_cfg_stop", "ap_cfg_stop"}},
        {"low power", 6, 0, WWM_LOWPOWER, {"nw_cfg_stop", "ap_cfg_stop"}},
        {"window closed, nothing pending", 4, 2, WWM_STATION, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Recorded::get().clear();
        set_pairing(c.nc_tp, c.md);
        set_radio(c.mode, WSS_IDLE);
        // An empty stop list also marks the case that passes no password, which must clear the one
        // stored by the case before.
        ASSERT_EQ(gw_wifi_user_cfg("new-net", c.stops.empty() ? nullptr : "new-pass", "tok12345"), 0);
        ASSERT_TRUE(Recorded::get().wait_count(c.stops.size()));
        std::vector<std::string> got;
        for (const Got &g : Recorded::get().all()) {
            got.push_back(g.name);
        }
        EXPECT_EQ(got, c.stops);
        gw_wsm_s now;
        gw_cntl_copy_wsm(&now);
        EXPECT_STREQ(now.ssid, "new-net");
        EXPECT_STREQ(now.passwd, c.stops.empty() ? "" : "new-pass") << "no password clears the old one";
        EXPECT_EQ(now.nc_tp, GW_NC_TP_APP_SET);
    }

    // A failure before the credentials change leaves them as they were.
    gw_cntl_set_wsm(&w);
    // The work mode is read before anything is stored, so a failure there returns -3 with the
    // record unchanged.
    wifi.queue_results("get_work_mode", {-3});
    EXPECT_EQ(gw_wifi_user_cfg("x", "y", "tok"), -3);
    gw_wsm_s now;
    gw_cntl_copy_wsm(&now);
    EXPECT_STREQ(now.ssid, "old-net");
    EXPECT_STREQ(now.passwd, "old-pass");
}

class VersionTest : public StatusTest
{
   protected:
    // Puts a counting handler behind the timer message that a version update arms. The handler has
    // to exist before gw_update_version is called, and the counter is static because the callback
    // is a plain function.
    void SetUp() override
    {
        StatusTest::SetUp();
        syncs = 0;
        ASSERT_EQ(cmmod_cr_tm_msg_hand(count_sync, nullptr, &get_gw_cntl()->tm_gw_if_sync), 0);
    }
    void TearDown() override
    {
        cmmod_release_tm_msg(get_gw_cntl()->tm_gw_if_sync);
        get_gw_cntl()->tm_gw_if_sync = nullptr;
        StatusTest::TearDown();
    }
    // Builds a fresh description in which every slot has its own version, so a changed slot stands
    // out. The pending mark, sync, starts at 0.
    static void desc(u8 abi, u8 tp)
    {
        gw_desc_if_s d = {};
        d.abi = abi;
        d.tp = tp;
        strcpy(d.sw_ver, "1.0.0");
        strcpy(d.dev_sw_ver, "2.0.0");
        d.attr_num = 2;
        d.attr[0] = {3, "3.0.0"};
        d.attr[1] = {4, "4.0.0"};
        gw_cntl_set_desc_if(&d);
    }
    // Whether the version push fires a second later on the test tick (a
    // push that is not due gets a short while to show up anyway).
    static bool push_follows(bool expected)
    {
        // Taken before the tick moves, so pushes counted earlier are not mistaken for this one. An
        // expected push may take 10 s of waiting, an unwanted one is watched for during 300 ms.
        const int before = syncs.load();
        mqc_test::tick_advance(1000);
        return wait_until([&] { return syncs.load() > before; }, expected ? 10000 : 300);
    }
    static void count_sync(tm_msg_s *)
    {
        ++syncs;
    }
    static std::atomic<int> syncs;
};
std::atomic<int> VersionTest::syncs{0};

// Checks the start condition first, then the format, then which slot a type reaches. Each accepted
// update has to change the expected slot, raise sync and arm the push, or do none of these.
TEST_F(VersionTest, NewVersionsReachTheirSlotAndArmThePush)
{
    desc(0, 0);
    EXPECT_EQ(gw_update_version(0, "1.0.1"), OPRT_COM_ERROR) << "before the start-up";
    gw_cntl_set_flag(GW_FLAG_INITED, 1);
    // The rejected texts are an empty one, an empty middle part, four parts, a letter, and 11
    // digits without a dot.
    for (const char *bad : {"", "1..2", "1.2.3.4", "v1.0", "12345678901"}) {
        EXPECT_EQ(gw_update_version(0, bad), OPRT_INVALID_PARM) << bad;
    }
    EXPECT_EQ(gw_update_version(0, nullptr), OPRT_INVALID_PARM);

    struct Case {
        const char *name;
        u8 abi;
        u8 tp;
        u8 type;
        const char *sw, *dev, *a3, *a4;
    };
    // The device kind decides what a type means. With abi 0, type 0 is the main firmware, and type
    // 9 is the MCU firmware only if tp is 9. With abi 1 or 2 the type is matched against the
    // attributes, so type 4 lands in attr[1]. A type without a slot still returns 0 and changes
    // nothing.
    const Case cases[] = {
        {"single device: main firmware", 0, 0, 0, "9.9.9", "2.0.0", "3.0.0", "4.0.0"},
        {"single device: type 9 ignored", 0, 0, 9, "1.0.0", "2.0.0", "3.0.0", "4.0.0"},
        {"MCU device: main firmware", 0, 9, 0, "9.9.9", "2.0.0", "3.0.0", "4.0.0"},
        {"MCU device: MCU firmware", 0, 9, 9, "1.0.0", "9.9.9", "3.0.0", "4.0.0"},
        {"gateway: attribute 4", 2, 0, 4, "1.0.0", "2.0.0", "3.0.0", "9.9.9"},
        {"gateway: unknown attribute", 1, 0, 7, "1.0.0", "2.0.0", "3.0.0", "4.0.0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, which also clears the sync mark that the case before may
        // have raised.
        desc(c.abi, c.tp);
        // A case counts as a change if any expected version differs from its starting value. The
        // third attribute is left out because no row changes it.
        const bool changes = strcmp(c.sw, "1.0.0") != 0 || strcmp(c.dev, "2.0.0") != 0 ||
                             strcmp(c.a4, "4.0.0") != 0;
        EXPECT_EQ(gw_update_version(c.type, "9.9.9"), 0);
        gw_desc_if_s d;
        gw_cntl_copy_desc_if(&d);
        EXPECT_STREQ(d.sw_ver, c.sw);
        EXPECT_STREQ(d.dev_sw_ver, c.dev);
        EXPECT_STREQ(d.attr[0].ver, c.a3);
        EXPECT_STREQ(d.attr[1].ver, c.a4);
        EXPECT_EQ(d.sync, changes ? 1 : 0);
        EXPECT_EQ(push_follows(changes), changes);
    }
}

// An update to the version already stored succeeds without arming the push. Once sync is set by
// hand, the same call arms it, so a push that has not gone out yet is not lost.
TEST_F(VersionTest, SameVersionInOtherCaseChangesNothingUnlessAPushIsPending)
{
    gw_cntl_set_flag(GW_FLAG_INITED, 1);
    desc(0, 0);
    gw_desc_if_s d;
    gw_cntl_copy_desc_if(&d);
    strcpy(d.sw_ver, "1.0.0");
    gw_cntl_set_desc_if(&d);
    // Versions are digits and dots, so "same but for case" is the same text.
    EXPECT_EQ(gw_update_version(0, "1.0.0"), 0);
    EXPECT_FALSE(push_follows(false));
    d.sync = 1;
    gw_cntl_set_desc_if(&d);
    EXPECT_EQ(gw_update_version(0, "1.0.0"), 0);
    EXPECT_TRUE(push_follows(true)) << "a pending push is armed again";
}

}  // namespace
}  // namespace status_test
