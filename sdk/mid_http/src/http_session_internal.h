// What the session files share among themselves and with the one-call
// layer: raw transfers, the end of a transaction, the header parser as a
// pure function over the buffer, and a capped whole-body read.
#pragma once

#include "http_client.h"

namespace vexo::http
{

constexpr i32 kBufSize = HTTP_SESSION_BUF_SIZE;

// One receive from the connection: bytes (at least 1); -1 for length 0;
// -12 error, -13 closed, -14 nothing within the receive wait.
i32 raw_recv(http_session_s *s, u8 *buf, u32 len);
// One send: the transport's result.
i32 raw_send(http_session_s *s, const u8 *data, u32 len);
// Bytes the header prefetch holds beyond the header, handed out first.
i32 take_prefetched(http_session_s *s, u8 *buf, u32 len);
// Reads prefetched bytes first, then the connection.
i32 recv_some(http_session_s *s, u8 *buf, u32 len);

// Whether a session kept for reuse can no longer carry a request: the
// server ended it, or an idle connection has something to read, which is
// the server's close (a keep-alive time-out) or bytes nobody asked for.
bool reuse_refused(http_session_s *s);

// Outstanding requests down by one, body count 0, state idle or finished.
void end_transaction(http_session_s *s);

// Parses the status line and the field lines of a complete header held in
// buf[0, len) (which ends in CR LF CR LF and has a NUL at buf[len]) into
// hdr, cutting the texts in place. 0 with *first_field and *used set (and
// *has_length, when given: whether a Content-Length framed the body); -2
// when the status line or any field line is malformed, or two
// Content-Length values differ.
i32 parse_response_header(char *buf, i32 len, http_resp_hdr_s *hdr, i32 *first_field, i32 *used,
                          bool *has_length = nullptr);

// A session over a socket that is already connected (or any readable
// descriptor), in state 1, for tests and the fuzzer. NULL without memory.
http_session_s *session_over_fd(i32 fd, const char *host);

// Whether body bytes of the answer whose header was read are still to come
// (false once a header without body ended the exchange).
bool body_follows(const http_session_s *s);

// Reads the rest of the body (plain or chunked) into a new NUL-terminated
// buffer of at most cap bytes (the setting "http.read_cap" when cap is 0).
// 0 with *out (freed with Free) and *len; -3 no memory; -2 the body is
// larger than the cap; or the read's error.
i32 read_whole_body(http_session_s *s, u32 cap, u8 **out, u32 *len);

}  // namespace vexo::http
