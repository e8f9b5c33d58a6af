/*
 * Prepares the shared LAN for a test program: once before the tests it opens the peer sockets
 * inside the LAN pair, then starts the runtime, store, clock, modules and timers. If the pair
 * cannot be made, setup stops early and the ready flag stays false. Callers must therefore test
 * netns_ready() before using a peer accessor, since those dereference their pointers unchecked.
 */
#include "lan_netns.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_clock.h"
#include "lan_pair_netns.h"
#include "runtime_base.h"
#include "store_dir.h"
#include "sys_timer.h"
#include "uni_module.h"
#include "vexo_ws_db.h"

namespace lan_test
{

namespace
{
bool g_ready = false;
lan_peer::Udp *g_master = nullptr;
lan_peer::Udp *g_node = nullptr;
lan_peer::Udp *g_strangers[kStrangerSockets] = {};
vexo_test::StoreDir *g_dir = nullptr;

class LanEnv : public ::testing::Environment
{
   public:
    void SetUp() override
    {
        // Before any thread of the library exists, so they all start here.
        g_ready = vexo_test::make_lan_pair({"10.66.0.2", "10.66.0.3", "10.66.0.4"}, [] {
            g_master = new lan_peer::Udp("10.66.0.2", 6608);
            g_node = new lan_peer::Udp("10.66.0.3", 6608);
            bool ok = g_master->ok() && g_node->ok();
            for (auto &s : g_strangers) {
                // Port 0 lets the system choose, so these sockets share an address but differ in
                // port.
                s = new lan_peer::Udp("10.66.0.4", 0);
                ok = ok && s->ok();
            }
            return ok;
        });
        if (!g_ready) {
            return;
        }
        vexo_test::start_runtime_base();
        g_dir = new vexo_test::StoreDir;
        ASSERT_EQ(ws_db_init(g_dir->path().c_str(), nullptr), 0);
        // Last: starting the store registers the platform tables anew.
        vexo_test::fake_clock_install(1000000);
        ASSERT_EQ(cmmod_init(), 0);
        ASSERT_EQ(system_timer_init(), 0);
    }
    void TearDown() override
    {
        delete g_dir;
        g_dir = nullptr;
    }
};

// Registered during static initialisation, before main runs; googletest owns and deletes the
// object.
const ::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new LanEnv);
}  // namespace

bool netns_ready() { return g_ready; }
lan_peer::Udp &master_peer() { return *g_master; }
lan_peer::Udp &node_peer() { return *g_node; }
lan_peer::Udp &stranger(int i) { return *g_strangers[i]; }

}  // namespace lan_test
