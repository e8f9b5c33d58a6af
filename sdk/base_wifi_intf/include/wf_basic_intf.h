/* The Wi-Fi interface layer: every user of the radio goes through it rather
 * than the host's Wi-Fi table (kind 10). It checks arguments (-2 for NULL),
 * serialises scans, work-mode and sniffer changes under one mutex, finds a
 * named access point also while pairing owns the radio, and counts the
 * holds that keep Wi-Fi and CPU low power off. Without a Wi-Fi table every
 * forward gives the table's default (-256). */
#ifndef WF_BASIC_INTF_H
#define WF_BASIC_INTF_H

#include "vexo_os_intf.h"

VEXO_EXTERN_C_BEGIN

/* Creates the layer's mutex; 0 or the creation error. */
VEXO_API i32 wf_init_mutex(void);
/* A new array and its count; release it with wf_release_ap. */
VEXO_API i32 wf_all_ap_scan(wifi_ap_info_s **aps_out, u32 *num_out);
/* One access point by name. The record always comes from Malloc, on either
 * path; release it with wf_release_ap, which tells it from scan arrays. While pairing
 * sniffs, the record is filled from a beacon within 5 s (channel 0); on a
 * time-out the wait's result comes back with a record holding only the
 * name. */
VEXO_API i32 wf_assign_ap_scan(const char *ssid, wifi_ap_info_s **ap_out);
/* Releases an array of wf_all_ap_scan or a record of wf_assign_ap_scan. */
VEXO_API i32 wf_release_ap(wifi_ap_info_s *aps);
VEXO_API i32 wf_set_cur_channel(u8 channel);
VEXO_API i32 wf_get_cur_channel(u8 *channel_out);
/* The callback last installed is kept to restore the sniffer after a scan. */
VEXO_API i32 wf_sniffer_set(bool enable, sniffer_cb cb);
/* Interface 0 station, 1 soft AP. */
VEXO_API i32 wf_get_ip(u8 wf, nw_ip_s *ip);
VEXO_API i32 wf_get_mac(u8 wf, nw_mac_s *mac);
VEXO_API i32 wf_set_mac(u8 wf, const nw_mac_s *mac);
/* Work mode (0 low power, 1 sniffer, 2 station, 3 soft AP, 4 station and
 * soft AP), one change at a time. */
VEXO_API i32 wf_wk_mode_set(u8 mode);
VEXO_API i32 wf_wk_mode_get(u8 *mode);
/* Stops the soft AP running beside the station. */
VEXO_API i32 wf_close_concurrent_ap(void);
/* The password may be NULL (open network). */
VEXO_API i32 wf_station_connect(const char *ssid, const char *passwd);
VEXO_API i32 wf_station_disconnect(void);
VEXO_API i32 wf_station_get_conn_ap_rssi(s8 *rssi);
/* wifi_station_stat_e; 6 linked with an address. */
VEXO_API i32 wf_station_stat_get(u8 *state);
/* Not supported: -2 for NULL, else -1. */
VEXO_API i32 wf_station_err_stat_get(void *out);
VEXO_API i32 wf_ap_start(const wifi_ap_cfg_s *cfg);
VEXO_API i32 wf_ap_stop(void);
/* BSSID of the router the station is joined to. */
VEXO_API i32 wf_get_ap_mac(u8 *bssid_out);
/* true when the platform gives no answer. */
VEXO_API bool wf_rf_calibrated(void);

/* Low-power holds. While any Wi-Fi hold is out, Wi-Fi power save stays off
 * (a Wi-Fi hold is also a CPU hold); only the first hold and the last
 * release reach the platform. CPU holds are refused (-1, not counted) until
 * the host enabled CPU low power. */
VEXO_API void vexo_wifi_set_lps_dtim(i32 dtim);
VEXO_API i32 vexo_wifi_lp_disable(void);
VEXO_API i32 vexo_wifi_lp_enable(void);
VEXO_API i32 vexo_cpu_lp_disable(void);
VEXO_API i32 vexo_cpu_lp_enable(void);

VEXO_EXTERN_C_END

#endif
