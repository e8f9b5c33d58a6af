/* Three layers over the HTTP client sessions:
 * - one-call requests (http_inf_client_*): each opens its own connection,
 *   sends one request, reads the response header, hands the body to a
 *   response callback and closes the connection, whatever happened;
 * - raw streaming: the same request in raw mode leaves the connection open
 *   after the request header, and the caller writes the body and reads the
 *   response through a handle (httpc_raw_* allocate the handle for hosts);
 * - a URL builder for query parameters, the process-wide HTTP-DNS flag and
 *   a manager of up to 16 keyed keep-alive sessions. */
#ifndef HTTP_INF_H
#define HTTP_INF_H

#include "http_client.h"
#include "vexo_os_intf.h"

VEXO_EXTERN_C_BEGIN

#define HTTP_URL_PARAM_NO_ROOM (-2048)
#define HTTP_URL_PARAM_TABLE_FULL (-2049)
#define HTTP_INF_OPEN_FAILED (-2050)
#define HTTP_INF_PREPARE_FAILED (-2051)
#define HTTP_INF_SEND_FAILED (-2052)
#define HTTP_INF_RESP_HEADER_FAILED (-2055)
#define HTTP_INF_RANGE_REFUSED (-2063)
#define HTTP_MGR_NO_SESSION (-6)
#define HTTP_MGR_READ_FAILED (-15)
#define HTTP_MGR_BODY_SHORT (-16)

/* Receives body bytes: count, 0 at the end of the body, negative on error. */
typedef i32 (*http_recv_fn)(http_session_s *session, u8 *buf, u32 len);

/* Handed to a response callback; allocated by the caller, the same record
 * is the handle of a raw request. A body with neither length nor chunked
 * coding (is_chunked 0, content_len 0, session->until_close 1) runs until
 * recv returns 0 at the server's close; an answer without body has
 * content_len 0 whatever its header said. */
typedef struct {
    i32 is_chunked;
    u32 content_len;
    http_session_s *session;
    http_recv_fn recv;
    void *user;
    u32 status_code;
    void *user_data;
} http_inf_resp_s;

/* Reads the body through resp->recv; its result is the call's result. */
typedef i32 (*http_inf_resp_cb)(http_inf_resp_s *resp);

/* One-call requests, all HTTP/1.1: the callback's result, -2 for a NULL URL
 * or callback, or -2050 open, -2051 prepare, -2052 send, -2055 header,
 * -2063 range refused. No connection stays open afterwards. */
VEXO_API i32 http_inf_client_get(const char *url, http_inf_resp_cb cb, void *user);
/* A Range request when length is not 0: a range starting above 0 needs a
 * 206 answer; at 0 a 200 serves too; either needs a non-zero length and no
 * Accept-Ranges other than "bytes". */
VEXO_API i32 http_inf_client_get_file(const char *url, http_inf_resp_cb cb, void *user, u32 offset,
                                      u32 length);
VEXO_API i32 http_inf_client_post_field(const char *url, http_inf_resp_cb cb, const u8 *body, u32 len,
                                        http_before_send_cb before_send, u32 context, void *user_data,
                                        void *user, u32 flags);
VEXO_API i32 http_inf_client_add_head_cb_post(const char *url, http_inf_resp_cb cb, const u8 *body, u32 len,
                                              http_before_send_cb before_send, u32 context, void *user);
VEXO_API i32 http_inf_client_put(const char *url, http_inf_resp_cb cb, const u8 *body, u32 len,
                                 http_before_send_cb before_send, u32 context, void *user);
VEXO_API i32 http_inf_client_put_custom_content(const char *url, http_inf_resp_cb cb,
                                                http_content_provider_s *provider,
                                                http_before_send_cb before_send, u32 context, void *user);

/* Raw requests on a caller-allocated handle: 0 with handle->session open. */
VEXO_API i32 http_inf_client_post_raw_field(const char *url, u32 total_len, http_inf_resp_s *handle,
                                            u32 flags);
VEXO_API i32 http_inf_client_get_raw(const char *url, http_inf_resp_s *handle, u32 offset, u32 length);
VEXO_API i32 http_inf_client_put_raw(const char *url, u32 length, http_inf_resp_s *handle);
/* chunked 1: one chunk, len on success; else plain bytes, the send result. */
VEXO_API i32 http_inf_write_content_raw(http_inf_resp_s *handle, const u8 *data, u32 len, i32 chunked);
VEXO_API i32 httpc_inf_read_header_raw(http_inf_resp_s *handle);
VEXO_API i32 httpc_inf_read_content_raw(http_inf_resp_s *handle, u8 *buf, u32 len);
VEXO_API i32 http_inf_close_raw(http_inf_resp_s *handle);

