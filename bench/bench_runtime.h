// The runtimes the benchmarks start. counted_runtime: allocations counted
// (bench_calls.h), the log, the DNS cache, the clock, "sys_timer" and
// "cmmod", without the small-block pools so that every Malloc reaches the
// counter. Log lines are formatted but not printed: the terminal is not
// measured.
#pragma once

#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_calls.h"
#include "gw_dev_priv.h"
#include "gw_intf.h"
#include "sf_mqc_ops.h"
#include "smart_frame.h"
#include "sys_timer.h"
#include "uni_base.h"
#include "uni_dns_cache.h"
#include "uni_log.h"
#include "uni_module.h"
#include "uni_time.h"
#include "vexo_hal.h"

namespace bench
{

inline void counted_runtime()
{
    count_allocations();
    CreateLogManageAndInit(LOG_LEVEL_ERR, 1024, [](const char *) {});
    check(unw_init_dns_cache(nullptr, nullptr) == 0 && uni_time_init() == 0, "base utilities");
    check(system_timer_init() == 0 && cmmod_init() == 0, "runtime");
}

// The same runtime as a gateway has it (the small-block pools included),
// for benchmarks of latency rather than allocations.
inline void gateway_runtime()
{
    vexo_os_intf_init();
    CreateLogManageAndInit(LOG_LEVEL_ERR, 1024, [](const char *) {});
    check(vexo_base_utilities_init(nullptr, nullptr) == 0, "base utilities");
    SetLogManageAttr(LOG_LEVEL_ERR);
    check(system_timer_init() == 0 && cmmod_init() == 0, "runtime");
}

// A network namespace of this process's own with its loopback up: the LAN
// ports are fixed, so a benchmark must not meet a gateway running here.
inline bool own_network(const char *name)
{
    if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0) {
        fprintf(stderr, "%s needs a network namespace of its own (run as root)\n", name);
        return false;
    }
    return true;
}

// The gateway as activated with the given id and local key, speaking the
// 3.3 LAN protocol.
inline void activated_gateway(const char *id, const char *local_key)
{
    gw_desc_if_s di{};
    strncpy(di.id, id, sizeof(di.id) - 1);
    strcpy(di.lpv, "3.3");
    strcpy(di.pv, "2.2");
    gw_cntl_set_desc_if(&di);
    gw_actv_if_s ai{};
    strncpy(ai.lckey, local_key, sizeof(ai.lckey) - 1);
    gw_cntl_set_actv_if(&ai);
    gw_cntl_set_wsm_stat(GW_WSM_ACTIVATED);
}

// Publishes the message layer of dp_engine_over_instant_cloud() took.
inline std::atomic<u64> g_cloud_publishes{0};

// The DP engine started over a message layer that is connected and
// acknowledges every publish at once, counting them in g_cloud_publishes.
inline bool dp_engine_over_instant_cloud()
{
    sf_mqc_ops_s ops{};
    ops.get_mqc_conn_stat = [] { return 1; };
    ops.mqc_dp_report_async = [](rfc_data_s *, i32, mqtt_pub_result_cb cb, void *context) {
        g_cloud_publishes.fetch_add(1, std::memory_order_relaxed);
        if (cb != nullptr) {
            cb(0, context);
        }
        return 0;
    };
    sf_set_mqc_ops(&ops);
    return smart_frame_init() == 0;
}

// Binds a device from a schema (tp 0 is the gateway's own kind) with the
// per-DP report rate rules off: the bind's default (200 acknowledged
// reports per DP in 60 s) would hold a benchmark's reports back.
inline bool bind_unlimited(const char *id, const char *schema, u8 tp)
{
    dev_desc_if_s d{};
    strncpy(d.id, id, sizeof(d.id) - 1);
    strncpy(d.s_id, "sch", sizeof(d.s_id) - 1);
    d.bind = 1;
    d.tp = tp;
    if (__gw_lc_bind_device(&d, schema, 1) != 0) {
        return false;
    }
    gw_dev_lock();
    dev_cntl_s *dev = get_dev_cntl_unlock(id);
    for (u32 i = 0; dev != nullptr && i < dev->dp_num; ++i) {
        dev->dps[i].flow_ctrl_s = dp_rept_flow_ctrl_s{};
        dev->dps[i].flow_ctrl_l = dp_rept_flow_ctrl_s{};
    }
    gw_dev_unlock();
    return dev != nullptr;
}

}  // namespace bench
