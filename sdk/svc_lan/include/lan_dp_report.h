/* The LAN control protocol's DP push, as far as the DP engine needs it
 * today: without a LAN control server no client is ever connected. */
#ifndef LAN_DP_REPORT_H
#define LAN_DP_REPORT_H

#include "uni_base.h"
#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* Queues the report message (its reference passes on) to every connected
 * client as command 8; -5378 when no client is connected (the reference
 * stays with the caller). */
VEXO_API i32 lan_dp_sata_report(rfc_data_s *message, u32 len);

/* Replaces the push, for a caller that needs to see the messages (NULL puts
 * back the empty LAN). */
typedef i32 (*lan_dp_sata_report_fn)(rfc_data_s *message, u32 len);
VEXO_API void lan_dp_sata_report_set_sink(lan_dp_sata_report_fn sink);

VEXO_EXTERN_C_END

#endif
