// Posting a reset or an unactivation to the gateway core, the product
// families' unactivate and reset entry points, and the host's network
// monitors on "cmmod" with the test tick.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "gate.h"
#include "status_env.h"
#include "uni_module.h"
#include "vexo_iot_base_api.h"
#include "vexo_iot_wifi_api.h"
#include "vexo_iot_wired_wifi_api.h"
#include "wait_until.h"

namespace status_test
{
namespace
{

using vexo_test::wait_until;

// The two gates let a test hold the message worker at a known point: held opens gate_in to say
// that it is running, then blocks until the test opens gate_out.
vexo_test::Gate gate_in;
vexo_test::Gate gate_out;

void held(msg_entry_s *)
{
    gate_in.open();
    gate_out.pass();
}

// With the worker held, three messages pile up in the order other, unregister, unactive. Each
// reset goes to the front, so the later one overtakes the earlier and they are handled as
// unactive, unregister, other. The single data byte is the argument of the call, 0 and 1 here.
TEST_F(StatusTest, ResetsGoToTheFrontOfTheQueueWithTheirByte)
{
    EXPECT_EQ(gw_unregister(1), OPRT_COM_ERROR) << "not started: the ids name other slots";
    EXPECT_EQ(gw_unactive(1), OPRT_COM_ERROR);
    start_gateway();
    msg_id hold = 0;
    msg_id other = 0;
    ASSERT_EQ(cmmod_reg_msgcb(held, &hold), 0);
    ASSERT_EQ(cmmod_reg_msgcb(record_other, &other), 0);
    ASSERT_EQ(cmmod_post_msg(hold, nullptr, 0), 0);
    // Without this wait the worker might not have reached held yet, and the messages posted next
    // could not be relied on to queue up behind it.
    gate_in.pass();
    ASSERT_EQ(cmmod_post_msg(other, nullptr, 0), 0);
    ASSERT_EQ(gw_unregister(1), 0);
    ASSERT_EQ(gw_unactive(0), 0);
    gate_out.open();
    ASSERT_TRUE(Recorded::get().wait_count(3));
    const auto got = Recorded::get().all();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].name, "unactive");
    EXPECT_EQ(got[0].data, std::vector<u8>{0});
    EXPECT_EQ(got[1].name, "unregister");
    EXPECT_EQ(got[1].data, std::vector<u8>{1});
    EXPECT_EQ(got[2].name, "other");
    cmmod_unreg_msgcb(hold);
    cmmod_unreg_msgcb(other);
}

// The same table is run twice: each entry point fails with -1 while the gateway is not started,
// then posts its message once start_gateway has run.
TEST_F(StatusTest, UnactivateAndResetEntryPointsPostLocalRequestsOnceStarted)
{
    struct Entry {
        const char *name;
        i32 (*fn)(void);
        const char *posted;
    };
    const Entry entries[] = {
        {"wifi unactive", vexo_iot_wf_gw_unactive, "unactive"},
        {"wifi reset", vexo_iot_wf_gw_reset, "unregister"},
        {"wired unactive", vexo_iot_gw_unactive, "unactive"},
        {"wired reset", vexo_iot_gw_reset, "unregister"},
        {"wired-wifi unactive", vexo_iot_wired_wifi_gw_unactive, "unactive"},
        {"wired-wifi reset", vexo_iot_wired_wifi_gw_reset, "unregister"},
    };
    for (const Entry &e : entries) {
        EXPECT_EQ(e.fn(), -1) << e.name;
    }
    start_gateway();
    for (const Entry &e : entries) {
        SCOPED_TRACE(e.name);
        // Emptied for each entry, so that got[0] is the message this entry posted and not one left
        // by the entry before.
        Recorded::get().clear();
        EXPECT_EQ(e.fn(), 0);
        ASSERT_TRUE(Recorded::get().wait_count(1));
        const auto got = Recorded::get().all();
        EXPECT_EQ(got[0].name, e.posted);
        EXPECT_EQ(got[0].data, std::vector<u8>{0}) << "origin local";
    }
}

// What a host's status callbacks were called with.
struct Reports {
    // Guards the three lists, since the callbacks append to them while the test thread reads and
    // clears.
    std::mutex mu;
    std::vector<int> wifi, wired, err;
    void clear()
    {
        std::lock_guard<std::mutex> l(mu);
        wifi.clear();
        wired.clear();
        err.clear();
    }
    // The member pointer selects the list, for example &Reports::wifi. A copy is returned, so the
    // caller compares it without holding the lock.
    std::vector<int> of(std::vector<int> Reports::*v)
    {
        std::lock_guard<std::mutex> l(mu);
        return this->*v;
    }
};
Reports reports;

