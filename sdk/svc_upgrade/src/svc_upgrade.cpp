#include "svc_upgrade.h"

#include <atomic>

#include "call_count.h"

namespace
{
std::atomic<i32> scripted{0};
std::atomic<u32> schema_notices{0};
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
vexo::CallCount actives;
}  // namespace

VEXO_API i32 vexo_svc_upgrade_active(void)
{
    return actives.called();
}

VEXO_API u32 svc_upgrade_active_count(void)
{
    return actives.count();
}

// The upgrade service does not exist yet: what the application asks of it
// fails, so that a host does not wait for a download that never starts.
VEXO_API i32 vexo_svc_upgrade_start(const char *, const fw_ug_info_s *, get_file_data_cb, void *, upgrd_notify_cb,
                                    u8, u32)
{
    return OPRT_COM_ERROR;
}

VEXO_API i32 vexo_svc_upgrade_refuse(const fw_ug_info_s *, const char *)
{
    return OPRT_COM_ERROR;
}

VEXO_API i32 vexo_svc_upgrade_detect_reset(u32)
{
    return OPRT_COM_ERROR;
}

VEXO_API i32 vexo_svc_upgrade_result_report(const char *, u8, u8)
{
    return OPRT_COM_ERROR;
}

VEXO_API void vexo_svc_upgrade_schema_notify(void)
{
    schema_notices.fetch_add(1, std::memory_order_acq_rel);
}

VEXO_API u32 svc_upgrade_schema_notify_count(void)
{
    return schema_notices.load(std::memory_order_acquire);
}
