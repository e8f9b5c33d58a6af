/* A frame of any type from the gateway to every connected LAN client (the
 * DP engine pushes group-operation results as type 208). */
#ifndef LAN_DATA_REPORT_H
#define LAN_DATA_REPORT_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* Sends one frame (fr_num 0) of that type and return code with the payload
 * encrypted under the command key (plain when empty) to every connected
 * client; -5378 when none is connected, else 0. */
VEXO_API i32 lan_data_report_cb(u32 frame_type, u32 ret_code, const char *data, u32 len);

VEXO_EXTERN_C_END

#endif
