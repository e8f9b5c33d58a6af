// One-call requests and raw request handles over the client sessions. A
// one-call request never reuses a connection, and no connection outlives a
// failed call.
#include "http_inf.h"

#include <string.h>

#include "http_session_internal.h"
#include "mem_pool.h"
#include "uni_log.h"

namespace vexo::http
{
namespace
{

// Every request, whatever its method, goes through one routine that opens a session, prepares the
// request and sends it, closing the session again at the first failure. A one-call request then
// reads the response header, passes a response record on the stack to the callback and closes the
// session after it returns. A raw request stops once its header is sent and leaves the open
// session in the caller's handle. The caller then writes the body, reads the header, reads the
// content and closes, in that order. The exported functions mostly choose flags and fill the
// request; the httpc_raw_* ones that open a request also allocate the handle, which
// httpc_raw_close frees.
constexpr u32 kGetFlags = HTTP_FLAG_USER_AGENT | HTTP_FLAG_KEEP_ALIVE;
constexpr u32 kHostPostFlags = HTTP_FLAG_USER_AGENT | HTTP_FLAG_KEEP_ALIVE | HTTP_FLAG_JSON | HTTP_FLAG_RAW;
constexpr u32 kPutRawFlags = HTTP_FLAG_USER_AGENT | HTTP_FLAG_KEEP_ALIVE | HTTP_FLAG_CHUNKED | HTTP_FLAG_RAW;

i32 http_recv_data(http_session_s *s, u8 *buf, u32 len)
{
    return http_read_content(s, buf, len);
}

// The URL without its query, which may carry signatures or tokens.
int loggable_len(const char *url)
{
    const char *q = strchr(url, '?');
    return q != nullptr ? static_cast<int>(q - url) : static_cast<int>(strlen(url));
}

// A ranged answer must be the asked part: a length, and 206 when the range
// starts past the first byte (a 200 there would be the file from byte 0).
bool range_served(const http_session_s *s, const http_req_s *req, const http_resp_hdr_s *hdr)
{
    // With offset 0 and length 100, a 200 carrying 5000 bytes passes, and the callback then sees
    // content_len 5000, not 100.
    const bool status_ok = hdr->status_code == 206 || (hdr->status_code == 200 && req->range_start == 0);
    // A body that runs until the server closes has no length to show, so until_close stands in for
    // it. A chunked answer without a length fails here.
    return (hdr->content_length != 0 || s->until_close != 0) && status_ok &&
           (hdr->accept_ranges == nullptr || strcmp(hdr->accept_ranges, "bytes") == 0);
}

i32 __http_inf_com_hanle(const http_req_s *req, const char *url, u32 flags, http_inf_resp_cb cb,
                         void *user_data, void *user)
{
    const bool raw = (flags & HTTP_FLAG_RAW) != 0;
    // Raw mode stores the session through user, so there user must be the handle and cb is
    // ignored. Otherwise cb is required and user is only passed along.
    if (req == nullptr || url == nullptr || (raw && user == nullptr) || (!raw && cb == nullptr)) {
        return OPRT_INVALID_PARM;
    }
    http_session_s *s = nullptr;
    i32 ret = http_open_session(&s, url, 0, 0);
    if (ret != OPRT_OK) {
        PR_ERR("Open session failed: %.*s (%d)", loggable_len(url), url, ret);
        return HTTP_INF_OPEN_FAILED;
    }
    // From here on this function owns the open session, so each failing return has to close it
    // first.
    ret = http_prepare_req(s, req, flags);
    if (ret != OPRT_OK) {
        PR_ERR("Prepare request failed: %d", ret);
        http_close_session(&s);
        return HTTP_INF_PREPARE_FAILED;
    }
    // A raw request sends its header only; the caller streams the body afterwards through the
    // handle.
    ret = http_send_request(s, req, raw ? 0 : 1);
    if (ret != OPRT_OK) {
        PR_ERR("Send request failed: %d", ret);
        http_close_session(&s);
        return HTTP_INF_SEND_FAILED;
    }
    if (raw) {
        // Ownership of the session moves to the handle. Only this field is set; status, length and
        // chunked flag keep their old contents until the header is read.
        static_cast<http_inf_resp_s *>(user)->session = s;
        return OPRT_OK;
    }
    const http_resp_hdr_s *hdr = nullptr;
    ret = http_get_response_hdr(s, &hdr);
    if (ret != OPRT_OK) {
        PR_ERR("Get resp header failed: %d", ret);
        http_close_session(&s);
        return HTTP_INF_RESP_HEADER_FAILED;
    }
    // The check comes before the callback, so a callback that writes at an offset is not given
    // bytes from another part of the file.
    if ((flags & HTTP_FLAG_RANGE) != 0 && !range_served(s, req, hdr)) {
        PR_ERR("Server Maybe Not support download in range. %u %d %s",
               static_cast<unsigned>(hdr->content_length), static_cast<int>(hdr->status_code),
               hdr->accept_ranges != nullptr ? hdr->accept_ranges : "");
        http_close_session(&s);
        return HTTP_INF_RANGE_REFUSED;
    }
    http_inf_resp_s resp{};
    resp.is_chunked = hdr->chunked;
    // An answer whose header ended it (HEAD, 204, 304) has nothing to read
    // whatever length its header gives.
    resp.content_len = body_follows(s) ? hdr->content_length : 0;
    resp.session = s;
    resp.recv = http_recv_data;
    resp.user = user;
    resp.status_code = hdr->status_code;
    resp.user_data = user_data;
    // The record lives on this stack and the session closes right after, so the callback must keep
    // neither. It must not close the session itself either, since s would still hold the old
    // pointer for the close below.
    ret = cb(&resp);
    http_close_session(&s);
    return ret;
}

http_req_s make_req(u32 method, const char *url, const u8 *body, u32 len, http_before_send_cb before_send,
                    u32 context)
{
    // Zeroing leaves the range and the content provider unset; callers that need them fill them in
    // afterwards. The body is borrowed, not copied.
    http_req_s req{};
    req.method = method;
    req.url = url;
    req.version = HTTP_VER_1_1;
    req.body = body;
    req.body_len = len;
    req.before_send = before_send;
    req.context = context;
    return req;
}

// A zeroed handle for a host's raw request, freed again when the request
// fails.
template <typename Open>
i32 host_raw_open(const char *url, http_inf_resp_s **handle, const char *what, Open open)
{
    if (handle == nullptr || url == nullptr || url[0] == '\0') {
        return OPRT_INVALID_PARM;
    }
    auto *h = static_cast<http_inf_resp_s *>(Malloc(sizeof(http_inf_resp_s)));
    if (h == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    // The zeros matter because httpc_raw_read_resp_header copies these fields out even when
    // reading the header fails.
    memset(h, 0, sizeof(*h));
    const i32 ret = open(h);
    if (ret != OPRT_OK) {
        PR_ERR("%s fail:%d", what, ret);
        // The failed request has already closed its session, so only the record is left to free.
        // The two earlier returns leave *handle as it was, so callers must go by the result.
        Free(h);
        *handle = nullptr;
        return ret;
    }
    *handle = h;
    return OPRT_OK;
}

}  // namespace
}  // namespace vexo::http

using namespace vexo::http;

extern "C" {

VEXO_API i32 http_inf_client_get(const char *url, http_inf_resp_cb cb, void *user)
{
    const http_req_s req = make_req(HTTP_GET, url, nullptr, 0, nullptr, 0);
    return __http_inf_com_hanle(&req, url, kGetFlags, cb, nullptr, user);
}

VEXO_API i32 http_inf_client_get_file(const char *url, http_inf_resp_cb cb, void *user, u32 offset,
                                      u32 length)
{
    http_req_s req = make_req(HTTP_GET, url, nullptr, 0, nullptr, 0);
    req.range_start = offset;
    req.range_len = length;
    // A length of 0 drops the Range flag and the offset with it: offset 500 with length 0 asks for
    // the whole file.
    return __http_inf_com_hanle(&req, url, length != 0 ? kGetFlags | HTTP_FLAG_RANGE : kGetFlags, cb, nullptr,
                                user);
}

VEXO_API i32 http_inf_client_post_field(const char *url, http_inf_resp_cb cb, const u8 *body, u32 len,
                                        http_before_send_cb before_send, u32 context, void *user_data,
                                        void *user, u32 flags)
{
    const http_req_s req = make_req(HTTP_POST, url, body, len, before_send, context);
    // The caller's flags pass through unchanged. With HTTP_FLAG_RAW among them, user must point to
    // an http_inf_resp_s and cb is never called.
    return __http_inf_com_hanle(&req, url, flags, cb, user_data, user);
}

VEXO_API i32 http_inf_client_add_head_cb_post(const char *url, http_inf_resp_cb cb, const u8 *body, u32 len,
                                              http_before_send_cb before_send, u32 context, void *user)
{
    const http_req_s req = make_req(HTTP_POST, url, body, len, before_send, context);
    // Flags 0 request none of the optional header lines, not even a content type; before_send is
    // the place to add them.
    return __http_inf_com_hanle(&req, url, 0, cb, nullptr, user);
}

VEXO_API i32 http_inf_client_put(const char *url, http_inf_resp_cb cb, const u8 *body, u32 len,
                                 http_before_send_cb before_send, u32 context, void *user)
{
    const http_req_s req = make_req(HTTP_PUT, url, body, len, before_send, context);
    return __http_inf_com_hanle(&req, url, 0, cb, nullptr, user);
}

VEXO_API i32 http_inf_client_put_custom_content(const char *url, http_inf_resp_cb cb,
                                                http_content_provider_s *provider,
                                                http_before_send_cb before_send, u32 context, void *user)
{
    http_req_s req = make_req(HTTP_PUT, url, nullptr, 0, before_send, context);
    req.content_provider = provider;
    return __http_inf_com_hanle(&req, url, 0, cb, nullptr, user);
}

VEXO_API i32 http_inf_client_post_raw_field(const char *url, u32 total_len, http_inf_resp_s *handle,
                                            u32 flags)
{
    // No callback is passed on below, so only the raw path can serve this call.
    if ((flags & HTTP_FLAG_RAW) == 0) {
        return OPRT_INVALID_PARM;
    }
    const http_req_s req = make_req(HTTP_POST, url, nullptr, total_len, nullptr, 0);
    // A total of 0 means the length is not known in advance, so the body goes out in chunks: flags
    // 0x93 become 0x9B. With a total of 300 the flags stay as given and the caller writes plain
    // bytes.
    return __http_inf_com_hanle(&req, url, total_len == 0 ? flags | HTTP_FLAG_CHUNKED : flags, nullptr,
                                nullptr, handle);
}

VEXO_API i32 http_inf_client_get_raw(const char *url, http_inf_resp_s *handle, u32 offset, u32 length)
{
    http_req_s req = make_req(HTTP_GET, url, nullptr, 0, nullptr, 0);
    req.range_start = offset;
    req.range_len = length;
    const u32 flags = kGetFlags | HTTP_FLAG_RAW | (length != 0 ? static_cast<u32>(HTTP_FLAG_RANGE) : 0u);
    // The raw path returns before the range check, so after reading the header the caller must
    // itself look for a 206 when offset is above 0.
    return __http_inf_com_hanle(&req, url, flags, nullptr, nullptr, handle);
}

VEXO_API i32 http_inf_client_put_raw(const char *url, u32 length, http_inf_resp_s *handle)
{
    const http_req_s req = make_req(HTTP_PUT, url, nullptr, length, nullptr, 0);
    // The flags always include chunked coding, whatever length says, so the body must be written
    // with chunked 1 and ended by a chunk of length 0.
    return __http_inf_com_hanle(&req, url, kPutRawFlags, nullptr, nullptr, handle);
}

VEXO_API i32 http_inf_write_content_raw(http_inf_resp_s *handle, const u8 *data, u32 len, i32 chunked)
{
    // NULL data is accepted with length 0, because that is how the last chunk is written.
    if (handle == nullptr || (data == nullptr && len != 0)) {
        return OPRT_INVALID_PARM;
    }
    if (chunked == 1) {
        // One call makes one chunk of at most 1016 bytes, so 2000 bytes need two calls, such as
        // 1016 and 984. The last chunk returns 0 on success, as its length is 0.
        const i32 ret = httpc_write_chunked(handle->session, data, len);
        // The writer's send failure is a positive 2: never a byte count.
        return ret == OPRT_OK ? static_cast<i32>(len) : (ret < 0 ? ret : static_cast<i32>(HTTP_SEND_FAILED));
    }
    return http_write_standard(handle->session, data, len);
}

VEXO_API i32 httpc_inf_read_header_raw(http_inf_resp_s *handle)
{
    if (handle == nullptr) {
        return OPRT_INVALID_PARM;
    }
    const http_resp_hdr_s *hdr = nullptr;
    const i32 ret = http_get_response_hdr(handle->session, &hdr);
    // On failure the handle's fields keep their earlier values and its session is not closed here;
    // the caller still has to close it.
    if (ret != OPRT_OK) {
        PR_ERR("read raw header fail:%d", ret);
        return HTTP_INF_RESP_HEADER_FAILED;
    }
    handle->is_chunked = hdr->chunked;
    handle->content_len = body_follows(handle->session) ? hdr->content_length : 0;
    handle->status_code = hdr->status_code;
    return OPRT_OK;
}

VEXO_API i32 httpc_inf_read_content_raw(http_inf_resp_s *handle, u8 *buf, u32 len)
{
    // Refusing length 0 keeps a result of 0 unambiguous: it means the end of the body.
    if (handle == nullptr || buf == nullptr || len == 0) {
        return OPRT_COM_ERROR;
    }
    return http_read_content(handle->session, buf, len);
}

VEXO_API i32 http_inf_close_raw(http_inf_resp_s *handle)
{
    if (handle == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // Only the connection ends here; the record stays with the caller who allocated it.
    http_close_session(&handle->session);
    return OPRT_OK;
}

VEXO_API i32 httpc_raw_post(const char *url, u32 total_len, http_inf_resp_s **handle)
{
    return host_raw_open(url, handle, "post_raw", [&](http_inf_resp_s *h) {
        return http_inf_client_post_raw_field(url, total_len, h, kHostPostFlags);
    });
}

VEXO_API i32 httpc_raw_get(const char *url, http_inf_resp_s **handle, u32 offset, u32 length)
{
    return host_raw_open(url, handle, "get_raw",
                         [&](http_inf_resp_s *h) { return http_inf_client_get_raw(url, h, offset, length); });
}

VEXO_API i32 httpc_raw_put(const char *url, u32 length, http_inf_resp_s **handle)
{
    return host_raw_open(url, handle, "put_raw",
                         [&](http_inf_resp_s *h) { return http_inf_client_put_raw(url, length, h); });
}

VEXO_API i32 httpc_raw_write_content(http_inf_resp_s *handle, const u8 *data, u32 len, i32 chunked)
{
    if (handle == nullptr || (data == nullptr && len != 0)) {
        return OPRT_COM_ERROR;
    }
    return http_inf_write_content_raw(handle, data, len, chunked);
}

VEXO_API i32 httpc_raw_read_resp_header(http_inf_resp_s *handle, u32 *status_code, i32 *is_chunked,
                                        u32 *content_len)
{
    if (handle == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // The result is held back until the out-values are filled. If the first header read on a new
    // handle fails, they are all 0.
    const i32 ret = httpc_inf_read_header_raw(handle);
    if (status_code != nullptr) {
        *status_code = handle->status_code;
    }
    if (is_chunked != nullptr) {
        *is_chunked = handle->is_chunked;
    }
    if (content_len != nullptr) {
        *content_len = handle->content_len;
    }
    return ret;
}

VEXO_API i32 httpc_raw_read_content(http_inf_resp_s *handle, u8 *buf, u32 len)
{
    return httpc_inf_read_content_raw(handle, buf, len);
}

VEXO_API i32 httpc_raw_close(http_inf_resp_s *handle)
{
    if (handle == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // The session pointer lives in the record, so it must be closed before the record is freed.
    // Use this only for handles from httpc_raw_post, httpc_raw_get or httpc_raw_put; the caller's
    // pointer is invalid afterwards.
    http_close_session(&handle->session);
    Free(handle);
    return OPRT_OK;
}

}  // extern "C"
