/*
 * Replaces the system table's tick with a value that moves only when a test sets or advances it.
 * Installing restores the regular table first, then copies it and patches the one slot, so
 * repeated installs never copy an already patched table. The tick is shared by all threads, while
 * reads are counted per thread and keep accumulating across installs.
 */
#include "fake_clock.h"

#include <atomic>

#include "platform_tables.h"

namespace vexo_test {
namespace {

std::atomic<u64> g_tick{0};
thread_local u64 t_reads = 0;

u64 fake_tick()
{
    ++t_reads;
    return g_tick.load();
}

// The Linux system table with only the tick replaced.
os_system_intf_s g_fake_system{};
}  // namespace

void fake_clock_install(u64 start_tick_ms)
{
    ensure_platform();
    g_tick.store(start_tick_ms);
    restore_table(INTF_SYSTEM);
    g_fake_system = *static_cast<const os_system_intf_s *>(vexo_os_adapter_get_intf(INTF_SYSTEM));
    g_fake_system.get_systemtickcount = fake_tick;
    install_table(INTF_SYSTEM, &g_fake_system);
}

void fake_clock_uninstall()
{
    restore_table(INTF_SYSTEM);
}

void fake_clock_advance(u64 ms) { g_tick.fetch_add(ms); }
void fake_clock_set(u64 tick_ms) { g_tick.store(tick_ms); }
u64 fake_clock_now() { return g_tick.load(); }
u64 fake_clock_reads_here() { return t_reads; }

}  // namespace vexo_test
