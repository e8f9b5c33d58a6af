#include "scene_linkage.h"

#include <atomic>

#include "uni_log.h"

namespace
{
std::atomic<scene_linkage_update_observer> observer{nullptr};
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
