// Reading a response: the header prefetch into the session buffer, the
// header parser (a pure function over the buffer, cutting the texts in
// place), header look-ups, and the body in plain or chunked coding.
#include <string.h>

#include <algorithm>
#include <string_view>

#include "http_session_internal.h"
#include "mem_pool.h"
#include "settings.h"
#include "uni_base.h"
#include "uni_log.h"
#include "uni_time.h"

namespace vexo::http
{
namespace
{

constexpr i32 kHeaderMax = kBufSize - 1;
constexpr u32 kSizeLineMax = 32;  // a chunk-size line with its CR LF
constexpr std::string_view kEnd = "\r\n\r\n";
// Interim answers skipped before the final one; a server that sends more
// is not answering at all.
constexpr int kInterimMax = 16;

bool equals_nocase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Leading decimal digits into a u32; false for none or an overflow.
bool parse_u32(std::string_view text, u32 *out, size_t *used = nullptr)
{
    u64 value = 0;
    size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<u64>(text[i] - '0');
        if (value > UINT32_MAX) {
            return false;
        }
    }
    if (i == 0) {
        return false;
    }
    if (used != nullptr) {
        *used = i;
    }
    *out = static_cast<u32>(value);
    return true;
}

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_ows(char c)
{
    return c == ' ' || c == '\t';
}

// "timeout=<n>" at the start and "max=<n>" somewhere.
bool parse_keep_alive(std::string_view value, http_resp_hdr_s *hdr)
{
    constexpr std::string_view kTimeout = "timeout=";
    constexpr std::string_view kMax = "max=";
    const size_t max_at = value.find(kMax);
    return value.substr(0, kTimeout.size()) == kTimeout &&
           parse_u32(value.substr(kTimeout.size()), &hdr->keep_alive_timeout) &&
           max_at != std::string_view::npos &&
           parse_u32(value.substr(max_at + kMax.size()), &hdr->keep_alive_max);
}

// One field whose value text is already cut out of the buffer. has_length
// tells whether a Content-Length came before.
bool apply_field(std::string_view name, const char *value, http_resp_hdr_s *hdr, bool *has_length)
{
    const std::string_view v(value);
    if (equals_nocase(name, "Accept-Ranges")) {
        hdr->accept_ranges = value;
    } else if (equals_nocase(name, "Server")) {
        hdr->server = value;
    } else if (equals_nocase(name, "Content-Type")) {
        hdr->content_type = value;
    } else if (equals_nocase(name, "Content-Encoding")) {
        hdr->content_encoding = value;
    } else if (equals_nocase(name, "Last-Modified")) {
        hdr->last_modified = uni_http_date_to_time(value);
    } else if (equals_nocase(name, "Connection")) {
        hdr->keep_alive = equals_nocase(v, "Keep-Alive") ? 1 : 0;
    } else if (equals_nocase(name, "Keep-Alive")) {
        hdr->keep_alive = parse_keep_alive(v, hdr) ? 1 : 0;
    } else if (equals_nocase(name, "Content-Length")) {
        size_t used = 0;
        u32 length = 0;
        // A length that is not a number, or does not fit, cannot frame the
        // body; two that differ leave the body's end to whoever reads it,
        // which is how one answer is smuggled inside another.
        if (!parse_u32(v, &length, &used) || used != v.size() || (*has_length && length != hdr->content_length)) {
            return false;
        }
        hdr->content_length = length;
        *has_length = true;
    } else if (equals_nocase(name, "Transfer-Encoding")) {
        hdr->chunked = equals_nocase(v, "chunked") ? 1 : 0;
    }
    return true;
}

bool valid_name(std::string_view name)
{
    if (name.empty()) {
        return false;
    }
    return std::none_of(name.begin(), name.end(),
                        [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7F; });
}

// Status line: "HTTP/1.x <code> <reason>".
bool parse_status_line(char *buf, size_t line_end, http_resp_hdr_s *hdr)
{
    const std::string_view line(buf, line_end);
    const size_t slash = line.find('/');
    if (slash == std::string_view::npos || !equals_nocase(line.substr(0, slash), "HTTP")) {
        PR_ERR("Protocol mismatch in header.");
        return false;
    }
    const size_t sp = line.find(' ', slash);
    const std::string_view version =
        line.substr(slash + 1, sp == std::string_view::npos ? sp : sp - slash - 1);
    if (version != "1.0" && version != "1.1") {
        PR_ERR("Protocol version mismatch.");
        return false;
    }
    hdr->version = version == "1.1" ? 1 : 0;
    hdr->keep_alive = hdr->version == 1 ? 1 : 0;
    size_t digits = 0;
    const std::string_view rest = line.substr(sp + 1);
    if (sp == std::string_view::npos || !parse_u32(rest, &hdr->status_code, &digits) || digits > 3 ||
        (digits < rest.size() && rest[digits] != ' ')) {
        PR_ERR("Bad status code.");
        return false;
    }
    buf[slash] = '\0';
    buf[line_end] = '\0';
    hdr->protocol = buf;
    hdr->reason = buf + std::min(sp + 1 + digits + 1, line_end);
    return true;
}

// The next field line after a cut one: past its NULs and the LF.
const char *next_field(const char *p)
{
    while (*p != '\n') {
        ++p;
    }
    return p + 1;
}

// A field line cut by the parser is name NUL, optional blanks, value, NULs
// (the trimmed blanks and the CR), LF; the header ends at a CR.
void field_at(const char *p, std::string_view *name, const char **value)
{
    *name = std::string_view(p);
    const char *v = p + name->size() + 1;
    while (is_ows(*v)) {
        ++v;
    }
    *value = v;
}

// Reads until the buffer holds a whole header; the first `got` bytes are
// already there (what followed an interim answer).
i32 prefetch_header(http_session_s *s, i32 got)
{
    memset(s->buffer + got, 0, static_cast<size_t>(kBufSize - got));
    i32 from = 0;
    for (;;) {
        const std::string_view text(reinterpret_cast<char *>(s->buffer) + from,
                                    static_cast<size_t>(got - from));
        if (text.find(kEnd) != std::string_view::npos) {
            s->hdr_bytes_read = got;
            s->hdr_bytes_used = 0;
            return OPRT_OK;
        }
        if (got >= kHeaderMax) {
            PR_ERR("Header not found.");
            s->state = HTTP_SESSION_ERROR;
            return OPRT_INVALID_PARM;
        }
        const i32 n = raw_recv(s, s->buffer + got, static_cast<u32>(kHeaderMax - got));
        if (n < 0) {
            if (got > 0) {
                s->state = HTTP_SESSION_ERROR;
            }
            return n;
        }
        from = std::max(0, got - 3);
        got += n;
    }
}

bool is_interim(u32 status)
{
    // 101 switches protocols: it ends this exchange, the client never asks for it.
    return status >= 100 && status < 200 && status != 101;
}

// Answers that never carry a body, whatever their header says.
bool without_body(const http_session_s *s)
{
    const u32 status = s->resp_hdr.status_code;
    return s->method == HTTP_HEAD || (status >= 100 && status < 200) || status == 204 || status == 304;
}

// How the body of the final answer ends: not at all, after its chunks,
// after its length, or when the server closes (the connection then serves
// no further request).
void start_body(http_session_s *s, bool has_length)
{
    s->state = HTTP_SESSION_HEADER_READ;
    if (s->resp_hdr.status_code == 101) {
        s->resp_hdr.keep_alive = 0;  // the connection no longer speaks HTTP
    }
    if (without_body(s)) {
        end_transaction(s);
    } else if (s->resp_hdr.chunked != 0) {
        s->chunk_state = HTTP_CHUNK_READY;
    } else if (!has_length) {
        s->until_close = 1;
        s->resp_hdr.keep_alive = 0;
    } else if (s->resp_hdr.content_length == 0) {
        end_transaction(s);
    }
}

i32 read_header_once(http_session_s *s)
{
    s->until_close = 0;
    i32 kept = 0;
    for (int interim = 0;; ++interim) {
        i32 ret = prefetch_header(s, kept);
        if (ret != OPRT_OK) {
            return ret;
        }
        bool has_length = false;
        ret = parse_response_header(reinterpret_cast<char *>(s->buffer), s->hdr_bytes_read, &s->resp_hdr,
                                    &s->first_field_offset, &s->hdr_bytes_used, &has_length);
        if (ret == OPRT_OK && !is_interim(s->resp_hdr.status_code)) {
            start_body(s, has_length);
            return OPRT_OK;
        }
        if (ret == OPRT_OK && interim == kInterimMax) {
            PR_ERR("no final answer after %d interim ones", kInterimMax);
            ret = OPRT_INVALID_PARM;
        }
        if (ret != OPRT_OK) {
            s->state = HTTP_SESSION_ERROR;
            s->first_field_offset = -1;
            return ret;
        }
        // An interim answer (100 Continue, 103 Early Hints) is not the
        // answer: what followed it in the buffer starts the next header.
        kept = s->hdr_bytes_read - s->hdr_bytes_used;
        memmove(s->buffer, s->buffer + s->hdr_bytes_used, static_cast<size_t>(kept));
    }
}

bool header_pending(const http_session_s *s)
{
    return s->state == HTTP_SESSION_SENT || (s->state == HTTP_SESSION_IDLE && s->outstanding > 0);
}

i32 recv_byte(http_session_s *s, char *c)
{
    const i32 n = recv_some(s, reinterpret_cast<u8 *>(c), 1);
    return n == 1 ? OPRT_OK : n;
}

i32 expect_crlf(http_session_s *s)
{
    char c = 0;
    for (const char want : {'\r', '\n'}) {
        const i32 ret = recv_byte(s, &c);
        if (ret != OPRT_OK) {
            return ret;
        }
        if (c != want) {
            PR_ERR("chunk not followed by CR LF");
            return OPRT_INVALID_PARM;
        }
    }
    return OPRT_OK;
}

i32 read_size_line(http_session_s *s, u32 *size)
{
    char line[kSizeLineMax];
    u32 n = 0;
    for (;;) {
        if (n + 2 > kSizeLineMax) {
            PR_ERR("Unable to read length. Header corrupted.");
            return OPRT_INVALID_PARM;
        }
        char c = 0;
        i32 ret = recv_byte(s, &c);
        if (ret != OPRT_OK) {
            return ret;
        }
        if (c == '\r') {
            ret = recv_byte(s, &c);
            if (ret != OPRT_OK) {
                return ret;
            }
            if (c != '\n') {
                PR_ERR("Unable to read len. No newline");
                return OPRT_INVALID_PARM;
            }
            break;
        }
        if (c == '\n') {
            PR_ERR("Unable to read len. No newline");
            return OPRT_INVALID_PARM;
        }
        line[n++] = c;
    }
    // The hexadecimal size; a chunk extension after it is ignored.
    u64 value = 0;
    u32 digits = 0;
    for (; digits < n && is_hex(line[digits]); ++digits) {
        value = value * 16 + asc2hex(line[digits]);
        if (value > UINT32_MAX) {
            PR_ERR("chunk size too large");
            return OPRT_INVALID_PARM;
        }
    }
    if (digits == 0) {
        PR_ERR("chunk size missing");
        return OPRT_INVALID_PARM;
    }
    *size = static_cast<u32>(value);
    return OPRT_OK;
}

// A failed read either leaves the session as it was (nothing arrived within
// the receive wait) or ends it.
i32 body_failure(http_session_s *s, i32 ret, bool framing)
{
    if (framing) {
        s->chunk_state = HTTP_CHUNK_ERROR;
    }
    if (ret != HTTP_RECV_TIMEOUT || framing) {
        s->state = HTTP_SESSION_ERROR;
    }
    return ret;
}

// A body that runs until the server closes: the close is its end.
i32 read_until_close(http_session_s *s, u8 *buf, u32 len)
{
    const i32 ret = recv_some(s, buf, len);
    if (ret == HTTP_CONNECTION_CLOSED) {
        s->until_close = 0;
        end_transaction(s);
        return 0;
    }
    if (ret <= 0) {
        return body_failure(s, ret, false);
    }
    s->body_count += static_cast<u32>(ret);
    s->state = HTTP_SESSION_BODY;
    return ret;
}

i32 read_plain(http_session_s *s, u8 *buf, u32 len)
{
    if (s->until_close != 0) {
        return read_until_close(s, buf, len);
    }
    if (s->body_count >= s->resp_hdr.content_length) {
        PR_DEBUG("Standard read complete");
        end_transaction(s);
        return 0;
    }
    const u32 n = std::min(len, s->resp_hdr.content_length - s->body_count);
    const i32 ret = recv_some(s, buf, n);
    if (ret <= 0) {
        return body_failure(s, ret, false);
    }
    s->body_count += static_cast<u32>(ret);
    s->state = HTTP_SESSION_BODY;
    return ret;
}

i32 read_chunked(http_session_s *s, u8 *buf, u32 len)
{
    if (s->chunk_state == HTTP_CHUNK_READY) {
        u32 size = 0;
        i32 ret = read_size_line(s, &size);
        if (ret != OPRT_OK) {
            return body_failure(s, ret, true);
        }
        if (size == 0) {
            // Trailer lines are not taken: the last chunk ends the body.
            ret = expect_crlf(s);
            if (ret != OPRT_OK) {
                return body_failure(s, ret, true);
            }
            s->chunk_state = HTTP_CHUNK_NONE;
            end_transaction(s);
            return 0;
        }
        s->chunk_size = size;
        s->body_count = 0;
        s->chunk_state = HTTP_CHUNK_INSIDE;
    }
    const i32 ret = recv_some(s, buf, std::min(len, s->chunk_size - s->body_count));
    if (ret <= 0) {
        return body_failure(s, ret, ret != HTTP_RECV_TIMEOUT);
    }
    s->body_count += static_cast<u32>(ret);
    s->state = HTTP_SESSION_BODY;
    if (s->body_count == s->chunk_size) {
        const i32 crlf = expect_crlf(s);
        if (crlf != OPRT_OK) {
            return body_failure(s, crlf, true);
        }
        s->chunk_state = HTTP_CHUNK_READY;
    }
    return ret;
}

u32 read_cap(u32 cap)
{
    if (cap != 0) {
        return cap;
    }
    const i64 v = vexo::settings::num(vexo::settings::Key::HttpReadCap);
    return v <= 0 ? 1u : static_cast<u32>(std::min<i64>(v, INT32_MAX));
}

}  // namespace

