/* The upgrade service's and the schema refresh's cloud calls: wrappers that
 * add the gateway's cloud identity (API base URL by its URL/TLS mode, cloud
 * device id, secret key) read at the moment of the call, the two schema
 * calls, and the error routine for incomplete upgrade information.
 *
 * Results: 0, -2 for a missing identity value or argument (nothing is
 * sent), -3 no memory, else the cloud layer's status unchanged. Answers
 * handed out through a cJSON ** belong to the caller. Re-entrant. */
#ifndef VEXO_SVC_UPGRADE_HTTP_H
#define VEXO_SVC_UPGRADE_HTTP_H

#include <cjson/cJSON.h>

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* "vexo.device.upgrade.get" 4.4 {"type"} */
VEXO_API i32 http_gw_chk_upgd_info(u8 tp, cJSON **result);
/* "vexo.device.upgrade.get" 4.4 {"subId","type"} */
VEXO_API i32 http_dev_chk_upgd_info(const char *dev_id, u8 tp, cJSON **result);
/* "vexo.device.upgrade.status.update" 4.1 {"type","upgradeStatus"} */
VEXO_API i32 http_gw_update_upgrade_status_v41(u8 tp, u8 status);
/* "vexo.device.upgrade.status.update" 4.1 {"subId","upgradeStatus","type"} */
VEXO_API i32 http_dev_update_upgd_stat_v41(const char *dev_id, u8 tp, u8 status);
/* "vexo.device.schema.newest.get" 1.0 {"schemaId","version"[,"nodeId"]};
 * a NULL version is sent as "". */
VEXO_API i32 http_device_schema_newest_get(const char *schema_id, const char *version, const char *node_id,
                                           cJSON **result);
/* "vexo.device.schema.version.update" 1.0
 * {"schemaId","version","result","reason"[,"nodeIds"]}; NULL result and
 * reason are sent as "true" and "ok". The array stays the caller's. */
VEXO_API i32 http_device_schema_version_update(const char *schema_id, const char *version, cJSON *node_ids,
                                               const char *result, const char *reason);
/* Logs the incomplete information; -1, or -3 when it cannot be printed. */
VEXO_API i32 http_upgrade_err_proc(const cJSON *info);

VEXO_EXTERN_C_END

#endif