void on_wifi(u8 s)
{
    std::lock_guard<std::mutex> l(reports.mu);
    reports.wifi.push_back(s);
}
void on_wired(u8 s)
{
    std::lock_guard<std::mutex> l(reports.mu);
    reports.wired.push_back(s);
}
void on_err(u8 c)
{
    std::lock_guard<std::mutex> l(reports.mu);
    reports.err.push_back(c);
}

// Each family's monitor once per process (its last reports are static);
// the timer message is released after each, so the next family's check
// is the one that runs.
class Monitor : public StatusTest
{
   protected:
    void SetUp() override
    {
        StatusTest::SetUp();
        reports.clear();
    }
    void TearDown() override
    {
        gw_cntl_s *g = get_gw_cntl();
        if (g->tm_nw_stat != nullptr) {
            cmmod_release_tm_msg(g->tm_nw_stat);
            g->tm_nw_stat = nullptr;
        }
        // The record outlives the test, so the host callbacks are removed from it along with the
        // timer message.
        g->get_wf_nw_stat_cb = nullptr;
        g->get_nw_stat_cb = nullptr;
        StatusTest::TearDown();
    }
    // Runs one check (the interval is 1 s on the test tick) and waits until
    // the Wi-Fi table was asked about the radio again.
    void check(const char *slot)
    {
        // Counted before the tick moves, so only a read made by the new check can end the wait
        // below.
        const size_t before = slot_count(slot);
        mqc_test::tick_advance(1000);
        ASSERT_TRUE(wait_until([&] { return slot_count(slot) > before; })) << slot;
        // The check reads the table before it reports: one more quiet tick
        // of "cmmod" lets it finish.
        msg_id id = 0;
        // Static because a lambda that converts to a plain callback cannot capture. The count
        // therefore runs on across calls, and the wait compares it with the value taken just
        // before posting.
        static std::atomic<int> done{0};
        ASSERT_EQ(cmmod_reg_msgcb([](msg_entry_s *) { ++done; }, &id), 0);
        const int d = done.load();
        ASSERT_EQ(cmmod_post_msg(id, nullptr, 0), 0);
        ASSERT_TRUE(wait_until([&] { return done.load() > d; }));
        cmmod_unreg_msgcb(id);
    }
    // Names that start with "wired." are counted in the wired table with those 6 characters
    // skipped: "wired.station_conn" looks up "station_conn" there. Any other name is looked up in
    // the Wi-Fi table.
    size_t slot_count(const char *slot)
    {
        return std::string(slot).rfind("wired.", 0) == 0 ? wired.count(slot + 6) : wifi.count(slot);
    }
};

// Follows the two reports through their first value, an unchanged value, a change and a failed
// read. Low power gives status 0, so the first check shows that a status is reported even when it
// is 0, while an error code of 0 stays silent until another code has been reported.
TEST_F(Monitor, WifiReportsTheFirstStatusThenChangesAndErrorCodesOnceTheyDifferFromZero)
{
    EXPECT_EQ(vexo_iot_reg_get_wf_nw_stat_cb_params(nullptr, 1), OPRT_INVALID_PARM);
    EXPECT_EQ(vexo_iot_set_wf_cfg_err_code_cb(nullptr), OPRT_INVALID_PARM);
    set_radio(WWM_LOWPOWER, WSS_IDLE);
    ASSERT_EQ(vexo_iot_reg_get_wf_nw_stat_cb_params(on_wifi, 1), 0);
    ASSERT_EQ(vexo_iot_set_wf_cfg_err_code_cb(on_err), 0);
    check("get_work_mode");
    EXPECT_EQ(reports.of(&Reports::wifi), std::vector<int>{0}) << "the first check reports even 0";
    check("get_work_mode");
    EXPECT_EQ(reports.of(&Reports::wifi), std::vector<int>{0});
    EXPECT_TRUE(reports.of(&Reports::err).empty()) << "code 0 is not reported first";

    // A linked station without a cloud session is status 6, and the error code changes in the same
    // check, so one expiry produces both reports.
    set_radio(WWM_STATION, WSS_GOT_IP);
    set_pairing(6, 0);
    get_gw_cntl()->nw_cfg_err_code = 4;
    check("station_get_status");
    EXPECT_EQ(reports.of(&Reports::wifi), (std::vector<int>{0, 6}));
    EXPECT_EQ(reports.of(&Reports::err), std::vector<int>{4});
    // Going back to 0 is reported this time, because the last reported code was 4.
    get_gw_cntl()->nw_cfg_err_code = 0;
    check("station_get_status");
    EXPECT_EQ(reports.of(&Reports::err), (std::vector<int>{4, 0}));

    // A read failure is retried at the next expiry.
    wifi.set_result("get_work_mode", -7);
    // The failing read still counts as a call, so check returns as usual. No status comes from it:
    // the list later goes straight from 6 to 5.
    check("get_work_mode");
    wifi.set_result("get_work_mode", 0);
    set_radio(WWM_STATION, WSS_CONNECTING);
    check("station_get_status");
    EXPECT_EQ(reports.of(&Reports::wifi), (std::vector<int>{0, 6, 5}));
}

