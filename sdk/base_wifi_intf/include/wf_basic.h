/* The Wi-Fi layer's station and work-mode calls, as far as the gateway core
 * needs them today: each hands the call to the host's Wi-Fi table. */
#ifndef WF_BASIC_H
#define WF_BASIC_H

#include "vexo_os_intf.h"
#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* wifi_work_mode_e: 0 low power, 1 sniffer, 2 station, 3 soft AP, 4 both. */
VEXO_API i32 wf_wk_mode_set(u8 mode);
/* -2 for NULL. */
VEXO_API i32 wf_wk_mode_get(u8 *mode);
/* -2 for a NULL ssid. */
VEXO_API i32 wf_station_connect(const char *ssid, const char *passwd);
VEXO_API i32 wf_ap_stop(void);

VEXO_EXTERN_C_END

#endif
