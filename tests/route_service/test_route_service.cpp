// The router service: cloud commands to the host's callbacks, and the
// router reports as the cloud receives them through a real broker.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <mutex>
#include <string>
#include <vector>

#include "log_capture.h"
#include "mqc_app.h"
#include "mqc_env.h"
#include "vexo_svc_route.h"
#include "wait_until.h"

namespace
{

using mqc_test::CloudSuite;
using vexo_test::wait_until;

// The callbacks write their calls here as text lines. Each access takes the mutex, since the
// broker test polls the list while a command may still be on its way. It is not recursive, so code
// that holds it must not call add, get or reset.
struct Calls {
    std::mutex mu;
    std::vector<std::string> seen;
    std::vector<route_hotspot_item_s> hotspots;
    void add(const std::string &s)
    {
        std::lock_guard<std::mutex> lock(mu);
        seen.push_back(s);
    }
    // Returns a copy, so the caller compares it without holding the lock.
    std::vector<std::string> get()
    {
        std::lock_guard<std::mutex> lock(mu);
        return seen;
    }
    void reset()
    {
        std::lock_guard<std::mutex> lock(mu);
        seen.clear();
        hotspots.clear();
    }
};
Calls g_calls;

// The lambdas capture nothing and reach the recorder through the global g_calls. Each turns its
// arguments into one line, so a case can state both the callback and its arguments as a string.
route_cbs_intf_s all_callbacks()
{
    route_cbs_intf_s cbs = {};
    cbs.cmd_handle_cb = [](route_cmd_e c) { g_calls.add("cmd " + std::to_string(c)); };
    cbs.get_source_cb = [] { g_calls.add("get_source"); };
    cbs.set_source_cb = [](const char *s, const char *p) { g_calls.add(std::string("set_source ") + s + " " + p); };
    cbs.get_hotspot_cb = [] { g_calls.add("get_hotspot"); };
    // Takes the mutex itself instead of calling add, which would lock it a second time. The line
    // and the items thus appear together, and the items are copied, so the tests do not need the
    // array after the callback returns.
    cbs.set_hotspot_cb = [](const route_hotspot_item_s *items, u16 n) {
        std::lock_guard<std::mutex> lock(g_calls.mu);
        g_calls.seen.push_back("set_hotspot " + std::to_string(n));
        g_calls.hotspots.assign(items, items + n);
    };
    cbs.query_pwd_cb = [](int id) { g_calls.add("query_pwd " + std::to_string(id)); };
    cbs.set_pwd_cb = [](int id, const char *p) { g_calls.add("set_pwd " + std::to_string(id) + " " + p); };
    return cbs;
}

// Calls the command handler directly, without a broker, with the text parsed and wrapped as the
// "data" member of a root object. Text that does not parse leaves the root without "data", which
// is how the NoData case is made.
i32 handle(const std::string &data_json)
{
    cJSON *root = cJSON_CreateObject();
    cJSON *data = cJSON_Parse(data_json.c_str());
    if (data != nullptr) {
        // The root owns data from here on, so the one cJSON_Delete below frees both.
        cJSON_AddItemToObject(root, "data", data);
    }
    const i32 rc = iot_mqc_custom_data_handler_cb(root);
    cJSON_Delete(root);
    return rc;
}

// One command and what it must lead to: the handler's return value and the complete list of
// recorded lines. An empty list means that no callback may run.
struct CmdCase {
    const char *name;
    bool callbacks;  // all callbacks registered, else none
    const char *data;
    i32 result;
    std::vector<std::string> calls;
};

// googletest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const CmdCase &c, std::ostream *os)
{
    *os << c.name;
}

class RouteCommands : public ::testing::TestWithParam<CmdCase>
{
   protected:
    // g_calls outlives the single test, so it is emptied here; otherwise the lines of an earlier
    // case would count for this one.
    void SetUp() override
    {
        mqc_test::env_start();
        g_calls.reset();
    }
};

TEST_P(RouteCommands, ReachTheRightCallback)
{
    const CmdCase &c = GetParam();
    // Without callbacks the table is value-initialised, all pointers null, and init must still
    // accept it. Each case registers its own table again.
    route_cbs_intf_s cbs = c.callbacks ? all_callbacks() : route_cbs_intf_s{};
    ASSERT_EQ(vexo_route_service_init(&cbs, nullptr), 0);
    EXPECT_EQ(handle(c.data), c.result);
    // Compares the whole list, so an extra call fails the case just as a missing one does.
    EXPECT_EQ(g_calls.get(), c.calls);
}

// The long text goes in and the 63-character one is expected back, so a cut at any other length
// shows up in the comparison.
const std::string k70(70, 's');
const std::string k63(63, 's');

// The rows expect 0 for a command that was handled or has an unknown type, -2 for a missing or
// unusable member, and -8 without "reqType" or "data". The source and hotspot commands are a query
// without their "router" or "hotspot" member and a setting with it. A hotspot list of no items or
// of three is refused as a whole. PwdQueryNoCallback lacks the id as well but expects 0: a missing
// callback is noticed before a missing id.
INSTANTIATE_TEST_SUITE_P(
    Table, RouteCommands,
    ::testing::Values(
        CmdCase{"WifiList", true, R"({"reqType":"repeaterWifiList"})", 0, {"cmd 3"}},
        CmdCase{"DevList", true, R"({"reqType":"repeaterDevList"})", 0, {"cmd 1"}},
        CmdCase{"OnlineList", true, R"({"reqType":"routerOnlineList"})", 0, {"cmd 1"}},
        CmdCase{"SourceGet", true, R"({"reqType":"repeaterSource"})", 0, {"get_source"}},
        CmdCase{"SourceSet", true, R"({"reqType":"repeaterSource","router":{"ssid":"a\"b","pwd":"p"}})", 0,
                {"set_source a\"b p"}},
        CmdCase{"SourceWithoutPwd", true, R"({"reqType":"repeaterSource","router":{"ssid":"a"}})", -2, {}},
        CmdCase{"HotspotGet", true, R"({"reqType":"repeaterHotspot"})", 0, {"get_hotspot"}},
        CmdCase{"HotspotNone", true, R"({"reqType":"repeaterHotspot","hotspot":[]})", -2, {}},
        CmdCase{"HotspotThree", true,
                R"({"reqType":"repeaterHotspot","hotspot":[{"wifiType":1,"ssid":"a","pwd":"b"},{"wifiType":1,"ssid":"a","pwd":"b"},{"wifiType":1,"ssid":"a","pwd":"b"}]})",
                -2, {}},
        CmdCase{"HotspotItemWithoutPwd", true, R"({"reqType":"repeaterHotspot","hotspot":[{"wifiType":1,"ssid":"a"}]})",
                -2, {}},
        CmdCase{"PwdQuery", true, R"({"reqType":"routerPwdQry","routerNetId":7})", 0, {"query_pwd 7"}},
        CmdCase{"PwdQueryWithoutId", true, R"({"reqType":"routerPwdQry"})", -2, {}},
        CmdCase{"PwdQueryNoCallback", false, R"({"reqType":"routerPwdQry"})", 0, {}},
        CmdCase{"PwdSet", true, R"({"reqType":"routerPwd","routerNetId":2,"routerPwd":"x"})", 0, {"set_pwd 2 x"}},
        CmdCase{"PwdSetWithoutPwd", true, R"({"reqType":"routerPwd","routerNetId":2})", -2, {}},
        CmdCase{"Unknown", true, R"({"reqType":"somethingElse"})", 0, {}},
        CmdCase{"NoReqType", true, R"({"routerPwd":"x"})", -8, {}},
        CmdCase{"NoData", true, "", -8, {}}),
    [](const ::testing::TestParamInfo<CmdCase> &info) { return std::string(info.param.name); });

