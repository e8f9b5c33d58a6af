// The cached table pointers of the dispatch layer and the one dispatch
// pattern every vexo_hal_* function is an instance of.
#pragma once

#include <atomic>
#include <type_traits>

#include "vexo_os_intf.h"

namespace vexo::hal {

// One cached pointer per table type; every kind has a type of its own.
template <typename Table>
inline std::atomic<const Table *> g_intf_cache{nullptr};

// Two loads, two tests and an indirect call: the cached table of the slot's
// kind, the slot itself, then the platform function with the same arguments.
template <typename Table, typename R, typename... Params, typename... Args>
inline R dispatch(R (*Table::*slot)(Params...), R fallback, Args... args)
{
    const Table *table = g_intf_cache<Table>.load(std::memory_order_acquire);
    if (table == nullptr || table->*slot == nullptr) {
        return fallback;
    }
    return (table->*slot)(args...);
}

// Slots without a result do nothing when missing.
template <typename Table, typename... Params, typename... Args>
inline void dispatch_void(void (*Table::*slot)(Params...), Args... args)
{
    const Table *table = g_intf_cache<Table>.load(std::memory_order_acquire);
    if (table == nullptr || table->*slot == nullptr) {
        return;
    }
    (table->*slot)(args...);
}

}  // namespace vexo::hal
