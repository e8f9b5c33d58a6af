#include "fake_clock.h"

#include <atomic>

#include "platform_tables.h"
#include "vexo_os_adapt_linux.h"

namespace vexo_test {
namespace {

std::atomic<u64> g_tick{0};

u64 fake_tick() { return g_tick.load(); }

const os_system_intf_s kFakeSystem = {
    fake_tick,
    vexo_os_adapt_get_tickratems,
    vexo_os_adapt_system_sleep,
    vexo_os_adapt_system_reset,
    vexo_os_adapt_watchdog_init_start,
    vexo_os_adapt_watchdog_refresh,
    vexo_os_adapt_watchdog_stop,
    vexo_os_adapt_system_getheapsize,
    vexo_os_adapt_system_get_rst_info,
    nullptr,
    vexo_os_adapt_get_random_data,
    vexo_os_adapt_set_cpu_lp_mode,
};

}  // namespace

void fake_clock_install(u64 start_tick_ms)
{
    ensure_platform();
    g_tick.store(start_tick_ms);
    install_table(INTF_SYSTEM, &kFakeSystem);
}

void fake_clock_uninstall()
{
    restore_table(INTF_SYSTEM);
}

void fake_clock_advance(u64 ms) { g_tick.fetch_add(ms); }
void fake_clock_set(u64 tick_ms) { g_tick.store(tick_ms); }
u64 fake_clock_now() { return g_tick.load(); }

}  // namespace vexo_test
