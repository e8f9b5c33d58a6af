/* CMCC device management over CoAP (no DTLS: the carrier's platform speaks
 * plain CoAP): the router, and on request its sub-devices, registered with
 * the carrier's server ("cmcc.dm_uri"), a daily heartbeat on the location
 * it assigned, re-registration when a heartbeat fails, and the local
 * resource "666/0" from which the server reads the device's attributes. */
#ifndef OPERATOR_CMCC_H
#define OPERATOR_CMCC_H

#include "vexo_operator.h"
#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* code: exactly 15 characters. The first valid call starts the client
 * (record copied, local CoAP server on the configured port, register in
 * 3 s); later calls keep it. For a sub-device (info->dev_id set) a
 * register (initial non-zero) or heartbeat is sent for code at once.
 * 0; OPRT_INVALID_PARM an invalid argument; else the failing start step's
 * error. */
VEXO_API i32 operator_cmcc_start_send(const char *code, const operator_dev_info_s *info);
/* Non-NULL texts replace the application key, the password (default the
 * settings "cmcc.app_key", "cmcc.password"), the two spare texts and the
 * platform text; the port is always taken. For a client started later. 0. */
VEXO_API i32 vexo_operator_cmcc_reg_params(const char *app_key, const char *password, const char *spare1,
                                           const char *spare2, u32 port, const char *platform);

VEXO_EXTERN_C_END

#endif
