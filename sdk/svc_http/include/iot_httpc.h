/* The cloud API over HTTPS.
 *
 * Every API call travels in one envelope: a POST to the cloud's API URL
 * whose query names the API, its version, the time and the device, signed
 * with an MD5 over the sorted parameters and a key; a body that is the
 * caller's JSON object with the member "t" added, encrypted with
 * AES-128-ECB under the key's first 16 bytes and sent as hexadecimal form
 * data; and an answer whose encrypted "result" must match its signature,
 * is decrypted and turned into a status code and a JSON result.
 *
 * Endpoint discovery asks the discovery service (plain JSON over HTTPS)
 * for the API and broker endpoints and the CA list; the answer replaces the
 * endpoint slots and the stored CA list only when it is valid as a whole.
 *
 * Answer documents handed out through a cJSON ** belong to the caller, who
 * frees them with cJSON_Delete. Keys, tokens and decrypted answers are
 * never logged. Hosts, ports, the HTTP-DNS servers and the database
 * authorisation key are settings (vexo_settings.h). */
#ifndef IOT_HTTPC_H
#define IOT_HTTPC_H

#include <cjson/cJSON.h>

#include "http_inf.h"
#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* Envelope results beside 0, -2, -3, -8 (not JSON) and -9 (a member
 * missing or of the wrong kind). */
#define HTTPC_NOT_ENCRYPT (-4352)     /* the answer was {"e":false}; the status check follows */
#define HTTPC_URL_HEAD_FAILED (-4353) /* sequenced-log value only */
#define HTTPC_URL_SIGN_FAILED (-4354) /* sequenced-log value only */
#define HTTPC_BODY_NO_ROOM (-4355)    /* fewer than 20 free bytes after the body text */
#define HTTPC_URL_CFG_NO_URL (-4357)
#define HTTPC_URL_CFG_BAD_URL (-4358)
#define HTTPC_URL_CFG_BAD_TLS_URL (-4359)
#define HTTPC_RECV_FAILED (-4362)
#define HTTPC_RECV_SHORT (-4363)
#define HTTPC_SIGN_WRONG (-4364)
#define HTTPC_GW_NOT_EXISTS (-4365)
#define HTTPC_EXPIRE (-4366)
#define HTTPC_DEVICE_RESET_FACTORY (-4367)
#define HTTPC_DEV_ID_ILLEGAL (-4368)
#define HTTPC_ORDER_EXPIRED (-4369)
#define HTTPC_NOT_EXISTS (-4370)
#define HTTPC_SIGNATURE_ERROR (-4371)
#define HTTPC_API_VERSION_WRONG (-4372)
#define HTTPC_DEVICE_REMOVED (-4373)
#define HTTPC_ACTV_REFUSED (-4374) /* no cloud error text maps to it */
#define HTTPC_REMOTE_API_FAILED (-4375)
#define HTTPC_DECRYPT_FAILED (-4377)
#define HTTPC_CLOUD_ERROR (-4378)
#define HTTPC_URL_BUILDER_FAILED (-2060)

/* ---- the envelope ----------------------------------------------------------- */

/* url, api and key are required (-2). body may be NULL ({"t":..} is sent);
 * otherwise it is a JSON object text in a buffer of body_size bytes with at
 * least 20 bytes free after the text. Every parameter must fit in the
 * 1024-byte URL (-2048). result may be NULL; on success it receives the
 * answer's "result" (NULL when the answer has none). After -4352 the
 * gateway status check runs once on this thread. */
i32 __iot_common_post(const char *url, const char *api, const char *version, const char *uuid, const char *key,
                      const char *dev_id, char *body, u32 body_size, const char *other, cJSON **result);

VEXO_API i32 httpc_common_post_no_remalloc(const char *api, const char *version, const char *uuid,
                                           const char *dev_id, char *body, u32 body_size, const char *other,
                                           cJSON **result);
VEXO_API i32 httpc_common_post(const char *api, const char *version, const char *uuid, const char *dev_id,
                               const char *body, const char *other, cJSON **result);
/* The device parameter is "gwId"; no sequenced-log items, no status check. */
VEXO_API i32 httpc_gw_opeinfo_common_post_no_remalloc(const char *url, const char *api, const char *version,
                                                      const char *uuid, const char *key, const char *gw_id,
                                                      char *body, u32 body_size, const char *other,
                                                      cJSON **result);

/* Base URLs chosen by the URL/TLS mode; "" when the chosen slot is empty.
 * The text is a copy taken under the activation record's lock, held by the
 * calling thread and valid until that thread calls the same function again. */
VEXO_API const char *http_url(void);
VEXO_API const char *http_active_url(void);

/* Response callbacks: resp->user_data is the key and resp->user the
 * cJSON ** holder (the envelope); resp->user the holder of the whole
 * parsed answer (plain JSON, -4364 for an answer with "errcode"). */
