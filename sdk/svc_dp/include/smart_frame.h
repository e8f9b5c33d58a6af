/* The data-point engine: every DP command, whatever its source, reaches the
 * host's callbacks through sf_send_gw_dev_cmd; every DP report of the host
 * leaves through the report functions below, verified against the DP's
 * schema, filtered by the rate rules and compared with the cache.
 *
 * Threads: commands are handled on "cmmod" one after another; reports run on
 * the caller's thread; publish results on the MQTT thread. Lock order: the
 * device mutex (gw_dev_lock) before ol_mutex and before a string DP's text
 * mutex; the serial-number lock is a leaf. */
#ifndef SMART_FRAME_H
#define SMART_FRAME_H

#include "gw_dev_cntl.h"
#include "uni_base.h"
#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

struct cJSON;

/* Engine errors. */
#define OPRT_SF_DP_TAKEN (-3584)    /* a special-DP handler took the DP */
#define OPRT_SF_NO_VALID_DP (-3585) /* nothing usable in the offered DPs */
#define OPRT_SF_DP_TYPE_MISMATCH (-3586)
#define OPRT_SF_DEV_NOT_BIND (-3587)
#define OPRT_SF_ENUM_MISMATCH (-3588)
#define OPRT_SF_NET_INVALID (-3589)
#define OPRT_LAN_NO_CLIENT (-5378)
#define OPRT_MQC_NOT_CONNECTED (-5890)

typedef enum {
    DP_CMD_LAN = 0,
    DP_CMD_MQ = 1,
    DP_CMD_TIMER = 2,
    DP_CMD_SCENE_LINKAGE = 3,
    DP_CMD_RELIABLE_TRANSFER = 4,
    DP_CMD_SCENE_LINKAGE_LAN = 6,
} dp_cmd_src_e;

typedef enum {
    DP_CMD_TP_NORMAL = 0,
    DP_CMD_TP_NO_RT = 1,
    DP_CMD_TP_GROUP = 2,
    DP_CMD_TP_SCENE = 3,
} dp_cmd_tp_e;

typedef enum {
    PV_STAT_INVALID = 0,
    PV_STAT_LOCAL = 1,
    PV_STAT_LAN = 2,
    PV_STAT_CLOUD = 3,
} dp_pv_stat_e;

/* The engine owns data once sf_send_gw_dev_cmd returned 0. */
typedef struct {
    u8 cmd_src; /* dp_cmd_src_e */
    struct cJSON *data;
} sf_gw_dev_cmd_s;

typedef union {
    i32 dp_bool;
    i32 dp_value;
    char *dp_str;
    u32 dp_enum;
    u32 dp_bitmap;
} obj_dp_value_u;

typedef struct {
    u8 dpid;
    u8 type; /* dp_prop_tp_e */
    obj_dp_value_u value;
    u32 time_stamp;
} obj_dp_s;

/* Valid only during the callback, with every text it points to. */
typedef struct obj_dp_cmd_s {
    u8 cmd_src;
    u8 cmd_tp;
    char *cid;  /* NULL: the gateway itself */
    char *mbid; /* group id of a group command, else NULL */
    u32 dps_cnt;
    obj_dp_s dps[];
} obj_dp_cmd_s;

typedef struct raw_dp_cmd_s {
    u8 cmd_src;
    u8 cmd_tp;
    char *cid;
    u8 dpid;
    char *mbid;
    u32 len;
    u8 data[];
} raw_dp_cmd_s;

typedef struct dp_query_s {
    char *cid;
    u32 cnt;
    u8 dpid[];
} dp_query_s;

/* A DP text and how to release it (free_fn NULL: the caller keeps it). */
typedef struct {
    char *data;
    void (*free_fn)(void *data);
} exchange_mem_s;

/* The payload of a report message (an rfc_data_s). */
typedef struct {
    u32 serial_no;
    u32 len;
    char data[];
} sf_rfc_msg_data_s;