i32 parse_response_header(char *buf, i32 len, http_resp_hdr_s *hdr, i32 *first_field, i32 *used,
                          bool *has_length)
{
    bool length_seen = false;
    memset(hdr, 0, sizeof(*hdr));
    const std::string_view text(buf, static_cast<size_t>(len));
    const size_t end = text.find(kEnd);
    if (end == std::string_view::npos) {
        return OPRT_INVALID_PARM;
    }
    const size_t status_end = text.find("\r\n");
    if (!parse_status_line(buf, status_end, hdr)) {
        return OPRT_INVALID_PARM;
    }
    // Each field line must be a name, a colon and a value: anything else
    // fails the whole response rather than leave header text for the body.
    size_t pos = status_end + 2;
    while (pos < end + 2) {
        const size_t eol = text.find("\r\n", pos);
        const std::string_view line = text.substr(pos, eol - pos);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || !valid_name(line.substr(0, colon)) ||
            line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
            PR_ERR("malformed header field line");
            memset(hdr, 0, sizeof(*hdr));
            return OPRT_INVALID_PARM;
        }
        size_t value_end = eol;
        while (value_end > pos + colon + 1 && is_ows(buf[value_end - 1])) {
            --value_end;
        }
        memset(buf + value_end, 0, eol - value_end + 1);  // trailing blanks and the CR
        buf[pos + colon] = '\0';
        std::string_view name;
        const char *value = nullptr;
        field_at(buf + pos, &name, &value);
        if (!apply_field(name, value, hdr, &length_seen)) {
            PR_ERR("bad %.*s header", static_cast<int>(name.size()), name.data());
            memset(hdr, 0, sizeof(*hdr));
            return OPRT_INVALID_PARM;
        }
        pos = eol + 2;
    }
    *first_field = static_cast<i32>(status_end + 2);
    *used = static_cast<i32>(end + kEnd.size());
    if (has_length != nullptr) {
        *has_length = length_seen;
    }
    return OPRT_OK;
}

