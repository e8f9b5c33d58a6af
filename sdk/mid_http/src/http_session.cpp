// HTTP client sessions: opening (URL split, host lookup, TCP and TLS),
// closing, and the raw transfers every other step goes through.
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <string.h>

#include <algorithm>

#include "http_session_internal.h"
#include "mem_pool.h"
#include "settings.h"
#include "uni_dns_cache.h"
#include "uni_log.h"
#include "vexo_hal.h"

namespace vexo::http
{
namespace
{

// Opens a connection from a URL, moves raw bytes over it and closes it again. Opening goes in a
// fixed order: the URL is split inside the session's own buffer, the host becomes an address, a
// socket connects, and TLS is laid over it when wanted; a failure on the way frees what the
// earlier steps took. Reads end in raw_recv, which maps TLS and plain socket results onto the same
// codes, and recv_some puts bytes fetched along with the header in front of them. The state field
// decides reuse: finished and error sessions are refused, idle ones are first probed.
constexpr i32 kDefaultTries = 3;
constexpr u32 kSocketRetryMs = 1000;
constexpr i32 kConnectSendTimeoutMs = 5000;
constexpr i32 kSendTimeoutMs = 60000;
constexpr i32 kTlsTimeoutS = 10;
constexpr u32 kUrlSlack = 10;  // http_parse_URL wants this much beyond the URL
constexpr u32 kTlsRecvTries = 20;
constexpr u32 kNoBufferPauseMs = 100;
constexpr u32 kTryAgainPauseMs = 10;

u32 recv_wait_ms()
{
    // Zero, negative and oversized settings fall back to 5000 ms; a zero must not get through,
    // because select treats it as a wait without end.
    const i64 ms = vexo::settings::num(vexo::settings::Key::HttpRecvWaitMs);
    return ms <= 0 || ms > INT32_MAX ? 5000u : static_cast<u32>(ms);
}

// Select on one descriptor for reading: its result (0 on time-out).
i32 wait_readable(i32 fd)
{
    unw_fd_set_s fds;
    vexo_hal_net_fd_zero(&fds);
    vexo_hal_net_fd_set(fd, &fds);
    return vexo_hal_net_select(fd + 1, &fds, nullptr, nullptr, recv_wait_ms());
}

bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A decimal port of 1 to 65535 and nothing else.
bool parse_port(const char *text, u32 *port)
{
    u32 value = 0;
    if (*text == '\0') {
        return false;
    }
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') {
            return false;
        }
        // The limit is tested after each digit, so value is at most 65535 before the next
        // multiplication and a long text cannot wrap: 99999999 is refused at its fifth digit.
        value = value * 10 + static_cast<u32>(*text - '0');
        if (value > 65535) {
            return false;
        }
    }
    *port = value;
    return value != 0;
}

// The address of host, the socket and the connection; on failure the
// host's learned DNS entry goes, so the next lookup asks afresh.
i32 tcp_connect(const char *host, u32 port, i32 tries, i32 *fd_out)
{
    u32 addr = 0;
    i32 ret = OPRT_OK;
    // The first character decides: a letter sends the text to the resolver, anything else is read
    // as a numeric address, where all bits set means failure.
    if (is_letter(host[0])) {
        ret = unw_gethostbyname(host, &addr);
    } else {
        addr = vexo_hal_net_str2addr(host);
        ret = addr == 0xFFFFFFFFu ? OPRT_COM_ERROR : OPRT_OK;
    }
    if (ret != OPRT_OK) {
        PR_ERR("No entry for host %s found. %d", host, ret);
        unw_clear_dns_cache(host);
        return HTTP_HOST_NOT_FOUND;
    }
    i32 fd = -1;
    // Only creating the socket is repeated; a failed connect ends the call at once. Three tries
    // mean at most two pauses of 1000 ms, as none follows the last. A negative count makes no
    // attempt and is reported as a socket failure.
    for (i32 attempt = 0; attempt < tries; ++attempt) {
        fd = vexo_hal_net_socket_create(PROTOCOL_TCP);
        if (fd >= 0) {
            break;
        }
        if (attempt + 1 < tries) {
            vexo_hal_system_sleep(kSocketRetryMs);
        }
    }
    if (fd < 0) {
        PR_ERR("Unable to create socket");
        unw_clear_dns_cache(host);
        return HTTP_SOCKET_FAILED;
    }
    // The send time-out also bounds a blocking connect.
    vexo_hal_net_set_timeout(fd, kConnectSendTimeoutMs, TRANS_SEND);
    if (vexo_hal_net_connect(fd, addr, static_cast<u16>(port)) < 0) {
        PR_ERR("tcp connect failed %s:%d errno=%d", host, static_cast<int>(port), vexo_hal_net_get_errno());
        // The descriptor is closed here because fd_out is written on success alone, so the caller
        // never learns of it.
        vexo_hal_net_close(fd);
        unw_clear_dns_cache(host);
        return HTTP_TCP_CONNECT_FAILED;
    }
    vexo_hal_net_set_timeout(fd, kSendTimeoutMs, TRANS_SEND);
    // A header and its body go out as separate sends: do not let the second
    // wait for the first one's acknowledgement.
    vexo_hal_net_disable_nagle(fd);
    *fd_out = fd;
    return OPRT_OK;
}

