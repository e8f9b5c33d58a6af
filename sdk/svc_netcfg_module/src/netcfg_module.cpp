#include "netcfg_module.h"

#include <atomic>

namespace
{
std::atomic<netcfg_module_init_observer> observer{nullptr};
}  // namespace

// The password is not handed on: an observer has no use for it.
VEXO_API i32 netcfg_module_init(u8 wf_start_md, const char *ap_ssid, const char *, i32 enable_ap)
{
    if (auto fn = observer.load(std::memory_order_acquire)) {
        fn(wf_start_md, ap_ssid, enable_ap);
    }
    return 0;
}

VEXO_API void netcfg_module_set_init_observer(netcfg_module_init_observer obs)
{
    observer.store(obs, std::memory_order_release);
}

namespace
{
std::atomic<u32> uninits{0};
}  // namespace

VEXO_API i32 netcfg_module_uninit(void)
{
    uninits.fetch_add(1, std::memory_order_acq_rel);
    return 0;
}

VEXO_API u32 netcfg_module_uninit_count(void)
{
    return uninits.load(std::memory_order_acquire);
}
