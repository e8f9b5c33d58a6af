/* The LAN control protocol's frame to every connected client, as far as the
 * DP engine needs it today: without a LAN control server no client is ever
 * connected. */
#ifndef LAN_DATA_REPORT_H
#define LAN_DATA_REPORT_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* Sends one frame of that type and return code with the payload to every
 * connected client; -5378 when none is connected, else 0. */
VEXO_API i32 lan_data_report_cb(u32 frame_type, u32 ret_code, const char *data, u32 len);

/* Replaces the sending, for a caller that needs to see the frames (NULL puts
 * back the empty LAN). */
typedef i32 (*lan_data_report_fn)(u32 frame_type, u32 ret_code, const char *data, u32 len);
VEXO_API void lan_data_report_set_sink(lan_data_report_fn sink);

VEXO_EXTERN_C_END

#endif
