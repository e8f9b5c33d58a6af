/* The LAN control server: a TCP server on port 6668 for up to three phone
 * apps, with listen hooks through which other LAN services add their
 * sockets to its select loop, and the 5 s discovery broadcast. In WeChat
 * mode the same start runs the WeChat activation listener instead. */
#ifndef LAN_PRO_CNTL_H
#define LAN_PRO_CNTL_H

#include "vexo_os_intf.h"
#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* wechat 1: the WeChat-mode listener instead of the control server. 0 (also
 * when the server exists already, or when the switch is off on an activated
 * gateway), -3 no memory, or the failing step's status. */
VEXO_API i32 lan_pro_cntl_init(u8 wechat);
/* Asks the server to stop; its thread ends and releases it within one
 * select timeout. 0. */
VEXO_API i32 lan_pro_cntl_exit(void);
/* The host's LAN control switch: -1 when nothing changes. */
VEXO_API i32 lan_pro_cntl_disable(void);
VEXO_API i32 lan_pro_cntl_enable(void);
/* 1 while the server (or the WeChat listener state) exists. */
VEXO_API i32 lan_pro_cntl_is_running(void);

/* LAN control clients connected now and not failed. */
VEXO_API i32 lan_pro_cntl_get_valid_connect_cnt(void);

/* How another LAN service adds up to two sockets to the server's loop. Each
 * entry may be NULL; handled reports how many descriptors were served. */
typedef struct {
    i32 (*get_fd)(i32 fds[2], i32 *count);
    i32 (*on_read)(unw_fd_set_s *readable, i32 *handled);
    i32 (*on_err)(unw_fd_set_s *faulty, i32 *handled);
} lan_listen_hook_intf_s;
/* Copies the hook; 0, -2 NULL, -1 when eight are registered. Registrations
 * are never removed and outlive the server. */
VEXO_API i32 lan_listen_server_rsg(const lan_listen_hook_intf_s *hook);

/* The LAN device network's capability (low 16 bits; 0 leaves the cluster
 * members out of the announcement) and sequence number. */
VEXO_API void lan_linkage_set_cap(i32 cap);
VEXO_API void lan_linkage_set_seqno(i32 seqno);

VEXO_EXTERN_C_END

#endif