http_session_s *session_alloc()
{
    auto *s = static_cast<http_session_s *>(Malloc(sizeof(http_session_s)));
    if (s == nullptr) {
        return nullptr;
    }
    memset(s, 0, sizeof(*s));
    s->buffer = static_cast<u8 *>(Malloc(kBufSize));
    if (s->buffer == nullptr) {
        Free(s);
        return nullptr;
    }
    memset(s->buffer, 0, kBufSize);
    // Zero is a valid descriptor and http_close_session closes any socket from 0 up, so the zeroed
    // field has to become -1.
    s->socket = -1;
    s->first_field_offset = -1;
    return s;
}

void session_free(http_session_s *s)
{
    // The buffer goes first, as its pointer lives in the session. Socket and TLS context are not
    // touched; the caller must have released them.
    Free(s->buffer);
    Free(s);
}

int __vexo_tls_http_send_cb(void *ctx, const unsigned char *buf, size_t len)
{
    // The context is the session, not the descriptor. A count below len is a normal answer and
    // makes the TLS library offer the rest again.
    const auto *s = static_cast<const http_session_s *>(ctx);
    const i32 ret = vexo_hal_net_send(s->socket, buf, len > INT32_MAX ? INT32_MAX : static_cast<u32>(len));
    if (ret >= 0) {
        return ret;
    }
    const unw_errno_e err = vexo_hal_net_get_errno();
    // An interrupted or full socket is no failure to the TLS library: it is told to come back with
    // the same data. Other errors end the send.
    return err == UNW_EINTR || err == UNW_EAGAIN ? MBEDTLS_ERR_SSL_WANT_WRITE : MBEDTLS_ERR_NET_SEND_FAILED;
}

// Never blocks past the receive wait: a silent server is a time-out.
int __vexo_tls_http_recv_cb(void *ctx, unsigned char *buf, size_t len)
{
    const auto *s = static_cast<const http_session_s *>(ctx);
    const i32 ready = wait_readable(s->socket);
    if (ready == 0) {
        return MBEDTLS_ERR_SSL_TIMEOUT;
    }
    if (ready < 0) {
        return MBEDTLS_ERR_NET_RECV_FAILED;
    }
    const u32 n = len > INT32_MAX ? INT32_MAX : static_cast<u32>(len);
    // A readable socket can still lack a buffer or data for the moment, so both cases are retried,
    // up to 20 times in all. The pauses add up to 2 s if each attempt finds no buffer, or 0.2 s if
    // each says try again.
    for (u32 attempt = 0; attempt < kTlsRecvTries; ++attempt) {
        const i32 ret = vexo_hal_net_recv(s->socket, buf, n);
        if (ret >= 0) {
            return ret;
        }
        const unw_errno_e err = vexo_hal_net_get_errno();
        if (err == UNW_ENOMEM) {
            vexo_hal_system_sleep(kNoBufferPauseMs);
        } else if (err == UNW_EAGAIN) {
            vexo_hal_system_sleep(kTryAgainPauseMs);
        } else {
            return MBEDTLS_ERR_NET_RECV_FAILED;
        }
    }
    return MBEDTLS_ERR_NET_RECV_FAILED;
}

}  // namespace

