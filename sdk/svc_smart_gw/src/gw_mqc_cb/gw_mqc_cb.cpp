// The gateway's cloud command handlers. None is registered yet: the
// commands they serve are handled by later work.
#include "gw_intf.h"

VEXO_API i32 gw_register_mqc_cb(void)
{
    return 0;
}
