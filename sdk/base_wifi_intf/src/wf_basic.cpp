/*
 * Hands station and work-mode calls to the host's Wi-Fi table, rejecting null arguments first;
 * work-mode changes run one at a time under a mutex created on first use.
 */
#include "wf_basic.h"

#include <atomic>

#include "lazy_mutex.h"
#include "vexo_guard.h"
#include "vexo_hal.h"

namespace
{
std::atomic<mutex_handle> mode_mu{nullptr};
}  // namespace

VEXO_API i32 wf_wk_mode_set(u8 mode)
{
    vexo::MutexGuard lock(vexo::lazy_mutex(mode_mu));
    return vexo_hal_wifi_set_work_mode(mode);
}

VEXO_API i32 wf_wk_mode_get(u8 *mode)
{
    if (mode == nullptr) {
        return OPRT_INVALID_PARM;
    }
    wifi_work_mode_e m = 0;
    const i32 rc = vexo_hal_wifi_get_work_mode(&m);
    // The caller's value changes only when the read succeeded.
    if (rc == 0) {
        *mode = static_cast<u8>(m);
    }
    return rc;
}

VEXO_API i32 wf_station_connect(const char *ssid, const char *passwd)
{
    if (ssid == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return vexo_hal_wifi_station_connect(ssid, passwd);
}

VEXO_API i32 wf_ap_stop(void)
{
    return vexo_hal_wifi_ap_stop();
}
