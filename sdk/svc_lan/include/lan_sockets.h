/* The LAN control server's client connections, as the gateway's reset
 * needs them. */
#ifndef LAN_SOCKETS_H
#define LAN_SOCKETS_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* Closes the server socket and every client; the server loop goes on
 * serving its hooks without a server socket. 0. */
VEXO_API i32 lan_disconnect_all_sockets(void);

VEXO_EXTERN_C_END

#endif
