/* The cloud message layer: the one MQTT session of the activated gateway.
 * It picks the broker from the gateway's URL/TLS mode, logs in with the
 * device id, decrypts every command received on "smart/device/in/<id>",
 * checks it (time window, replay, "ackId" receipt) and hands it to the
 * handler registered for its protocol number; in the other direction it
 * publishes protocol messages, media frames and raw bytes.
 *
 * Threads: handlers run on the client thread "mq_cntl_task", one message at
 * a time; publishing calls may come from any thread; registrations may be
 * made at any time (a new entry is published whole before it is seen).
 * After mqc_app_quit the layer stays without a session: reads report "not
 * connected", publishes return -5890 and mqc_app_start starts nothing,
 * until mqc_app_init starts it over. */
#ifndef MQC_APP_H
#define MQC_APP_H

#include <cjson/cJSON.h>

#include "mqtt_client.h"
#include "uni_base.h"
#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

#define OPRT_MQC_TIME_OUT_OF_WINDOW (-5889) /* message time outside the validity window */
#define OPRT_MQC_NOT_CONNECTED (-5890)      /* no connected session */

#define MQC_HANDLER_CNT_MAX 30
#define MQC_EXT_NAME_LEN 32   /* longest request type of an extension */
#define MQC_ACK_ID_LEN_MAX 51 /* longest "ackId" echoed in a receipt */

#define MQC_EXT_TYPE_APP 1 /* reached through protocol 64 */
#define MQC_EXT_TYPE_SDK 2 /* reached through protocol 22 */

/* Receives the whole decrypted message; the layer deletes it afterwards. */
typedef i32 (*mqc_proto_handler_cb)(cJSON *root);
/* Receives the message's "data" object. */
typedef i32 (*mqc_ext_proto_handler_cb)(cJSON *data);

/* ---- set-up and session control ---- */
VEXO_API i32 mqc_app_init(void);
VEXO_API i32 mqc_app_start(i32 flag);
VEXO_API i32 mqc_app_disconnect(void);
VEXO_API i32 mqc_app_close(void);
VEXO_API i32 mqc_app_quit(void);
VEXO_API i32 get_mqc_conn_stat(void);
VEXO_API i32 vexo_mqtt_keep_alive(void);
VEXO_API i32 mqc_restart(void);
VEXO_API i32 mqc_get_alive_time_s(void);
VEXO_API i32 mqc_get_mqtt_socket_fd(void);
VEXO_API u32 mqc_get_mqtt_socket_ip(void);
VEXO_API i32 mqc_book_additional_topic(const char *topic);
VEXO_API i32 mqc_book_wakeup_topic(void);

/* ---- registration ---- */
/* 0; -2 NULL handler or the table is full. First registration wins. */
VEXO_API i32 mqc_app_register_cb(i32 protocol, mqc_proto_handler_cb handler);
/* 0; -2 NULL argument or a name longer than 32 characters; -3 no memory;
 * -4 already registered for that type. */
VEXO_API i32 mqc_app_reg_ext_proto(const char *name, mqc_ext_proto_handler_cb handler);
VEXO_API i32 mqc_sdk_reg_ext_proto(const char *name, mqc_ext_proto_handler_cb handler);
/* 0 (also when not registered); -2 NULL name. */
VEXO_API i32 mqc_app_unreg_ext_proto(const char *name);
VEXO_API i32 mqc_sdk_unreg_ext_proto(const char *name);

/* ---- publishing (-5890 while not connected) ---- */
/* 1 when a QoS-1 publish with a result callback would be taken now (the
 * session is connected and the client has a free slot or room in its send
 * queue), else 0. Cheap: a caller asks before it builds and encrypts a
 * message. Publishing with a callback refuses such a message (-1) before
 * encrypting it anyway. */
VEXO_API i32 mqc_publish_can_accept(void);
VEXO_API i32 mqc_prot_data_rept_seq(i32 protocol, const char *json, u8 qos, i32 timeout_s, mqtt_pub_result_cb cb,
                                    void *context);
/* report->data is an sf_rfc_msg_data_s: its serial number and text. */
VEXO_API i32 mqc_dp_report_async(rfc_data_s *report, i32 timeout_s, mqtt_pub_result_cb cb, void *context);
VEXO_API i32 mqc_obj_dp_query(rfc_data_s *report);
VEXO_API i32 mqc_app_ext_proto_data_rept(const char *json, u8 qos);
VEXO_API i32 mqc_sdk_ext_proto_data_rept(const char *json, u8 qos);
VEXO_API i32 mqc_send_custom_mqtt_msg(i32 protocol, const char *json);
/* Publishes on the caller's topic with QoS 1, connected or not. */
VEXO_API i32 mqc_send_mqtt_msg_with_topic(const char *topic, i32 protocol, const char *json);
/* Plain JSON, not encoded; -2 for a progress above 100. */
VEXO_API i32 mqc_upgd_progress_rept_v41(u32 progress, const char *cid, u8 firmware_type);

/* ---- low-power packets ---- */
/* The 9-byte wake-up PUBLISH on topic "w"; -2 NULL argument or *len < 9. */
VEXO_API i32 mqc_get_wakeup_data(u8 *buf, u32 *len);
/* PINGREQ (F0 00); -2 NULL argument or *len < 2. */
VEXO_API i32 mqc_get_heartbeat_data(u8 *buf, u32 *len);

/* ---- media frames and raw publishing ---- */
#pragma pack(push, 1)
typedef struct {
    u16 id;
    u32 posix;
    u8 step;
    u32 offset;
    u16 len;
    u8 data[];
} media_dt_body_s;

typedef struct {
    u16 id;
    u8 map_id;
    u8 clear_type;
    u8 data_type;
    u32 posix;
    u32 offset;
    u16 len;
    u8 data[];
} media_dt_body_v2_s;
#pragma pack(pop)

#define MQC_MEDIA_DATA_LEN_MAX 16383

VEXO_API i32 mqc_media_pub_async(const media_dt_body_s *body, i32 timeout_s, mqtt_pub_result_cb cb, void *context);
VEXO_API i32 mqc_media_pub_async_v2(const media_dt_body_v2_s *body, i32 timeout_s, mqtt_pub_result_cb cb,
                                    void *context);
/* 0 acknowledged; -2318 not acknowledged in time; or the publish error.
 * Callers on several threads are served one after the other. */
VEXO_API i32 mqc_media_pub_sync(const media_dt_body_s *body, i32 timeout_s);
VEXO_API i32 mqc_media_pub_sync_v2(const media_dt_body_v2_s *body, i32 timeout_s);
/* One data block (step 1, time now), waiting up to 5 s; -2 for NULL data or
 * a length of 0 or above 16383. */
VEXO_API i32 mqc_media_pub_data_sync(u16 id, u32 offset, const void *data, u16 len);
VEXO_API i32 mqc_custom_pub_async(const u8 *data, i32 len, const char *topic, u8 qos, i32 timeout_s,
                                  mqtt_pub_result_cb cb, void *context);
/* QoS 1 waits for the acknowledgement; QoS 0 returns the publish result at
 * once (no acknowledgement exists to wait for). */
VEXO_API i32 mqc_custom_pub_sync(const u8 *data, i32 len, const char *topic, u8 qos, i32 timeout_s);

VEXO_EXTERN_C_END

#endif
