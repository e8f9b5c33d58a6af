// Composing and sending a request: the request line and header lines in the
// session buffer, the header send, a body from a buffer or a content
// provider, and the streamed body writes that follow a header sent alone.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string_view>

#include "http_session_internal.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "vexo_hal.h"

namespace vexo::http
{
namespace
{

// Moves a session through its states: http_prepare_req composes into the session buffer and marks
// it PREPARED, http_add_header may append while that state lasts, and http_send_request closes the
// header, sends it and marks it SENT. Chunk writes need SENT plus a chunk state that the chunked
// flag set during composing. The buffer is shared by request header, chunk frames and response
// header, so each stage overwrites the one before. Failures while sending a request put the
// session in ERROR, which http_prepare_req refuses.
constexpr u32 kSendRetryPauseMs = 100;
constexpr u32 kChunkRetryPauseMs = 30;
// Counts short sends within one chunk; the sixth one that leaves bytes unsent fails the chunk.
constexpr u32 kChunkPartialSends = 6;
// Interrupted or try-again chunk sends are retried this often (60 s, the
// socket's send time-out, in pauses of 30 ms) before the chunk fails.
constexpr u32 kChunkRetries = 2000;
constexpr std::string_view kCrLf = "\r\n";

// Indexed directly by the request's method number. Slot 0 is a filler that is not reached, because
// compose refuses method 0 and anything above HTTP_PUT before the look-up.
constexpr const char *kMethods[] = {nullptr, "GET", "HEAD", "POST", "PUT"};

bool has_line_break(std::string_view text)
{
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// Appends header text to the buffer while the whole header, with the empty
// line that ends it, still fits; the composed length is kept in
// hdr_bytes_read until the header is sent.
class HeaderWriter
{
   public:
    explicit HeaderWriter(http_session_s *s) : s_(s) {}

    // All or nothing: the sizes are summed first, so a refused call leaves both the buffer and the
    // length as they were. Two bytes beyond the parts are kept free, which http_send_request
    // relies on when it adds the closing empty line without a check of its own.
    bool append(std::initializer_list<std::string_view> parts)
    {
        size_t need = 0;
        for (std::string_view p : parts) {
            need += p.size();
        }
        const size_t pos = static_cast<size_t>(s_->hdr_bytes_read);
        if (pos + need + kCrLf.size() > static_cast<size_t>(kBufSize)) {
            return false;
        }
        char *w = reinterpret_cast<char *>(s_->buffer) + pos;
        for (std::string_view p : parts) {
            memcpy(w, p.data(), p.size());
            w += p.size();
        }
        s_->hdr_bytes_read = static_cast<i32>(pos + need);
        return true;
    }

    // "name: value" CR LF; a value or name holding a line break would
    // smuggle a header of its own and is refused.
    bool line(std::string_view name, std::string_view value)
    {
        return !has_line_break(name) && !has_line_break(value) && append({name, ": ", value, kCrLf});
    }

   private:
    http_session_s *s_;
};

// The resource of a request: "/" for none, the text itself when it is a
// path, else the path of the URL.
bool request_resource(const char *url, std::string_view *out)
{
    if (url == nullptr) {
        *out = "/";
        return true;
    }
    std::string_view text(url);
    if (text.empty() || has_line_break(text)) {
        return false;
    }
    if (text[0] != '/') {
        const size_t sep = text.find("://");
        const size_t host = sep == std::string_view::npos ? 0 : sep + 3;
        const size_t slash = text.find('/', host);
        text = slash == std::string_view::npos ? std::string_view("/") : text.substr(slash);
    }
    *out = text;
    return true;
}

// For errors that end the session's use: the ERROR state makes later prepare, header and send
// calls fail. Returns of OPRT_INVALID_PARM in compose bypass this and leave the state unchanged.
i32 fail_request(http_session_s *s, const char *why)
{
    PR_ERR("%s", why);
    s->state = HTTP_SESSION_ERROR;
    return OPRT_COM_ERROR;
}

// The whole block in one send, or once more after 100 ms when the first
// send was interrupted before sending anything; false when that fails too.
bool send_with_retry(http_session_s *s, const u8 *data, u32 len, bool *retried)
{
    i32 ret = raw_send(s, data, len);
    if (ret == static_cast<i32>(len)) {
        return true;
    }
    const unw_errno_e err = vexo_hal_net_get_errno();
    // Only a send that returned a negative value is repeated. After a short send some bytes are
    // already out, and sending the block again from its start would duplicate them in the stream.
    // Sessions with TLS are not retried here.
    if (ret < 0 && s->tls == nullptr && (err == UNW_EINTR || err == UNW_EAGAIN)) {
        *retried = true;
        vexo_hal_system_sleep(kSendRetryPauseMs);
        ret = raw_send(s, data, len);
        if (ret == static_cast<i32>(len)) {
            return true;
        }
        PR_ERR("chunked send fail. errno %d", vexo_hal_net_get_errno());
        return false;
    }
    PR_ERR("Failed to send header %d %d %d", ret, static_cast<int>(len), err);
    return false;
}

// Pulls the body through one heap block of the size the provider chose in before_read. The loop
// ends early on an empty or failed read or on a short send; the final comparison of sent with
// total turns each of these into a failure.
i32 send_from_provider(http_session_s *s, http_content_provider_s *p, u32 total)
{
    u32 block_size = 0;
    if (p->before_read == nullptr || p->read == nullptr || p->before_read(p->user, &block_size) != 0 ||
        block_size == 0) {
        PR_ERR("content provider refused the transfer");
        return HTTP_SEND_FAILED;
    }
    auto *block = static_cast<u8 *>(Malloc(block_size));
    if (block == nullptr) {
        PR_ERR("malloc %u fail", static_cast<unsigned>(block_size));
        return HTTP_SEND_FAILED;
    }
    u32 sent = 0;
    while (sent < total) {
        const i32 produced = p->read(block, block_size, p->user);
        if (produced <= 0) {
            break;
        }
        // Never more than the block, and never past the announced length:
        // extra bytes would be read by the server as the next request.
        const u32 n = std::min({static_cast<u32>(produced), block_size, total - sent});
        if (raw_send(s, block, n) != static_cast<i32>(n)) {
            break;
        }
        sent += n;
    }
    Free(block);
    // Runs after a broken transfer too, so the provider can finish what it began reading. Its own
    // failure is only logged and does not change the result.
    if (p->after_read != nullptr) {
        const i32 after = p->after_read(p->user);
        if (after != 0) {
            PR_ERR("after read cb fail. %d, continue...", after);
        }
    }
    if (sent != total) {
        PR_ERR("content provider sent %u of %u", static_cast<unsigned>(sent), static_cast<unsigned>(total));
        return HTTP_SEND_FAILED;
    }
    return OPRT_OK;
}

bool is_body_method(u32 method)
{
    return method == HTTP_POST || method == HTTP_PUT;
}

// A provider takes precedence over body_len, even when it has no total_len and so counts as 0.
// Both compose and http_send_request call this, so total_len must give the same answer twice or
// the announced length and the bytes sent will differ.
u32 body_length(const http_req_s *req)
{
    const http_content_provider_s *p = req->content_provider;
    if (p != nullptr) {
        return p->total_len != nullptr ? p->total_len(p->user) : 0;
    }
    return req->body_len;
}

i32 compose(http_session_s *s, const http_req_s *req, u32 flags)
{
    if (req->method == 0 || req->method > HTTP_PUT) {
        PR_ERR("%s", req->method <= 7 ? "Method not yet supported." : "Unknown method given.");
        return fail_request(s, "HTTPC: Method invalid");
    }
    if (req->version > HTTP_VER_1_1) {
        return fail_request(s, "HTTPC: version invalid");
    }
    std::string_view resource;
    if (!request_resource(req->url, &resource)) {
        return fail_request(s, "HTTPC: resource invalid");
    }
    if ((flags & HTTP_FLAG_KEEP_ALIVE) != 0 && (flags & HTTP_FLAG_CLOSE) != 0) {
        PR_ERR("keep-alive and close both asked");
        return OPRT_INVALID_PARM;
    }
    // Restarts the header at the front of the buffer. This overwrites the previous response's
    // header, including the texts that its parsed fields point to.
    s->hdr_bytes_read = 0;
    HeaderWriter w(s);
    // The chain of fits stops at the first line that does not fit. Otherwise a shorter later line
    // could still be added and the header would go out with a gap.
    bool fits = w.append({kMethods[req->method], " ", resource, " HTTP/", req->version == 1 ? "1.1" : "1.0",
                          kCrLf}) &&
                w.line("Host", s->host);
    if ((flags & HTTP_FLAG_USER_AGENT) != 0) {
        fits = fits && w.line("User-Agent", "VEXO_IOT_SDK");
    }
    if ((flags & HTTP_FLAG_KEEP_ALIVE) != 0) {
        fits = fits && w.line("Connection", "keep-alive");
    }
    if ((flags & HTTP_FLAG_CLOSE) != 0) {
        fits = fits && w.line("Connection", "close");
    }
    // JSON wins when both content type flags are set.
    if ((flags & HTTP_FLAG_JSON) != 0) {
        fits = fits && w.line("Content-Type", "application/json");
    } else if ((flags & HTTP_FLAG_FORM) != 0) {
        fits = fits && w.line("Content-Type", "application/x-www-form-urlencoded; charset=UTF-8");
    }
    // A chunked request announces no length, so the zero-length refusal below does not apply to
    // it. READY is what later lets httpc_write_chunked run.
    if ((flags & HTTP_FLAG_CHUNKED) != 0) {
        fits = fits && w.line("Transfer-Encoding", "chunked");
        s->chunk_state = HTTP_CHUNK_READY;
    } else if (is_body_method(req->method)) {
        const u32 len = body_length(req);
        if (len == 0) {
            return fail_request(s, "HTTPC: content len is 0");
        }
        char text[16];
        snprintf(text, sizeof(text), "%u", static_cast<unsigned>(len));
        fits = fits && w.line("Content-Length", text);
    }
    if ((flags & HTTP_FLAG_RANGE) != 0) {
        char text[32];
        if (req->range_len == 0) {
            snprintf(text, sizeof(text), "bytes=%u-", static_cast<unsigned>(req->range_start));
        } else {
            // The last position is inclusive: start 100 with length 50 gives "bytes=100-149". The
            // sum is made in 64 bits so that a large start plus length is capped at UINT32_MAX
            // instead of wrapping to a small number.
            const u64 last =
                std::min<u64>(static_cast<u64>(req->range_start) + req->range_len - 1, UINT32_MAX);
            snprintf(text, sizeof(text), "bytes=%u-%u", static_cast<unsigned>(req->range_start),
                     static_cast<unsigned>(last));
        }
        fits = fits && w.line("Range", text);
    }
    if (!fits) {
        // A request without its request line, Host or length is not sent.
        PR_ERR("request header does not fit");
        s->hdr_bytes_read = 0;
        return OPRT_INVALID_PARM;
    }
    return OPRT_OK;
}

}  // namespace
}  // namespace vexo::http

using namespace vexo::http;

extern "C" {

VEXO_API i32 http_prepare_req(http_session_s *s, const http_req_s *req, u32 flags)
{
    if (s == nullptr || req == nullptr) {
        return OPRT_COM_ERROR;
    }
    if (s->state != HTTP_SESSION_IDLE && s->state != HTTP_SESSION_SENT && s->state != HTTP_SESSION_BODY) {
        PR_ERR("Cannot prepare request. Session state %u", static_cast<unsigned>(s->state));
        return OPRT_COM_ERROR;
    }
    // Must come before compose, which sets the chunk state again for a chunked request.
    s->chunk_state = HTTP_CHUNK_NONE;
    s->chunk_size = 0;
    const i32 ret = compose(s, req, flags);
    if (ret != OPRT_OK) {
        return ret;
    }
    s->state = HTTP_SESSION_PREPARED;
    // Called once the state is PREPARED, so the callback can add its own lines with
    // http_add_header.
    if (req->before_send != nullptr) {
        req->before_send(s, req->context);
    }
    return OPRT_OK;
}

// Appends after the composed lines. A line that does not fit or holds a line break is refused, and
// the header stays sendable without it. The unnamed argument is ignored.
VEXO_API i32 http_add_header(http_session_s *s, u32, const char *name, const char *value)
{
    if (s == nullptr || name == nullptr || value == nullptr || s->state != HTTP_SESSION_PREPARED) {
        return OPRT_COM_ERROR;
    }
    return HeaderWriter(s).line(name, value) ? OPRT_OK : OPRT_INVALID_PARM;
}

VEXO_API i32 http_send_request(http_session_s *s, const http_req_s *req, i32 send_body)
{
    if (s == nullptr || req == nullptr || s->state != HTTP_SESSION_PREPARED) {
        PR_ERR("Cannot send request");
        return OPRT_COM_ERROR;
    }
    // Taken before the reset below, because the same field counts received header bytes once the
    // response is read.
    u32 header_len = static_cast<u32>(s->hdr_bytes_read);
    s->hdr_bytes_read = 0;
    s->hdr_bytes_used = 0;
    // A negative offset means no parsed response header, so header look-ups do not walk the
    // request text still in the buffer.
    s->first_field_offset = -1;
    memset(&s->resp_hdr, 0, sizeof(s->resp_hdr));
    s->body_count = 0;
    // Kept for the response reader, which must know that an answer to HEAD has no body.
    s->method = req->method;
    s->until_close = 0;

    // With send_body 0 only the header goes out, and the caller supplies the announced body
    // through the write functions.
    const bool with_body = send_body != 0 && is_body_method(req->method);
    const u32 body_len = body_length(req);
    i32 ret = OPRT_OK;
    if (with_body && body_len != 0 && req->content_provider == nullptr && req->body == nullptr) {
        PR_ERR("Cannot send request. Buffer empty.");
        ret = OPRT_COM_ERROR;
    }
    if (ret == OPRT_OK) {
        // The writer kept room for the empty line that ends the header.
        memcpy(s->buffer + header_len, "\r\n", 2);
        header_len += 2;
        bool retried = false;
        // The result tells the caller whether the header failed after a retry or at the first
        // attempt.
        if (!send_with_retry(s, s->buffer, header_len, &retried)) {
            ret = retried ? HTTP_HEADER_SEND_FAILED : HTTP_SEND_FAILED;
        }
    }
    if (ret == OPRT_OK && with_body && body_len != 0) {
        if (req->content_provider != nullptr) {
            ret = send_from_provider(s, req->content_provider, body_len);
        } else {
            bool retried = false;
            // A body sent short is a failure whatever the count the send
            // returned.
            ret = send_with_retry(s, req->body, body_len, &retried) ? OPRT_OK : HTTP_SEND_FAILED;
        }
    }
    if (ret != OPRT_OK) {
        s->state = HTTP_SESSION_ERROR;
        return ret;
    }
    // Counts requests still owed an answer; the response side uses it to decide whether an idle
    // session has a header to read.
    ++s->outstanding;
    s->state = HTTP_SESSION_SENT;
    return OPRT_OK;
}

// Builds size line, data and CR LF in the session buffer and sends them as one block. A length of
// 26 gives "1a\r\n", so head is 4 and framed is 32. A length of 0 gives "0\r\n\r\n", the chunk
// that ends the body.
VEXO_API i32 httpc_write_chunked(http_session_s *s, const u8 *data, u32 len)
{
    if (s == nullptr || (data == nullptr && len != 0)) {
        return OPRT_COM_ERROR;
    }
    if (s->state != HTTP_SESSION_SENT || s->chunk_state != HTTP_CHUNK_READY) {
        PR_ERR("Cannot write data. session state: %d, session chunk state: %d", static_cast<int>(s->state),
               static_cast<int>(s->chunk_state));
        return OPRT_INVALID_PARM;
    }
    char *frame = reinterpret_cast<char *>(s->buffer);
    const int head = snprintf(frame, 16, "%x\r\n", static_cast<unsigned>(len));
    // Summed in 64 bits, so a length near UINT32_MAX fails the size check instead of wrapping past
    // it into the copy.
    const u64 framed = static_cast<u64>(head) + len + 2;
    if (framed > static_cast<u64>(kBufSize - 1)) {
        PR_ERR("chunk of %u bytes too large", static_cast<unsigned>(len));
        s->chunk_state = HTTP_CHUNK_ERROR;
        return OPRT_INVALID_PARM;
    }
    if (len != 0) {
        memcpy(frame + head, data, len);
    }
    memcpy(frame + head + len, "\r\n", 2);
    u32 sent = 0;
    u32 partials = 0;
    u32 retries = 0;
    while (sent < framed) {
        const u32 want = static_cast<u32>(framed) - sent;
        const i32 ret = raw_send(s, s->buffer + sent, want);
        if (ret == static_cast<i32>(want)) {
            return OPRT_OK;
        }
        if (ret < 0) {
            const unw_errno_e err = vexo_hal_net_get_errno();
            // The retry count runs over the whole chunk and is not reset by progress. A retry
            // leaves sent alone, so the next send starts at the same byte.
            if (s->tls == nullptr && (err == UNW_EINTR || err == UNW_EAGAIN) && ++retries < kChunkRetries) {
                vexo_hal_system_sleep(kChunkRetryPauseMs);
                continue;
            }
            PR_ERR("chunk send fail %d %d", ret, err);
            break;
        }
        // A short send moves on to the unsent rest, unlike send_with_retry, which fails on one.
        sent += static_cast<u32>(ret);
        if (++partials >= kChunkPartialSends) {
            PR_ERR("chunk still incomplete after %u sends", static_cast<unsigned>(partials));
            break;
        }
    }
    // The server may hold half a frame, so the chunk state is closed and further chunk writes are
    // refused.
    s->chunk_state = HTTP_CHUNK_ERROR;
    return HTTP_CHUNK_SEND_FAILED;
}

// A single unframed send whose result goes straight back: the count may be below len, and the
// caller must then send the rest.
VEXO_API i32 http_write_standard(http_session_s *s, const u8 *data, u32 len)
{
    if (s == nullptr || data == nullptr || s->state == HTTP_SESSION_NEW || s->state == HTTP_SESSION_ERROR) {
        return OPRT_COM_ERROR;
    }
    return raw_send(s, data, len);
}

}  // extern "C"