i32 raw_recv(http_session_s *s, u8 *buf, u32 len)
{
    // A receive of no bytes would return 0, which further down means that the peer closed, so it
    // is refused first.
    if (len == 0) {
        return OPRT_COM_ERROR;
    }
    if (s->tls != nullptr) {
        const i32 ret = vexo_tls_read(s->tls, buf, static_cast<i32>(std::min<u32>(len, INT32_MAX)));
        if (ret > 0) {
            return ret;
        }
        if (ret == 0 || ret == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
            return HTTP_CONNECTION_CLOSED;
        }
        // Neither result means a broken connection, only that no data is ready yet, so the caller
        // gets the same code as from a silent plain socket.
        if (ret == MBEDTLS_ERR_SSL_TIMEOUT || ret == MBEDTLS_ERR_SSL_WANT_READ) {
            return HTTP_RECV_TIMEOUT;
        }
        return HTTP_RECV_FAILED;
    }
    const i32 ready = wait_readable(s->socket);
    if (ready <= 0) {
        return ready < 0 ? HTTP_RECV_FAILED : HTTP_RECV_TIMEOUT;
    }
    const u32 n = std::min<u32>(len, INT32_MAX);
    // The read after the wait must not block. A receive that never waits
    // does that without switching the socket's mode twice per read (four
    // system calls, a large part of a download's work besides the hashing);
    // a platform without one gets its socket switched around a plain read.
    i32 ret = vexo_hal_net_recv_nowait(s->socket, buf, n);
    if (ret == OPRT_NOT_SUPPORTED) {
        vexo_hal_net_set_block(s->socket, false);
        ret = vexo_hal_net_recv(s->socket, buf, n);
        // Blocking mode comes back whatever the read returned, because sends on the same socket
        // count on it.
        vexo_hal_net_set_block(s->socket, true);
    }
    return ret > 0 ? ret : (ret == 0 ? HTTP_CONNECTION_CLOSED : HTTP_RECV_FAILED);
}

i32 raw_send(http_session_s *s, const u8 *data, u32 len)
{
    if (s->tls != nullptr) {
        return vexo_tls_write(s->tls, data, len);
    }
    return vexo_hal_net_send(s->socket, data, len);
}

i32 take_prefetched(http_session_s *s, u8 *buf, u32 len)
{
    // hdr_bytes_read is the end of what the header read left in the buffer, hdr_bytes_used how
    // much of it is consumed. With 500 read and 420 used, 80 bytes are left: a request for 50
    // copies offsets 420 to 469 and moves the mark to 470, and the next one gets at most 30.
    const i32 left = s->hdr_bytes_read - s->hdr_bytes_used;
    if (left <= 0) {
        return 0;
    }
    const u32 n = std::min<u32>(len, static_cast<u32>(left));
    memcpy(buf, s->buffer + s->hdr_bytes_used, n);
    s->hdr_bytes_used += static_cast<i32>(n);
    return static_cast<i32>(n);
}

i32 recv_some(http_session_s *s, u8 *buf, u32 len)
{
    const i32 n = take_prefetched(s, buf, len);
    // One call never mixes the two sources: it returns the few prefetched bytes rather than wait
    // for the network to fill buf.
    return n > 0 ? n : raw_recv(s, buf, len);
}

bool reuse_refused(http_session_s *s)
{
    if (s->state == HTTP_SESSION_FINISHED || s->state == HTTP_SESSION_ERROR) {
        return true;
    }
    // This must come before the select: during an exchange, readable data is the expected answer
    // and no sign of a close.
    if (s->state != HTTP_SESSION_IDLE || s->outstanding != 0) {
        return false;  // its holder is still in the middle of an exchange
    }
    unw_fd_set_s fds;
    vexo_hal_net_fd_zero(&fds);
    vexo_hal_net_fd_set(s->socket, &fds);
    // The shortest wait there is: a wait of 0 blocks.
    return vexo_hal_net_select(s->socket + 1, &fds, nullptr, nullptr, 1) != 0;
}