VEXO_API i32 __httpc_gw_common_cb(http_inf_resp_s *resp);
VEXO_API i32 __httpc_return_json_cb(http_inf_resp_s *resp);

/* ---- endpoint discovery ------------------------------------------------------- */

/* One entry of the regional host query. */
typedef struct {
    const char *host;
    i32 port;
    i32 need_ca; /* bool */
    i32 need_ip; /* bool */
} http_dns_query_s;

/* 0; -2 an answer without valid endpoints (nothing changed); or the
 * request's code. */
VEXO_API i32 http_iot_dns_get_cloud_url(void);
VEXO_API i32 http_iot_dns_get_cloud_url_without_region(const char *env);
VEXO_API i32 http_iot_dns_get_fast_cloud_url(const char *env);
VEXO_API i32 http_iot_dns_cache_cloud_url(void);
i32 __httpc_set_dns_region(void);
VEXO_API i32 http_iot_dns_get_host_ip(const char *domain, cJSON **reply);
VEXO_API i32 http_iot_dns_get_host_ca(const http_dns_query_s *entries, u32 count, cJSON **reply);
/* One to three host names; -2 for 0 or more than 3, -1 in plain mode. */
VEXO_API i32 http_dns_by_vexo(const char *hosts[], u32 count, cJSON **reply);
VEXO_API i32 wechat_gw_set_cloud_url(void);

/* ---- activation and identity ------------------------------------------------- */

typedef struct {
    const char *product_key;
    const char *product_key_str;
    const char *url;
    const char *dev_id;
    const char *uuid;
    const char *hid;
    const char *token;
    const char *sw_ver;
    const char *pv;
    const char *bv;
    const char *cad_ver;
    const char *cd_ver;
    const char *modules; /* JSON array text, or NULL */
    const char *feature;
    const char *auth_key;
    const char *options; /* JSON object text */
    const char *dev_sw_ver;
} httpc_gw_active_s;

/* The answer's "result" with its required members checked ("secKey" and
 * "localKey" 1-16 characters, "devId" 1-25, "schemaId" and "schema"
 * present): -9 missing, -2 too long. */
VEXO_API i32 http_gw_active_v41(cJSON **result);
VEXO_API i32 httpc_gw_active(const httpc_gw_active_s *req, cJSON **result);
/* The token exchange of a product change: 0, the envelope's code, -9 no
 * token, -2 a token longer than 8 characters (nothing stored). */
VEXO_API i32 httpc_gw_token_create(void *unused1, void *unused2);
VEXO_API i32 http_gw_register_V41(void *unused);
VEXO_API i32 http_gw_update_version_v41(void);
VEXO_API i32 httpc_gw_update_if_v41(const char *url, const char *gw_id, const char *key, const char *vers);
VEXO_API i32 http_gw_reset(void);
VEXO_API i32 httpc_gw_reset_v40(const char *url, const char *gw_id, const char *key);
VEXO_API i32 http_ffs_pre_active(const char *wss_token, const char *gw_endpoint);
VEXO_API i32 httpc_ffs_pre_active(const char *url, const char *uuid, const char *auth_key, const char *wss_token,
                                  const char *gw_endpoint);
/* "pskKey" checked: -9 missing, -2 longer than 64 characters. */
VEXO_API i32 http_pskkey_get(cJSON **result);
VEXO_API i32 httpc_pskkey_get_v10(const char *url, const char *gw_id, const char *uuid, const char *auth_key,
                                  cJSON **result);
/* "token" (8) and "secret" (4) checked: -9 missing, -2 too long. */
VEXO_API i32 http_get_dev_token_create_v20(cJSON **result);
VEXO_API i32 httpc_get_dev_token_create_if_v10(const char *url, const char *gw_id, const char *key,
                                               cJSON **result);
VEXO_API i32 http_gw_dev_sync_info(cJSON **result);
VEXO_API i32 httpc_dev_info_sync_v10(const char *url, const char *key, const char *gw_id, cJSON **result);
/* status: 2 reset_factory, 1 reset, 3 enable. */
VEXO_API i32 http_gw_dev_sync_check(i32 *status);
/* delete_status: 2 unregister, 1 deactivate, 0 normal. */
VEXO_API i32 http_gw_get_delete_status(i32 *delete_status);
VEXO_API i32 http_gw_dev_sync_proc(void);

/* ---- dynamic configuration ---------------------------------------------------- */

/* kind 1 time zone, 2 rate rules, any other both. */
VEXO_API i32 http_dynamic_cfg_get(i32 kind, cJSON **result);
VEXO_API i32 httpc_dynamic_cfg_get_v20(const char *url, const char *gw_id, const char *key, char *body,
                                       u32 body_size, cJSON **result);
/* At least one ack id; the rate-rule id must be a decimal number (-2). */
VEXO_API i32 http_dynamic_cfg_ack_v20(const char *tz_ack_id, const char *rate_ack_id);

VEXO_EXTERN_C_END

#endif
