/*
 * Keeps one process-wide flag, 0 until set; any nonzero input reads back as 1.
 */
#include "linkage_lan.h"

#include <atomic>

namespace
{
std::atomic<i32> master_alive{0};
}  // namespace

VEXO_API i32 lan_scene_linkage_master_is_alive(void)
{
    return master_alive.load();
}

VEXO_API void lan_scene_linkage_set_master_alive(i32 alive)
{
    master_alive.store(alive != 0 ? 1 : 0);
}
