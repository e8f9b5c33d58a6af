/* Raw 802.11 management frames for services that talk to nearby devices
 * without a network: probe requests and responses carrying one vendor
 * element, and beacons. Frames go to the radio whole, MAC header included;
 * the fixed multi-byte fields are written most significant byte first,
 * which the peer devices compare as such. */
#ifndef VX_WIFI_MGNT_H
#define VX_WIFI_MGNT_H

#include "vexo_os_intf.h"

VEXO_EXTERN_C_BEGIN

/* payload (at most 255 bytes) in a vendor element; ssid, src_mac and
 * dst_mac may be NULL (no SSID, the station's MAC, broadcast). 0, or -1 when
 * the payload is NULL or too long or the radio refuses. */
VEXO_API int vx_wf_send_probe_request_mgnt(const u8 *payload, u32 n, const char *ssid, const u8 *src_mac,
                                           const u8 *dst_mac);
VEXO_API int vx_wf_send_probe_response_mgnt(const u8 *payload, u32 n, const char *ssid, const u8 *src_mac,
                                            const u8 *dst_mac);
/* A beacon for ssid (at most 32, NULL none) on channel from bssid (NULL
 * zeros), with payload (n at most 255, 0 none) as a last vendor element. */
VEXO_API int vx_wf_send_beacon(const char *ssid, u8 channel, const u8 *bssid, const u8 *payload, u32 n);
/* Every management frame the radio receives goes to cb on its thread. */
VEXO_API int vx_wf_register_recv_mgnt_callback(bool enable, mgnt_recv_cb cb);

VEXO_EXTERN_C_END

#endif
