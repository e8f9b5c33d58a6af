/* The pairing module, as far as the gateway core needs it today: pairing is
 * not built yet, so its calls only tell an observer, which may answer in
 * place of the pairing methods. */
#ifndef NETCFG_MODULE_H
#define NETCFG_MODULE_H

#include "vexo_os_intf.h"
#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* Pairing types (netcfg_type_e). */
typedef enum {
    NETCFG_SMART = 0x10001,
    NETCFG_SMART_BESIDE_AP = 0x10010,
    NETCFG_AP = 0x10002,
    NETCFG_AP_BESIDE_SNIFF = 0x10020,
    NETCFG_HOST = 0x10100,
    NETCFG_ASSISTED = 0x10080,
    NETCFG_AIRKISS_RESULT = 0x40001,
} netcfg_type_e;

/* What every pairing method delivers. */
typedef struct {
    char ssid[33];
    u8 ssid_len;
    char passwd[65];
    u8 passwd_len;
    char token[17];
    u8 token_len;
} netcfg_cred_s;

typedef i32 (*netcfg_finish_cb)(const netcfg_cred_s *cred, u32 type);

/* Start argument of smart pairing; the pairing module owns it and the
 * soft-AP configuration it points to (both from Malloc) once passed. */
typedef struct {
    u32 station_ap;
    wifi_ap_cfg_s *ap_cfg;
} netcfg_ap_args_s;

/* ap_ssid and ap_passwd may be NULL; enable_ap 1 opens the soft AP. */
VEXO_API i32 netcfg_module_init(u8 wf_start_md, const char *ap_ssid, const char *ap_passwd, i32 enable_ap);
/* Starts a registered pairing method; arg (or NULL) passes to the module. */
VEXO_API i32 netcfg_start(u32 type, netcfg_finish_cb cb, void *arg);
/* type 0 stops every started method. */
VEXO_API i32 netcfg_stop(u32 type);
/* The soft-AP channel (0 until set). */
VEXO_API u8 get_ap_channel(void);
/* The random byte of the last AirKiss result; -1 without a decoder. */
VEXO_API i32 get_airkiss_random(void);

typedef void (*netcfg_module_init_observer)(u8 wf_start_md, const char *ap_ssid, i32 enable_ap);
VEXO_API void netcfg_module_set_init_observer(netcfg_module_init_observer obs);
/* Sees each start with its argument (freed after the call) and gives the
 * start's result. */
typedef i32 (*netcfg_start_observer)(u32 type, netcfg_finish_cb cb, const void *arg);
VEXO_API void netcfg_module_set_start_observer(netcfg_start_observer obs);
/* Sees each stop and gives its result. */
typedef i32 (*netcfg_stop_observer)(u32 type);
VEXO_API void netcfg_module_set_stop_observer(netcfg_stop_observer obs);
/* What get_airkiss_random gives. */
VEXO_API void netcfg_module_set_airkiss_random(i32 random);

/* Tears the pairing registry down once the gateway is activated. Not built
 * yet: counts the calls and returns 0. */
VEXO_API i32 netcfg_module_uninit(void);
/* Test seam: calls so far. */
VEXO_API u32 netcfg_module_uninit_count(void);

VEXO_EXTERN_C_END

#endif
