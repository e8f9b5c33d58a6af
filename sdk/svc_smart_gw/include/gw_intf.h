/* The gateway control record: everything the gateway core knows about the
 * gateway, one process-wide record reached through get_gw_cntl, with its
 * enumerations, the host's callback records and the record's accessors.
 *
 * Threads: identity (gw_bi), work state (gw_wsm), description (gw_if),
 * activation result with keys and endpoints (gw_ai) and the callback
 * records are written under the gateway's data lock; read them with the
 * gw_cntl_copy_* functions (or between gw_cntl_lock and gw_cntl_unlock),
 * never straight from the record while other threads run. ext_stat, the
 * work state's stat and the flags (gw_oem, inited, is_stride,
 * dev_list_synced) are read and written atomically through their
 * accessors. The registry members belong to dev_mutex (gw_dev_cntl.h). */
#ifndef GW_INTF_H
#define GW_INTF_H

#include "uni_hashmap.h"
#include "uni_msg_queue.h"
#include "vexo_os_intf.h"
#include "vexo_types.h"
#include "ws_db_gw.h"

VEXO_EXTERN_C_BEGIN

typedef enum { GW_WSM_UNREGISTERED = 0, GW_WSM_REGISTERED = 1, GW_WSM_ACTIVATED = 2 } gw_wsm_stat_e;

typedef enum {
    GW_NC_TP_IDLE = 0,
    GW_NC_TP_SMART = 1,
    GW_NC_TP_AP = 2,
    GW_NC_TP_SMART_CLOSED = 3,
    GW_NC_TP_AP_CLOSED = 4,
    GW_NC_TP_WECHAT = 5,
    GW_NC_TP_APP_SET = 6,
    GW_NC_TP_CONCURRENT_CLOSED = 9,
    GW_NC_TP_CONCURRENT = 10,
} gw_nc_tp_e;

typedef enum {
    GW_CFG_MD_NONE = 0,
    GW_CFG_MD_SMART = 1,
    GW_CFG_MD_AP = 2,
    GW_CFG_MD_SMART_AP = 3
} gw_cfg_md_e;

typedef enum {
    GW_CFG_MTHD_0 = 0,
    GW_CFG_MTHD_1 = 1,
    GW_CFG_MTHD_2 = 2,
    GW_CFG_MTHD_3 = 3,
    GW_CFG_MTHD_4 = 4,
    GW_CFG_MTHD_5 = 5,
} gw_cfg_mthd_e;

typedef enum {
    GW_WF_START_AP = 0,
    GW_WF_START_SMART = 1,
    GW_WF_START_AP_ALTERNATE = 2,
    GW_WF_START_SMART_ALTERNATE = 3,
    GW_WF_START_SMART_AP = 4,
} gw_wf_start_mode_e;

typedef enum {
    GW_EXT_STAT_NO_IDENTITY = 0,
    GW_EXT_STAT_PROD_TEST = 1,
    GW_EXT_STAT_NORMAL = 2,
    GW_EXT_STAT_GW_UPGRADING = 3,
    GW_EXT_STAT_DEV_UPGRADING = 4,
    GW_EXT_STAT_ACTV_REFUSED = 6,
} gw_ext_stat_e;

typedef enum { GW_ABI_SINGLE_DEV = 0, GW_ABI_GW_WITH_DPS = 1, GW_ABI_PURE_GW = 2 } gw_ability_e;

typedef enum { GW_CUR_NET_WIRED = 0, GW_CUR_NET_WIFI = 1 } gw_cur_net_e;

typedef enum {
    GW_STATE_RESET = 0,
    GW_STATE_ACTV_STORED = 1,
    GW_STATE_FACTORY_STARTED = 2,
    GW_STATE_ACTIVATED = 3
} gw_state_e;

#define IOT_GW_NET_WIRED_WIFI 2

/* What every product-initialisation function hands to the start-up. */
typedef struct {
    u8 abi;  /* gw_ability_e */
    u8 mthd; /* gw_cfg_mthd_e */
    u32 station_ap_mode;
    u8 wf_start_md; /* gw_wf_start_mode_e */
    u8 net_mode;
} gw_init_info_s;

