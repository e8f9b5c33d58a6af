#include "group_scene_serve.h"

#include <atomic>

namespace
{
std::atomic<group_scene_serve_observer> observer{nullptr};
}  // namespace

VEXO_API i32 group_scene_serve_init(const char *path, i32 mode)
{
    if (auto fn = observer.load(std::memory_order_acquire)) {
        fn(path, mode);
    }
    return 0;
}

VEXO_API void group_scene_set_serve_observer(group_scene_serve_observer obs)
{
    observer.store(obs, std::memory_order_release);
}

VEXO_API i32 group_scene_clear_save_data(void)
{
    return 0;
}
