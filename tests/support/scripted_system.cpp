/*
 * Puts a copy of the Linux system table in place whose sleep and random slots log their arguments,
 * with random values taken from a queue until it is empty. One mutex guards the queue and both
 * logs. Installing empties all three, so a script must be set after it.
 */
#include "scripted_system.h"

#include <deque>
#include <mutex>

#include "vexo_hal.h"
#include "vexo_os_adapt_linux.h"

namespace vexo_test
{
namespace
{

std::mutex g_mu;
std::deque<u32> g_script;
std::vector<u32> g_ranges;
std::vector<u32> g_sleeps;

u32 scripted_random(u32 range)
{
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_ranges.push_back(range);
        if (!g_script.empty()) {
            const u32 v = g_script.front();
            g_script.pop_front();
            // Returned as scripted, without reducing it to the range: a scripted 9 for range 5
            // comes back as 9.
            return v;
        }
    }
    return vexo_os_adapt_get_random_data(range);
}

// Returns at once, so no real time passes for the caller.
void recorded_sleep(u32 ms)
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_sleeps.push_back(ms);
}

os_system_intf_s make_table()
{
    os_system_intf_s t{};
    // Start from the Linux table, then replace the scripted slots.
    vexo_os_adapt_reg_system_intf();
    t = *static_cast<const os_system_intf_s *>(vexo_os_adapter_get_intf(INTF_SYSTEM));
    t.system_sleep = recorded_sleep;
    t.get_random_data = scripted_random;
    return t;
}

}  // namespace

void scripted_system_install()
{
    // Built on the first install only. Building it registers the Linux system table, which is why
    // the start-up check below looks at the memory kind instead.
    static const os_system_intf_s table = make_table();
    if (vexo_os_adapter_get_intf(INTF_MEMORY) == nullptr) {
        vexo_os_intf_init();
    }
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_script.clear();
        g_ranges.clear();
        g_sleeps.clear();
    }
    vexo_os_adapt_reg_intf(INTF_SYSTEM, const_cast<os_system_intf_s *>(&table));
    vexo_os_system_intf_init();
}

void scripted_system_uninstall()
{
    vexo_os_adapt_reg_system_intf();
    vexo_os_system_intf_init();
}

void script_random(std::initializer_list<u32> draws)
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_script.assign(draws);
}

std::vector<u32> random_ranges()
{
    std::lock_guard<std::mutex> lock(g_mu);
    return g_ranges;
}

std::vector<u32> recorded_sleeps()
{
    std::lock_guard<std::mutex> lock(g_mu);
    return g_sleeps;
}

}  // namespace vexo_test