/* Records of the data-point engine and the upgrade service, passed to the
 * host's callbacks by pointer. */
struct obj_dp_cmd_s;
struct raw_dp_cmd_s;
struct dp_query_s;
struct fw_ug_info_s;

typedef void (*gw_ug_inform_cb)(const struct fw_ug_info_s *fw);
typedef void (*dev_ug_inform_cb)(const char *dev_id, const struct fw_ug_info_s *fw);

typedef struct {
    void (*gw_state_cb)(u8 state); /* gw_state_e */
    gw_ug_inform_cb gw_upgrade_cb;
    void (*gw_reset_cb)(u8 type); /* gw_reset_type_e */
    void (*dev_obj_cmd_cb)(const struct obj_dp_cmd_s *cmd);
    void (*dev_raw_cmd_cb)(const struct raw_dp_cmd_s *cmd);
    void (*dev_query_cb)(const struct dp_query_s *query);
    dev_ug_inform_cb dev_upgrade_cb;
    void (*dev_reset_cb)(const char *dev_id, u8 type);
} iot_cbs_intf_s;

typedef struct {
    /* 1 accepted */
    i32 (*gw_permit_join_cb)(u8 tp, bool permit, u32 timeout_s);
    void (*gw_dev_del_cb)(const char *dev_id);
    /* action 0 add, 1 delete; 0 ok */
    i32 (*gw_dev_grp_cb)(u8 action, const char *dev_id, const char *grp_id);
    /* action 0 add, 1 delete, 2 execute; 0 ok */
    i32 (*gw_dev_scene_cb)(u8 action, const char *dev_id, const char *grp_id, const char *sce_id);
    void (*gw_dev_bind_result_cb)(const char *dev_id, i32 result);
    void (*gw_dev_wakeup_cb)(const char *dev_id, u32 value);
} gw_cbs_intf_s;

/* Kept for the host, never called. */
typedef struct {
    void (*app_cb)(void);
} app_cbs_intf_s;

struct dev_cntl_s;

typedef struct {
    mutex_handle mutex;
    char *serial_no;
    u8 mthd;
    u32 station_ap_mode;
    u8 wf_start_md;
    u8 ext_stat;
    i32 gw_oem;
    i32 inited;
    i32 is_stride;
    gw_base_if_s gw_bi;
    gw_wsm_s gw_wsm;
    gw_desc_if_s gw_if;
    gw_actv_if_s gw_ai;
    mutex_handle dev_mutex;
    i32 dev_num;
    struct dev_cntl_s *dev_list;
    hashmap_s *dev_map;
    i32 dev_list_synced;
    iot_cbs_intf_s cbs;
    gw_cbs_intf_s gw_cbs;
    app_cbs_intf_s app_cbs;
    tm_msg_s *tm_get_url_cfg;
    tm_msg_s *tm_gw_register;
    tm_msg_s *tm_gw_actv;
    tm_msg_s *tm_pskkey_get;
    tm_msg_s *tm_gw_if_sync;
    tm_msg_s *tm_dev_bind;
    tm_msg_s *tm_dev_if_sync;
    tm_msg_s *tm_rst_log;
    tm_msg_s *tm_ug_cfg;
    tm_msg_s *tm_get_dev_list;
    tm_msg_s *tm_dev_delete;
    tm_msg_s *tm_short;
    tm_msg_s *tm_long;
    tm_msg_s *tm_connect_monitor;
    tm_msg_s *tm_mod_common_ap;
    msg_id msg_lowpower;
    msg_id msg_smt_cfg;
    msg_id msg_nw_cfg_stop;
    msg_id msg_ap_cfg;
    msg_id msg_ap_cfg_stop;
    msg_id msg_nw_cfg;
    msg_id msg_net_conn;
    msg_id msg_actived;
    msg_id msg_upload_log;
    msg_id msg_unregister;
    msg_id msg_unactive;
    msg_id msg_dev_unregister;
    tm_msg_s *tm_nw_stat;
    void (*get_wf_nw_stat_cb)(u8 status);
    void (*nw_cfg_err_code_cb)(u8 code);
    u8 nw_cfg_err_code;
    u8 net_mode;
    u8 current_net; /* gw_cur_net_e */
    void (*get_nw_stat_cb)(u8 status);
    u32 cur_netcfg_type;
    u32 app_cmd_time_ms;
} gw_cntl_s;

