#include "netcfg_module.h"

#include <atomic>

#include "call_count.h"

#include "mem_pool.h"

namespace
{
std::atomic<netcfg_module_init_observer> observer{nullptr};
std::atomic<netcfg_start_observer> start_observer{nullptr};
std::atomic<netcfg_stop_observer> stop_observer{nullptr};
std::atomic<i32> airkiss_random{-1};

// The only start argument the module takes is the smart-pairing one.
void release_arg(u32 type, void *arg)
{
    if (arg == nullptr || (type != NETCFG_SMART && type != NETCFG_SMART_BESIDE_AP)) {
        return;
    }
    auto *args = static_cast<netcfg_ap_args_s *>(arg);
    Free(args->ap_cfg);
    Free(args);
}
}  // namespace

// The password is not handed on: an observer has no use for it.
VEXO_API i32 netcfg_module_init(u8 wf_start_md, const char *ap_ssid, const char *, i32 enable_ap)
{
    if (auto fn = observer.load(std::memory_order_acquire)) {
        fn(wf_start_md, ap_ssid, enable_ap);
    }
    return 0;
}

VEXO_API i32 netcfg_start(u32 type, netcfg_finish_cb cb, void *arg)
{
    i32 rc = 0;
    if (auto fn = start_observer.load(std::memory_order_acquire)) {
        rc = fn(type, cb, arg);
    }
    release_arg(type, arg);
    return rc;
}

VEXO_API i32 netcfg_stop(u32 type)
{
    if (auto fn = stop_observer.load(std::memory_order_acquire)) {
        return fn(type);
    }
    return 0;
}

VEXO_API u8 get_ap_channel(void)
{
    return 0;
}

VEXO_API i32 get_airkiss_random(void)
{
    return airkiss_random.load(std::memory_order_acquire);
}

VEXO_API void netcfg_module_set_init_observer(netcfg_module_init_observer obs)
{
    observer.store(obs, std::memory_order_release);
}

VEXO_API void netcfg_module_set_start_observer(netcfg_start_observer obs)
{
    start_observer.store(obs, std::memory_order_release);
}

VEXO_API void netcfg_module_set_stop_observer(netcfg_stop_observer obs)
{
    stop_observer.store(obs, std::memory_order_release);
}

VEXO_API void netcfg_module_set_airkiss_random(i32 random)
{
    airkiss_random.store(random, std::memory_order_release);
}

namespace
{
vexo::CallCount uninits;
}  // namespace

VEXO_API i32 netcfg_module_uninit(void)
{
    return uninits.called();
}

VEXO_API u32 netcfg_module_uninit_count(void)
{
    return uninits.count();
}
