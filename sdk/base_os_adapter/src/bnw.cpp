// The wired-network shims over the wired dispatch functions.
#include "bnw.h"

#include "vexo_hal.h"

extern "C" {

VEXO_API i32 bnw_get_ip(nw_ip_s *ip)
{
    if (ip == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return vexo_hal_wired_get_ip(ip);
}

VEXO_API i32 bnw_get_mac(nw_mac_s *mac) { return vexo_hal_wired_get_mac(mac); }

VEXO_API i32 bnw_set_mac(const nw_mac_s *mac) { return vexo_hal_wired_set_mac(mac); }

VEXO_API i32 bnw_set_station_connect(const char *ssid, const char *passwd)
{
    return vexo_hal_wired_wifi_set_station_connect(ssid, passwd);
}

VEXO_API i32 bnw_station_get_conn_ap_rssi(s8 *rssi) { return vexo_hal_wired_wifi_station_get_conn_ap_rssi(rssi); }

VEXO_API i32 bnw_if_wired_connect_net(bool *status) { return vexo_hal_wired_if_connect_internet(status); }

VEXO_API bool bnw_need_wifi_cfg(void) { return vexo_hal_wired_wifi_need_cfg(); }

VEXO_API bool bnw_station_conn(void) { return vexo_hal_wired_station_conn(); }

}  // extern "C"
