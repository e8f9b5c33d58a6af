/* A CoAP endpoint on its own thread ("coap_server"), resources with method
 * handlers on it, and one-shot requests to a "coap" URI with the caller's
 * options, payload and response handler. Plain UDP only (no DTLS).
 *
 * Every call into the CoAP library is made under the endpoint's own lock,
 * so senders on any thread and the endpoint's thread never meet inside it.
 * Handlers run on the endpoint's thread with that lock held: they may use
 * the library on the PDUs they are given, but must not call
 * vx_coap_send_custom_msg. */
#ifndef VEXO_COAP_HELPER_H
#define VEXO_COAP_HELPER_H

#include <coap3/coap.h>

#include "uni_thread.h"
#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* vx_coap_send_custom_msg(): 64 confirmable requests already wait for their
 * answers. The other results are the general OPRT_* codes (vexo_err.h). */
#define VX_COAP_TOO_MANY_PENDING (-3)

typedef struct vx_coap_ctx_s vx_coap_ctx_s;

/* A method handler fills the response (code, options, data). The request
 * must only be read. */
typedef void (*vx_coap_method_handler_t)(coap_context_t *context, coap_resource_t *resource,
                                         coap_session_t *session, coap_pdu_t *request, coap_binary_t *token,
                                         coap_string_t *query, coap_pdu_t *response);
/* The response to the request sent with this handler. received is NULL when
 * the request went unanswered (the library gave up resending it, or the
 * peer reset it): every request sent ends in exactly one call. */
typedef void (*vx_coap_response_handler_t)(coap_context_t *context, coap_session_t *session, coap_pdu_t *sent,
                                           coap_pdu_t *received, const coap_mid_t id);

struct vx_coap_ctx_s {
    u32 port;                           /* local UDP port */
    int (*init_cb)(vx_coap_ctx_s *ctx); /* adds the resources, on the endpoint's thread */
    THRD_HANDLE thread;                 /* "coap_server" */
    u32 local_addr;                     /* 0: any address */
    u16 local_port;
    coap_context_t *coap_ctx; /* NULL until the thread made it, and after the endpoint ended */
};

typedef struct {
    u16 num; /* 11 Uri-Path, 12 Content-Format, 15 Uri-Query, ... */
    u32 len;
    const u8 *value;
} vx_coap_option_s;

/* Starts the endpoint's thread; the record stays the caller's (never freed).
 * The CoAP context does not exist yet on return; init runs once it does.
 * When the port cannot be bound there is no context: init is not called,
 * the thread ends and sends fail. 0; OPRT_INVALID_PARM a NULL argument;
 * OPRT_MALLOC_FAILED; the thread's error. */
VEXO_API i32 vx_coap_server_start(vx_coap_ctx_s **out, u32 port, int (*init)(vx_coap_ctx_s *ctx));
/* From the init callback only. NULL handlers leave their method unanswered
 * (4.05). 0; OPRT_INVALID_PARM no context; OPRT_MALLOC_FAILED. */
VEXO_API i32 vx_coap_add_resource(vx_coap_ctx_s *ctx, const char *path, vx_coap_method_handler_t post,
                                  vx_coap_method_handler_t get, vx_coap_method_handler_t put,
                                  vx_coap_method_handler_t del);
/* One request without token. Options go out in ascending number, the
 * caller's before the URI's path segments among Uri-Path; the URI's query
 * is not sent. 0 handed to the library; OPRT_COM_ERROR a bad URI, an unknown
 * host, no context or session, or the send failed; OPRT_INVALID_PARM a NULL
 * argument; OPRT_MALLOC_FAILED; VX_COAP_TOO_MANY_PENDING (the same value)
 * when 64 confirmable requests already wait for their answers. */
VEXO_API i32 vx_coap_send_custom_msg(vx_coap_ctx_s *ctx, const char *uri, u8 code, u8 type, const char *payload,
                                     const vx_coap_option_s *options, u32 count,
                                     vx_coap_response_handler_t handler);

/* Answers a GET with data (2.05), by Block2 blocks when the request asks
 * for them or the data does not fit one datagram. No Content-Format, ETag
 * or Size2 is added (the caller adds Content-Format first); Max-Age only
 * when maxage is above 0. A block past the end answers 4.00 with its
 * phrase. media_type is not used. Non-zero when the data was added. */
VEXO_API int coap_dm_add_data_response(coap_resource_t *resource, coap_session_t *session,
                                       const coap_pdu_t *request, coap_pdu_t *response, const coap_binary_t *token,
                                       u16 media_type, int maxage, size_t length, const u8 *data);

VEXO_EXTERN_C_END

#endif
