/* Smart pairing is not built yet: the registry registers this stand-in in
 * its place. It registers its pairing type, and its start and stop only
 * tell an observer, which answers for the start. A start frees the
 * smart-pairing argument (netcfg_ap_args_s) after the observer saw it, as
 * the method will own it. */
#ifndef NETCFG_STANDIN_H
#define NETCFG_STANDIN_H

#include "netcfg_module.h"

VEXO_EXTERN_C_BEGIN

/* Registers 0x10010 in start mode 4, else 0x10001. */
VEXO_API i32 smart_netcfg_init(u8 mode);

typedef i32 (*netcfg_standin_start_observer)(u32 type, netcfg_finish_cb cb, const void *arg);
typedef i32 (*netcfg_standin_stop_observer)(u32 type);
/* Test seam of the stand-in; NULL: starts and stops answer 0. */
VEXO_API void netcfg_standin_set_observers(netcfg_standin_start_observer start, netcfg_standin_stop_observer stop);

VEXO_EXTERN_C_END

#endif
