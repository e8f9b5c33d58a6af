#include "lan_linkage.h"

#include <atomic>

namespace
{
std::atomic<u32> calls{0};
}  // namespace

VEXO_API i32 lan_scene_linkage_init(const char *)
{
    calls.fetch_add(1, std::memory_order_acq_rel);
    return 0;
}

VEXO_API u32 lan_scene_linkage_init_count(void)
{
    return calls.load(std::memory_order_acquire);
}
