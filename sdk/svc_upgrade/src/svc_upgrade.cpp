#include "svc_upgrade.h"

#include <atomic>

namespace
{
std::atomic<i32> scripted{0};
}  // namespace

VEXO_API i32 vexo_svc_upgrade_init(gw_ug_inform_cb, dev_ug_inform_cb)
{
    return scripted.load(std::memory_order_acquire);
}

VEXO_API void svc_upgrade_set_init_result(i32 result)
{
    scripted.store(result, std::memory_order_release);
}

namespace
{
std::atomic<u32> actives{0};
}  // namespace

VEXO_API i32 vexo_svc_upgrade_active(void)
{
    actives.fetch_add(1, std::memory_order_acq_rel);
    return 0;
}

VEXO_API u32 svc_upgrade_active_count(void)
{
    return actives.load(std::memory_order_acquire);
}
