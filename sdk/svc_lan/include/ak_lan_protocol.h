/* WeChat-mode LAN discovery: the pairing-finished notice (the one-byte
 * pairing random to UDP 10000), the activation listener on UDP 12476 and
 * the discovery packet with the WeChat device identity. */
#ifndef AK_LAN_PROTOCOL_H
#define AK_LAN_PROTOCOL_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

#define AK_LAN_NOTICE_PORT 10000
#define AK_LAN_PORT 12476

/* 1 once the phone's activation packet arrived, else 0. */
VEXO_API i32 get_ak_active_status(void);
/* Broadcasts the random ten times to port 10000: 0, -1 no socket, -5376
 * broadcast refused, -5377 a send failed. */
VEXO_API i32 ak_lan_nwc_fin_inform(u8 random);
/* Builds the discovery packet once: 0, -7 JSON, -3 no memory. */
VEXO_API i32 ak_lan_disc_init(const char *device_type, const char *device_id);
/* Broadcasts the packet once to port 12476: 0, -2 not built, -1 no socket,
 * -5376 broadcast refused. */
VEXO_API i32 ak_lan_disc_pack_send(void);

VEXO_EXTERN_C_END

#endif
