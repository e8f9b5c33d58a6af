// What the LAN cluster benchmarks share: this process a node in a network
// namespace of its own (10.66.0.1), a peer master's socket on UDP 6608 in a
// second one (10.66.0.2), and the runtime with a store that holds the local
// key, the system timers, "cmmod", a linked network and the LAN settings.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "cluster_peer.h"
#include "gw_intf.h"
#include "lan_cluster.h"
#include "lan_cluster_inner.h"
#include "lan_pair_netns.h"
#include "lan_peer.h"
#include "runtime_base.h"
#include "sys_timer.h"
#include "temp_dir.h"
#include "uni_log.h"
#include "uni_module.h"
#include "vexo_settings.h"
#include "vexo_ws_db.h"

namespace bench
{

// The master's socket; NULL (with a line on stderr) when the namespaces
// cannot be made. dir holds the store for the life of the benchmark.
inline lan_peer::Udp *start_lan_node(const char *name, const vexo_test::TempDir &dir, const char *local_key,
                                     const char *key2_text)
{
    static lan_peer::Udp *master = nullptr;
    if (!vexo_test::make_lan_pair({"10.66.0.2"}, [] {
            master = new lan_peer::Udp("10.66.0.2", 6608);
            return master->ok();
        })) {
        fprintf(stderr, "%s needs network namespaces (run as root)\n", name);
        return nullptr;
    }
    vexo_test::start_runtime_base();
    SetLogManageAttr(LOG_LEVEL_ERR);
    ws_db_init(dir.path().c_str(), nullptr);
    const std::string rec = std::string(R"({"lckey":")") + local_key + "\"}";
    wd_common_write("gw_ai", reinterpret_cast<const u8 *>(rec.data()), static_cast<i32>(rec.size()));
    system_timer_init();
    cmmod_init();
    gw_nw_status_set_override(GW_WF_NW_STAT_STA_LINKED);
    vexo_settings_set("lan.select_timeout_ms", "100");
    vexo_settings_set("lan.key2_text", key2_text);
    return master;
}

// A confirm of the stand-in master "master-bench" with cluster seq seq (a
// new seq is a restarted master).
inline lan_peer::Bytes stand_in_confirm(const char *key2_text, int seq)
{
    return lan_peer::confirm_frame(lan_peer::confirm_text("master-bench", 1000, seq), key2_text);
}

// Joins this node to the stand-in master "master-bench" (3 + 1 confirms
// across two cluster ticks); false, with a line, when it did not.
inline bool join_stand_in_master(lan_peer::Udp &master, const char *key2_text)
{
    const lan_peer::Bytes confirm = stand_in_confirm(key2_text, 1);
    for (int round = 0; round < 2; ++round) {
        const u32 ticks = lan_cluster_ticks_run();
        for (int i = 0; i < (round == 0 ? 3 : 1); ++i) {
            master.send_to(confirm, "10.66.0.1", 6681);
        }
        for (int w = 0; lan_cluster_ticks_run() == ticks; ++w) {
            if (w > 400) {
                fprintf(stderr, "no cluster tick (confirms heard: %u)\n",
                        unsigned(lan_cluster_confirms_heard()));
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    u8 st = 0;
    lan_cluster_get_state(&st, nullptr);
    if (st != LAN_CLUSTER_JOINED) {
        fprintf(stderr, "not joined\n");
        return false;
    }
    return true;
}

}  // namespace bench
