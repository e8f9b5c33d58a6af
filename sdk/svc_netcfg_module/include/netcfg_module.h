/* The pairing registry: the gateway core starts and stops the Wi-Fi pairing
 * methods through it by pairing type, and every method hands the
 * credentials it obtains to the finish callback. */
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

typedef int (*netcfg_start_fn)(netcfg_finish_cb finish, void *args, u32 type);
typedef int (*netcfg_stop_fn)(u32 type);

/* One registered method; started is 1 after its start returned 0. */
typedef struct netcfg_method_s {
    struct netcfg_method_s *next;
    struct netcfg_method_s *prev;
    u32 type;
    netcfg_start_fn start;
    netcfg_stop_fn stop;
    u8 started;
} netcfg_method_s;

/* Creates the registry (and the frame sniffer and transporter sessions) and
 * registers the methods of the Wi-Fi start mode: 0 soft AP; 1 smart; 2 and 3
 * soft AP when enable_ap, else smart; 4 smart and soft AP side by side and
 * host-supplied credentials; 5 and above none. ap_ssid and ap_passwd may be
 * NULL. 0 also when the registry exists; -3 without memory. */
VEXO_API i32 netcfg_module_init(u8 wf_start_md, const char *ap_ssid, const char *ap_passwd, i32 enable_ap);
/* 0; -1 no registry; -2 type present; -3 no memory. */
VEXO_API i32 netcfg_module_register(u32 type, netcfg_start_fn start, netcfg_stop_fn stop);
/* 0; -1 no registry; -2 not registered. */
VEXO_API i32 netcfg_module_unregister(u32 type);
/* NULL when the type or the registry is missing. */
VEXO_API netcfg_method_s *netcfg_module_get_handler(u32 type);
/* Requests the start of a registered method; it runs later on "cmmod" (a
 * method gone by then is not started). The first call in the process first
 * prepares the radio for the registered methods. 0; -1 no registry; -2 not
 * registered; -3 no memory. args (or NULL) pass to the method untouched. */
VEXO_API i32 netcfg_start(u32 type, netcfg_finish_cb cb, void *arg);
/* Stops one started method, or every started one when type is 0. */
VEXO_API i32 netcfg_stop(u32 type);
/* Stops every started method but the type given. */
VEXO_API i32 netcfg_stop_other_all(u32 type);
VEXO_API i32 get_netcfg_register_count(void);
VEXO_API i32 get_netcfg_register_started_count(void);
/* The random byte of the AirKiss decoder: 0 while it runs, the delivered
 * payload's byte (kept after the decoder is freed), -1 otherwise. */
VEXO_API i32 get_airkiss_random(void);

/* Frees the registry, its entries and both sessions; started methods are
 * not stopped. 0. */
VEXO_API i32 netcfg_module_uninit(void);

VEXO_EXTERN_C_END

#endif