bool body_follows(const http_session_s *s)
{
    return s->state == HTTP_SESSION_HEADER_READ || s->state == HTTP_SESSION_BODY;
}

i32 read_whole_body(http_session_s *s, u32 cap, u8 **out, u32 *len)
{
    cap = read_cap(cap);
    *out = nullptr;
    *len = 0;
    // A body that ends with the connection grows as a chunked one does.
    const bool chunked = s->resp_hdr.chunked != 0 || s->until_close != 0;
    const bool body_left = body_follows(s);
    if (body_left && !chunked && s->resp_hdr.content_length > cap) {
        PR_ERR("reply of %u bytes above the cap %u", static_cast<unsigned>(s->resp_hdr.content_length),
               static_cast<unsigned>(cap));
        return OPRT_INVALID_PARM;
    }
    u32 size = !body_left ? 0 : (chunked ? std::min<u32>(cap, 4096) : s->resp_hdr.content_length);
    auto *buf = static_cast<u8 *>(Malloc(size + 1));
    if (buf == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    u32 got = 0;
    while (body_left) {
        if (got == size) {
            if (!chunked || size >= cap) {
                // Plain: the length is reached; chunked: one more byte is
                // over the cap unless the body ends here.
                u8 probe = 0;
                const i32 end = http_read_content(s, &probe, 1);
                if (end == 0) {
                    break;
                }
                Free(buf);
                if (end > 0) {
                    PR_ERR("reply above the cap %u", static_cast<unsigned>(cap));
                    return OPRT_INVALID_PARM;
                }
                return end;
            }
            const u32 bigger = static_cast<u32>(std::min<u64>(static_cast<u64>(size) * 2, cap));
            auto *grown = static_cast<u8 *>(Malloc(bigger + 1));
            if (grown == nullptr) {
                Free(buf);
                return OPRT_MALLOC_FAILED;
            }
            memcpy(grown, buf, got);
            Free(buf);
            buf = grown;
            size = bigger;
        }
        const i32 n = http_read_content(s, buf + got, size - got);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            Free(buf);
            return n;
        }
        got += static_cast<u32>(n);
    }
    buf[got] = '\0';
    *out = buf;
    *len = got;
    return OPRT_OK;
}

}  // namespace vexo::http

