/* The station side of the Wi-Fi interface layer. */
#ifndef WF_STATION_H
#define WF_STATION_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* 0 and the station state (wifi_station_stat_e; 6 linked with an address),
 * -2 for NULL, else the Wi-Fi table's error. */
VEXO_API i32 wf_station_stat_get(u8 *state);

VEXO_EXTERN_C_END

#endif
