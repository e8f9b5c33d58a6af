/* The result codes a host sees from the RPC calls (frame layer, UDP and LAN
 * endpoints, JSON-RPC) and the general codes every call shares, with the
 * function that names a code for a log line.
 *
 *   OPRT_OK                 0       success
 *   OPRT_COM_ERROR          -1      failed (no free entry, socket error, ...)
 *   OPRT_INVALID_PARM       -2      an argument is missing or out of range
 *   OPRT_MALLOC_FAILED      -3      no memory
 *   RPC_NO_REPLY            -10     a synchronous call got no reply in time
 *   RPC_ERROR_REPLY         -11     the peer replied with an error
 *   BRC_REQUEST_EXPIRED     -2318   a request's response did not come in time
 *   JRPC_INVALID_REQUEST    -32600  JSON-RPC: not a valid request object
 *   JRPC_METHOD_NOT_FOUND   -32601  JSON-RPC: no such method
 *   JRPC_PARSE_ERROR        -32700  JSON-RPC: not JSON
 *
 * A value keeps the meaning its call documents: brc_frame_check() returns
 * -1/-2/-3 for a bad header, sum or HMAC (BRC_FRAME_MALFORMED, _BAD_SUM,
 * _BAD_MAC), a synchronous or asynchronous RPC call that could not be made
 * returns -3 (RPC_CALL_FAILED), an asynchronous LAN RPC call to no known
 * node -6 (LAN_RPC_NO_NODE), a JSON-RPC tree not built -7 (JRPC_NOT_BUILT)
 * or a member missing -9 (JRPC_NO_MEMBER), and the MQTT client reports -2318 as
 * OPRT_MQTT_ACK_TIMEOUT; the name given here is the general one. */
#ifndef VEXO_ERR_H
#define VEXO_ERR_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* The name of code ("OPRT_INVALID_PARM"), or "UNKNOWN" for a code without
 * one. A constant string: never NULL, never to be freed. */
VEXO_API const char *vexo_err_name(i32 code);

VEXO_EXTERN_C_END

#endif
