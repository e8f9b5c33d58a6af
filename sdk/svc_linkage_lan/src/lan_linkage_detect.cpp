/*
 * Hands reports to one replaceable observer; without one they are accepted and dropped.
 */
#include "lan_linkage_detect.h"

#include <atomic>

namespace
{
std::atomic<lan_dp_condition_detect_observer> observer{nullptr};
}  // namespace

VEXO_API i32 lan_dp_condition_detect(const char *dev_id, const char *dps)
{
    if (dev_id == nullptr || dps == nullptr) {
        return OPRT_INVALID_PARM;
    }
    if (auto fn = observer.load(std::memory_order_acquire)) {
        fn(dev_id, dps);
    }
    return 0;
}

VEXO_API void lan_dp_condition_detect_set_observer(lan_dp_condition_detect_observer obs)
{
    // Pairs with the acquire load, so what the caller prepared beforehand is visible to the
    // observer.
    observer.store(obs, std::memory_order_release);
}
