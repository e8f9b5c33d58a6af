/* The upgrade service's start, as far as the product start needs it today:
 * the service is not built yet, so the call only accepts. */
#ifndef SVC_UPGRADE_H
#define SVC_UPGRADE_H

#include "gw_intf.h"

VEXO_EXTERN_C_BEGIN

VEXO_API i32 vexo_svc_upgrade_init(gw_ug_inform_cb gw_cb, dev_ug_inform_cb dev_cb);
/* Test seam: the result of the next calls (0 restores success). */
VEXO_API void svc_upgrade_set_init_result(i32 result);

/* Restarts the DP schema refresh (the cloud changed a schema). */
VEXO_API void vexo_svc_upgrade_schema_notify(void);
/* Test seam: notices so far. */
VEXO_API u32 svc_upgrade_schema_notify_count(void);

VEXO_EXTERN_C_END

#endif
