/* The LAN control server as far as its callers need it today: the server
 * is not built yet, so the start only tells an observer (which may give the
 * result) and the client count is what a test set (0 at start). */
#ifndef LAN_PRO_CNTL_H
#define LAN_PRO_CNTL_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* wechat 1: the WeChat-mode listener instead of the control server. */
VEXO_API i32 lan_pro_cntl_init(u8 wechat);

typedef i32 (*lan_pro_cntl_init_observer)(u8 wechat);
VEXO_API void lan_pro_cntl_set_init_observer(lan_pro_cntl_init_observer obs);

/* LAN control clients connected now. */
VEXO_API i32 lan_pro_cntl_get_valid_connect_cnt(void);
VEXO_API void lan_pro_cntl_set_valid_connect_cnt(i32 count);

VEXO_EXTERN_C_END

#endif