// The second check sees the same link state and adds nothing, so three checks leave two reports, 0
// for no link and 1 for a link.
TEST_F(Monitor, WiredReportsTheFirstStatusThenChanges)
{
    EXPECT_EQ(vexo_iot_reg_get_nw_stat_cb_params(nullptr, 1), OPRT_INVALID_PARM);
    ASSERT_EQ(vexo_iot_reg_get_nw_stat_cb_params(on_wired, 1), 0);
    check("wired.station_conn");
    check("wired.station_conn");
    auto s = wired.state();
    s.station_conn = true;
    wired.set_state(s);
    check("wired.station_conn");
    EXPECT_EQ(reports.of(&Reports::wired), (std::vector<int>{0, 1}));
}

TEST_F(Monitor, WiredAndWifiReportBothAndMoveToTheInterfaceThatStaysUp)
{
    EXPECT_EQ(vexo_iot_reg_get_wired_wifi_nw_stat_cb_params(on_wired, nullptr, 1), OPRT_INVALID_PARM);
    get_gw_cntl()->net_mode = IOT_GW_NET_WIRED_WIFI;
    auto s = wired.state();
    s.station_conn = true;
    s.internet = true;
    strcpy(s.ip.ip, "10.9.9.9");
    wired.set_state(s);
    set_radio(WWM_STATION, WSS_CONNECTING);
    set_pairing(6, 0);
    // Starts on Wi-Fi although only the wired link is up, so that the first check has a switch to
    // make.
    set_wired_wifi_current_net(GW_CUR_NET_WIFI);
    ASSERT_EQ(vexo_iot_reg_get_wired_wifi_nw_stat_cb_params(on_wired, on_wifi, 1), 0);

    check("wired.station_conn");
    EXPECT_EQ(reports.of(&Reports::wifi), std::vector<int>{5});
    EXPECT_EQ(reports.of(&Reports::wired), std::vector<int>{1});
    u8 net = 0xEE;
    ASSERT_EQ(get_wired_wifi_current_net(&net), 0);
    EXPECT_EQ(net, GW_CUR_NET_WIRED) << "the station has no link";

    // The reverse of the first step: the station now has a link and the wired side loses its own.
    // Both statuses change and the interface in use moves back to Wi-Fi.
    set_radio(WWM_STATION, WSS_GOT_IP);
    s.station_conn = false;
    wired.set_state(s);
    check("wired.station_conn");
    EXPECT_EQ(reports.of(&Reports::wifi), (std::vector<int>{5, 6}));
    EXPECT_EQ(reports.of(&Reports::wired), (std::vector<int>{1, 0}));
    ASSERT_EQ(get_wired_wifi_current_net(&net), 0);
    EXPECT_EQ(net, GW_CUR_NET_WIFI) << "the wired link went down";

    // Both up without a cloud session: the first such check chooses wired.
    s.station_conn = true;
    wired.set_state(s);
    check("wired.station_conn");
    ASSERT_EQ(get_wired_wifi_current_net(&net), 0);
    EXPECT_EQ(net, GW_CUR_NET_WIRED);

    // A wired-only mode never asks the radio.
    get_gw_cntl()->net_mode = 0;
    // The wired read proves that the check ran, and check waits for it to finish, so an unchanged
    // radio count means that the radio was not asked.
    const size_t radio = wifi.count("get_work_mode");
    check("wired.station_conn");
    EXPECT_EQ(wifi.count("get_work_mode"), radio);
    get_gw_cntl()->net_mode = 0;
}

}  // namespace
}  // namespace status_test
