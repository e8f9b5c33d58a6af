/* The library's start-up: the one call a host makes before any product
 * initialisation, and the resolver hooks it hands the DNS cache. */
#ifndef VEXO_IOT_COM_API_H
#define VEXO_IOT_COM_API_H

#include "gw_dev_cntl.h"
#include "gw_intf.h"
#include "mqc_app.h"
#include "smart_frame.h"
#include "svc_upgrade.h"
#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

#define IOT_SYS_ENV_LEN 20
#define IOT_LOG_SEQ_PATH_LEN 32

typedef struct {
    i32 init_db;                              /* 1: open the record store in the storage directory */
    char sys_env[IOT_SYS_ENV_LEN];            /* environment text for the online log; may be empty */
    char log_seq_path[IOT_LOG_SEQ_PATH_LEN];  /* directory of the sequenced logs */
} iot_init_params_s;

/* Brings the base services up in order; 0 or the code of the first step
 * that failed (what earlier steps started stays in place). params may be
 * NULL: the record store is then opened in path and the logs kept there. */
VEXO_API i32 vexo_iot_init_params(const char *path, const iot_init_params_s *params);
/* Opens only the record store in path (for hosts that pass init_db 0). */
VEXO_API i32 vexo_iot_kv_flash_init_param(const char *path);

/* Resolver over the cloud DNS service and priority saver, the hooks the DNS
 * cache gets at start-up. */
VEXO_API i32 __query_dns_cb(const char *host, u32 *ip);
VEXO_API i32 __save_dns_info(i32 prio, i32 region);
/* Alternative resolver over the HTTP-DNS service; nothing installs it. */
VEXO_API i32 __query_custom_dns_cb(const char *host, u32 *ip);
/* The TLS adapter's event hook: event 0 (server certificate failed
 * verification) fetches the endpoints and certificates anew once online. */
VEXO_API void __vx_tls_event_cb(i32 event, i32 arg);

/* ---- DP reports and queries of the host ----
 * dev_id: a sub-device id, or NULL for the gateway itself. The object and
 * statistics reports also hand the reported DPs to the local and the LAN
 * rule engines, whatever the DP engine made of the report. Codes are the
 * DP engine's. */
VEXO_API i32 dev_report_dp_json_async(const char *dev_id, const obj_dp_s *dps, u32 cnt);
/* The same, sent as the answer to a DP query. */
VEXO_API i32 dev_query_dp_json_async(const char *dev_id, const obj_dp_s *dps, u32 cnt);
/* Statistics DPs with their time stamps; waits for the cloud's result. */
VEXO_API i32 dev_report_dp_stat_sync_extend(const char *dev_id, const obj_dp_s *dps, u32 cnt, u32 timeout_s,
                                            i32 retrans);
/* One raw DP; waits for the cloud's result. */
VEXO_API i32 dev_report_dp_raw_sync_extend(const char *dev_id, u8 dpid, const u8 *data, u32 len, u32 timeout_s,
                                           i32 retrans);
VEXO_API i32 dev_report_dp_raw_sync_extend_with_time(const char *dev_id, u8 dpid, const u8 *data, u32 len,
                                                     u32 timeout_s, i32 retrans, const char *time_text);
/* The cloud's cached values of the gateway's own DPs (see
 * sf_dp_low_power_query): release each record with one Free. */
VEXO_API i32 vexo_iot_dp_low_power_query(const u8 *dpids, u32 cnt, obj_dp_cmd_s **obj_out, raw_dp_cmd_s **raw_out);

/* ---- settings ---- */
VEXO_API void vexo_iot_oem_set(i32 oem);
/* A JSON object text sent with the activation. */
VEXO_API i32 vexo_iot_set_udf_parameter(const char *json);
/* On by default. */
VEXO_API void vexo_iot_upload_rst_log_set(i32 on);
/* Non-zero: LAN and cloud commands pass while an upgrade runs. */
VEXO_API i32 vexo_iot_ignore_upgrade_set(i32 ignore);
VEXO_API i32 vexo_iot_set_log_attr(i32 level);
VEXO_API i32 vexo_iot_set_log_bool_time(i32 on);
VEXO_API void vexo_iot_app_cbs_init(const app_cbs_intf_s *cbs);

/* ---- firmware ---- */
#define VEXO_IOT_FW_TYPE_MAX 20 /* firmware types are below this */
VEXO_API i32 vexo_iot_upgrade_gw_notify(const fw_ug_info_s *fw, get_file_data_cb data_cb, upgrd_notify_cb notify_cb,
                                        void *user, bool report_progress, u32 buf_size);
VEXO_API i32 vexo_iot_upgrade_dev_notify(const char *dev_id, const fw_ug_info_s *fw, get_file_data_cb data_cb,
                                         upgrd_notify_cb notify_cb, void *user, bool report_progress, u32 buf_size);
VEXO_API i32 vexo_iot_refuse_upgrade(const fw_ug_info_s *fw, const char *dev_id);
VEXO_API i32 vexo_iot_reset_upgrade_detect_timer(u32 ms);
/* The gateway pre-callback: sees gateway firmware before the host's
 * gateway callback (NULL removes it; activation installs the built-in one,
 * which hands main firmware to the OTA table). */
