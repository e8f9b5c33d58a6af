/*
 * Numbers the allocations and refuses the chosen one, or that one and all after it. The heap table
 * and the gate of the memory pools both ask admit, so they share one numbering.
 */
#include "failing_memory.h"

#include <atomic>

#include "mem_pool_internal.h"
#include "platform_tables.h"
#include "vexo_os_adapt_linux.h"

namespace vexo_test {
namespace {

// Can mean "no failure" because the numbering starts at 1.
constexpr u32 kNever = 0;

std::atomic<u32> g_count{0};
std::atomic<u32> g_failures{0};
std::atomic<u32> g_fail_at{kNever};
std::atomic<bool> g_and_after{false};

// Counts one allocation, pooled or from the heap, and whether it may succeed.
bool admit()
{
    const u32 n = g_count.fetch_add(1) + 1;
    const u32 at = g_fail_at.load();
    if (at != kNever && (n == at || (n > at && g_and_after.load()))) {
        g_failures.fetch_add(1);
        return false;
    }
    return true;
}

bool admit_pooled(u32) { return admit(); }

void *counting_malloc(u32 size)
{
    return admit() ? vexo_os_adapt_system_malloc(size) : nullptr;
}

constexpr os_memory_intf_s kTable = {counting_malloc, vexo_os_adapt_system_free};

void arm(u32 at, bool and_after)
{
    // Disarmed first and armed last, so an allocation on another thread during the reset does not
    // meet the old threshold with new counters, or the new one with old counters.
    g_fail_at.store(kNever);
    g_and_after.store(and_after);
    g_count.store(0);
    g_failures.store(0);
    g_fail_at.store(at);
}

}  // namespace

void FailingMemory::install()
{
    ensure_platform();
    install_table(INTF_MEMORY, &kTable);
    vexo::set_pool_alloc_gate(admit_pooled);
}

void FailingMemory::uninstall()
{
    vexo::set_pool_alloc_gate(nullptr);
    restore_table(INTF_MEMORY);
}

void FailingMemory::fail_nth(u32 nth, bool and_after) { arm(nth, and_after); }

void FailingMemory::disarm() { arm(kNever, false); }

u32 FailingMemory::allocations() { return g_count.load(); }

u32 FailingMemory::failures() { return g_failures.load(); }

}  // namespace vexo_test
