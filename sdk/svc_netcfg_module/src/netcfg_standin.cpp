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
    return rc;
}

int standin_stop(u32 type)
{
    if (auto fn = stop_observer.load(std::memory_order_acquire)) {
        return fn(type);
    }
    return 0;
}

i32 register_standin(u32 type)
{
    const i32 rc = netcfg_module_register(type, standin_start, standin_stop);
    if (rc != 0) {
        PR_ERR("netcfg register failed,op_ret:%d", rc);
    }
    return rc;
}
}  // namespace

VEXO_API i32 ap_netcfg_init(u8 mode, const char *, const char *)
{
    return register_standin(mode == 4 ? NETCFG_AP_BESIDE_SNIFF : NETCFG_AP);
}

VEXO_API int wifi_netcfg_start_ap_mode(void)
{
    return 0;
}

VEXO_API void netcfg_standin_set_observers(netcfg_standin_start_observer start, netcfg_standin_stop_observer stop)
{
    start_observer.store(start, std::memory_order_release);
    stop_observer.store(stop, std::memory_order_release);
}
