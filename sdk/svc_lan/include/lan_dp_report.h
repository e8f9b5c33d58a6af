/* The LAN control protocol's DP status push: every DP report of the DP
 * engine goes to each connected LAN client as frame type 8. */
#ifndef LAN_DP_REPORT_H
#define LAN_DP_REPORT_H

#include "uni_base.h"
#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* Queues the report message (an rfc_data_s of sf_rfc_msg_data_s; on 0 its
 * reference passes on) to every connected client as frame type 8; -5378
 * when no client is connected (the reference stays with the caller). */
VEXO_API i32 lan_dp_sata_report(rfc_data_s *message, u32 len);

VEXO_EXTERN_C_END

#endif