// The long text is the ssid of the first item and the pwd of the second, so the cut is checked in
// both fields, along with the short text beside each.
TEST(RouteCommand, TwoHotspotsArriveInOrderCutTo63)
{
    mqc_test::env_start();
    g_calls.reset();
    route_cbs_intf_s cbs = all_callbacks();
    ASSERT_EQ(vexo_route_service_init(&cbs, nullptr), 0);
    const std::string data = R"({"reqType":"repeaterHotspot","hotspot":[{"wifiType":258,"ssid":")" + k70 +
                             R"(","pwd":"p1"},{"wifiType":2,"ssid":"two","pwd":")" + k70 + R"("}]})";
    ASSERT_EQ(handle(data), 0);
    // The items are read in place, so the lock is held to the end of the test; calling
    // g_calls.get() below this line would deadlock.
    std::lock_guard<std::mutex> lock(g_calls.mu);
    ASSERT_EQ(g_calls.hotspots.size(), 2u);
    EXPECT_EQ(g_calls.hotspots[0].wifiType, 2);  // low 8 bits of 258
    EXPECT_EQ(std::string(g_calls.hotspots[0].ssid), k63);
    EXPECT_EQ(std::string(g_calls.hotspots[0].pwd), "p1");
    EXPECT_EQ(std::string(g_calls.hotspots[1].ssid), "two");
    EXPECT_EQ(std::string(g_calls.hotspots[1].pwd), k63);
}

