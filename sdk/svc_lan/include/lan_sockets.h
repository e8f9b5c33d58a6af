/* The LAN control server's client connections, as far as the gateway's
 * reset needs them today: without a LAN control server no client is ever
 * connected, so closing them all only counts. */
#ifndef LAN_SOCKETS_H
#define LAN_SOCKETS_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* Closes every connected LAN control client; 0. */
VEXO_API i32 lan_disconnect_all_sockets(void);
/* Test seam: calls so far. */
VEXO_API u32 lan_disconnect_all_count(void);

VEXO_EXTERN_C_END

#endif
