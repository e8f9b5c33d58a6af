/*
 * Drives the LAN cluster code from outside: peers send it confirm frames, a fake clock runs its
 * ticks, and a state callback records what it decides. start() has to succeed before anything else
 * is used and does its work once per process. run() turns a short script into confirms and ticks,
 * events() gives the recorded changes, and back_to_waiting() returns the node to state 0 between
 * cases. The callback and the helpers share the event list, tick number and current master under
 * g_mu.
 */
#include "cluster_env.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>

#include "fake_clock.h"
#include "gw_intf.h"
#include "lan_cluster_inner.h"
#include "lan_pro_cntl.h"
#include "lan_rpc.h"
#include "log_capture.h"
#include "vexo_settings.h"
#include "vexo_ws_db.h"
#include "wait_until.h"

namespace cluster_test
{
namespace
{
std::mutex g_mu;
std::vector<std::string> g_events;
int g_tick_in_run = 0;
bool g_started = false;
bool g_ok = false;
std::string g_master_id;
int g_master_seq = 0;

void on_state(u8 state, const lan_cluster_node_s *m)
{
    char ip[16];
    snprintf(ip, sizeof(ip), "%x", unsigned(m->ip));
    std::lock_guard<std::mutex> l(g_mu);
    // An event reads tick, state, id, hex address, seq: t3:2:master-A:a:7 is a change to state 2
    // in the third tick, with address 0xa and seq 7.
    g_events.push_back("t" + std::to_string(g_tick_in_run) + ":" + std::to_string(state) + ":" + m->id + ":" + ip +
                       ":" + std::to_string(m->seq));
    // Kept only in state 2, so an empty id tells back_to_waiting that there is no master to drop.
    g_master_id = state == 2 ? m->id : "";
    g_master_seq = int(m->seq);
}

bool port_free(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    // The bind fails while another socket holds the port, which lets start() show that a refused
    // init opened none.
    const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0;
    close(fd);
    return ok;
}

lan_peer::Udp &peer(int from) { return from == 3 ? lan_test::node_peer() : lan_test::master_peer(); }

}  // namespace

const uint8_t *local_key() { return reinterpret_cast<const uint8_t *>(kLocalKey); }

std::string key2_text() { return kKey2Text; }

void store_keys()
{
    const std::string rec = std::string(R"({"lckey":")") + kLocalKey + "\"}";
    EXPECT_EQ(wd_common_write("gw_ai", reinterpret_cast<const u8 *>(rec.data()), i32(rec.size())), 0);
    EXPECT_EQ(vexo_settings_set("lan.select_timeout_ms", "100"), 0);
    EXPECT_EQ(vexo_settings_set("lan.key2_text", kKey2Text), 0);
}

bool start()
{
    if (g_started) {
        return g_ok;
    }
    // Set before the namespace check, so a failed start is not tried again and later calls return
    // false.
    g_started = true;
    if (!lan_test::netns_ready()) {
        return false;
    }
    store_keys();
    lan_cluster_node_s self = {};
    strcpy(self.id, "node-self-0001");
    self.cap = 99;
    // Not node-capable: refused before any socket is opened.
    EXPECT_EQ(lan_cluster_init(&self), -2);
    EXPECT_TRUE(port_free(LAN_CLUSTER_CONFIRM_PORT));
    self.cap = 100;
    // Registered before init so that the first state change is not missed.
    EXPECT_EQ(lan_cluster_reg_state_cb(on_state), 0);
    EXPECT_EQ(lan_cluster_init(&self), 0);
    // The LAN server listens once the gateway has a network.
    gw_nw_status_set_override(GW_WF_NW_STAT_STA_LINKED);
    EXPECT_EQ(lan_pro_cntl_init(0), 0);
    g_ok = !::testing::Test::HasFailure();
    clear_events();
    return g_ok;
}

void confirm_text(int from, const std::string &text)
{
    // Read before sending; otherwise the frame could be counted first and the wait would never see
    // a rise.
    const u32 before = lan_cluster_confirms_heard();
    ASSERT_TRUE(peer(from).send_to(lan_peer::confirm_frame(text, key2_text()), kLibAddr, LAN_CLUSTER_CONFIRM_PORT));
    ASSERT_TRUE(vexo_test::wait_until([&] { return lan_cluster_confirms_heard() > before; }));
}

void confirm(int from, const std::string &id, int seq, int cap)
{
    confirm_text(from, lan_peer::confirm_text(id, cap, seq));
}

void tick()
{
    {
        // The number goes up before the clock moves, so events of this tick carry it. The lock is
        // released before the wait, because on_state needs it.
        std::lock_guard<std::mutex> l(g_mu);
        ++g_tick_in_run;
    }
    const u32 before = lan_cluster_ticks_run();
    vexo_test::fake_clock_advance(5000);
    // The tick starts with the first confirm heard.
    ASSERT_TRUE(lan_cluster_confirms_heard() == 0 || vexo_test::wait_until([&] { return lan_cluster_ticks_run() > before; }));
}

std::vector<std::string> events()
{
    std::lock_guard<std::mutex> l(g_mu);
    return g_events;
}

void clear_events()
{
    std::lock_guard<std::mutex> l(g_mu);
    g_events.clear();
    g_tick_in_run = 0;
}

void back_to_waiting()
{
    std::string id;
    int seq = 0;
    {
        std::lock_guard<std::mutex> l(g_mu);
        id = g_master_id;
        seq = g_master_seq;
    }
    if (!id.empty()) {
        // The master restarts: a new seq drops it.
        u8 st = 0;
        lan_cluster_node_s m = {};
        lan_cluster_get_state(&st, &m);
        // Sent from the address the master was known by, with a seq that differs: 7 becomes 1007.
        confirm(m.ip == kAddrB3 ? 3 : 2, id, seq + 1000);
        tick();
    }
    for (int i = 0; i < 3; ++i) {
        tick();
    }
    // Starts at 9 so that a call that leaves it untouched cannot pass for state 0.
    u8 st = 9;
    lan_cluster_get_state(&st, nullptr);
    EXPECT_EQ(st, 0);
    clear_events();
}

void run(const std::string &script)
{
    std::istringstream in(script);
    std::string tok;
    while (in >> tok) {
        if (tok == "|") {
            tick();
            continue;
        }
        // A token is a letter with optional sender and seq: A@3#9 is master-A from peer 3 with seq
        // 9, and a plain B is master-B from peer 2 with seq 7. A bar on its own is a tick.
        int from = 2;
        int seq = 7;
        const std::string id = tok[0] == 'A' ? "master-A" : "master-B";
        const auto at = tok.find('@');
        if (at != std::string::npos) {
            from = std::stoi(tok.substr(at + 1));
        }
        const auto hash = tok.find('#');
        if (hash != std::string::npos) {
            seq = std::stoi(tok.substr(hash + 1));
        }
        confirm(from, id, seq);
    }
}

}  // namespace cluster_test
