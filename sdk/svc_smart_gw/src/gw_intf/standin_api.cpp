// Least stand-ins of gateway-core functions that the application API
// forwards to and that other parts of the core provide.
#include "gw_intf.h"

VEXO_API i32 gw_set_udf(const char *json)
{
    return json != nullptr ? OPRT_OK : OPRT_INVALID_PARM;
}

VEXO_API void gw_upload_rst_log_set(i32)
{
}

VEXO_API i32 gw_update_version(u8, const char *ver)
{
    return ver != nullptr ? OPRT_OK : OPRT_INVALID_PARM;
}
