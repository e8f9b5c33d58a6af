/* The HTTP/1.x client: one session is one TCP connection, optionally in
 * TLS, to one host. The session composes a request in its one 1024-byte
 * buffer, sends it with a body from a buffer or from a content provider,
 * reads and parses the response header into the same buffer and reads the
 * body in plain or chunked coding. A session whose server keeps the
 * connection returns to idle after a complete response.
 *
 * Calling order: http_open_session, http_prepare_req, http_add_header (also
 * from the before-send callback), http_send_request, streamed body writes,
 * http_get_response_hdr, http_read_content until 0, then the next request
 * on an idle session or http_close_session. A session belongs to one thread
 * at a time. */
#ifndef HTTP_CLIENT_H
#define HTTP_CLIENT_H

#include "vexo_tls.h"
#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

#define HTTP_SESSION_BUF_SIZE 1024
#define HTTP_HOST_MAX 256

/* Status codes beside 0, -1 generic and -2 invalid or refused. */
#define HTTP_SEND_FAILED (-3)
#define HTTP_OUT_OF_MEMORY (-6)
#define HTTP_TCP_CONNECT_FAILED (-7)
#define HTTP_TLS_HANDSHAKE_FAILED (-8)
#define HTTP_RECV_FAILED (-12)
#define HTTP_CONNECTION_CLOSED (-13)
#define HTTP_RECV_TIMEOUT (-14)
#define HTTP_HOST_NOT_FOUND (-15)
#define HTTP_SOCKET_FAILED (-16)
#define HTTP_BAD_URL (-17)
/* The header send that failed twice (kept positive for hosts that test it);
 * callers treat every non-zero result as failure. */
#define HTTP_HEADER_SEND_FAILED 3
/* httpc_write_chunked's send failure, likewise positive. */
#define HTTP_CHUNK_SEND_FAILED 2

typedef enum {
    HTTP_SESSION_NEW = 0,
    HTTP_SESSION_IDLE = 1,
    HTTP_SESSION_PREPARED = 2,
    HTTP_SESSION_SENT = 3,
    HTTP_SESSION_HEADER_READ = 4,
    HTTP_SESSION_BODY = 5,
    HTTP_SESSION_FINISHED = 6,
    HTTP_SESSION_ERROR = 7,
    HTTP_SESSION_RAW = 8,
} http_session_state_e;

typedef enum {
    HTTP_CHUNK_NONE = 0,
    HTTP_CHUNK_READY = 1,  /* reading: a size line comes next; writing: a chunk may follow */
    HTTP_CHUNK_INSIDE = 2, /* reading inside a chunk */
    HTTP_CHUNK_ERROR = 4,
} http_chunk_state_e;

typedef enum {
    HTTP_GET = 1,
    HTTP_HEAD = 2,
    HTTP_POST = 3,
    HTTP_PUT = 4,
} http_method_e;

typedef enum {
    HTTP_VER_1_0 = 0,
    HTTP_VER_1_1 = 1,
} http_version_e;

typedef enum {
    HTTP_FLAG_USER_AGENT = 0x01, /* "User-Agent: VEXO_IOT_SDK" */
    HTTP_FLAG_KEEP_ALIVE = 0x02, /* "Connection: keep-alive" */
    HTTP_FLAG_CLOSE = 0x04,      /* "Connection: close"; refused together with 0x02 */
    HTTP_FLAG_CHUNKED = 0x08,    /* "Transfer-Encoding: chunked", no Content-Length */
    HTTP_FLAG_JSON = 0x10,       /* "Content-Type: application/json" */
    HTTP_FLAG_FORM = 0x20,       /* form content type, only without 0x10 */
    HTTP_FLAG_RANGE = 0x40,      /* "Range: bytes=start-end" */
    HTTP_FLAG_RAW = 0x80,        /* the one-call interface hands the sent session over */
} http_req_flags_e;

/* The parsed response header. Texts point into the session buffer and stay
 * valid until the next request on the session; an absent field is NULL/0. */
typedef struct {
    const char *protocol;
    u32 version; /* 0 "1.0", 1 "1.1" */
    u32 status_code;
    const char *reason;
    const char *server;
    const char *accept_ranges;
    u32 last_modified; /* POSIX seconds */
    const char *content_type;
    const char *content_encoding;
    i32 keep_alive;
    u32 keep_alive_timeout;
    u32 keep_alive_max;
    i32 chunked;
    u32 content_length;
} http_resp_hdr_s;

