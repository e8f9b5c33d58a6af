/* The wired-network shims: the names under which the library asks the
 * host's wired table (kind 14) about the wired link. Without a wired table
 * the forwarding shims give -256 and the two truth values false. */
#ifndef BNW_H
#define BNW_H

#include "vexo_os_intf.h"

VEXO_EXTERN_C_BEGIN

/* -2 for a NULL output (the host is not asked). */
VEXO_API i32 bnw_get_ip(nw_ip_s *ip);
VEXO_API i32 bnw_get_mac(nw_mac_s *mac);
VEXO_API i32 bnw_set_mac(const nw_mac_s *mac);
/* Wi-Fi credentials for a gateway with a Wi-Fi interface beside the wire. */
VEXO_API i32 bnw_set_station_connect(const char *ssid, const char *passwd);
VEXO_API i32 bnw_station_get_conn_ap_rssi(s8 *rssi);
/* 0 with *status 1: the internet is reachable through the wire. */
VEXO_API i32 bnw_if_wired_connect_net(bool *status);
VEXO_API bool bnw_need_wifi_cfg(void);
VEXO_API bool bnw_station_conn(void);

VEXO_EXTERN_C_END

#endif
