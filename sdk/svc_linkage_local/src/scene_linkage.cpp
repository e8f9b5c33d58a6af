#include "scene_linkage.h"

#include <atomic>

#include "uni_log.h"

namespace
{
std::atomic<scene_linkage_update_observer> observer{nullptr};
std::atomic<u32> calls{0};
}  // namespace

VEXO_API void scene_linkage_update_from_server(u8 type, u32 delay_ms)
{
    PR_DEBUG("rules type:%u download in %u ms", static_cast<unsigned>(type), static_cast<unsigned>(delay_ms));
    if (const scene_linkage_update_observer obs = observer.load()) {
        obs(type, delay_ms);
    }
}

VEXO_API void scene_linkage_set_update_observer(scene_linkage_update_observer obs)
{
    observer.store(obs);
}


VEXO_API i32 scene_linkage_module_init(void)
{
    calls.fetch_add(1, std::memory_order_acq_rel);
    return 0;
}

VEXO_API u32 scene_linkage_init_count(void)
{
    return calls.load(std::memory_order_acquire);
}
