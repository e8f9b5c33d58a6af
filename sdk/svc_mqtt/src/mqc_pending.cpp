// The message layer's calls into the gateway core and the cloud API, each
// with a seam a test can set (see mqc_pending.h). The ignore-upgrade flag
// is kept here until the device services hold it.
#include "mqc_pending.h"

#include <atomic>

#include "gw_intf.h"
#include "iot_httpc.h"
#include "uni_log.h"

namespace
{
std::atomic<mqc_pending_cfg_get_cb> s_cfg_get{nullptr};
std::atomic<u32> s_dev_sync_calls{0};
std::atomic<mqc_pending_dev_sync_cb> s_dev_sync{nullptr};
}  // namespace

extern "C" {

// The message layer's suites drive the gateway's network status directly.
void mqc_pending_set_nw_status(u8 status)
{
    gw_nw_status_set_override(status);
}

void mqc_pending_set_ignore_upgrade(i32 flag)
{
    (void)devos_set_udf_ignore_upgrade(flag);
}

void mqc_pending_set_dynamic_cfg(mqc_pending_cfg_get_cb cb)
{
    s_cfg_get.store(cb);
}

void mqc_pending_set_dev_sync(mqc_pending_dev_sync_cb cb)
{
    s_dev_sync.store(cb);
}

i32 mqc_dynamic_cfg_get(u32 kind, cJSON **result)
{
    const mqc_pending_cfg_get_cb cb = s_cfg_get.load();
    if (cb != nullptr) {
        return result == nullptr ? OPRT_INVALID_PARM : cb(kind, result);
    }
    return http_dynamic_cfg_get(static_cast<i32>(kind), result);
}

i32 mqc_dev_sync_proc(void)
{
    s_dev_sync_calls.fetch_add(1);
    const mqc_pending_dev_sync_cb cb = s_dev_sync.load();
    return cb != nullptr ? cb() : http_gw_dev_sync_proc();
}

u32 mqc_pending_dev_sync_calls(void)
{
    return s_dev_sync_calls.load();
}

}  // extern "C"
