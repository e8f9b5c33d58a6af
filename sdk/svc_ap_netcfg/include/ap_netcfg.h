/* The soft-AP pairing's error channel: reports of steps that failed after
 * the credentials arrived. An empty operation in this build. */
#ifndef AP_NETCFG_H
#define AP_NETCFG_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* 0. */
VEXO_API i32 lan_ap_nw_cfg_error_report(const char *what, i32 code);

VEXO_EXTERN_C_END

#endif
