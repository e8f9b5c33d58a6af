/* The calls the cloud message layer makes into the gateway core, the cloud
 * API and the device services, gathered in one place, with the seams
 * through which tests stand in for the cloud's answers. */
#ifndef MQC_PENDING_H
#define MQC_PENDING_H

#include <cjson/cJSON.h>

#include "vexo_devos.h"
#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* Gateway network status: 0 offline, 1 LAN only, 2 cloud (the gateway
 * core's; mqc_pending_set_nw_status fixes it for a test). */
VEXO_API u8 get_gw_nw_status(void);
/* The gateway core's work after a cloud connection (gw_intf.h). */
VEXO_API i32 gw_cloud_connect(void);

/* Test seams: a stand-in set here answers instead of the cloud. */
typedef i32 (*mqc_pending_cfg_get_cb)(u32 kind, cJSON **result);
typedef i32 (*mqc_pending_dev_sync_cb)(void);
void mqc_pending_set_nw_status(u8 status);
void mqc_pending_set_ignore_upgrade(i32 flag);
void mqc_pending_set_dynamic_cfg(mqc_pending_cfg_get_cb cb);
void mqc_pending_set_dev_sync(mqc_pending_dev_sync_cb cb);
/* The dynamic configuration and the status check as the layer makes them:
 * through the test's stand-in when one is set, else the cloud calls. */
i32 mqc_dynamic_cfg_get(u32 kind, cJSON **result);
i32 mqc_dev_sync_proc(void);
u32 mqc_pending_dev_sync_calls(void);

VEXO_EXTERN_C_END

#endif
