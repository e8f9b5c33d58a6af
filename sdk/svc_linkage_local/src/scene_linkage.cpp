#include "scene_linkage.h"

#include <atomic>

#include "call_count.h"

#include "uni_log.h"

namespace
{
std::atomic<scene_linkage_update_observer> observer{nullptr};
vexo::CallCount calls;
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
    return calls.called();
}

VEXO_API u32 scene_linkage_init_count(void)
{
    return calls.count();
}
