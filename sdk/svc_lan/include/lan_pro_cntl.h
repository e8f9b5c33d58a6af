/* The LAN control server's start, as far as the gateway core needs it
 * today: the server is not built yet, so the call only tells an observer,
 * which may give the result. */
#ifndef LAN_PRO_CNTL_H
#define LAN_PRO_CNTL_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* wechat 1: the WeChat-mode listener instead of the control server. */
VEXO_API i32 lan_pro_cntl_init(u8 wechat);

typedef i32 (*lan_pro_cntl_init_observer)(u8 wechat);
VEXO_API void lan_pro_cntl_set_init_observer(lan_pro_cntl_init_observer obs);

VEXO_EXTERN_C_END

#endif
