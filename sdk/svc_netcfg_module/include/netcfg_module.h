/* The pairing module's start, as far as the gateway start-up needs it
 * today: pairing is not built yet, so the call only tells an observer. */
#ifndef NETCFG_MODULE_H
#define NETCFG_MODULE_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* ap_ssid and ap_passwd may be NULL; enable_ap 1 opens the soft AP. */
VEXO_API i32 netcfg_module_init(u8 wf_start_md, const char *ap_ssid, const char *ap_passwd, i32 enable_ap);

typedef void (*netcfg_module_init_observer)(u8 wf_start_md, const char *ap_ssid, i32 enable_ap);
VEXO_API void netcfg_module_set_init_observer(netcfg_module_init_observer obs);

/* Tears the pairing registry down once the gateway is activated. Not built
 * yet: counts the calls and returns 0. */
VEXO_API i32 netcfg_module_uninit(void);
/* Test seam: calls so far. */
VEXO_API u32 netcfg_module_uninit_count(void);

VEXO_EXTERN_C_END

#endif