VEXO_API i32 iot_register_pre_gw_ug_cb(upgrade_pre_cb cb);
/* -2 for an invalid version or a type of 20 or more. */
VEXO_API i32 vexo_iot_gw_version_update(u8 tp, const char *ver);
VEXO_API i32 vexo_iot_dev_upgd_progress_rept(u32 percent, const char *dev_id, u8 tp);
VEXO_API i32 vexo_iot_dev_upgd_result_report(const char *dev_id, u8 tp, u8 result);

/* ---- devices and DPs ----
 * The pointers point into the registry: valid while the device stays bound
 * (gw_dev_lock keeps them valid while held). */
/* 0 and the online byte; -2 NULL argument; -1 not registered. */
VEXO_API i32 vexo_iot_get_dev_online_status(const char *dev_id, i32 *online);
/* dev_id NULL: the gateway's own description. */
VEXO_API dev_desc_if_s *vexo_iot_get_dev_if(const char *dev_id);
/* The next bound sub-device after *cursor (*cursor NULL: the first), or
 * NULL at the end. Takes no lock: hold gw_dev_lock across the walk. */
VEXO_API dev_desc_if_s *vexo_iot_dev_traversal(dev_cntl_s **cursor);
VEXO_API dp_cntl_s *vexo_iot_get_dp_desc(const char *dev_id, u8 dpid);
VEXO_API dp_prop_value_s *vexo_iot_get_dp_prop_value(const char *dev_id, u8 dpid);

/* ---- the MQTT channel ---- */
VEXO_API i32 vexo_iot_mqtt_disconnect(void);
VEXO_API i32 vexo_iot_mqtt_restart(void);
VEXO_API i32 vexo_iot_get_wakeup_data(u8 *buf, u32 *len);
VEXO_API i32 vexo_iot_get_heartbeat_data(u8 *buf, u32 *len);
/* The keep-alive in seconds. */
VEXO_API i32 vexo_iot_get_heartbeat_interval(void);
VEXO_API i32 vexo_iot_book_wakeup_topic(void);
VEXO_API i32 vexo_iot_book_additional_topic(const char *topic);
VEXO_API i32 vexo_iot_get_mqtt_socket_fd(void);
VEXO_API i32 vexo_iot_send_custom_mqtt_msg(u32 protocol, const char *json);
VEXO_API i32 vexo_iot_send_mqtt_msg_with_topic(const char *topic, u32 protocol, const char *json);
/* One media data block; -2 for an id or a length beyond 16 bits. */
VEXO_API i32 vexo_iot_upload_incre_data(u32 id, u32 offset, const u8 *data, u32 len);
VEXO_API i32 vexo_iot_media_data_report(const media_dt_body_s *body, u32 timeout_s);
VEXO_API i32 vexo_iot_media_data_report_v2(const media_dt_body_v2_s *body, u32 timeout_s);
VEXO_API i32 vexo_iot_custom_data_report_sync(const u8 *data, u32 len, const char *topic, u8 qos, u32 timeout_s);
VEXO_API i32 vexo_iot_custom_data_report_async(const u8 *data, u32 len, const char *topic, u8 qos,
                                               u32 timeout_s);

/* ---- gateway facts ---- */
typedef struct {
    char region[3];
    char time_zone[11];
} gw_region_info_s;

typedef struct {
    char country_code[9];
    char ip[16];
} gw_location_info_s;

/* The cloud device id ("" before activation); the text stays valid until
 * the calling thread's next call. */
VEXO_API const char *vexo_iot_get_gw_id(void);
/* 0 unregistered, 1 registered, 2 activated. */
VEXO_API u8 vexo_iot_get_active_stat(void);
VEXO_API i32 vexo_iot_get_region_info(gw_region_info_s *out);
/* Asks the cloud; on 0 *cfg is a heap text for vexo_iot_release_custom_cfg. */
VEXO_API i32 vexo_iot_get_custom_cfg(i32 type, char **cfg);
VEXO_API i32 vexo_iot_release_custom_cfg(char *cfg);
/* Asks the cloud; -9 when the answer lacks a member (out untouched). */
VEXO_API i32 vexo_iot_get_location_info(gw_location_info_s *out);

/* Map uploads are not part of this build: each returns -1. */
VEXO_API i32 vexo_iot_map_cleaner_upload_buffer(i32 map_id, const u8 *buf, u32 len);
VEXO_API i32 vexo_iot_map_cleaner_upload_file(i32 map_id, const char *local_file);
VEXO_API i32 vexo_iot_map_record_upload_buffer(i32 map_id, const u8 *buf, u32 len, const char *descript);
VEXO_API i32 vexo_iot_map_record_upload_buffer_with_filename(i32 map_id, const u8 *buf, u32 len,
                                                             const char *cloud_file, const char *descript);
VEXO_API i32 vexo_iot_map_record_upload_file(i32 map_id, const char *local_file, const char *descript);

VEXO_EXTERN_C_END

#endif
