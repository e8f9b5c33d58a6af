/* The LAN device base: starts the LAN device network as one unit (node
 * record with the stored cluster sequence number, cluster membership,
 * reliable messaging, the key-exchange responder, the simple message queue
 * and publish/subscribe), feeds agreed session keys to LAN RPC and watches
 * that a key exchange with the master follows every join.
 *
 * State, timer and handles are allocated once and never released, so every
 * callback registered with another service stays valid after any failure. */
#ifndef LAN_DEV_BASE_H
#define LAN_DEV_BASE_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

#define LAN_DEV_BASE_DEFAULT_CAP 500
#define LAN_DEV_BASE_SEQ_KEY "lan_cls_seq"

/* 0, or the failing step's error. The steps that succeeded stay; a later
 * call goes on with the failed one, and returns 0 only once every step has
 * run. */
VEXO_API i32 lan_dev_base_init(const char *gw_id);
VEXO_API i32 lan_dev_base_module_init(const char *gw_id);
/* Takes effect at the next start only. */
VEXO_API void lan_dev_base_set_cap(u16 cap);
/* 1 when the capability is master-capable (>= 1000). */
VEXO_API i32 lan_dev_master_cap(void);
/* 1 while the published cluster state is 1 or 2 and the last master
 * confirm is less than 60 s old. */
VEXO_API i32 lan_scene_linkage_master_is_alive(void);

/* The node's current cluster sequence number (0 before start). */
VEXO_API u32 lan_dev_base_get_seq(void);

VEXO_EXTERN_C_END

#endif
