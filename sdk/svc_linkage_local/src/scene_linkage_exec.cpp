#include "scene_linkage_exec.h"

#include <atomic>

#include "scene_linkage_exec_priv.h"

namespace
{
std::atomic<void (*)(const char *)> on_update{nullptr};
std::atomic<void (*)(const char *)> on_exe{nullptr};
}  // namespace

VEXO_API i32 scene_linkage_rule_update(cJSON *data)
{
    if (data == nullptr) {
        return -2;
    }
    if (auto fn = on_update.load(std::memory_order_acquire)) {
        char *text = cJSON_PrintUnformatted(data);
        fn(text != nullptr ? text : "");
        cJSON_free(text);
    }
    return 0;
}

void scene_linkage_exec_notify(const char *rule_id)
{
    if (auto fn = on_exe.load(std::memory_order_acquire)) {
        fn(rule_id);
    }
}

VEXO_API void scene_linkage_exec_set_observer(const scene_linkage_exec_observer_s *obs)
{
    on_update.store(obs != nullptr ? obs->rule_update : nullptr, std::memory_order_release);
    on_exe.store(obs != nullptr ? obs->scene_exe : nullptr, std::memory_order_release);
}