/* The one record; never NULL, all zero until the start-up fills it. */
VEXO_API gw_cntl_s *get_gw_cntl(void);
/* Copy the host's record whole (a later call replaces the earlier copy). */
VEXO_API void gw_register_cbs(const iot_cbs_intf_s *cbs);
VEXO_API void gw_register_gw_cbs(const gw_cbs_intf_s *gw_cbs);
VEXO_API void gw_register_app_cbs(const app_cbs_intf_s *app_cbs);
VEXO_API void set_gw_ext_stat(u8 ext_stat);
VEXO_API u8 get_gw_ext_stat(void);
VEXO_API u8 get_gw_ability(void);

/* The data lock (not recursive): hold it to read or change several
 * guarded members in place. The copy and set functions below take it. */
VEXO_API void gw_cntl_lock(void);
VEXO_API void gw_cntl_unlock(void);

/* Consistent copies of the guarded records. */
VEXO_API void gw_cntl_copy_base_if(gw_base_if_s *out);
VEXO_API void gw_cntl_copy_wsm(gw_wsm_s *out);
VEXO_API void gw_cntl_copy_desc_if(gw_desc_if_s *out);
VEXO_API void gw_cntl_copy_actv_if(gw_actv_if_s *out);
VEXO_API void gw_cntl_copy_cbs(iot_cbs_intf_s *out);
VEXO_API void gw_cntl_copy_gw_cbs(gw_cbs_intf_s *out);
/* The cloud device id (char[26]). */
VEXO_API void gw_cntl_copy_dev_id(char *out);

/* Replace a guarded record whole. */
VEXO_API void gw_cntl_set_base_if(const gw_base_if_s *in);
VEXO_API void gw_cntl_set_wsm(const gw_wsm_s *in);
VEXO_API void gw_cntl_set_desc_if(const gw_desc_if_s *in);
VEXO_API void gw_cntl_set_actv_if(const gw_actv_if_s *in);

/* stat of the work state (gw_wsm_stat_e). */
VEXO_API u8 gw_cntl_get_wsm_stat(void);
VEXO_API void gw_cntl_set_wsm_stat(u8 stat);

typedef enum {
    GW_FLAG_OEM = 0,         /* gw_oem */
    GW_FLAG_INITED = 1,      /* inited */
    GW_FLAG_STRIDE = 2,      /* is_stride */
    GW_FLAG_LIST_SYNCED = 3, /* dev_list_synced */
} gw_cntl_flag_e;

/* 0 or 1; -2 from the setter for an unknown flag. */
VEXO_API i32 gw_cntl_get_flag(gw_cntl_flag_e flag);
VEXO_API i32 gw_cntl_set_flag(gw_cntl_flag_e flag, i32 on);


/* Starts the gateway core (once the library is up): fills the control
 * record from the stored records, resets to factory state when they no
 * longer fit what the host declares, rebinds stored sub-devices and
 * registers the gateway's messages. 0 (also when already started), -2 bad
 * arguments, -6914 stored identity missing, else the failing step's code
 * (nothing is registered then, and a later call starts again). */
VEXO_API i32 gw_cntl_init(const gw_init_info_s *info, const char *product_key, const char *firmware_key,
                          const char *sw_ver, const char *dev_sw_ver, u8 tp, const gw_attr_s *attrs,
                          u32 attr_num);
VEXO_API void gw_ctrl_init_stride(const char *sw_ver, const char *dev_sw_ver, const char *product_key,
                                  const char *firmware_key);
VEXO_API i32 gw_ctrl_write_stride(void);
/* 34 bytes: new product key char[17], new firmware key char[17]; NULL
 * when no stride is pending. Read by the activation request. */