typedef struct http_session_s {
    i32 outstanding; /* requests sent whose response is not yet read whole */
    u32 state;       /* http_session_state_e */
    i32 socket;
    char host[HTTP_HOST_MAX];
    u8 *buffer;             /* HTTP_SESSION_BUF_SIZE bytes: URL, request header, response header */
    i32 hdr_bytes_read;     /* bytes held after the header prefetch */
    i32 hdr_bytes_used;     /* of those, consumed by the header; the rest is body */
    i32 first_field_offset; /* -1 until a header was parsed */
    http_resp_hdr_s resp_hdr;
    i32 chunk_state; /* http_chunk_state_e */
    u32 chunk_size;
    u32 body_count;  /* plain: body bytes read; chunked: bytes read of this chunk */
    tls_conn_s *tls; /* NULL for plain TCP */
    /* Beside the connection's own record: the method of the request whose
     * answer is awaited (a HEAD answer has no body), and 1 while a body
     * without length or chunked coding runs until the server closes. */
    u32 method;
    i32 until_close;
} http_session_s;

typedef void (*http_before_send_cb)(http_session_s *session, u32 context);

/* A caller-owned source of a streamed request body. */
typedef struct {
    u32 (*total_len)(u32 user);
    i32 (*before_read)(u32 user, u32 *block_size);     /* 0 and a block size allow the transfer */
    i32 (*read)(u8 *buffer, u32 block_size, u32 user); /* bytes produced; 0 or less stops */
    i32 (*after_read)(u32 user);
    u32 user;
} http_content_provider_s;

typedef struct {
    u32 method;      /* http_method_e */
    const char *url; /* a full URL or a path beginning with "/"; NULL sends "/" */
    u32 version;     /* http_version_e */
    const u8 *body;
    u32 body_len;
    http_before_send_cb before_send;
    u32 context;
    u32 range_start;
    u32 range_len;
    http_content_provider_s *content_provider;
} http_req_s;

typedef struct {
    char *scheme; /* NULL without "://" */
    char *host;
    u32 port;       /* 80 unless given */
    char *resource; /* begins with "/"; NULL when the URL has no path */
} http_parsed_url_s;

typedef struct {
    const char *name;
    const char *value;
} http_hdr_pair_s;

/* Bit 0 of flags asks for TLS (an "https" URL gets it anyway); tries 0
 * means 3 socket attempts. 0 with the idle session in *out; -1 bad
 * argument or a URL of 1024 characters or more, -6, -7, -8, -15, -16, -17. */
VEXO_API i32 http_open_session(http_session_s **out, const char *url, u32 flags, i32 tries);
/* Copies url into buf (at least strlen + 10 bytes) and splits it there. */
VEXO_API i32 http_parse_URL(const char *url, char *buf, i32 buf_len, http_parsed_url_s *out);
/* Needs state 1, 3 or 5. 0; -1 bad argument, state or request (state 7 for
 * a bad request); -2 keep-alive with close, or a header that does not fit. */
VEXO_API i32 http_prepare_req(http_session_s *s, const http_req_s *req, u32 flags);
/* Needs state 2. 0; -1 bad argument or state; -2 the line does not fit. */
VEXO_API i32 http_add_header(http_session_s *s, u32 unused, const char *name, const char *value);
/* Needs state 2. send_body 0 sends the header only. 0; -1; -3 or 3 failed send (state 7). */
VEXO_API i32 http_send_request(http_session_s *s, const http_req_s *req, i32 send_body);
/* Needs state 3, or 1 with outstanding requests. 0; -2 bad or oversized
 * header (state 7); a receive error. */
VEXO_API i32 http_get_response_hdr(http_session_s *s, const http_resp_hdr_s **out);
/* Exact, case-sensitive name; the first line wins. 0; -1 state; -2 absent. */
VEXO_API i32 http_get_response_hdr_value(http_session_s *s, const char *name, const char **value);
/* Fills at most *count pairs in header order and sets *count to the number filled. */
VEXO_API i32 http_get_response_hdr_all(http_session_s *s, http_hdr_pair_s *pairs, i32 *count);
/* Body bytes read, 0 at the end of the body, negative on error. */
VEXO_API i32 http_read_content(http_session_s *s, u8 *buf, u32 len);
/* Plain bytes of a streamed body: the send result; -1 bad argument or state. */
VEXO_API i32 http_write_standard(http_session_s *s, const u8 *data, u32 len);
/* One chunk (length 0: the last chunk). 0; -1 bad argument; -2 state or
 * more than 1016 bytes; 2 send failure. */
VEXO_API i32 httpc_write_chunked(http_session_s *s, const u8 *data, u32 len);
VEXO_API i32 http_lowlevel_read(http_session_s *s, u8 *buf, u32 len);
VEXO_API i32 http_lowlevel_write(http_session_s *s, const u8 *data, u32 len);
VEXO_API void http_close_session(http_session_s **s);
VEXO_API void http_reset_session_state(http_session_s *s);

VEXO_EXTERN_C_END

#endif
