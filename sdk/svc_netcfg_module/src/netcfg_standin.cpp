/*
 * Registers a smart-pairing method whose start and stop pass the call to observers held in atomic
 * pointers and return their answer. The registry calls both through the entry that
 * smart_netcfg_init creates, so that must run after the session exists.
 */
#include "netcfg_standin.h"

#include <atomic>

#include "mem_pool.h"
#include "uni_log.h"

namespace
{
std::atomic<netcfg_standin_start_observer> start_observer{nullptr};
std::atomic<netcfg_standin_stop_observer> stop_observer{nullptr};

int standin_start(netcfg_finish_cb finish, void *args, u32 type)
{
    i32 rc = 0;
    if (auto fn = start_observer.load(std::memory_order_acquire)) {
        rc = fn(type, finish, args);
    }
    // Freed whatever the observer answered, so an observer must not keep the pointer. Arguments of
    // other types are left alone.
    if (args != nullptr && (type == NETCFG_SMART || type == NETCFG_SMART_BESIDE_AP)) {
        auto *a = static_cast<netcfg_ap_args_s *>(args);
        Free(a->ap_cfg);
        Free(a);
    }
    return rc;
}

int standin_stop(u32 type)
{
    if (auto fn = stop_observer.load(std::memory_order_acquire)) {
        return fn(type);
    }
    return 0;
}

}  // namespace

VEXO_API i32 smart_netcfg_init(u8 mode)
{
    // Mode 4 registers 0x10010 and other modes 0x10001; a repeated call gets -2 from the registry.
    const i32 rc = netcfg_module_register(mode == 4 ? NETCFG_SMART_BESIDE_AP : NETCFG_SMART, standin_start,
                                          standin_stop);
    if (rc != 0) {
        PR_ERR("netcfg register failed,op_ret:%d", rc);
    }
    return rc;
}

VEXO_API void netcfg_standin_set_observers(netcfg_standin_start_observer start,
                                           netcfg_standin_stop_observer stop)
{
    start_observer.store(start, std::memory_order_release);
    stop_observer.store(stop, std::memory_order_release);
}
