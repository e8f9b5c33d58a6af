/*
 * Brings up the LAN device base once per process and moves the tests between having no master and
 * being joined to one. Confirms go out over UDP, and cluster time passes only when the fake clock
 * is advanced, so the helpers wait on the library's confirm and tick counters before going on. The
 * scripted master is held here and replaced whenever its key changes.
 */
#include "dev_env.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "fake_clock.h"
#include "gw_intf.h"
#include "lan_cluster.h"
#include "lan_dev_base.h"
#include "lan_pro_cntl.h"
#include "lan_server.h"
#include "scene_linkage_lan_base.h"
#include "vexo_settings.h"
#include "vexo_ws_db.h"
#include "lan_cluster_inner.h"
#include "wait_until.h"

namespace dev_test
{
namespace
{
bool g_started = false;
bool g_ok = false;
std::unique_ptr<lan_peer::ScriptedMaster> g_master;
lan_peer::Udp *g_local = nullptr;
}  // namespace

void local_confirm(const std::string &id, int seq)
{
    if (g_local == nullptr) {
        g_local = new lan_peer::Udp("127.0.0.1", 0);
    }
    // Read before sending, so a confirm counted at once still ends the wait.
    const u32 before = lan_cluster_confirms_heard();
    ASSERT_TRUE(g_local->send_to(lan_peer::confirm_frame(lan_peer::confirm_text(id, 1000, seq), cluster_test::kKey2Text),
                                 "127.0.0.1", LAN_CLUSTER_CONFIRM_PORT));
    ASSERT_TRUE(vexo_test::wait_until([&] { return lan_cluster_confirms_heard() > before; }));
}

// 61000 ms, for example, becomes twelve 5 s steps, each waited for, and a last step of 1000 ms
// without a wait.
void advance(u32 ms)
{
    while (ms >= 5000) {
        const u32 before = lan_cluster_ticks_run();
        vexo_test::fake_clock_advance(5000);
        // The tick starts with the first confirm heard.
        ASSERT_TRUE(lan_cluster_confirms_heard() == 0 ||
                    vexo_test::wait_until([&] { return lan_cluster_ticks_run() > before; }));
        ms -= 5000;
    }
    if (ms != 0) {
        vexo_test::fake_clock_advance(ms);
    }
}

void back_to_waiting()
{
    u8 st = 0;
    lan_cluster_node_s m = {};
    lan_cluster_get_state(&st, &m);
    if (st == 2) {
        if (m.ip == 0x7F000001u) {
            // The confirm must come from the master's own address with its id, so that only the
            // seq differs: 7 becomes 1007.
            local_confirm(m.id, int(m.seq) + 1000);
        } else {
            cluster_test::confirm(m.ip == cluster_test::kAddrB3 ? 3 : 2, m.id, int(m.seq) + 1000);
        }
        advance(5000);
    }
    advance(15000);
    lan_cluster_get_state(&st, nullptr);
    ASSERT_EQ(st, 0);
}

bool start()
{
    if (g_started) {
        return g_ok;
    }
    // Set before the work, so a failed start is not tried again and later calls get the same
    // result.
    g_started = true;
    if (!lan_test::netns_ready()) {
        return false;
    }
    cluster_test::store_keys();
    // The array's remaining bytes are NUL, so all 16 bytes written are defined.
    char seq[16] = "41";
    EXPECT_EQ(wd_common_write(LAN_DEV_BASE_SEQ_KEY, reinterpret_cast<const u8 *>(seq), 16), 0);
    EXPECT_EQ(lan_scene_linkage_master_is_alive(), 0);
    EXPECT_EQ(lan_dev_master_cap(), 0);
    lan_dev_base_set_cap(1000);
    EXPECT_EQ(lan_dev_master_cap(), 1);
    gw_nw_status_set_override(GW_WF_NW_STAT_STA_LINKED);
    EXPECT_EQ(lan_pro_cntl_init(0), 0);
    EXPECT_EQ(lan_dev_base_init(kGwId), 0);
    EXPECT_EQ(lan_dev_base_module_init("another-id"), 0);
    EXPECT_EQ(lan_scene_linkage_init(kGwId), 0);
    g_master.reset(new lan_peer::ScriptedMaster(lan_test::master_peer(), cluster_test::local_key()));
    g_ok = !::testing::Test::HasFailure();
    return g_ok;
}

lan_peer::ScriptedMaster &master() { return *g_master; }

void master_key(const uint8_t key[16])
{
    // The old master goes first because both would use the same peer socket. Its script and
    // recorded requests go with it.
    g_master.reset();
    g_master.reset(new lan_peer::ScriptedMaster(lan_test::master_peer(), key));
}

void stop_master() { g_master.reset(); }

void join_master_a()
{
    u8 st = 0;
    lan_cluster_node_s m = {};
    lan_cluster_get_state(&st, &m);
    if (st == 2 && strcmp(m.id, "master-A") == 0 && m.ip == cluster_test::kAddrB2) {
        return;
    }
    back_to_waiting();
    // Adoption needs confirms in two windows, hence three, a tick, one more and a second tick.
    cluster_test::run("A A A | A |");
    lan_cluster_get_state(&st, &m);
    ASSERT_EQ(st, 2);
}

std::string announcement()
{
    char buf[512];
    EXPECT_GE(vexo::lan::announcement_text(buf, sizeof(buf), "10.66.0.1"), 0);
    return buf;
}

}  // namespace dev_test
