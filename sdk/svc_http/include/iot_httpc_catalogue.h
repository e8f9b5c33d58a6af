/* The cloud API calls beside activation and identity: firmware upgrades,
 * cloud timers, linkage rules, sub-devices, diagnostics, configuration
 * uploads, cached data points and a few services for hosts.
 *
 * Each call comes twice. The low-level httpc_* form takes the base URL,
 * the gateway's cloud id and the key explicitly; a missing pointer argument
 * is logged as "<name> is null" and returns -2. The high-level http_* form
 * takes only the call's own arguments and uses http_url(), the gateway's
 * cloud id and its secret key.
 *
 * Bodies are built with full JSON escaping, so texts with quotes or
 * backslashes arrive as given; a body that does not fit its buffer (with
 * the envelope's 20 bytes of room) is refused with -2 and never cut.
 * Results: 0, -2, -3 (no memory) or the envelope's code unchanged.
 * Answers handed out through a cJSON ** belong to the caller (cJSON_Delete). */
#ifndef IOT_HTTPC_CATALOGUE_H
#define IOT_HTTPC_CATALOGUE_H

#include <cjson/cJSON.h>

#include "iot_httpc_download.h"
#include "vexo_types.h"
#include "ws_db_gw.h"

VEXO_EXTERN_C_BEGIN

/* The gateway wrappers' refusal while the gateway is not connected to the cloud. */
#define IOT_HTTPC_NOT_CONNECTED (-6656)
/* Every failure of the mesh key call. */
#define HTTPC_MESH_FAILED (-7)

/* ---- cloud timers --------------------------------------------------------- */
VEXO_API i32 httpc_gw_timer_cnt_v40(const char *url, const char *key, i32 last_fetch_time, const char *gw_id,
                                    cJSON **result);
VEXO_API i32 http_gw_get_timer_cnt(i32 last_fetch_time, cJSON **result);
VEXO_API i32 httpc_gw_timer_v41(const char *url, const char *key, i32 offset, i32 limit, const char *gw_id,
                                cJSON **result);
VEXO_API i32 http_gw_get_timer_content(i32 offset, i32 limit, cJSON **result);

/* ---- firmware upgrade ----------------------------------------------------- */
VEXO_API i32 httpc_get_gw_upgrd_if_v44(const char *url, const char *gw_id, const char *key, u8 type,
                                       cJSON **result);
VEXO_API i32 httpc_gw_upgrd_stat_update_v41(const char *url, const char *gw_id, u8 type, const char *key,
                                            u8 status);
VEXO_API i32 httpc_get_dev_upgrd_if_v44(const char *url, const char *gw_id, const char *key,
                                        const char *sub_id, u8 type, cJSON **result);
VEXO_API i32 httpc_dev_upgrd_stat_update_v41(const char *url, const char *gw_id, const char *key,
                                             const char *sub_id, u8 type, u8 status);
/* sub_id NULL: the gateway itself ({"subId":null}). */
VEXO_API i32 httpc_get_self_fw_ug_info_v44(const char *url, const char *gw_id, const char *sub_id,
                                           const char *key, cJSON **result);
VEXO_API i32 http_get_self_fm_ug_info(const char *sub_id, cJSON **result);

/* ---- sub-devices ---------------------------------------------------------- */
/* attrs may be NULL only with count 0. */
VEXO_API i32 httpc_dev_update_if_v41(const char *url, const char *gw_id, const char *key, const char *sub_id,
                                     u8 ota_channel, const char *sw_ver, const gw_attr_s *attrs, u32 count);
VEXO_API i32 http_device_update_versions_v41(const char *sub_id, const char *sw_ver, u8 ota_channel,
                                             const gw_attr_s *attrs, u32 count);
/* product_key_str NULL counts as empty. */
VEXO_API i32 httpc_dev_bind_v44(const char *url, const char *gw_id, const char *key, const char *node_id,
                                const char *product_key, const char *product_key_str, const char *sw_ver,
                                i32 online, u8 type, const gw_attr_s *attrs, u32 count, i32 is_fk,
                                cJSON **result);
VEXO_API i32 http_device_bind(const char *node_id, const char *product_key, const char *product_key_str,
                              const char *sw_ver, i32 online, u8 type, const gw_attr_s *attrs, u32 count,
                              i32 is_fk, cJSON **result);
VEXO_API i32 httpc_dev_unbind_v41(const char *url, const char *gw_id, const char *key, const char *node_id);
VEXO_API i32 http_device_unbind_v41(const char *node_id);
VEXO_API i32 httpc_dev_reset_v10(const char *url, const char *gw_id, const char *key, const char *node_id);
/* Always posts to the plain API endpoint (h_url), whatever the TLS mode. */
VEXO_API i32 http_device_reset_v10(const char *node_id);
VEXO_API i32 httpc_get_dev_list_v20(const char *url, const char *gw_id, const char *key, cJSON **result);
VEXO_API i32 http_get_dev_list_v20(cJSON **result);
VEXO_API i32 httpc_get_dev_list_v30(const char *url, const char *gw_id, const char *key, cJSON **result);
VEXO_API i32 http_get_dev_list_v30(cJSON **result);
VEXO_API i32 httpc_get_dev_sigmesh_info_v10(const char *url, const char *gw_id, const char *node_id,
                                            const char *key, cJSON **result);
VEXO_API i32 http_get_dev_sigmesh_info_v10(const char *node_id, cJSON **result);
/* sub_id NULL: the gateway's own skill. */
VEXO_API i32 httpc_dev_update_skill_v10(const char *url, const char *gw_id, const char *key,
                                        const char *sub_id, const char *skill);
