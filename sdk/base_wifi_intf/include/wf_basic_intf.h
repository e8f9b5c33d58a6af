/* The Wi-Fi interface layer as the gateway core uses it: work mode, station
 * state and link, addresses, signal strength and the soft AP, each over the
 * host's Wi-Fi table (kind 10). Without a Wi-Fi table every call gives the
 * table's default (-256). */
#ifndef WF_BASIC_INTF_H
#define WF_BASIC_INTF_H

#include "vexo_os_intf.h"

VEXO_EXTERN_C_BEGIN

/* 0 and the work mode (wifi_work_mode_e); -2 for NULL. */
VEXO_API i32 wf_wk_mode_get(u8 *mode);
/* Sets the work mode (0 low power, 1 sniffer, 2 station, 3 soft AP, 4
 * station and soft AP), one change at a time. */
VEXO_API i32 wf_wk_mode_set(u8 mode);
/* 0 and the station state (wifi_station_stat_e, 6 linked with an address);
 * -2 for NULL. */
VEXO_API i32 wf_station_stat_get(u8 *state);
/* Interface 0 station, 1 soft AP; -2 for a NULL output. */
VEXO_API i32 wf_get_ip(u8 wf, nw_ip_s *ip);
VEXO_API i32 wf_get_mac(u8 wf, nw_mac_s *mac);
/* -2 for NULL. */
VEXO_API i32 wf_station_get_conn_ap_rssi(s8 *rssi);
/* -2 for a NULL ssid (the password may be NULL). */
VEXO_API i32 wf_station_connect(const char *ssid, const char *passwd);
VEXO_API i32 wf_station_disconnect(void);
VEXO_API i32 wf_ap_stop(void);

VEXO_EXTERN_C_END

#endif