// The command may carry passwords: without "reqType" only the missing
// member is named, the command is not dumped.
TEST(RouteCommand, MissingReqTypeDoesNotLogTheCommand)
{
    mqc_test::env_start();
    vexo_test::LogCapture logs;
    EXPECT_EQ(handle(R"({"routerPwd":"PWD-marker-77"})"), -8);
    // Waits for the error line first, because a count of 0 taken before the log had arrived would
    // prove nothing about the password.
    EXPECT_TRUE(logs.wait_for("not found data"));
    EXPECT_EQ(logs.count("PWD-marker-77"), 0);
    EXPECT_GE(logs.count("reqType"), 1);
}

// One station command and the single callback it must cause. The expected MAC is not a field here;
// the test derives it from the text.
struct StaCase {
    const char *name;
    const char *text;
    i32 result;
    int kind;  // -1: no call
    int value;
};

// Has no lock: the test reads it right after the parse returns and so relies on the callback
// running inside that call.
std::vector<std::string> g_sta;

class StaParse : public ::testing::TestWithParam<StaCase>
{
};

TEST_P(StaParse, OneCallForTheFirstKnownKey)
{
    mqc_test::env_start();
    const StaCase &c = GetParam();
    route_cbs_intf_s cbs = {};
    route_sta_cmd_cb sta = {[](int kind, const char *mac, int value) {
        g_sta.push_back(std::to_string(kind) + " " + mac + " " + std::to_string(value));
    }};
    ASSERT_EQ(vexo_route_service_init(&cbs, &sta), 0);
    // The list is shared by all cases, so what an earlier one left is dropped before the parse.
    g_sta.clear();
    EXPECT_EQ(vexo_route_sta_data_parse(c.text), c.result);
    if (c.kind < 0) {
        EXPECT_TRUE(g_sta.empty());
    } else {
        ASSERT_EQ(g_sta.size(), 1u);
        // The 20-character MAC must arrive as its first 17 characters, which drops the trailing
        // ":00"; the other rows that expect a call use the short "AA".
        const std::string mac = std::string(c.text).find("AA:BB:CC:DD:EE:FF:00") != std::string::npos
                                    ? "AA:BB:CC:DD:EE:FF"
                                    : "AA";
        EXPECT_EQ(g_sta[0], std::to_string(c.kind) + " " + mac + " " + std::to_string(c.value));
    }
}

