/* The gateway's stored records: product identity ("gw_bi"), work state
 * ("gw_wsm"), description and versions ("gw_di"), activation result
 * ("gw_ai") and the host's mesh keys ("gw_si"), each one JSON object of the
 * typed-record layer. Texts are NUL-terminated; an empty text is stored as
 * null. */
#ifndef WS_DB_GW_H
#define WS_DB_GW_H

#include "vexo_types.h"
#include "vexo_ws_db.h"

VEXO_EXTERN_C_BEGIN

/* A firmware attribute entry: type (below 20) and version text. */
typedef struct {
    u8 tp;
    char ver[11];
} gw_attr_s;

#define GW_ATTR_NUM_MAX 4

/* One cloud endpoint slot: address and dotted IPv4 text of its host. */
typedef struct {
    char addr[129];
    char ip[129];
} cloud_url_s;

/* The URL/TLS mode byte (dy_tls_m). */
typedef enum {
    DYNAMIC_TLS_MODE_DEFAULT = 0,
    DYNAMIC_TLS_MODE_PLAIN = 1,
    DYNAMIC_TLS_MODE_PSK = 2,
    DYNAMIC_TLS_MODE_PSK_API_CERT_ACTV = 3,
    DYNAMIC_TLS_MODE_CERT = 4,
    DYNAMIC_TLS_MODE_CERT_HTTP = 6,
} dynamic_tls_mode_e;

typedef struct {
    char uuid[26];
    char psk_key[65];
    char auth_key[33];
    char ap_ssid[33];
    char ap_passwd[65];
    char country_code[8];
    i32 prod_test; /* bool */
    char fac_pin[21];
} gw_base_if_s;

typedef struct {
    u8 nc_tp; /* gw_nc_tp_e */
    u8 md;    /* gw_cfg_md_e */
    char ssid[33];
    char passwd[65];
    u8 random;
    i32 dns_prio;
    u8 stat; /* gw_wsm_stat_e */
    char token[9];
    char region[3];
    char reg_key[5];
} gw_wsm_s;

typedef struct {
    u8 abi; /* gw_ability_e */
    char id[26];
    char sw_ver[11];
    char bv[11];
    char pv[11];
    char lpv[11];
    char cadv[11];
    char cdv[11];
    char product_key[17];
    char firmware_key[17];
    char dev_sw_ver[11];
    char s_id[17];
    u8 tp;
    u8 attr_num;
    gw_attr_s attr[GW_ATTR_NUM_MAX];
    i32 sync;
} gw_desc_if_s;

typedef struct {
    char key[17];
    char lckey[17];
    char psk21_key[45];
    cloud_url_s h_url;
    cloud_url_s hs_url;
    cloud_url_s hs_psk;
    cloud_url_s mq_psk;
    cloud_url_s mqs_url;
    cloud_url_s mq_url;
    cloud_url_s ai_sp;
    char time_z[11];
    char s_time_z[257];
    char wx_app_id[33];
    char wx_uuid[33];
    i32 cloud_cap;
    u8 dy_tls_m; /* dynamic_tls_mode_e */
} gw_actv_if_s;

typedef struct {
    char net_key[33];
    char app_key[33];
} gw_sigmesh_if_s;

/* Every function: 0; -2 NULL record; else the store's or the record
 * layer's code (-6 absent, -18 other read failure, -8 not JSON, -9 a field
 * of the wrong kind, -1 out of range or too long, -7424 no room even after
 * the old value made way; the old value is then kept). */
VEXO_API i32 wd_gw_base_if_write(const gw_base_if_s *bi);
VEXO_API i32 wd_gw_base_if_read(gw_base_if_s *bi);
/* -3 no memory. Reading refuses (-1) a name or password that decodes
 * longer than its field. */
VEXO_API i32 wd_gw_wsm_write(const gw_wsm_s *wsm);
VEXO_API i32 wd_gw_wsm_read(gw_wsm_s *wsm);
/* Reading: -1 for a stored firmware or device version that is not a
 * version text. */
VEXO_API i32 wd_gw_desc_if_write(const gw_desc_if_s *di);
VEXO_API i32 wd_gw_desc_if_read(gw_desc_if_s *di);
VEXO_API i32 wd_gw_desc_if_delete(void);
VEXO_API i32 wd_gw_actv_if_write(const gw_actv_if_s *ai);
VEXO_API i32 wd_gw_actv_if_read(gw_actv_if_s *ai);
VEXO_API i32 wd_gw_sigmesh_if_write(const gw_sigmesh_if_s *si);
VEXO_API i32 wd_gw_sigmesh_if_read(gw_sigmesh_if_s *si);

/* The writers' answer to a full store (-7424): deletes key and saves the
 * fields once more; when that fails too, the old value is written back and
 * the failure returned. */
VEXO_API i32 wd_delete_and_save_again(const char *key, const wd_utils_field_s *fields, u32 count);

VEXO_EXTERN_C_END

#endif