VEXO_API i32 http_device_update_skill(const char *sub_id, const char *skill);
/* The mesh keys as JSON texts (freed by the caller with Free); every
 * failure is -7. */
VEXO_API i32 httpc_get_mesh_v10(char **app_key, char **network_key);

/* ---- diagnostics ---------------------------------------------------------- */
/* The platform's reset reason (and its extended text when there is one). */
VEXO_API i32 httpc_put_rst_log_v10(const char *url, const char *gw_id, const char *key);
VEXO_API i32 http_put_rst_log(void);

/* ---- linkage rules -------------------------------------------------------- */
VEXO_API i32 httpc_gw_get_linkage_content_v40(const char *url, const char *key, i32 offset, i32 limit,
                                              const char *gw_id, const char *rule_ids, i32 linkage_type,
                                              cJSON **result);
VEXO_API i32 http_gw_get_linkage_content(i32 offset, i32 limit, const char *rule_ids, i32 linkage_type,
                                         cJSON **result);
VEXO_API i32 httpc_gw_get_linkage_content_v10(const char *url, const char *key, i32 offset, i32 limit,
                                              const char *gw_id, cJSON **result);
VEXO_API i32 http_gw_get_linkage_content_old(i32 offset, i32 limit, cJSON **result);
VEXO_API i32 httpc_gw_update_linkage_rule_localize_v30(const char *url, const char *gw_id, const char *key,
                                                       const char *rule_ids, i32 linkage_type);
VEXO_API i32 http_gw_update_linkage_rule_localize(const char *rule_ids, i32 linkage_type);
VEXO_API i32 httpc_gw_update_linkage_rule_localize_v10(const char *url, const char *gw_id, const char *key,
                                                       const char *rule_ids);
VEXO_API i32 http_gw_update_linkage_rule_localize_old(const char *rule_ids);
VEXO_API i32 httpc_gw_update_linkage_rule_failback_v10(const char *url, const char *gw_id, const char *key,
                                                       const char *rule_ids, i32 linkage_type,
                                                       i32 take_over_type, i32 timestamp);
VEXO_API i32 http_gw_linkage_rule_failback(const char *rule_ids, i32 linkage_type, i32 take_over_type,
                                           i32 timestamp);

/* ---- services for hosts --------------------------------------------------- */
/* Signed with the setting "http.dbauth_key", no device parameter. */
VEXO_API i32 httpc_secure_verify_v20(const char *url, const char *chip_id, const char *secure_code,
                                     const char *random, const char *token, const char *region,
                                     cJSON **result);
VEXO_API i32 http_secure_verify_v20(void);
/* body: a JSON object text in a buffer of body_size bytes, 20 of them free. */
VEXO_API i32 httpc_gw_put_cloud_config_v10(const char *url, const char *gw_id, const char *key, char *body,
                                           u32 body_size);
/* text: a JSON object (-2 otherwise). */
VEXO_API i32 http_put_cloud_config(const char *text);
VEXO_API i32 httpc_gw_property_save_v10(const char *url, const char *gw_id, const char *key, char *body,
                                        u32 body_size);
VEXO_API i32 http_gw_property_save(const char *text);
VEXO_API i32 httpc_gw_delete_status_get_v10(const char *url, const char *gw_id, const char *key,
                                            cJSON **result);
VEXO_API i32 httpc_gw_custom_cfg_get_v10(const char *url, const char *gw_id, const char *key, i32 biz_type,
                                         cJSON **result);
VEXO_API i32 http_gw_custom_cfg_get(i32 biz_type, cJSON **result);
VEXO_API i32 httpc_gw_location_info_get_v10(const char *url, const char *gw_id, const char *key,
                                            cJSON **result);
VEXO_API i32 http_gw_location_info_get(cJSON **result);
VEXO_API i32 http_device_dp_cache_query_v10(void);
VEXO_API i32 http_device_dp_cache_push_v10(const char *dev_id);
/* Both need the gateway connected to the cloud (-6656). */
VEXO_API i32 httpc_iot_certificate_get_v10(cJSON **result, const char *domain);
VEXO_API i32 httpc_iot_cloud_storage_encrypt_key_get(cJSON **result);

/* ---- downloads ------------------------------------------------------------ */
VEXO_API i32 http_gw_download_file(const char *url, u32 buf_size, httpc_getfile_data_cb cb, void *ctx,
                                   u32 total_len, const u8 *hmac_key, u32 key_len, u8 check[32]);
VEXO_API i32 http_gw_download_pic(const char *url, httpc_getpic_data_cb cb, void *ctx);

/* ---- the gateway's own posting helpers ------------------------------------ */
/* -6656 unless the gateway is connected to the cloud; certificate loading
 * on; the envelope with http_url() and the gateway's secret key. */
VEXO_API i32 iot_httpc_common_post(const char *api, const char *version, const char *uuid, const char *dev_id,
                                   const char *body, const char *other, cJSON **result);
VEXO_API i32 iot_httpc_common_post_no_remalloc(const char *api, const char *version, const char *uuid,
                                               const char *dev_id, char *body, u32 body_size,
                                               const char *other, cJSON **result);
/* No network gate; the gateway's cloud id as the device. */
VEXO_API i32 iot_httpc_common_post_simple(const char *api, const char *version, const char *body,
                                          const char *other, cJSON **result);

VEXO_EXTERN_C_END

#endif
