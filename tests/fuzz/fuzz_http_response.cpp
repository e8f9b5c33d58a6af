// Fuzzes the HTTP client's response reading: the status line and field
// parser on its own, and whole responses (interim answers, a header, then a
// body by length, chunks or the close, or none) read by a session from a
// socket that carries the input.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "http_client.h"
#include "http_session_internal.h"
#include "runtime_base.h"

namespace
{

constexpr size_t kMaxInput = 32 * 1024;  // fits a socket pair's buffer whole

void parse_alone(const uint8_t *data, size_t size)
{
    char buf[HTTP_SESSION_BUF_SIZE] = {};
    const size_t n = size < sizeof(buf) - 1 ? size : sizeof(buf) - 1;
    memcpy(buf, data, n);
    http_resp_hdr_s hdr;
    i32 first = 0;
    i32 used = 0;
    vexo::http::parse_response_header(buf, static_cast<i32>(n), &hdr, &first, &used);
}

void read_through_session(const uint8_t *data, size_t size)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        return;
    }
    if (size > 0 && write(fds[1], data, size) != static_cast<ssize_t>(size)) {
        close(fds[0]);
        close(fds[1]);
        return;
    }
    shutdown(fds[1], SHUT_WR);
    http_session_s *s = vexo::http::session_over_fd(fds[0], "fuzz.test");
    if (s == nullptr) {
        close(fds[0]);
        close(fds[1]);
        return;
    }
    // An input of odd length answers a HEAD request, whose answer has no body.
    s->method = (size & 1) != 0 ? HTTP_HEAD : HTTP_GET;
    // A read size from the input, so pieces of every size are tried.
    const u32 piece = 1 + (size > 0 ? data[size - 1] % 64 : 0);
    // Answers that leave the connection idle are followed by the next one,
    // so bytes a framing left over are read as the next answer's header.
    for (int answer = 0; answer < 4; ++answer) {
        s->state = HTTP_SESSION_SENT;
        s->outstanding = 1;
        if (http_get_response_hdr(s, nullptr) != 0) {
            break;
        }
        http_hdr_pair_s pairs[16];
        i32 count = 16;
        http_get_response_hdr_all(s, pairs, &count);
        const char *value = nullptr;
        http_get_response_hdr_value(s, "Content-Type", &value);
        u8 buf[64];
        for (int reads = 0; reads < 100000 && http_read_content(s, buf, piece) > 0; ++reads) {
        }
        if (s->state != HTTP_SESSION_IDLE) {
            break;
        }
    }
    http_close_session(&s);
    close(fds[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool started = [] {
        vexo_test::start_runtime_base();
        return true;
    }();
    (void)started;
    if (size > kMaxInput) {
        return 0;
    }
    parse_alone(data, size);
    read_through_session(data, size);
    return 0;
}
