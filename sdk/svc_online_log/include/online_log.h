/* The online log service: carries the library's logs to the cloud. It
 * starts the sequenced-log recorder with its upload path (topic
 * "log/log_seq/<gateway id>", QoS 1), publishes run-state and real-time
 * texts, obeys the cloud's remote log commands (protocol 55: a log level, a
 * LAN broadcast copy or a real-time MQTT copy of every line, each for a time
 * window) and stores the host's environment tag once as a device property.
 *
 * While a LAN window is open every log line is broadcast in clear on the
 * local network: nothing secret may ever be written to a log line. */
#ifndef ONLINE_LOG_H
#define ONLINE_LOG_H

#include <cjson/cJSON.h>

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

#define ONLINE_LOG_PROTOCOL 55
#define ONLINE_LOG_ENV_LEN 20   /* the environment tag with its NUL */
#define ONLINE_LOG_TOPIC_LEN 45 /* each log topic with its NUL */

/* Once per process: the recorder is started with log_seq_path as the prefix
 * of its files, sys_env (at most 19 characters; "em_sys_env" when NULL) is
 * kept and its property upload is armed. 0 (also when already started), or
 * the first error. */
VEXO_API i32 online_log_init(const char *sys_env, const char *log_seq_path);
/* After each activation: the three log topics (built once from the gateway
 * id) and the protocol-55 handler. 0 or the registration error. */
VEXO_API i32 online_log_active(void);

/* Texts on the runstat / realtime topic, QoS 0, not waiting: -2 NULL or
 * empty text, -1 before online_log_active, else the publish result. */
VEXO_API i32 online_log_upload_runstat(const char *text);
VEXO_API i32 online_log_upload_realtime(const char *text);
VEXO_API i32 vexo_svc_online_log_upload_runstat(const char *text);
VEXO_API i32 vexo_svc_online_log_upload_realtime(const char *text);
/* Uploaded on the log_seq topic, or stored by the recorder while offline. */
VEXO_API i32 vexo_svc_online_log_upload_custom_seq_log(const char *text);

/* The protocol-55 command in root (the whole message): 0 done or "not
 * support" answered; -1 the window's end time is not in the future (or the
 * service is not started); -2 NULL input or a log level outside 0-5;
 * -9 a required member missing. */
VEXO_API i32 online_log_proc_mqtt_log_config(cJSON *root);

/* The thin wrappers over the services the online log uses; each logs
 * "ret:%d" when the result is not 0. */
VEXO_API i32 online_log_http_property_save(const char *text);
VEXO_API i32 online_log_mqtt_init(void);
VEXO_API i32 online_log_mqtt_proc_LOG_CFG_55(cJSON *root);
VEXO_API i32 online_log_mqtt_response(const char *text);
VEXO_API i32 online_log_mqtt_publish_async(const char *topic, const u8 *data, i32 len, u8 qos);
VEXO_API i32 online_log_mqtt_publish_sync(const char *topic, const u8 *data, i32 len, u8 qos);
VEXO_API i32 online_log_db_write(const char *key, const u8 *data, i32 len);
VEXO_API i32 online_log_db_read(const char *key, u8 **data, u32 *len);
VEXO_API i32 online_log_db_free(u8 *data);

/* The recorder's upload: a synchronous QoS-1 publish on the log_seq topic.
 * -2 NULL or empty text, -1 before online_log_active, 0 acknowledged,
 * -2318 not acknowledged in time, -5890 not connected. */
VEXO_API i32 __log_seq_upload_log(const char *text);

VEXO_EXTERN_C_END

#endif
