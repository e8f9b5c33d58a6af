/* The LAN device base (cluster membership, reliable messaging, key
 * exchange, message queue), as far as the gateway's activated start needs
 * it today: not built yet, so the start only counts and returns 0. */
#ifndef LAN_DEV_BASE_H
#define LAN_DEV_BASE_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

VEXO_API i32 lan_dev_base_module_init(const char *gw_dev_id);
/* Test seam: calls so far. */
VEXO_API u32 lan_dev_base_init_count(void);

VEXO_EXTERN_C_END

#endif
