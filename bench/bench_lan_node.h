// What the LAN cluster benchmarks share: this process a node in a network
// namespace of its own (10.66.0.1), a peer master's socket on UDP 6608 in a
// second one (10.66.0.2), and the runtime with a store that holds the local
// key, the system timers, "cmmod", a linked network and the LAN settings.
#pragma once

#include <cstdio>
#include <string>

#include "gw_intf.h"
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

}  // namespace bench
