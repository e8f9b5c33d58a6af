// Least stand-ins of cloud-delivered settings that the activated start
// calls, until their own file provides them.
#include "gw_intf.h"

extern "C" {

VEXO_API i32 gw_load_sum_time_zone_tbl(const char *json)
{
    return json == nullptr || json[0] == '\0' ? OPRT_INVALID_PARM : OPRT_OK;
}

VEXO_API i32 gw_is_upload_rst_log(void)
{
    return 1;
}

}  // extern "C"