// The order in which keys are tested is the parser's, not the text's: AllowTestedFirst has
// "speedLimit" first and still expects kind 1. A number 1 is not JSON true, so OnlyJsonTrueCounts
// expects the value 0. A MAC with no known key still makes a call, with kind 5 and value 0, while
// a missing MAC or broken JSON gives -8 and no call.
INSTANTIATE_TEST_SUITE_P(
    Table, StaParse,
    ::testing::Values(StaCase{"AllowTestedFirst", R"({"mac":"AA","speedLimit":true,"allowNetwork":false})", 0, 1, 0},
                      StaCase{"OnlyJsonTrueCounts", R"({"mac":"AA","allowNetwork":1})", 0, 1, 0},
                      StaCase{"LimitOn", R"({"mac":"AA","speedLimit":true})", 0, 2, 1},
                      StaCase{"Up", R"({"mac":"AA","maxUpSpeed":512})", 0, 3, 512},
                      StaCase{"Down", R"({"mac":"AA","maxDownSpeed":-4})", 0, 4, -4},
                      StaCase{"Nothing", R"({"mac":"AA"})", 0, 5, 0},
                      StaCase{"MacCutTo17", R"({"mac":"AA:BB:CC:DD:EE:FF:00","maxUpSpeed":1})", 0, 3, 1},
                      StaCase{"NoMac", R"({"maxUpSpeed":1})", -8, -1, 0},
                      StaCase{"NotJson", "{mac", -8, -1, 0}),
    [](const ::testing::TestParamInfo<StaCase> &info) { return std::string(info.param.name); });

TEST(RouteSta, ArgumentChecks)
{
    mqc_test::env_start();
    EXPECT_EQ(vexo_route_service_init(nullptr, nullptr), -2);
    EXPECT_EQ(vexo_route_sta_data_parse(nullptr), -2);
    EXPECT_EQ(vexo_route_rept_sta_allow_net(nullptr, 1, 101), -2);
    EXPECT_EQ(vexo_route_rept_sta_all("AA", nullptr, 101), -2);
    // The password is present here; the id 0 is what gets refused.
    EXPECT_EQ(vexo_route_rept_pwd(0, "x"), -2);
    EXPECT_EQ(vexo_route_rept_source("x", nullptr), -2);
    EXPECT_EQ(vexo_route_rept_hotspot(nullptr, 1), -2);
    route_hotspot_item_s one = {};
    // A hotspot report needs at least one item, even when the pointer is valid.
    EXPECT_EQ(vexo_route_rept_hotspot(&one, 0), -2);
    // A null list is refused only together with a count above 0; the broker test below sends the
    // same report with a count of 0 and expects success.
    EXPECT_EQ(vexo_route_rept_online_list(1, nullptr), -2);
    EXPECT_EQ(vexo_route_rept_wifi_list(2, nullptr), -2);
}

// Commands and reports through the broker: the handler registered before
// the session start receives protocol 64, the reports arrive as 65.
class RouteCloud : public CloudSuite
{
   protected:
    // The base set-up has to run first, because cloud_ supplies the port that the gateway settings
    // point to. Those settings must be in place before the session starts.
    void SetUp() override
    {
        CloudSuite::SetUp();
        g_calls.reset();
        route_cbs_intf_s cbs = all_callbacks();
        ASSERT_EQ(vexo_route_service_init(&cbs, nullptr), 0);
        mqc_test::Gateway gw;
        gw.tls_mode = 0;
        gw.mq_url = "127.0.0.1:" + std::to_string(cloud_->port());
        mqc_test::set_gateway(gw);
        ASSERT_TRUE(mqc_test::start_session());
    }
    // The text of the next protocol-65 message after `before` records.
    std::string next_report(size_t before)
    {
        // Stays empty when the wait times out; the EXPECT then reports the time-out and the
        // caller's comparison fails as well.
        std::string out;
        EXPECT_TRUE(wait_until([&] {
            const auto recs = cloud_->records();
            // Skips the records that were there before the send, so the report of an earlier step
            // is never taken for this one.
            for (size_t i = before; i < recs.size(); ++i) {
                if (recs[i].protocol == 65) {
                    out = recs[i].data;
                    return true;
                }
            }
            return false;
        }));
        return out;
    }
};

