/* Soft-AP pairing: the gateway opens an access point of its own, a phone
 * joins it and sends the home network's name, passphrase and a registration
 * token in one UDP datagram to port 6669 (a LAN frame in the app form whose
 * payload is a JSON object, plain or encrypted). The credentials go to the
 * pairing finish callback, which answers 0 to accept them.
 *
 * Beside smart pairing (type 0x10020) the radio hops channels and sniffs:
 * the soft AP is announced with a beacon on channel 6 after every dwell,
 * and a phone that looks for it or joins it stops hopping and sniffing. */
#ifndef AP_NETCFG_H
#define AP_NETCFG_H

#include "netcfg_module.h"
#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

#define AP_NETCFG_PORT 6669

/* Prepares the soft AP's name ("<prefix>-XXXX" from the station MAC's last
 * two bytes, prefix "Lumenhive" when NULL) and password (NULL or empty:
 * open), then registers the method: type 0x10020 in start mode 4, else
 * 0x10002. The registration's result (an unreadable MAC only leaves the
 * name unset). */
VEXO_API i32 ap_netcfg_init(u32 start_mode, const char *ap_ssid_prefix, const char *ap_passwd);
/* The method's start and stop, run on "cmmod" by the registry. A start
 * beside smart pairing that cannot finish its setup stops its receiver and
 * gives -1. The stop always gives 0. */
VEXO_API int wifi_ap_netcfg_start(netcfg_finish_cb finish, void *args, u32 type);
VEXO_API int wifi_ap_netcfg_stop(u32 type);
/* The registry's mode handler: soft-AP work mode, then the soft AP on
 * channel 6. The work mode's result (a soft AP that fails to start is only
 * logged). */
VEXO_API int wifi_netcfg_start_ap_mode(void);

/* The receiver: 0 also while it runs already; -3 NULL finish or no memory;
 * -1 the socket could not be set up; else the semaphore's or the thread's
 * error. The stop waits until the receiver has ended (so it must not be
 * called from inside the finish callback, which runs on the receiver);
 * once a result was accepted it also stops every other started pairing
 * method. */
VEXO_API i32 lan_ap_nw_cfg_start(netcfg_finish_cb finish, u32 type);
VEXO_API void lan_ap_nw_cfg_stop(void);

/* The gateway core reports an activation step that failed after pairing.
 * Nothing is sent anywhere in this system; 0. */
VEXO_API i32 lan_ap_nw_cfg_error_report(const char *what, i32 code);

VEXO_EXTERN_C_END

#endif
