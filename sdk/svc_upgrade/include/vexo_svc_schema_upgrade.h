/* The DP schema refresh: after activation an update loop confirms to the
 * cloud every stored schema version still marked "update" (the gateway's,
 * then sub-devices grouped by schema id and version); then a get loop asks
 * the cloud every 12 to 24 hours for the newest schema of the gateway and
 * of each bound sub-device, stores newer ones marked "update" and publishes
 * the event "schema.update" after a pass that stored something. Steps run
 * 5 to 9 s apart on the work queue, only while the gateway is connected to
 * the cloud and no upgrade runs (extended state 2). */
#ifndef VEXO_SVC_SCHEMA_UPGRADE_H
#define VEXO_SVC_SCHEMA_UPGRADE_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

#define SCHEMA_UPDATE_EVENT "schema.update"

/* Creates both loop timers; 0 or the failure. */
VEXO_API i32 vx_schema_upgrade_init(void);
/* Starts the update loop in 5 to 9 s. */
VEXO_API i32 vx_schema_upgrade_active(void);
/* Restarts the get loop at the gateway step in 5 s; 0 and nothing else
 * while the update loop has not finished. */
VEXO_API i32 vx_schema_upgrade_notify(void);

VEXO_EXTERN_C_END

#endif
