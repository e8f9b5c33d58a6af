/* The multicast credential sender: a gateway on the network passes Wi-Fi
 * credentials on to unconfigured devices nearby, one three-byte packet of
 * the multicast pairing format every 10 ms on "cmmod" (a one-byte datagram
 * to 226.b1.b2.b3:30012), with a one-second pause after every 500 packets,
 * until timeout x 100 + 1 packets have gone. */
#ifndef ZELTH_CONFIG_H
#define ZELTH_CONFIG_H

#include <cjson/cJSON.h>

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* Called with every new socket before its first packet (to bind it to an
 * interface, say); a non-zero answer closes it and skips the packet. */
typedef i32 (*zelth_config_socket_cb)(i32 sock);

/* Stores the socket callback (NULL for none); 0. */
VEXO_API i32 zelth_config_init(zelth_config_socket_cb cb);
/* Creates the sender's mutex and timer message once; 0 (also when they
 * exist), -3 without memory, or the creation's error. */
VEXO_API i32 zelth_config_env_init(void);
/* Starts a run (a run already going is kept: 0). -2 for a NULL SSID or
 * token, an SSID over 32, a token over 16 or a password over 47
 * characters (what receivers can hold); -1 before zelth_config_env_init;
 * -3 without memory; or the packet building's or the timer's error. The
 * time-out is in seconds, at least 30. */
VEXO_API i32 zelth_config_start(const char *ssid, const char *passwd, const char *token, u32 timeout_s);
VEXO_API void zelth_config_stop(void);
/* A pairing command {"data":{"stat":"start"|"stop","token":..,"timeout":..}}:
 * starts the sender with the gateway's own router credentials, or stops it.
 * It sends the router password over the air, so only the host or an
 * authenticated cloud command may reach it. 0, -2 for a command without its
 * members or with members of the wrong kind (nothing done), or the error
 * of zelth_config_env_init. */
VEXO_API i32 zelth_config_mqc_handle(cJSON *root);

VEXO_EXTERN_C_END

#endif
