/* What the three product families share: the product identity the host
 * passes and the product start behind their entry points. */
#ifndef GW_PROD_H
#define GW_PROD_H

#include "gw_intf.h"

VEXO_EXTERN_C_BEGIN

typedef struct {
    char *uuid;      /* required, non-empty */
    char *auth_key;  /* required, non-empty */
    char *ap_ssid;   /* optional soft-AP name */
    char *ap_passwd; /* optional soft-AP password */
} gw_prod_info_s;

/* How an identity setter compares the stored identity with the new one. */
typedef enum {
    GW_PROD_CMP_WIFI = 0,       /* soft-AP texts only when given */
    GW_PROD_CMP_WIRED = 1,      /* uuid and auth_key only; also deletes encryption records */
    GW_PROD_CMP_WIRED_WIFI = 2, /* all four, a missing text counting as empty */
} gw_prod_cmp_e;

/* Stores the identity when it changed (the gateway then starts afresh). */
VEXO_API i32 gw_prod_set_info(const gw_prod_info_s *info, u8 cmp);

typedef enum {
    GW_PROD_MCU = 0,
    GW_PROD_SOC = 1,
    GW_PROD_GW = 2,
    GW_PROD_GW_DEV = 3,
} gw_prod_variant_e;

typedef struct {
    u8 variant; /* gw_prod_variant_e */
    gw_init_info_s info;  /* abi is set from the variant */
    const iot_cbs_intf_s *cbs;
    const gw_cbs_intf_s *gw_cbs;   /* gateway variants */
    const char *product_key;
    const char *firmware_key;      /* may be NULL */
    const char *sw_ver;
    const char *mcu_ver;           /* MCU variant */
    const gw_attr_s *attr;
    u32 attr_num;
    i32 upgrade_last;              /* 1: the upgrade service starts after the gateway */
} gw_prod_start_s;

/* Checks the required pointers (-2), then starts the upgrade service and
 * the gateway and registers the host's callbacks when the gateway started. */
VEXO_API i32 gw_prod_start(const gw_prod_start_s *start);
/* -1 before the gateway started; else gw_unactive / gw_unregister's code. */
VEXO_API i32 gw_prod_unactive(void);
VEXO_API i32 gw_prod_reset(void);
VEXO_API void gw_oem_set(i32 oem);

/* The host's network-status monitor of every family: one cyclic timer
 * message on "cmmod" (tm_nw_stat) running check every interval_s seconds,
 * made on first use; later registrations change the callbacks and the
 * interval but keep the first check. 0 or the timer's error. */
VEXO_API i32 gw_prod_nw_monitor_register(timer_msg_cb check, void (*wifi)(u8 status), void (*wired)(u8 status),
                                         i32 interval_s);

/* The monitor's host callbacks, copied together. */
typedef struct {
    void (*wifi)(u8 status);  /* get_wf_nw_stat_cb */
    void (*wired)(u8 status); /* get_nw_stat_cb */
    void (*err_code)(u8 code); /* nw_cfg_err_code_cb */
} gw_prod_nw_cbs_s;
VEXO_API void gw_prod_nw_monitor_cbs(gw_prod_nw_cbs_s *out);

/* Reports status to cb when it differs from *last, logging "<what>
 * netstat changed to:%d" around the call, and remembers it; cb NULL logs
 * "<cb_name> is null." instead. 1 when the status changed, else 0. */
VEXO_API i32 gw_prod_nw_report(const char *what, u8 status, u8 *last, void (*cb)(u8 status), const char *cb_name);

VEXO_EXTERN_C_END

#endif