VEXO_API char *gw_get_new_pid_key(void);
/* Keeps the keys of a pending stride in the block (the firmware key only
 * when given and not empty); a NULL product key frees the block. */
VEXO_API void gw_set_new_pid_key(const char *product_key, const char *firmware_key);
VEXO_API void gw_set_custom_mode(i32 custom);
VEXO_API void rst_nc_tp(u8 start_mode, u8 *nc_tp);
VEXO_API i32 gw_register_mqc_cb(void);

/* ---- Pairing and the network connection -------------------------------- */

/* Aggregate network status (get_gw_nw_status). */
typedef enum { GW_NW_OFFLINE = 0, GW_NW_LAN = 1, GW_NW_CLOUD = 2 } gw_nw_stat_e;

/* gw_nw_stat_e of the interface in use: the Wi-Fi status when current_net
 * is 1, else the wired status; 0 when the status cannot be read. */
VEXO_API u8 get_gw_nw_status(void);
/* A pairing token text: region (2), token (8), registration key (4).
 * 0, -2 for NULL (except in WeChat pairing), -1 longer than 16 characters,
 * or the post's error. */
VEXO_API i32 gw_user_token_bind(const char *token);
/* New station credentials for an activated gateway, stored and joined.
 * -2 NULL ssid, -1 not activated, else the store's or the post's code. */
VEXO_API i32 gw_wifi_modify_and_conn(const char *ssid, const char *passwd);
/* Starts the LAN server and the cloud road. */
VEXO_API i32 wired_wifi_net_conn(void);
/* The pairing window in seconds (at least 60; 900 until set). */
VEXO_API void set_wf_cfg_timeout(u32 seconds);
VEXO_API void set_wf_is_fast_conn_mode(i32 on);
VEXO_API i32 get_wf_is_fast_conn_mode(void);
/* The radio's country index of the stored country text. */
VEXO_API i32 vexo_wifi_get_country_code(void);
/* Test seam: a status get_gw_nw_status gives instead of asking the
 * interfaces; a negative value asks them again. */
void gw_nw_status_set_override(i32 status);

/* ---- gateway status and Wi-Fi settings ---- */

/* The Wi-Fi network status. */
typedef enum {
    GW_WF_NW_STAT_LOWPOWER = 0,
    GW_WF_NW_STAT_SMART_CFG = 1,
    GW_WF_NW_STAT_AP_CFG = 2, /* also: no identity */
    GW_WF_NW_STAT_AP_ONLY = 3, /* soft AP up, no station link */
    GW_WF_NW_STAT_STA_AP_LINKED = 4, /* station and soft AP, linked, no cloud */
    GW_WF_NW_STAT_STA_UNLINKED = 5,
    GW_WF_NW_STAT_STA_LINKED = 6, /* linked, no cloud */
    GW_WF_NW_STAT_CLOUD = 7,
    GW_WF_NW_STAT_CLOUD_AP = 8, /* cloud connected with the soft AP up */
    GW_WF_NW_STAT_CONCURRENT_CFG = 13,
} gw_wf_nw_stat_e;

/* The wired status. */
typedef enum { GW_BASE_NW_STAT_DOWN = 0, GW_BASE_NW_STAT_UP = 1, GW_BASE_NW_STAT_CLOUD = 2 } gw_base_nw_stat_e;

/* Soft-AP name and password of the host's choice (copies); -2 NULL ssid,
 * -3 no memory. An empty or NULL password keeps the one set before. */
VEXO_API i32 set_user_def_ap_if(const char *ssid, const char *passwd);
/* The soft-AP name (char[33]) and, when one applies, password (char[65])
 * to use: the host's, the product's, else the default name made from the
 * station MAC (no password). 0, -2 for a NULL ssid, or the MAC read error. */
VEXO_API i32 get_dev_ap_if(char *ssid, char *passwd);
/* Stations the soft AP admits (3 until set). */
VEXO_API void set_max_sta_conn(u8 count);
/* The soft AP's address texts (each cut to 15 characters); -2 when one is
 * NULL (nothing changes), -3 no memory. */
