#include "lan_netns.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "fake_clock.h"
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
vexo_test::StoreDir *g_dir = nullptr;

bool sh(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Namespace B lives on a thread that stays for the life of the process.
void make_peer_namespace()
{
    // Shared with the holder thread, which outlives this function.
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        int stage = 0;
        long tid = 0;
        bool ok = false;
    };
    Shared *sp = new Shared;
    std::thread([sp] {
        Shared &s = *sp;
        std::unique_lock<std::mutex> l(s.mu);
        s.ok = unshare(CLONE_NEWNET) == 0;
        s.tid = syscall(SYS_gettid);
        s.stage = 1;
        s.cv.notify_all();
        s.cv.wait(l, [&] { return s.stage == 2; });
        if (s.ok) {
            s.ok = sh("ip link set lo up") && sh("ip addr add 10.66.0.2/24 dev vb") &&
                   sh("ip addr add 10.66.0.3/24 dev vb") && sh("ip link set vb up");
            g_master = new lan_peer::Udp("10.66.0.2", 6608);
            g_node = new lan_peer::Udp("10.66.0.3", 6608);
            s.ok = s.ok && g_master->ok() && g_node->ok();
        }
        s.stage = 3;
        s.cv.notify_all();
        s.cv.wait(l, [] { return false; });
    }).detach();
    Shared &s = *sp;
    std::unique_lock<std::mutex> l(s.mu);
    s.cv.wait(l, [&] { return s.stage == 1; });
    if (s.ok) {
        s.ok = sh("ip link add va type veth peer name vb netns " + std::to_string(s.tid)) &&
               sh("ip addr add 10.66.0.1/24 dev va") && sh("ip link set va up");
    }
    s.stage = 2;
    s.cv.notify_all();
    s.cv.wait(l, [&] { return s.stage == 3; });
    g_ready = s.ok;
}

class LanEnv : public ::testing::Environment
{
   public:
    void SetUp() override
    {
        // Before any thread of the library exists, so they all start here.
        if (unshare(CLONE_NEWNET) != 0 || !sh("ip link set lo up")) {
            return;
        }
        make_peer_namespace();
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

const ::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new LanEnv);
}  // namespace

bool netns_ready() { return g_ready; }
lan_peer::Udp &master_peer() { return *g_master; }
lan_peer::Udp &node_peer() { return *g_node; }

}  // namespace lan_test
