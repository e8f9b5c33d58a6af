// The gateway's resets: what each kind stores, keeps and tells, for every
// pairing method and start mode that chooses differently, and that a reset
// whose store refuses the work state leaves the running gateway as it was.
#include <gtest/gtest.h>
#include <string.h>

#include "gw_dev_cntl.h"
#include "gw_reset_env.h"
#include "lan_phone.h"
#include "kvs.h"
#include "store_seam.h"
#include "timer_task.h"
#include "timer_task_priv.h"
#include "wait_until.h"
#include "ws_db_dev.h"

namespace reset_test
{
namespace
{

using vexo_test::wait_until;

constexpr char kResetApi[] = "vexo.device.reset";
constexpr int kBothTries = 2;  // the write and its full-store retry are refused; the old value goes back

// Compares the listed fields one by one, so padding bytes do not count. The strings must be
// terminated, because strcmp reads up to the null.
bool same_wsm(const gw_wsm_s &a, const gw_wsm_s &b)
{
    return a.nc_tp == b.nc_tp && a.md == b.md && a.stat == b.stat && strcmp(a.ssid, b.ssid) == 0 &&
           strcmp(a.passwd, b.passwd) == 0 && strcmp(a.token, b.token) == 0 && strcmp(a.region, b.region) == 0 &&
           a.random == b.random;
}

class GwReset : public GwResetTest
{
};

// A phone on the LAN is disconnected by the reset, or still answered.
void check_lan(lan_client::Client &phone, bool closed)
{
    // A connection left open must also still work, so the other branch sends a frame and requires
    // one in return. The receive is tried only if the send succeeded.
    if (closed) {
        EXPECT_TRUE(phone.closed_by_peer());
        return;
    }
    lan_client::GwFrame f;
    EXPECT_TRUE(phone.send(lan_client::app_frame(1, 9, {})) && phone.recv_frame(&f));
}

// The start values are given in the order method, start mode, nc_tp, md, stat. keeps_station
// covers ssid, token and region together, and type is the value expected by both the host's
// callback and the event.
struct Row {
    const char *name;
    bool factory;
    u8 origin;
    Start start;
    // expected
    u8 stat;
    u8 nc_tp;
    u8 md;
    bool keeps_station;
    int type;
    bool cloud_told;
    bool lan_closed;
    bool sub_kept;
};

TEST_F(GwReset, LocalAndCloudResetsByMethodAndStartMode)
{
    // Reset types are 0 for a local factory reset, 3 for one from the cloud, 2 for a local
    // unactivation and 1 for one from the cloud. The three rows that stay at stat 2 keep the
    // station, close the LAN and do not tell the cloud. For example, {2, 3, 4, 0, 2} keeps nc_tp 4
    // and only moves md to 1, so the pairing window opens without losing the activation.
    const Row rows[] = {
        {"factory, method 1, soft AP first", true, 0, {1, 0, 3, 0, 2}, 0, 2, 0, false, 0, true, false, false},
        {"factory, method 2, closed soft-AP window, smart alternate", true, 0, {2, 3, 4, 0, 2}, 2, 4, 1, true, 0,
         false, true, false},
        {"factory, method 5, closed concurrent window, soft-AP alternate", true, 0, {5, 2, 9, 0, 2}, 2, 9, 2, true,
         0, false, true, false},
        {"factory asked by the cloud, method 5", true, 1, {5, 2, 9, 0, 2}, 0, 2, 0, false, 3, false, false, false},
        {"unactivation, method 0, concurrent", false, 0, {0, 4, 3, 0, 2}, 1, 10, 0, false, 2, true, false, true},
        {"unactivation, method 1, smart alternate from smart", false, 0, {1, 3, 1, 0, 2}, 1, 2, 0, false, 2, true,
         false, true},
        {"unactivation asked by the cloud, method 1", false, 1, {1, 1, 3, 0, 2}, 1, 1, 0, false, 1, false, false,
         true},
        {"unactivation, method 2, pairing running, smart alternate", false, 0, {2, 3, 0, 0, 2}, 2, 1, 0, true, 2,
         false, true, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        start_gateway(r.start);
        bind_sub(kSubA);
        const gw_wsm_s before = memory_wsm();
        const int told = envelopes(kResetApi);
        const u32 timer_resets = timer_task::reset_calls();
        lan_phone::start_server();
        auto phone = lan_phone::connect();

        {
            // The store refuses the work state: nothing of the running gateway changes.
            gw_test::FullStore refuse("gw_wsm", kBothTries);
            // Zero only means that the request was queued; the refused write is not visible here.
            // drain() has to stay inside this scope, or the worker could run after the store
            // accepts writes again.
            ASSERT_EQ(post_reset(r.factory, r.origin), 0);
            drain();
            // Without this the unchanged state below could simply mean that the reset never
            // reached the store.
            EXPECT_GT(refuse.refused(), 0);
        }
        EXPECT_TRUE(same_wsm(memory_wsm(), before));
        EXPECT_TRUE(same_wsm(stored_wsm(), before));
        EXPECT_TRUE(seen().resets.empty());
        EXPECT_TRUE(seen().events.empty());
        EXPECT_EQ(seen().reboots, 0);
        // Holds for the factory rows too: sub-devices may be erased only once the new work state
        // has been stored.
        EXPECT_NE(stored(std::string("ddi-") + kSubA).rfind("<absent", 0), 0u);
        // Each try takes the phones on the LAN offline, or leaves them.
        check_lan(*phone, r.lan_closed);
        // The refused try has already cut the phone off, so the second try needs a fresh server
        // and connection to show the same effect.
        if (r.lan_closed) {
            lan_phone::stop_server();
            lan_phone::start_server();
            phone = lan_phone::connect();
        }

        // Drops what the refused try reported, so that the single-entry lists below describe the
        // second try alone.
        clear_seen();
        ASSERT_EQ(post_reset(r.factory, r.origin), 0);
        drain();
        const gw_wsm_s now = stored_wsm();
        EXPECT_TRUE(same_wsm(memory_wsm(), now));
        EXPECT_EQ(now.stat, r.stat);
        EXPECT_EQ(now.nc_tp, r.nc_tp);
        EXPECT_EQ(now.md, r.md);
        EXPECT_EQ(std::string(now.ssid), r.keeps_station ? kSsid : "");
        EXPECT_EQ(std::string(now.token), r.keeps_station ? "tok1" : "");
        EXPECT_EQ(std::string(now.region), r.keeps_station ? "EU" : "");
        // The stored text includes its terminating null: start mode 3 is the two bytes '3' and 0.
        EXPECT_EQ(stored("wf_start_md"), std::to_string(r.start.start_md) + std::string(1, '\0'));
        const Seen s = seen();
        EXPECT_EQ(s.states, std::vector<int>({0}));
        EXPECT_EQ(s.resets, std::vector<int>({r.type}));
        EXPECT_EQ(s.events, std::vector<int>({r.type}));
        EXPECT_EQ(s.reboots, 1);
        // Both tries told the cloud (the notice never stops a reset).
        EXPECT_EQ(envelopes(kResetApi) - told, r.cloud_told ? 2 : 0);
        check_lan(*phone, r.lan_closed);
        // The baseline was taken before both tries, so a difference of 1 means that the refused
        // one left the timers alone.
        EXPECT_EQ(timer_task::reset_calls() - timer_resets, 1u);
        // A nonzero result means that the text lacks the absent prefix, so the record still
        // exists. That holds for the unactivations and not for the factory resets.
        EXPECT_EQ(stored(std::string("ddi-") + kSubA).rfind("<absent", 0) != 0, r.sub_kept);
        phone.reset();
        lan_phone::stop_server();
        TearDown();
    }
}

TEST_F(GwReset, SuccessiveLocalResetsAlternateThePairingType)
{
    start_gateway({1, GW_WF_START_SMART_ALTERNATE, GW_NC_TP_SMART, 0, GW_WSM_REGISTERED});
    // There is no new start between the rounds, because the reboot is only recorded. Each reset
    // works from what the one before left behind: smart becomes AP, then smart, then AP again.
    for (u8 expected : {GW_NC_TP_AP, GW_NC_TP_SMART, GW_NC_TP_AP}) {
        ASSERT_EQ(post_reset(true, 0), 0);
        drain();
        EXPECT_EQ(stored_wsm().nc_tp, expected);
        EXPECT_EQ(memory_wsm().nc_tp, expected);
    }
    EXPECT_EQ(seen().reboots, 3);
}

TEST_F(GwReset, MethodOutOfRangeStopsTheResetBeforeAnythingIsStored)
{
    start_gateway({6, GW_WF_START_SMART, GW_NC_TP_SMART_CLOSED, 0, GW_WSM_ACTIVATED});
    const gw_wsm_s before = stored_wsm();
    // Queuing succeeds even with method 6, since the method is examined only when the worker runs
    // the request.
    ASSERT_EQ(post_reset(true, 0), 0);
    drain();
    EXPECT_TRUE(same_wsm(stored_wsm(), before));
    EXPECT_TRUE(same_wsm(memory_wsm(), before));
    // The state callback comes before the method is checked, so it is seen even though the reset
    // stops there.
    EXPECT_EQ(seen().states, std::vector<int>({0}));
    EXPECT_TRUE(seen().resets.empty());
    EXPECT_EQ(seen().reboots, 0);
}

TEST_F(GwReset, FastUnactivationWorksOnTheStoredStateAlone)
{
    struct Case {
        const char *name;
        u8 mthd;
        u8 start_md;
        u8 nc_tp;
        u8 md;
        u8 want_nc_tp;
        u8 want_md;
        u8 want_stat;
        u8 nc_type;  // what gw_fast_get_nc_type then reads
    };
    const Case cases[] = {
        {"method 1, smart alternate", 1, 3, GW_NC_TP_SMART, 0, GW_NC_TP_AP, 0, 1, GW_NC_TP_AP},
        {"method 2, closed window", 2, 3, GW_NC_TP_AP_CLOSED, 0, GW_NC_TP_AP_CLOSED, 1, 2, 1},
        {"method 4, concurrent", 4, 4, GW_NC_TP_IDLE, 0, GW_NC_TP_CONCURRENT, 0, 1, GW_NC_TP_CONCURRENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The gateway is not started in this test. Each row empties the store and writes the work
        // state itself, so nothing from the row before can affect the result.
        ASSERT_EQ(kvs_format(), 0);
        clear_seen();
        gw_wsm_s w{};
        w.nc_tp = c.nc_tp;
        w.md = c.md;
        w.stat = GW_WSM_ACTIVATED;
        strcpy(w.ssid, kSsid);
        ASSERT_EQ(wd_gw_wsm_write(&w), 0);
        {
            gw_test::FullStore refuse("gw_wsm", kBothTries);
            // Unlike a posted reset, this call does the work itself and returns the store's
            // failure directly, with no drain() needed.
            EXPECT_EQ(gw_fast_unactive(c.mthd, c.start_md), -1);
        }
        EXPECT_TRUE(same_wsm(stored_wsm(), w));
        EXPECT_EQ(seen().reboots, 0);

        EXPECT_EQ(gw_fast_unactive(c.mthd, c.start_md), 0);
        const gw_wsm_s now = stored_wsm();
        EXPECT_EQ(now.nc_tp, c.want_nc_tp);
        EXPECT_EQ(now.md, c.want_md);
        EXPECT_EQ(now.stat, c.want_stat);
        // The station survives only where the state stays activated, which is the closed-window
        // row.
        EXPECT_EQ(std::string(now.ssid), c.want_stat == 2 ? kSsid : "");
        EXPECT_EQ(stored("wf_start_md"), std::to_string(c.start_md) + std::string(1, '\0'));
        EXPECT_EQ(seen().events, std::vector<int>({0}));
        EXPECT_EQ(seen().reboots, 1);
        // The event is published with 0, but the host's reset callback is not called on this path.
        EXPECT_TRUE(seen().resets.empty());
        // Preset to a value that no row expects, so a call that returned 0 without writing the
        // type would be noticed. The closed-window row keeps its nc_tp but has md 1, and reads
        // back as type 1.
        u8 type = 0xFF;
        EXPECT_EQ(gw_fast_get_nc_type(&type), 0);
        EXPECT_EQ(type, c.nc_type);
    }
    EXPECT_EQ(gw_fast_unactive(6, 1), -1);
    EXPECT_EQ(gw_fast_get_nc_type(nullptr), -2);
}

TEST_F(GwReset, SubDeviceResetByRequestAndDirectly)
{
    start_gateway({});
    bind_sub(kSubA);
    bind_sub(kSubB);

    // The first byte is 1 and the id follows as terminated text. Both ids are 12 characters long,
    // so the second copy replaces the first completely.
    u8 req[GW_DEV_RESET_REQ_LEN] = {1};
    strcpy(reinterpret_cast<char *>(req + 1), "nosuchdev001");
    // An unknown id is still accepted into the queue. It is dropped later without a callback, as
    // the lists below show.
    ASSERT_EQ(dev_unregister(req), 0);
    strcpy(reinterpret_cast<char *>(req + 1), kSubA);
    ASSERT_EQ(dev_unregister(req), 0);
    drain();
    EXPECT_EQ(seen().dev_resets, std::vector<std::string>({kSubA}));
    EXPECT_EQ(seen().store_dels, std::vector<std::string>({kSubA}));
    EXPECT_EQ(get_dev_cntl(kSubA), nullptr);
    EXPECT_EQ(stored(std::string("ddi-") + kSubA).rfind("<absent", 0), 0u);
    EXPECT_EQ(dev_unregister(nullptr), -2);

    // The cloud refuses: the device stays.
    dev_cntl_s *b = get_dev_cntl(kSubB);
    ASSERT_NE(b, nullptr);
    cloud_sim::Answer no;
    no.error_code = "DEVICE_NOT_FOUND";
    // Only the first request is refused, so the same device can be reset successfully straight
    // afterwards.
    no.times = 1;
    sim_->script("vexo.device.sub.reset", no);
    EXPECT_NE(gw_reset_device(b), 0);
    dev_cntl_s *still = get_dev_cntl(kSubB);
    EXPECT_NE(still, nullptr);
    // Returns the reference taken by the lookup just above; b keeps its own until both resets are
    // done.
    put_dev_cntl(still);
    // Accepted: the cloud was asked for that device and it is gone.
    EXPECT_EQ(gw_reset_device(b), 0);
    EXPECT_NE(last_body("vexo.device.sub.reset").find(kSubB), std::string::npos);
    // Released only after the second reset, as b is passed to both calls. The lookup that follows
    // shows that the device has left the registry.
    put_dev_cntl(b);
    EXPECT_EQ(get_dev_cntl(kSubB), nullptr);
    EXPECT_EQ(gw_reset_device(nullptr), -2);
}

}  // namespace
}  // namespace reset_test
