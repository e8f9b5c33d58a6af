/*
 * Returns one stored result, initially 0, to each start call and ignores both intervals;
 * devos_health_set_result replaces it.
 */
#include "devos_health.h"

#include <atomic>

namespace
{
std::atomic<i32> scripted{0};
}  // namespace

VEXO_API i32 vexo_devos_health_init_and_start(u32, u32)
{
    return scripted.load(std::memory_order_acquire);
}

VEXO_API void devos_health_set_result(i32 result)
{
    scripted.store(result, std::memory_order_release);
}
