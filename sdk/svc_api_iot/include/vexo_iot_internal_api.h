/* Gateway services for the host and for other services: raw HTTP with
 * certificate loading switched on, downloads checked with the gateway's
 * secret key, cloud messages, stored records, TLS trust, and a few text
 * helpers. The cloud posting helpers are in iot_httpc_catalogue.h. */
#ifndef VEXO_IOT_INTERNAL_API_H
#define VEXO_IOT_INTERNAL_API_H

#include <cjson/cJSON.h>

#include "http_inf.h"
#include "iot_httpc_download.h"
#include "mqc_app.h"
#include "smart_frame.h"
#include "vexo_types.h"
#include "vexo_ws_db.h"
#include "ws_db_gw.h"

VEXO_EXTERN_C_BEGIN

struct mbedtls_x509_crt;

/* Downloads url, checked with the gateway's secret key; result: the
 * 32-byte check value. */
VEXO_API i32 iot_httpc_download_file(const char *url, u32 buf_size, httpc_getfile_data_cb cb, void *ctx,
                                     u32 total_len, u8 result[32]);
VEXO_API i32 iot_httpc_raw_post(const char *url, u32 total_len, http_inf_resp_s **handle);
VEXO_API i32 iot_httpc_raw_get(const char *url, http_inf_resp_s **handle, u32 offset, u32 length);
VEXO_API i32 iot_httpc_raw_put(const char *url, u32 length, http_inf_resp_s **handle);
VEXO_API i32 iot_httpc_raw_read_resp_header(http_inf_resp_s *handle, u32 *status_code, i32 *is_chunked,
                                            u32 *content_len);
VEXO_API i32 iot_httpc_raw_read_content(http_inf_resp_s *handle, u8 *buf, u32 len);
VEXO_API i32 iot_httpc_raw_write_content(http_inf_resp_s *handle, const u8 *data, u32 len, i32 chunked);
VEXO_API i32 iot_httpc_raw_close(http_inf_resp_s *handle);

VEXO_API i32 iot_mqc_app_register_cb(i32 protocol, mqc_proto_handler_cb handler);
VEXO_API i32 iot_mqc_send_custom_msg(i32 protocol, const char *json, u8 qos, i32 timeout_s,
                                     mqtt_pub_result_cb cb, void *context);

VEXO_API i32 iot_wd_common_write(const char *key, const u8 *data, i32 len);
VEXO_API i32 iot_wd_common_read(const char *key, u8 **data, u32 *len);
VEXO_API i32 iot_wd_common_free_data(u8 *data);
VEXO_API i32 iot_wd_common_delete(const char *key);
VEXO_API i32 iot_wd_utils_serialize(const wd_utils_field_s *fields, u32 count, char **out, i32 *out_len);
VEXO_API i32 iot_wd_utils_free_outbuf(char *out);
VEXO_API i32 iot_wd_utils_deserialize(const char *text, wd_utils_field_s *fields, u32 count);
VEXO_API i32 iot_wd_gw_desc_if_read(gw_desc_if_s *di);

VEXO_API i32 iot_gw_user_token_bind(const char *token);
VEXO_API i32 iot_put_cloud_config(const char *json);
VEXO_API i32 vexo_iot_put_cloud_config(const char *json);
VEXO_API void iot_tls_set_ssl_verify(i32 mode);
VEXO_API i32 iot_tls_register_x509_crt_der(struct mbedtls_x509_crt *chain, const u8 *der, i32 len);
VEXO_API i32 iot_gw_update_versions(void);
VEXO_API i32 iot_special_dp_register_cb(sf_special_dp_cb cb);

/* mode 2: soft AP first, 3: smart pairing first (for the alternating start
 * modes; -1 for any other mode there), then unactivates. */
VEXO_API i32 iot_wf_gw_unactive_custom_mode(u8 mode);

/* 1 when both are NULL or both hold the same bytes; else 0. */
VEXO_API i32 vexo_iot_compare_two_string(const char *a, const char *b);
/* A new text (Free) with a backslash before every double quote that has
 * none; NULL for NULL or without memory. */
VEXO_API char *vexo_iot_get_json_safety_string(const char *text);
VEXO_API void vexo_iot_set_engineer_mode(void);
VEXO_API i32 vexo_iot_get_engineer_mode(void);
VEXO_API const char *vexo_iot_get_sdk_info(void);

/* The multicast credential sender (zelth_config.h), for the host: the
 * socket callback, a run with a time-out in seconds, its end. */
VEXO_API i32 vexo_iot_zelth_config_init(i32 (*socket_cb)(i32 sock));
VEXO_API i32 vexo_iot_zelth_config_start(const char *ssid, const char *passwd, const char *token, u32 timeout_s);
VEXO_API void vexo_iot_zelth_config_stop(void);

VEXO_EXTERN_C_END

#endif
