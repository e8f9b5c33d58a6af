/* Settings the cloud delivers to the gateway (time zone, summer-time
 * windows, DP report-rate rules), the reset-log switch, and the small host
 * settings and getters that the activation request and the LAN and cloud
 * handlers read. */
#ifndef GW_CLOUD_CFG_H
#define GW_CLOUD_CFG_H

#include <cjson/cJSON.h>

#include "uni_msg_queue.h"
#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* Resets every DP rate rule to the bind defaults and applies the rules of
 * config's "rateRule"; the "rateRule"."ackId" text (owned by config) or
 * NULL. */
char *__gw_dp_flow_ctrl_cfg_proc(cJSON *config);

/* Starts the configuration fetch and the reset-log upload afresh, as for a
 * gateway never configured: the next fetch asks for every part again. For
 * a new activation in the same process. */
void gw_cloud_cfg_reset_state(void);

/* A summer-time table text (a JSON array of at most 6 [start, end] windows
 * in POSIX seconds) into the clock: 0; -2 NULL, empty text, not an array or
 * more than 6 windows; -8 not JSON. */
VEXO_API i32 gw_load_sum_time_zone_tbl(const char *json);

/* The summer-time windows as the activation record keeps them: their
 * compact JSON text, or NULL when there is none or it is longer than the
 * record's 256 characters. Freed with cJSON_free. */
char *gw_summer_table_text(const cJSON *intervals);

/* Reset-log upload after an activated start: on (1) by default. */
VEXO_API void gw_upload_rst_log_set(i32 on);
VEXO_API i32 gw_upload_rst_log_get(void);

/* The OEM flag the start-up copies into gw_oem (gw_oem_set is in gw_prod.h);
 * is_gw_oem reads gw_oem. */
VEXO_API i32 gw_oem_get(void);
VEXO_API i32 is_gw_oem(void);

/* The host's user-defined JSON object text (1-255 characters, "{...}"),
 * sent with the activation request: 0, -2 bad text, -3 no memory.
 * gw_get_udf returns it escaped for embedding in a JSON string (NULL until
 * set); the text stays valid until the next gw_set_udf. */
VEXO_API i32 gw_set_udf(const char *json);
VEXO_API const char *gw_get_udf(void);
/* Forgets the text (the tests' fresh start). */
void gw_udf_clear(void);

/* Marks the versions for pushing and starts the push 1000 ms from now; the
 * timer start's result. */
VEXO_API i32 gw_update_versions(void);

/* Device-token refresh; a host may create a timer message with it (it
 * re-arms its own timer message). */
VEXO_API void tmm_get_dev_token_cb(tm_msg_s *tm);

/* Only the first call has an effect; 1 switches the CPU low-power mode on. */
VEXO_API void vexo_cpu_set_lp_mode(i32 on);
VEXO_API u8 vexo_cpu_get_lp_mode(void);

/* The serial-number text, or NULL when none is held (nothing sets one). */
VEXO_API char *vexo_get_serialno(void);

/* Home security is not supported: 0 / -1. */
VEXO_API i32 gw_is_support_home_security(void);
VEXO_API i32 gw_set_support_home_security(void);

/* Permit-join type to the device type of the permit-join callback: 0 -> 255
 * (all), 1 -> 3, 2 -> 1; 0, or -2 for NULL out or another type. */
VEXO_API i32 gw_get_gpd_type(i32 type, u8 *out);

VEXO_EXTERN_C_END

#endif
