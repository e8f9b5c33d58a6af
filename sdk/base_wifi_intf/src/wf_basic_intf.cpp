// The Wi-Fi interface layer over the host's Wi-Fi table.
#include "wf_basic_intf.h"

#include <atomic>

#include "lazy_mutex.h"
#include "vexo_guard.h"
#include "vexo_hal.h"

namespace
{
// Work-mode changes come from "cmmod" and host threads; one at a time.
std::atomic<mutex_handle> mode_mu{nullptr};
}  // namespace

extern "C" {

VEXO_API i32 wf_wk_mode_get(u8 *mode)
{
    if (mode == nullptr) {
        return OPRT_INVALID_PARM;
    }
    wifi_work_mode_e m = WWM_LOWPOWER;
    const i32 rt = vexo_hal_wifi_get_work_mode(&m);
    if (rt == 0) {
        *mode = static_cast<u8>(m);
    }
    return rt;
}

VEXO_API i32 wf_wk_mode_set(u8 mode)
{
    vexo::MutexGuard lock(vexo::lazy_mutex(mode_mu));
    return vexo_hal_wifi_set_work_mode(mode);
}

VEXO_API i32 wf_station_stat_get(u8 *state)
{
    if (state == nullptr) {
        return OPRT_INVALID_PARM;
    }
    wifi_station_stat_e s = WSS_IDLE;
    const i32 rt = vexo_hal_wifi_station_get_status(&s);
    if (rt == 0) {
        *state = static_cast<u8>(s);
    }
    return rt;
}

VEXO_API i32 wf_get_ip(u8 wf, nw_ip_s *ip)
{
    if (ip == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return vexo_hal_wifi_get_ip(wf, ip);
}

VEXO_API i32 wf_get_mac(u8 wf, nw_mac_s *mac)
{
    if (mac == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return vexo_hal_wifi_get_mac(wf, mac);
}

VEXO_API i32 wf_station_get_conn_ap_rssi(s8 *rssi)
{
    if (rssi == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return vexo_hal_wifi_station_get_conn_ap_rssi(rssi);
}

VEXO_API i32 wf_station_connect(const char *ssid, const char *passwd)
{
    if (ssid == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return vexo_hal_wifi_station_connect(ssid, passwd);
}

VEXO_API i32 wf_station_disconnect(void)
{
    return vexo_hal_wifi_station_disconnect();
}

VEXO_API i32 wf_ap_stop(void)
{
    return vexo_hal_wifi_ap_stop();
}

}  // extern "C"
