#include "scene_linkage_detect.h"

#include <atomic>

namespace
{
constexpr u8 kRuleTypes = 2;
std::atomic<dp_condition_detect_observer> observer{nullptr};
}  // namespace

VEXO_API i32 dp_condition_detect(const char *dev_id, const char *dps, i32, u8 rule_type)
{
    if (dev_id == nullptr || dps == nullptr || rule_type >= kRuleTypes) {
        return OPRT_INVALID_PARM;
    }
    if (auto fn = observer.load(std::memory_order_acquire)) {
        fn(dev_id, dps);
    }
    return 0;
}

VEXO_API void dp_condition_detect_set_observer(dp_condition_detect_observer obs)
{
    observer.store(obs, std::memory_order_release);
}
