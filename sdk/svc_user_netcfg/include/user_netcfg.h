/* Credentials the host application hands over itself (Wi-Fi start mode 4,
 * beside smart and soft-AP pairing). */
#ifndef USER_NETCFG_H
#define USER_NETCFG_H

#include "netcfg_module.h"

VEXO_EXTERN_C_BEGIN

/* Registers the method (type 0x10100) with the registry. */
VEXO_API i32 user_netcfg_init(void);
VEXO_API int user_netcfg_start(netcfg_finish_cb finish, void *args, u32 type);
/* Keeps the finish callback: credentials after a stop still reach it. */
VEXO_API int user_netcfg_stop(u32 type);
/* Hands the credentials to the finish callback on the caller's thread. 0;
 * -23 before the method was first started; -2 for a NULL text or one longer
 * than its field (SSID 32, passphrase 64, token 16). The finish callback's
 * result is not looked at. */
VEXO_API i32 user_netcfg_cfg(const char *ssid, const char *passwd, const char *token);

VEXO_EXTERN_C_END

#endif
