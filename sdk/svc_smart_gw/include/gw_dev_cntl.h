/* The device registry: one control record per device the gateway serves,
 * with the DP table built from the device's schema, found by device id.
 *
 * Lifetime: get_dev_cntl and get_gw_dev_cntl hand out a reference that the
 * caller gives back with put_dev_cntl; a record stays valid while any
 * reference is held, also after its device was unbound (its deleted flag
 * then reads 1). The _unlock functions, get_dev_dp_cntl and the traversal
 * expect the caller to hold the device mutex (gw_dev_lock); what they
 * return is valid while the mutex is held. The mutex guards the list, the
 * map, the count and every record's fields. */
#ifndef GW_DEV_CNTL_H
#define GW_DEV_CNTL_H

#include "vexo_os_intf.h"
#include "vexo_types.h"
#include "ws_db_dev.h"

VEXO_EXTERN_C_BEGIN

typedef enum { DP_MODE_RW = 0, DP_MODE_WR = 1, DP_MODE_RO = 2 } dp_mode_e;
typedef enum { DP_TYPE_OBJ = 0, DP_TYPE_RAW = 1, DP_TYPE_FILE = 2 } dp_type_e;
typedef enum { PROP_BOOL = 0, PROP_VALUE = 1, PROP_STR = 2, PROP_ENUM = 3, PROP_BITMAP = 4 } dp_prop_tp_e;
typedef enum { TRIG_PULSE = 0, TRIG_DIRECT = 1 } dp_trig_e;
typedef enum { DP_STAT_NONE = 0, DP_STAT_OTHER = 1, DP_STAT_TOTAL = 2 } dp_stat_e;

/* One report-rate rule; period 0 turns it off. */
typedef struct {
    u32 period;
    u32 limit;
    u32 rept_cnt;
    u32 first_t;
} dp_rept_flow_ctrl_s;

typedef struct {
    u8 dp_id;
    u8 mode;    /* dp_mode_e */
    u8 passive; /* 1 for "passive": true in the schema */
    u8 type;    /* dp_type_e */
    u8 prop_tp; /* dp_prop_tp_e */
    u8 trig_t;  /* dp_trig_e */
    u8 stat;    /* dp_stat_e */
} dp_desc_if_s;

/* The schema's limits and a value, chosen by prop_tp. */
typedef union {
    struct {
        i32 value;
    } prop_bool;
    struct {
        i32 min;
        i32 max;
        u16 reserved;
        u16 scale;
        i32 value;
    } prop_value;
    struct {
        i32 max_len;
        i32 text_cap;
        mutex_handle mutex; /* in prop only: guards value */
        char *value;
    } prop_str;
    struct {
        i32 cnt;
        char **pp_enum; /* cnt names, owned by the entry */
        i32 value;
    } prop_enum;
    struct {
        u32 max_len;
        u32 value;
    } prop_bitmap;
} dp_prop_value_s;

typedef struct {
    dp_desc_if_s desc;
    dp_prop_value_s prop;
    u8 pv_stat;
    dp_rept_flow_ctrl_s flow_ctrl_s;
    dp_rept_flow_ctrl_s flow_ctrl_l;
    u32 upd_time_ms;
    dp_prop_value_s cmd_prop;
    u32 send_time_ms;
    u32 rept_num;
    u8 is_set;
} dp_cntl_s;

typedef struct dev_cntl_s {
    struct dev_cntl_s *next;
    dev_desc_if_s dev_if;
    u32 attach_dp;
    u32 passive;
    u32 wakeup;
    u8 online;
    u8 online_sync;
    u32 last_hb_time;
    u32 hb_timeout;
    u32 hb_next_t;
    u32 hb_miss_cnt;
    u32 hb_miss_max;
    u32 hb_off_next_t;
    u32 hb_off_cnt;
    u32 hb_miss_t;
    u32 hb_no_query;
    u8 bind_cnt;
    u8 ver_sync_cnt;
    u8 deleted;
    u8 rt_pending;
    u8 dp_num;
    dp_cntl_s dps[]; /* dp_num entries, in schema order */
} dev_cntl_s;

/* Schema failures. */
#define OPRT_SCHEMA_PROP_TYPE (-6912) /* a property type outside the five */
#define OPRT_SCHEMA_DP_NUM (-6913)    /* no DP object, or more than 254 */

VEXO_API void gw_dev_lock(void);
VEXO_API void gw_dev_unlock(void);

/* attach 1: builds the DP table from the schema stored under the
 * description's s_id; else registers the device without DPs. 0, or the
 * failure of the read or the bind. */
VEXO_API i32 gw_lc_bind_device_pk(const dev_desc_if_s *desc, i32 attach);
/* Retires the device's record (0; -2 for NULL). */
VEXO_API i32 gw_lc_unbind_device(const char *dev_id);

/* A reference to the registered record, or NULL (also at once after an
 * unbind). */
VEXO_API dev_cntl_s *get_dev_cntl(const char *dev_id);
/* The gateway's own record while it is registered or activated. */
VEXO_API dev_cntl_s *get_gw_dev_cntl(void);
/* Gives back a reference; the last one of an unbound record frees it. */
VEXO_API void put_dev_cntl(dev_cntl_s *dev);

/* Mutex held by the caller. */
VEXO_API dev_cntl_s *get_dev_cntl_unlock(const char *dev_id);
/* dev_id NULL: the gateway's own device. */
VEXO_API dp_cntl_s *get_dev_dp_cntl(const char *dev_id, u8 dpid);
/* The next cloud-bound record after *cursor (NULL: the first), skipping the
 * gateway's own record unless with_gw; NULL at the end or when the
 * cursor's record is gone. */
VEXO_API dev_desc_if_s *gw_dev_traversal_unlock(u8 with_gw, dev_cntl_s **cursor);

/* Deletes the stored schema of every cloud-bound record. */
VEXO_API void gw_dev_schema_delete_all(void);
/* A new copy of the gateway's own schema (release with Free), or NULL. */
VEXO_API char *vexo_get_schema(void);
/* A new copy (release with Free) of the device's DP entries; its texts and
 * names are the live table's and stay valid only while the device stays
 * bound. 0; -1 not registered; -3 no memory; -2 NULL out pointer. */
VEXO_API i32 vexo_get_dp_info(const char *dev_id, u32 *cnt, dp_cntl_s **dps);

/* Deletes the device's stored records and retires it locally; 0, -2, or
 * the first error. */
VEXO_API i32 gw_unbind_device_inner(dev_cntl_s *dev);
/* Asks the cloud to reset a cloud-bound device, then unbinds it locally;
 * -2 for NULL, the cloud's error (the device stays), or the unbind's. */
VEXO_API i32 gw_reset_device(dev_cntl_s *dev);

VEXO_API i32 gw_get_subdev_cnt(void);
VEXO_API i32 gw_is_subdev_cnt_over_max(void);
/* The sub-device maximum: 1..1024 accepted (1), else refused (0). */
VEXO_API i32 gw_set_subdev_max_cnt(u32 cnt);
VEXO_API u32 gw_get_subdev_max_cnt(void);

VEXO_EXTERN_C_END

#endif