/* The same for hosts, with a handle they allocate and free: -2 bad
 * argument, -3 no memory, or the request's failure (no handle then). */
VEXO_API i32 httpc_raw_post(const char *url, u32 total_len, http_inf_resp_s **handle);
VEXO_API i32 httpc_raw_get(const char *url, http_inf_resp_s **handle, u32 offset, u32 length);
VEXO_API i32 httpc_raw_put(const char *url, u32 length, http_inf_resp_s **handle);
VEXO_API i32 httpc_raw_write_content(http_inf_resp_s *handle, const u8 *data, u32 len, i32 chunked);
/* Fills each given out-value from the handle whatever the result. */
VEXO_API i32 httpc_raw_read_resp_header(http_inf_resp_s *handle, u32 *status_code, i32 *is_chunked,
                                        u32 *content_len);
VEXO_API i32 httpc_raw_read_content(http_inf_resp_s *handle, u8 *buf, u32 len);
VEXO_API i32 httpc_raw_close(http_inf_resp_s *handle);

/* ---- URL builder ---------------------------------------------------------- */

typedef struct {
    u8 max_cnt;
    u8 cnt;
    char *param[]; /* one text per parameter: key=value */
} http_param_tbl_s;

typedef struct {
    http_param_tbl_s *param_tbl; /* after the text */
    char *cursor;                /* where the next text goes */
    u16 used_len;                /* the head, and its "?" once added */
    u16 capacity;                /* bytes of text */
    char text[];
} http_url_h_s;

/* text_size 0 means 1024; NULL when the whole does not stay below 64 KiB or
 * memory is short. */
VEXO_API http_url_h_s *create_http_url_h(u16 text_size, u8 max_params);
VEXO_API void del_http_url_h(http_url_h_s *h);
VEXO_API i32 fill_url_head(http_url_h_s *h, const char *head);
/* 0; -2 NULL; -1 formatting failed; -2048 no room; -2049 table full. */
VEXO_API i32 fill_url_param(http_url_h_s *h, const char *key, const char *value);

/* 1 while an HTTP-DNS query runs. */
VEXO_API void is_http_dns_set(i32 flag);
VEXO_API i32 is_http_dns_get(void);

/* ---- keep-alive session manager ----------------------------------------- */

#define HTTP_MGR_SLOTS 16

typedef enum {
    HTTP_SLOT_FREE = 0,
    HTTP_SLOT_OPENING = 1,
    HTTP_SLOT_IDLE = 3,
    HTTP_SLOT_SENT = 4,
} http_slot_state_e;

typedef struct {
    http_session_s *session;
    u32 flags;
    char key[256]; /* the URL cut at its last "/" */
    u32 state;     /* http_slot_state_e */
} http_mgr_slot_s;

typedef struct {
    http_session_s *(*create)(const char *url, u32 flags);
    i32 (*send)(http_session_s *session, const http_req_s *req, u32 flags);
    i32 (*receive)(http_session_s *session, const http_resp_hdr_s **hdr);
    i32 (*destroy)(http_session_s *session);
    i32 (*receive_data)(http_session_s *session, const http_resp_hdr_s *hdr, u8 **body);
} http_mgr_ops_s;

typedef struct {
    http_mgr_slot_s slots[HTTP_MGR_SLOTS];
    i32 inited;
    mutex_handle mutex;
    http_mgr_ops_s ops;
} http_session_mgr_s;

/* Call once before other threads use the manager. */
VEXO_API http_session_mgr_s *get_http_manager_instance(void);
/* The idle session of the same key, or a new one; NULL when none can be had. */
VEXO_API http_session_s *http_session_create(const char *url, u32 flags);
VEXO_API http_session_s *http_session_get(const char *key);
/* 0; -6 not a managed session; -2052 failed (the session is destroyed). */
VEXO_API i32 http_send(http_session_s *session, const http_req_s *req, u32 flags);
/* 0; -6 no request sent on it; -2055 header failed. */
VEXO_API i32 http_receive(http_session_s *session, const http_resp_hdr_s **hdr);
/* The whole body, NUL-terminated, freed by the caller with Free: 0; -3 no
 * memory or above the "http.read_cap" setting; -15 read failed; -16 short. */
VEXO_API i32 http_receive_data(http_session_s *session, const http_resp_hdr_s *hdr, u8 **body);
VEXO_API i32 http_session_destory(http_session_s *session);

VEXO_EXTERN_C_END

#endif
