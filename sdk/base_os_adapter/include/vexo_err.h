/* The result codes a host sees from the RPC calls (frame layer, UDP and LAN
 * endpoints, JSON-RPC), the local linkage rules, assisted pairing and the
 * CoAP endpoint, and the general codes every call shares, with the function
 * that names a code for a log line.
 *
 *   OPRT_OK                   0       success
 *   OPRT_COM_ERROR            -1      failed (no free entry, socket error, ...)
 *   OPRT_INVALID_PARM         -2      an argument is missing or out of range
 *   OPRT_MALLOC_FAILED        -3      no memory
 *   OPRT_NOT_JSON             -8      a text is not JSON (or an array asked
 *                                     for is not one)
 *   OPRT_JSON_MEMBER_INVALID  -9      a JSON member missing or invalid
 *   RPC_NO_REPLY              -10     a synchronous call got no reply in time
 *   RPC_ERROR_REPLY           -11     the peer replied with an error
 *   BRC_REQUEST_EXPIRED       -2318   a request's response did not come in time
 *   JRPC_INVALID_REQUEST      -32600  JSON-RPC: not a valid request object
 *   JRPC_METHOD_NOT_FOUND     -32601  JSON-RPC: no such method
 *   JRPC_PARSE_ERROR          -32700  JSON-RPC: not JSON
 *
 * A value keeps the meaning its call documents: brc_frame_check() returns
 * -1/-2/-3 for a bad header, sum or HMAC (BRC_FRAME_MALFORMED, _BAD_SUM,
 * _BAD_MAC), a synchronous or asynchronous RPC call that could not be made
 * returns -3 (RPC_CALL_FAILED), an asynchronous LAN RPC call to no known
 * node -6 (LAN_RPC_NO_NODE), a JSON-RPC tree not built -7 (JRPC_NOT_BUILT)
 * or a member missing -9 (JRPC_NO_MEMBER), dp_condition_detect() returns
 * -1 when no condition watches the device (LINKAGE_NO_CONDITION) and -2 for
 * a condition it cannot evaluate (LINKAGE_COND_NOT_EVALUATED), a CoAP
 * request refused because 64 confirmable ones wait returns -3
 * (VX_COAP_TOO_MANY_PENDING), the HTTP client reports -8 as
 * HTTP_TLS_HANDSHAKE_FAILED, and the MQTT client -2318 as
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