VEXO_API i32 set_nw_ip(const char *ip, const char *mask, const char *gw);
/* Fills the station limit, beacon interval and address of a soft-AP
 * configuration; -2 for NULL. */
VEXO_API i32 set_ap_cfg_info(wifi_ap_cfg_s *cfg);
/* gw_wf_nw_stat_e; 0, -2 for NULL, or the Wi-Fi layer's error. */
VEXO_API i32 get_wf_gw_nw_status(u8 *status);
VEXO_API i32 get_wf_gw_nw_cfg_err_code(u8 *code);
/* gw_base_nw_stat_e; 0 or -2 for NULL. */
VEXO_API i32 get_base_gw_nw_status(u8 *status);
VEXO_API i32 get_wired_wifi_gw_net_mode(u8 *mode);
/* gw_cur_net_e: the interface whose status and address count. */
VEXO_API i32 get_wired_wifi_current_net(u8 *net);
VEXO_API void set_wired_wifi_current_net(u8 net);
/* Of the interface in use. gw_get_ip: -1 while the Wi-Fi link is down. */
VEXO_API i32 gw_get_ip(nw_ip_s *ip);
VEXO_API i32 gw_get_mac(nw_mac_s *mac);
VEXO_API i32 gw_get_rssi(s8 *rssi);
/* Station credentials and pairing token from the application: stops the
 * pairing that runs and binds the token. 0, -2 NULL ssid or token, -1
 * before the start-up, or the first error. */
VEXO_API i32 gw_wifi_user_cfg(const char *ssid, const char *passwd, const char *token);
/* A new firmware version of the gateway (type 0, 9) or a module (its
 * attribute type) for the cloud. -1 before the start-up, -2 invalid. */
VEXO_API i32 gw_update_version(u8 type, const char *ver);
/* The gateway's work on every cloud connection. */
VEXO_API i32 gw_cloud_connect(void);
/* Post a reset to factory / an unactivation (type 0 local, 1 cloud) at the
 * front of the queue; -1 before the start-up, else the post's result. */
VEXO_API i32 gw_unregister(u8 type);
VEXO_API i32 gw_unactive(u8 type);
/* The soft-AP name (char[33]) and password (char[65]) the host set with
 * set_user_def_ap_if: 0, or -1 when it set none. */
VEXO_API i32 get_user_def_ap_if(char *ssid, char *passwd);

/* Registration and activation. stat 2 (the only value acted on) stores
 * the activated work state and tells the host (state 1). */
VEXO_API void set_gw_active(u8 stat);

/* Resets one cloud-bound sub-device with the cloud and removes it. */
VEXO_API i32 gw_reset_device(struct dev_cntl_s *dev);

/* Argument of gw_reset_cb; also the data of the event "dev.reset", carried
 * as the pointer's value ((uintptr_t)data), which a fast unactivation
 * publishes with 0. */
typedef enum {
    GW_RESET_TYPE_LOCAL_FACTORY = 0,
    GW_RESET_TYPE_CLOUD_UNACTIVE = 1,
    GW_RESET_TYPE_LOCAL_UNACTIVE = 2,
    GW_RESET_TYPE_CLOUD_FACTORY = 3,
    GW_RESET_TYPE_CLOUD_REMOVED = 4,
} gw_reset_type_e;

/* A sub-device reset request: origin byte (0 local, 1 cloud), then the
 * device id char[26]. */
#define GW_DEV_RESET_REQ_LEN 27

/* Unactivates from the stored work state alone, for a host that has not
 * started the gateway: stores it, publishes "dev.reset" and asks the
 * platform to reboot. 0 (where the reboot returns), -1 when it failed. */
VEXO_API i32 gw_fast_unactive(u8 mthd, u8 start_mode);
/* The stored pending pairing mode when not 0, else the stored pairing
 * type. 0; -2 NULL; -3; the read's error. */
VEXO_API i32 gw_fast_get_nc_type(u8 *out);
/* Queues the reset of one sub-device (GW_DEV_RESET_REQ_LEN bytes are
 * copied); the post's result, -2 for NULL. */
VEXO_API i32 dev_unregister(const u8 *req);


VEXO_EXTERN_C_END

#endif