/* 0 "taken" is OPRT_SF_DP_TAKEN; anything else lets later handlers see it. */
typedef i32 (*sf_special_dp_cb)(u16 dpid, struct cJSON *value);

VEXO_API i32 smart_frame_init(void);
VEXO_API i32 sf_send_gw_dev_cmd(const sf_gw_dev_cmd_s *cmd);
VEXO_API i32 sf_register_mqc_cb(void);
/* At most five; -2 for a sixth. */
VEXO_API i32 sf_special_dp_register_cb(sf_special_dp_cb cb);

/* The next message serial number (any thread). */
VEXO_API u32 sf_get_serial_no(void);

/* Reports. dev_id NULL: the gateway itself. */
VEXO_API i32 sf_obj_dp_report_async(const char *dev_id, const char *dps, i32 force_send);
VEXO_API i32 sf_obj_dp_query_response_async(const char *dev_id, const char *dps, i32 force_send);
VEXO_API i32 sf_raw_dp_report_sync(const char *dev_id, u8 dpid, const u8 *data, u32 len, u32 timeout_s,
                                   i32 retrans);
VEXO_API i32 sf_raw_dp_report_sync_with_time(const char *dev_id, u8 dpid, const u8 *data, u32 len,
                                             u32 timeout_s, const char *time_str, i32 retrans);
VEXO_API i32 sf_stat_dp_report_sync(const char *dev_id, const char *dps, const char *time_str, u32 timeout_s,
                                    i32 retrans);
/* context NULL or a report message (rfc_data_s of sf_rfc_msg_data_s). */
VEXO_API i32 sf_multi_dp_report_async(const char *text, i32 len, u32 timeout_s, void *context);

/* Arms the resynchronisation 2 s from now while MQTT is connected; 1 when it
 * is not. */
VEXO_API i32 sf_start_sync_obj_dp(void);
/* -1 for the gateway's own id or an unknown device. */
VEXO_API i32 sf_dev_online_stat_update(const char *dev_id, u8 online, i32 force);

/* The rate rule of every DP of every device (device mutex). */
VEXO_API dp_rept_flow_ctrl_s *get_all_dp_flow_ctrl_rule(void);
/* The device's cached object DPs as a new DP text (release with Free), or
 * NULL when nothing qualifies. max_len bounds the size estimate; add_dev_id
 * 1 wraps it as a report; all_packed (or NULL) says whether every DP fit. */
VEXO_API char *sf_pack_local_obj_dp_data(dev_cntl_s *dev, u32 max_len, i32 add_dev_id, i32 *all_packed,
                                         i32 reset_flow_ctl, i32 include_confirmed);

/* Values and queries. */
VEXO_API i32 sf_dp_data_composition(const char *dev_id, const obj_dp_s *dps, u32 cnt, char **dps_text,
                                    char **time_text);
/* The live cache entry of a DP of a registered device (dev_id NULL or dpid 0:
 * NULL). The pointer is valid only while the device stays bound: an unbind
 * retires the record and its DP table once its last reference is given back,
 * so a caller that cannot rule out an unbind reads through get_dev_cntl's
 * reference and gw_dev_lock instead. Read without a lock; a string DP's text
 * is read under its own mutex. */
VEXO_API dp_cntl_s *sf_dp_data_get(const char *dev_id, u8 dpid);
VEXO_API i32 sf_dp_data_is_equl(struct cJSON *cmd);
VEXO_API i32 sf_respone_obj_dp_query(struct cJSON *cids, struct cJSON *dpids);

/* Group and scene operations: queue a copy of the message (its data then
 * belongs to the operation); the post's result. */
VEXO_API i32 sf_send_grp_oper_cmd(const sf_gw_dev_cmd_s *cmd);
VEXO_API i32 sf_send_scene_oper_cmd(const sf_gw_dev_cmd_s *cmd);
/* Runs a group scene locally; the host's scene callback's result, -2 when
 * it registered none. */
VEXO_API i32 sf_gw_scene_exce(const char *gid, const char *sid);

VEXO_EXTERN_C_END

#endif