void end_transaction(http_session_s *s)
{
    --s->outstanding;
    s->body_count = 0;
    s->state = s->resp_hdr.keep_alive != 0 ? HTTP_SESSION_IDLE : HTTP_SESSION_FINISHED;
}

http_session_s *session_over_fd(i32 fd, const char *host)
{
    http_session_s *s = session_alloc();
    if (s != nullptr) {
        // From here on the session owns the descriptor, and http_close_session will close it. When
        // allocation fails, it stays with the caller.
        s->socket = fd;
        // The copy stops one byte short of the field, whose last byte is already zero, so a longer
        // name is cut but still terminated.
        strncpy(s->host, host, sizeof(s->host) - 1);
        s->state = HTTP_SESSION_IDLE;
    }
    return s;
}

}  // namespace vexo::http

using namespace vexo::http;

extern "C" {

// The URL is laid out in buf as scheme, host and resource, each with its
// own NUL, so every part is a text of its own.
VEXO_API i32 http_parse_URL(const char *url, char *buf, i32 buf_len, http_parsed_url_s *out)
{
    if (url == nullptr || buf == nullptr || out == nullptr || buf_len < 0) {
        return OPRT_COM_ERROR;
    }
    const size_t url_len = strnlen(url, static_cast<size_t>(buf_len));
    // The copies can outgrow the URL: a/b has 3 characters but becomes two texts of 2 bytes each
    // plus... in total 5 bytes with both NULs. A URL not terminated within buf_len fails here too,
    // since url_len then equals buf_len.
    if (static_cast<size_t>(buf_len) < url_len + kUrlSlack) {
        return OPRT_COM_ERROR;
    }
    memset(out, 0, sizeof(*out));
    out->port = 80;
    const char *host = url;
    char *w = buf;
    if (const char *sep = strstr(url, "://"); sep != nullptr) {
        const size_t n = static_cast<size_t>(sep - url);
        memcpy(w, url, n);
        w[n] = '\0';
        out->scheme = w;
        w += n + 1;
        host = sep + 3;
    }
    const char *slash = strchr(host, '/');
    const size_t host_len = slash != nullptr ? static_cast<size_t>(slash - host) : strlen(host);
    memcpy(w, host, host_len);
    w[host_len] = '\0';
    out->host = w;
    w += host_len + 1;
    // The resource keeps its leading slash. Without a slash it stays null, just as scheme does
    // without a "://", so callers must check both.
    if (slash != nullptr) {
        memcpy(w, slash, strlen(slash) + 1);
        out->resource = w;
    }
    // Cutting at the colon leaves the bare host: a:8080 gives host a and port 8080. A bad port
    // fails the whole parse instead of falling back to 80.
    if (char *colon = strchr(out->host, ':'); colon != nullptr) {
        *colon = '\0';
        if (!parse_port(colon + 1, &out->port)) {
            return OPRT_COM_ERROR;
        }
    }
    return OPRT_OK;
}

VEXO_API i32 http_open_session(http_session_s **out, const char *url, u32 flags, i32 tries)
{
    if (out == nullptr || url == nullptr) {
        PR_ERR("Cannot create session.");
        return OPRT_COM_ERROR;
    }
    // This is only a first bound. The parser wants ten more bytes, so a URL just under kBufSize
    // passes here and ends as HTTP_BAD_URL.
    if (strnlen(url, kBufSize) >= static_cast<size_t>(kBufSize)) {
        PR_ERR("Host name corrupt");
        return OPRT_COM_ERROR;
    }
    http_session_s *s = session_alloc();
    if (s == nullptr) {
        PR_ERR("session malloc fail");
        return HTTP_OUT_OF_MEMORY;
    }
    http_parsed_url_s parsed;
    // The parsed parts point into the session's buffer and die with it, so the host is copied out
    // below. The order of the tests matters: parsed is read only after a successful parse, and the
    // length test makes the later strcpy fit.
    if (http_parse_URL(url, reinterpret_cast<char *>(s->buffer), kBufSize, &parsed) != OPRT_OK ||
        parsed.host[0] == '\0' || strlen(parsed.host) >= sizeof(s->host)) {
        PR_ERR("parse url fail");
        session_free(s);
        return HTTP_BAD_URL;
    }
    bool use_tls = (flags & 1u) != 0;
    u32 port = parsed.port;
    if (parsed.scheme != nullptr && strcmp(parsed.scheme, "https") == 0) {
        use_tls = true;
        // The parser reports 80 when the URL names no port, which for https has to become 443. TLS
        // asked for by flag bit 0 alone leaves the port as parsed.
        port = port == 80 ? 443 : port;
    }
    strcpy(s->host, parsed.host);
    const i32 ret = tcp_connect(s->host, port, tries == 0 ? kDefaultTries : tries, &s->socket);
    if (ret != OPRT_OK) {
        session_free(s);
        unm_lower_dns_cache_priority();
        return ret;
    }
    if (use_tls) {
        const i32 tls_ret =
            vexo_tls_connect(&s->tls, s->host, static_cast<i32>(port), 1, s, __vexo_tls_http_send_cb,
                             __vexo_tls_http_recv_cb, s->socket, kTlsTimeoutS);
        if (tls_ret != OPRT_OK) {
            PR_ERR("tls connect %s:%u fail %d", s->host, static_cast<unsigned>(port), tls_ret);
            // A context may already exist when the handshake fails; it has to go before the
            // session its callbacks refer to.
            if (s->tls != nullptr) {
                vexo_tls_disconnect(s->tls);
            }
            vexo_hal_net_close(s->socket);
            session_free(s);
            return HTTP_TLS_HANDSHAKE_FAILED;
        }
    }
    s->state = HTTP_SESSION_IDLE;
    *out = s;
    return OPRT_OK;
}

VEXO_API void http_close_session(http_session_s **session)
{
    // Taking the address of the caller's pointer lets it be cleared, so a second close through the
    // same variable does nothing.
    if (session == nullptr || *session == nullptr) {
        return;
    }
    http_session_s *s = *session;
    if (s->socket >= 0) {
        vexo_hal_net_close(s->socket);
    }
    if (s->tls != nullptr) {
        vexo_tls_disconnect(s->tls);
    }
    session_free(s);
    *session = nullptr;
}

VEXO_API void http_reset_session_state(http_session_s *s)
{
    if (s == nullptr) {
        return;
    }
    // Drops all outstanding requests at once, where end_transaction takes off one. The keep_alive
    // field is zero from allocation until something sets it, so a session reset before that ends
    // up finished, not idle.
    s->outstanding = 0;
    s->body_count = 0;
    s->state = s->resp_hdr.keep_alive != 0 ? HTTP_SESSION_IDLE : HTTP_SESSION_FINISHED;
}

static bool lowlevel_usable(const http_session_s *s, const void *buf)
{
    return s != nullptr && buf != nullptr && s->state != HTTP_SESSION_NEW && s->state != HTTP_SESSION_ERROR;
}

VEXO_API i32 http_lowlevel_read(http_session_s *s, u8 *buf, u32 len)
{
    if (!lowlevel_usable(s, buf)) {
        return OPRT_COM_ERROR;
    }
    // The session leaves the idle state even if the transfer then fails, and stays raw until
    // something such as http_reset_session_state sets another state.
    s->state = HTTP_SESSION_RAW;
    return recv_some(s, buf, len);
}

VEXO_API i32 http_lowlevel_write(http_session_s *s, const u8 *data, u32 len)
{
    if (!lowlevel_usable(s, data)) {
        return OPRT_COM_ERROR;
    }
    s->state = HTTP_SESSION_RAW;
    return raw_send(s, data, len);
}

}  // extern "C"