using namespace vexo::http;

extern "C" {

VEXO_API i32 http_get_response_hdr(http_session_s *s, const http_resp_hdr_s **out)
{
    if (s == nullptr) {
        return OPRT_COM_ERROR;
    }
    if (!header_pending(s)) {
        PR_ERR("Cannot read response header. Session state %u", static_cast<unsigned>(s->state));
        return OPRT_COM_ERROR;
    }
    const i32 ret = read_header_once(s);
    if (ret != OPRT_OK) {
        return ret;
    }
    if (out != nullptr) {
        *out = &s->resp_hdr;
    }
    return OPRT_OK;
}

static i32 walk_fields(http_session_s *s, const char *name, const char **value, http_hdr_pair_s *pairs,
                       i32 *count)
{
    if (header_pending(s)) {
        const i32 ret = read_header_once(s);
        if (ret != OPRT_OK) {
            return ret;
        }
    } else if (s->state == HTTP_SESSION_NEW || s->state == HTTP_SESSION_PREPARED ||
               s->state == HTTP_SESSION_ERROR) {
        return OPRT_COM_ERROR;
    }
    if (s->first_field_offset < 0) {
        return OPRT_INVALID_PARM;
    }
    const char *p = reinterpret_cast<const char *>(s->buffer) + s->first_field_offset;
    i32 filled = 0;
    while (*p != '\r') {
        std::string_view field_name;
        const char *field_value = nullptr;
        field_at(p, &field_name, &field_value);
        if (pairs != nullptr) {
            if (filled >= *count) {
                break;
            }
            pairs[filled++] = {p, field_value};
        } else if (field_name == name) {
            *value = field_value;
            return OPRT_OK;
        }
        p = next_field(field_value);
    }
    if (pairs != nullptr) {
        *count = filled;
        return OPRT_OK;
    }
    return OPRT_INVALID_PARM;
}

VEXO_API i32 http_get_response_hdr_value(http_session_s *s, const char *name, const char **value)
{
    if (s == nullptr || name == nullptr || value == nullptr) {
        return OPRT_COM_ERROR;
    }
    return walk_fields(s, name, value, nullptr, nullptr);
}

VEXO_API i32 http_get_response_hdr_all(http_session_s *s, http_hdr_pair_s *pairs, i32 *count)
{
    if (s == nullptr || pairs == nullptr || count == nullptr || *count < 0) {
        return OPRT_COM_ERROR;
    }
    return walk_fields(s, nullptr, nullptr, pairs, count);
}

VEXO_API i32 http_read_content(http_session_s *s, u8 *buf, u32 len)
{
    if (s == nullptr || buf == nullptr || len == 0) {
        return OPRT_COM_ERROR;
    }
    if (s->state == HTTP_SESSION_IDLE && s->outstanding == 0) {
        PR_ERR("Cannot read content, no outstanding requests. Session state %u",
               static_cast<unsigned>(s->state));
        return OPRT_INVALID_PARM;
    }
    if (header_pending(s)) {
        const i32 ret = read_header_once(s);
        if (ret != OPRT_OK) {
            return ret;
        }
        if (s->resp_hdr.status_code != 200) {
            PR_ERR("Not reading any content.");
            return OPRT_INVALID_PARM;
        }
        if (s->state != HTTP_SESSION_HEADER_READ) {
            return 0;  // the header said there is no body
        }
    }
    if ((s->state != HTTP_SESSION_HEADER_READ && s->state != HTTP_SESSION_BODY) ||
        s->chunk_state == HTTP_CHUNK_ERROR) {
        return OPRT_INVALID_PARM;
    }
    return s->resp_hdr.chunked != 0 ? read_chunked(s, buf, len) : read_plain(s, buf, len);
}

}  // extern "C"
