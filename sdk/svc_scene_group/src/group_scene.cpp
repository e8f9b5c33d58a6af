#include "group_scene.h"

#include <atomic>

namespace
{
std::atomic<void (*)(const char *, u8)> on_add{nullptr};
std::atomic<void (*)(u16, u16, const char *, u8)> on_exce{nullptr};
std::atomic<i32 (*)(u16, const char *)> on_group_add{nullptr};
std::atomic<i32 (*)(u16, const char *)> on_del_by_grp_dev{nullptr};
std::atomic<i32 (*)(u16, u16, const char *)> on_scene_add{nullptr};
std::atomic<void (*)(const char *)> on_del{nullptr};
}  // namespace

VEXO_API i32 group_scene_add_scene_tmp(const char *dev_id, u8 dpid)
{
    if (dev_id == nullptr) {
        return -2;
    }
    if (auto fn = on_add.load(std::memory_order_acquire)) {
        fn(dev_id, dpid);
    }
    return 0;
}

VEXO_API i32 group_scene_cmd_exce(u16 grp_no, u16 sce_no, const char *dev_id, u8 dpid)
{
    if (dev_id == nullptr) {
        return -2;
    }
    if (auto fn = on_exce.load(std::memory_order_acquire)) {
        fn(grp_no, sce_no, dev_id, dpid);
    }
    return 1;
}

VEXO_API void group_scene_set_observer(const group_scene_observer_s *obs)
{
    on_add.store(obs != nullptr ? obs->add_scene_tmp : nullptr, std::memory_order_release);
    on_exce.store(obs != nullptr ? obs->cmd_exce : nullptr, std::memory_order_release);
}

VEXO_API i32 group_add_store_handle(u16 grp_no, const char *dev_id)
{
    if (dev_id == nullptr) {
        return -2;
    }
    auto fn = on_group_add.load(std::memory_order_acquire);
    return fn != nullptr ? fn(grp_no, dev_id) : 0;
}

VEXO_API i32 group_scene_del_store_by_grp_dev(u16 grp_no, const char *dev_id)
{
    if (dev_id == nullptr) {
        return -2;
    }
    auto fn = on_del_by_grp_dev.load(std::memory_order_acquire);
    return fn != nullptr ? fn(grp_no, dev_id) : 0;
}

VEXO_API i32 scene_add_store_handle(u16 grp_no, u16 sce_no, const char *dev_id)
{
    if (dev_id == nullptr) {
        return -2;
    }
    auto fn = on_scene_add.load(std::memory_order_acquire);
    return fn != nullptr ? fn(grp_no, sce_no, dev_id) : 0;
}

VEXO_API void group_scene_set_store_observer(const group_scene_store_observer_s *obs)
{
    on_group_add.store(obs != nullptr ? obs->group_add : nullptr, std::memory_order_release);
    on_del_by_grp_dev.store(obs != nullptr ? obs->del_by_grp_dev : nullptr, std::memory_order_release);
    on_scene_add.store(obs != nullptr ? obs->scene_add : nullptr, std::memory_order_release);
}

VEXO_API i32 group_scene_del_store_by_dev(const char *dev_id)
{
    if (dev_id == nullptr) {
        return -2;
    }
    if (auto fn = on_del.load(std::memory_order_acquire)) {
        fn(dev_id);
    }
    return 0;
}

VEXO_API void group_scene_set_del_observer(void (*obs)(const char *dev_id))
{
    on_del.store(obs, std::memory_order_release);
}
