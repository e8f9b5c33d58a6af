/*
 * Fetches the station status from the HAL and narrows it to one byte, written only on success.
 */
#include "wf_station.h"

#include "vexo_hal.h"

VEXO_API i32 wf_station_stat_get(u8 *state)
{
    if (state == nullptr) {
        return OPRT_INVALID_PARM;
    }
    wifi_station_stat_e stat{};
    const i32 rc = vexo_hal_wifi_station_get_status(&stat);
    if (rc == OPRT_OK) {
        *state = static_cast<u8>(stat);
    }
    return rc;
}
