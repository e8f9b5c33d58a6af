/* LAN linkage's report entry, as far as the DP report functions need it:
 * the LAN device network is not built yet, so there is never a master and
 * the call returns 0. */
#ifndef LAN_LINKAGE_DETECT_H
#define LAN_LINKAGE_DETECT_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* Hands a DP report (an object of DP id texts and values) to LAN linkage;
 * 0 when there is no master, -2 for a NULL id or text. */
VEXO_API i32 lan_dp_condition_detect(const char *dev_id, const char *dps);

/* Test seam: sees every report that got past the argument checks (NULL
 * removes it). */
typedef void (*lan_dp_condition_detect_observer)(const char *dev_id, const char *dps);
VEXO_API void lan_dp_condition_detect_set_observer(lan_dp_condition_detect_observer obs);

VEXO_EXTERN_C_END

#endif
