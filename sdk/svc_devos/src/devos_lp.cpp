/*
 * Forwards each low-power call through an atomic function pointer that at first leads to a
 * counter. Passing nullptr to set_lp_hooks brings counting back, and a replaced call leaves the
 * hold count alone.
 */
#include "devos_lp.h"

#include <atomic>

namespace
{

// Negative when releases outnumber holds.
std::atomic<i32> g_holds{0};

i32 count_disable()
{
    g_holds.fetch_add(1);
    return OPRT_OK;
}

i32 count_enable()
{
    g_holds.fetch_sub(1);
    return OPRT_OK;
}

std::atomic<vexo::devos::lp_fn> g_disable{count_disable};
std::atomic<vexo::devos::lp_fn> g_enable{count_enable};

}  // namespace

namespace vexo::devos
{

i32 lp_disable()
{
    return g_disable.load()();
}

i32 lp_enable()
{
    return g_enable.load()();
}

void set_lp_hooks(lp_fn disable, lp_fn enable)
{
    g_disable.store(disable != nullptr ? disable : count_disable);
    g_enable.store(enable != nullptr ? enable : count_enable);
}

i32 lp_holds()
{
    return g_holds.load();
}

}  // namespace vexo::devos