// The cloud side compares the texts as they are: blanks kept, the data
// member parses back to what the host gave.
TEST_F(RouteCloud, CommandsArriveAndReportsKeepTheirExactTexts)
{
    ASSERT_GT(cloud_->cloud.publish_command(mqc_test::kDevId, 64, R"({"reqType":"repeaterWifiList"})"), 0);
    ASSERT_TRUE(wait_until([] { return !g_calls.get().empty(); }));
    EXPECT_EQ(g_calls.get(), std::vector<std::string>{"cmd 3"});

    struct Report {
        const char *name;
        // Kept as a function so that the report goes out inside the loop, after the number of
        // records has been noted.
        std::function<i32()> send;
        std::string expect;
    };
    route_online_item_s online[2] = {};
    snprintf(online[0].name, sizeof(online[0].name), "%s", "phone");
    snprintf(online[0].mac, sizeof(online[0].mac), "%s", "aa:bb:cc:dd:ee:01");
    // Holds a quote and a backslash, both of which the report must escape to remain valid JSON.
    snprintf(online[1].name, sizeof(online[1].name), "%s", "tab\"let\\x");
    snprintf(online[1].mac, sizeof(online[1].mac), "%s", "aa:bb:cc:dd:ee:02");
    route_wifi_item_s wifi[1] = {};
    snprintf(wifi[0].name, sizeof(wifi[0].name), "%s", "my \"net\"\n");
    // All 32 bits set: the report is expected to show "-1", the signed reading.
    wifi[0].encrypted = 0xffffffffu;
    // Above 127, so a signed 8-bit reading would show as -56 instead of the expected "200".
    wifi[0].signal_strength = 200;
    route_hotspot_item_s hs[1] = {};
    hs[0].wifiType = 1;
    snprintf(hs[0].ssid, sizeof(hs[0].ssid), "%s", "h\"s");
    snprintf(hs[0].pwd, sizeof(hs[0].pwd), "%s", "pw");
    // The runs of blanks inside the expected texts are part of the check and must not be tidied
    // up. Numbers such as wifiType and routerNetId are expected as JSON strings.
    const std::vector<Report> reports = {
        {"online", [&] { return vexo_route_rept_online_list(2, online); },
         R"({"reqType":"routerOnlineList",             "macList": [{"name":"phone", "mac":"aa:bb:cc:dd:ee:01"},{"name":"tab\"let\\x", "mac":"aa:bb:cc:dd:ee:02"}]})"},
        {"empty", [&] { return vexo_route_rept_online_list(0, nullptr); },
         R"({"reqType":"routerOnlineList",             "macList": []})"},
        {"wifi", [&] { return vexo_route_rept_wifi_list(1, wifi); },
         R"({"reqType":"repeaterWifiList",             "wifiList": [{"name":"my \"net\"\u000a", "encrypted":"-1", "signalStrength":"200"}]})"},
        {"emptyWifi", [&] { return vexo_route_rept_wifi_list(0, nullptr); },
         R"({"reqType":"repeaterWifiList",             "wifiList": []})"},
        {"hotspot", [&] { return vexo_route_rept_hotspot(hs, 1); },
         R"({"reqType":"repeaterHotspot",             "hotspot": [{"wifiType":"1", "ssid":"h\"s", "pwd":"pw"}]})"},
        {"source", [&] { return vexo_route_rept_source("up\"link", "sec\\ret"); },
         R"({"reqType":"repeaterSource",            "router": {"ssid":"up\"link", "pwd":"sec\\ret"}})"},
        {"pwd", [&] { return vexo_route_rept_pwd(3, "pw"); },
         R"({"reqType":"routerPwd",                "routerNetId":"3", "routerPwd":"pw"})"},
    };
    for (const Report &r : reports) {
        SCOPED_TRACE(r.name);
        // Must be read before the send: a count taken afterwards could already include the report,
        // and next_report would then skip it.
        const size_t before = cloud_->records().size();
        ASSERT_EQ(r.send(), 0);
        const std::string got = next_report(before);
        // The record's data is compared in compact form, so the expected text is parsed and
        // printed again without its blanks; the check below then looks for the original text in
        // the raw message.
        cJSON *want = cJSON_Parse(r.expect.c_str());
        ASSERT_NE(want, nullptr) << "the expected text is JSON";
        char *printed = cJSON_PrintUnformatted(want);
        EXPECT_EQ(got, printed);
        cJSON_free(printed);
        cJSON_Delete(want);
        // The blanks travel as they are.
        EXPECT_NE(cloud_->records().back().message.find(r.expect), std::string::npos)
            << cloud_->records().back().message;
    }
}

}  // namespace
