#include "ap_netcfg.h"

VEXO_API i32 lan_ap_nw_cfg_error_report(const char *, i32)
{
    return 0;
}
