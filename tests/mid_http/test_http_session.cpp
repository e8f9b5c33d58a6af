// Client sessions against the loopback server: the exact request bytes,
// URL rules, keep-alive, header parsing and both body codings, plain and
// over TLS.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "failing_memory.h"
#include "faulty_net.h"
#include "http_client.h"
#include "http_client_env.h"
#include "http_session_internal.h"
#include "http_test_server.h"
#include "log_capture.h"
#include "uni_dns_cache.h"

namespace vexo_test
{
namespace
{

// Holds the one session a test works on. s_ is null whenever no session is open: get() opens one
// only then, and the tests that loop over cases close it at the end of each pass so that the next
// get() connects to that pass's new server.
class HttpSessionTest : public HttpClientTest
{
   protected:
    // Runs after the test body has returned, so a server local to the test is already gone when
    // the session is closed. s_ may also be null here, as after an open that was meant to fail.
    void TearDown() override
    {
        http_close_session(&s_);
        HttpClientTest::TearDown();
    }

    // Opens a session to the server, sends a GET for path with flags and
    // reads the header.
    i32 get(HttpTestServer &server, const std::string &path, u32 flags = 0x03)
    {
        // A session that is already open is used again and the server argument is then ignored;
        // this is how several calls share one connection. The result is the code of the first step
        // that fails, and later steps are skipped.
        if (s_ == nullptr) {
            const i32 ret = http_open_session(&s_, server.url(path).c_str(), 0, 0);
            if (ret != 0) {
                return ret;
            }
        }
        http_req_s req{};
        req.method = HTTP_GET;
        req.version = HTTP_VER_1_1;
        req.url = path.c_str();
        i32 ret = http_prepare_req(s_, &req, flags);
        if (ret == 0) {
            ret = http_send_request(s_, &req, 1);
        }
        return ret == 0 ? http_get_response_hdr(s_, nullptr) : ret;
    }

    // Reads the body until 0 or an error; the error, or 0.
    i32 read_body(std::string *body, u32 piece = 4096)
    {
        // The piece size caps each read, so a small one forces the body through several calls: 10
        // bytes with a piece of 3 need at least four reads.
        std::vector<u8> buf(piece);
        for (;;) {
            const i32 n = http_read_content(s_, buf.data(), piece);
            // Bytes from earlier reads stay in *body when a later read fails, so a test can check
            // both the error and what was delivered before it.
            if (n <= 0) {
                return n;
            }
            body->append(reinterpret_cast<char *>(buf.data()), static_cast<size_t>(n));
        }
    }

    http_session_s *s_ = nullptr;
};

TEST_F(HttpSessionTest, GetSendsExactlyTheFlaggedLines)
{
    HttpTestServer server;
    ASSERT_EQ(get(server, "/a/b?x=1"), 0);
    std::string body;
    EXPECT_EQ(read_body(&body), 0);
    EXPECT_EQ(body, "ok");
    ASSERT_EQ(server.request_count(), 1u);
    // The whole request is compared, so an extra, missing or reordered line fails the test. The
    // default flags 0x03 account for the User-Agent and Connection lines; with flags 0 just the
    // Host line follows the request line.
    EXPECT_EQ(server.requests()[0].raw,
              "GET /a/b?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: VEXO_IOT_SDK\r\n"
              "Connection: keep-alive\r\n\r\n");
}

TEST_F(HttpSessionTest, UrlWithoutPathSendsRoot)
{
    HttpTestServer server;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
    ASSERT_EQ(http_open_session(&s_, url.c_str(), 0, 0), 0);
    http_req_s req{};
    req.method = HTTP_GET;
    req.version = HTTP_VER_1_0;
    // The request takes the full URL here, not a path. As it has nothing after the port, the
    // request line must fall back to "/".
    req.url = url.c_str();
    ASSERT_EQ(http_prepare_req(s_, &req, 0), 0);
    ASSERT_EQ(http_send_request(s_, &req, 1), 0);
    ASSERT_EQ(http_get_response_hdr(s_, nullptr), 0);
    EXPECT_EQ(server.requests()[0].raw, "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
}

TEST_F(HttpSessionTest, UrlSplitting)
{
    struct Case {
        const char *url;
        const char *scheme;
        const char *host;
        u32 port;
        const char *resource;
    };
    // A URL without a port yields 80 whatever its scheme, and an absent scheme or path yields a
    // null pointer rather than an empty string. EXPECT_STREQ treats null as equal to null only, so
    // the two cannot be mixed up.
    const Case cases[] = {
        {"https://h.example/p?q=1", "https", "h.example", 80, "/p?q=1"},
        {"http://h.example:8443/x/y", "http", "h.example", 8443, "/x/y"},
        {"h.example", nullptr, "h.example", 80, nullptr},
        {"10.0.0.1:81/", nullptr, "10.0.0.1", 81, "/"},
    };
    for (const Case &c : cases) {
        char buf[128];
        http_parsed_url_s out;
        ASSERT_EQ(http_parse_URL(c.url, buf, sizeof(buf), &out), 0) << c.url;
        EXPECT_STREQ(out.scheme, c.scheme) << c.url;
        EXPECT_STREQ(out.host, c.host) << c.url;
        EXPECT_EQ(out.port, c.port) << c.url;
        EXPECT_STREQ(out.resource, c.resource) << c.url;
    }
    char small[12];
    http_parsed_url_s out;
    EXPECT_EQ(http_parse_URL("http://a/b", small, sizeof(small), &out), -1) << "needs the URL length + 10";
    char buf[64];
    // 99999 is above 65535, the largest 16-bit value, and must be refused rather than cut down to
    // its low bits.
    EXPECT_EQ(http_parse_URL("http://a:99999/", buf, sizeof(buf), &out), -1) << "a port must fit 16 bits";
}

TEST_F(HttpSessionTest, UrlLengthLimits)
{
    const std::string head = "http://127.0.0.1:1/";
    for (const auto &[len, want] :
         std::vector<std::pair<size_t, i32>>{{1015, -17}, {1023, -17}, {1024, -1}}) {
        // The head is 19 characters long, so the padding brings the URL to exactly len: for 1015
        // it adds 996 letters.
        const std::string url = head + std::string(len - head.size(), 'a');
        http_session_s *s = nullptr;
        EXPECT_EQ(http_open_session(&s, url.c_str(), 0, 0), want) << len;
        EXPECT_EQ(s, nullptr);
    }
}

TEST_F(HttpSessionTest, OpenWithoutMemoryLeavesNothingAllocated)
{
    HttpTestServer server;
    FailingMemory::install();
    for (const u32 nth : {1u, 2u}) {
        // The first pass fails the first allocation. The second lets that one succeed and fails
        // the next, so the open has to back out of a half-built session and still leave s_ null.
        FailingMemory::fail_nth(nth);
        EXPECT_EQ(http_open_session(&s_, server.url("/").c_str(), 0, 0), HTTP_OUT_OF_MEMORY) << nth;
        EXPECT_EQ(s_, nullptr);
    }
    FailingMemory::disarm();
    FailingMemory::uninstall();
    // No connection was seen in either pass, which shows that both allocations come before the
    // connect.
    EXPECT_EQ(server.connections(), 0) << "nothing is connected without a session";
}

TEST_F(HttpSessionTest, DottedAddressIsNotLookedUp)
{
    HttpTestServer server;
    ASSERT_EQ(get(server, "/"), 0);
    EXPECT_EQ(FaultyNet::calls(NetOp::Resolve), 0);
}

TEST_F(HttpSessionTest, FailedConnectToNamedHostClearsItsCacheEntryAndLowersPriority)
{
    // A port nobody listens on: take one from a listener and close it.
    u16 port = 0;
    {
        HttpTestServer gone;
        port = gone.port();
    }
    // Starts from a known value, so that the 1 read after the failed connect can be put down to
    // that connect. A higher number means a lower priority for the cache.
    unm_set_dns_cache_priority(0);
    // 0x7F000001 is 127.0.0.1. The name thus resolves from the cache to a reachable host, and the
    // open fails at the connect to the closed port, not at the lookup.
    ASSERT_EQ(unw_add_dns_cache("gone.test", 0x7F000001), 0);
    const std::string url = "http://gone.test:" + std::to_string(port) + "/";
    EXPECT_EQ(http_open_session(&s_, url.c_str(), 0, 0), HTTP_TCP_CONNECT_FAILED);
    EXPECT_EQ(unm_get_dns_cache_priority(), 1);
    // Keeps the real resolver from answering for the name, so a lookup could succeed only through
    // a cache entry that was left behind.
    FaultyNet::resolve_only_mapped(true);
    u32 addr = 0;
    EXPECT_NE(unw_gethostbyname("gone.test", &addr), 0) << "the learned entry must be gone";
    // The priority is not part of the session and would carry over into later tests.
    unm_set_dns_cache_priority(0);
}

TEST_F(HttpSessionTest, SocketFailureAfterTheTries)
{
    FaultyNet::refuse(NetOp::Socket, EMFILE);
    // The last argument is 1 here, and one refused socket call is enough to end the open; the
    // count below would show any further try.
    EXPECT_EQ(http_open_session(&s_, "http://127.0.0.1:1/", 0, 1), HTTP_SOCKET_FAILED);
    EXPECT_EQ(FaultyNet::refused(NetOp::Socket), 1);
    unm_set_dns_cache_priority(0);
}

TEST_F(HttpSessionTest, KeepAliveRules)
{
    struct Case {
        const char *version;
        const char *headers;
        u32 state_after_body;
    };
    // HTTP/1.1 keeps the connection unless told to close, and HTTP/1.0 closes it unless told to
    // keep it. For 1.0 a Keep-Alive header counts only when it has a timeout: "max=100" alone
    // still finishes the session.
    const Case cases[] = {
        {"HTTP/1.1", "", HTTP_SESSION_IDLE},
        {"HTTP/1.1", "Connection: close\r\n", HTTP_SESSION_FINISHED},
        {"HTTP/1.0", "", HTTP_SESSION_FINISHED},
        {"HTTP/1.0", "Connection: Keep-Alive\r\n", HTTP_SESSION_IDLE},
        {"HTTP/1.0", "Keep-Alive: timeout=5, max=100\r\n", HTTP_SESSION_IDLE},
        {"HTTP/1.0", "Keep-Alive: max=100\r\n", HTTP_SESSION_FINISHED},
    };
    for (const Case &c : cases) {
        HttpTestServer server;
        // The handler refers to c, which outlives the server because both belong to the same pass.
        server.set_handler(
            [&](const HttpTestRequest &) { return HttpTestReply::make(200, "body", c.headers, c.version); });
        ASSERT_EQ(get(server, "/"), 0) << c.version << " " << c.headers;
        std::string body;
        EXPECT_EQ(read_body(&body), 0);
        EXPECT_EQ(body, "body");
        // The state is checked after the body has been read to its end, since the session stays in
        // HTTP_SESSION_BODY while bytes are still due.
        EXPECT_EQ(s_->state, c.state_after_body) << c.version << " " << c.headers;
        http_close_session(&s_);
    }
}

TEST_F(HttpSessionTest, IdleSessionCarriesTheNextRequestOnTheSameConnection)
{
    HttpTestServer server;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(get(server, "/n" + std::to_string(i)), 0);
        std::string body;
        // The body has to be drained before the next request: only then does the session return to
        // idle, the state from which get() can prepare again.
        ASSERT_EQ(read_body(&body), 0);
        ASSERT_EQ(s_->state, HTTP_SESSION_IDLE);
    }
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(server.request_count(), 3u);
}

TEST_F(HttpSessionTest, ChunkedBodies)
{
    struct Case {
        const char *name;
        std::string body_bytes;  // after the header
        bool one_byte_writes;
        i32 want_end;  // the read that ends the body
        std::string want_body;
    };
    const std::string p26(26, 'z');
    // Sizes are hexadecimal in either case: 1a and 1A are both 26, the length of p26. 100000000 is
    // 2^32, one more than 32 bits can hold. A read that reaches a chunk's end checks the CR LF
    // before it returns the bytes, so "abcX" delivers nothing, whereas the trailer case has
    // already handed out "abc" when the line after the last chunk fails it.
    const Case cases[] = {
        {"plain", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", false, 0, "abcde"},
        {"extension", "1a;name=value\r\n" + p26 + "\r\n0\r\n\r\n", false, 0, p26},
        {"one byte per write", "3\r\nabc\r\n1A\r\n" + p26 + "\r\n0\r\n\r\n", true, 0, "abc" + p26},
        {"trailer", "3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", false, -2, "abc"},
        {"no CR LF after data", "3\r\nabcX\r\n0\r\n\r\n", false, -2, ""},
        {"size line too long", "3" + std::string(40, ' ') + "\r\nabc\r\n0\r\n\r\n", false, -2, ""},
        {"lone LF", "3\nabc\r\n0\r\n\r\n", false, -2, ""},
        {"no size", "\r\nabc\r\n0\r\n\r\n", false, -2, ""},
        {"size overflows", "100000000\r\nabc\r\n0\r\n\r\n", false, -2, ""},
    };
    for (const Case &c : cases) {
        HttpTestServer server;
        server.set_handler([&](const HttpTestRequest &) {
            HttpTestReply reply;
            // The reply is written as raw bytes, so the malformed framing reaches the client
            // unchanged.
            reply.bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body_bytes;
            reply.one_byte_writes = c.one_byte_writes;
            return reply;
        });
        ASSERT_EQ(get(server, "/"), 0) << c.name;
        std::string body;
        // With 7 bytes a read, the 26-byte chunk is split over several calls, so the count of what
        // is left in the chunk must carry over from one read to the next.
        EXPECT_EQ(read_body(&body, 7), c.want_end) << c.name;
        EXPECT_EQ(body, c.want_body) << c.name;
        if (c.want_end == 0) {
            EXPECT_EQ(s_->state, HTTP_SESSION_IDLE) << c.name;
        } else {
            EXPECT_EQ(s_->state, HTTP_SESSION_ERROR) << c.name;
            // The chunk state must record the error as well as the session state.
            EXPECT_EQ(s_->chunk_state, HTTP_CHUNK_ERROR) << c.name;
        }
        http_close_session(&s_);
    }
}

TEST_F(HttpSessionTest, ResponseHeaderParsing)
{
    HttpTestServer server;
    server.set_handler([](const HttpTestRequest &) {
        return HttpTestReply::make(
            200, "0123456789",
            "Server: srv\r\nAccept-Ranges: bytes\r\nContent-Type: text/plain\r\n"
            "Content-Encoding: identity\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "X-Dup: one\r\nX-Dup: two\r\n");
    });
    ASSERT_EQ(get(server, "/"), 0);
    const http_resp_hdr_s &h = s_->resp_hdr;
    EXPECT_STREQ(h.protocol, "HTTP");
    EXPECT_EQ(h.version, 1u);
    EXPECT_EQ(h.status_code, 200u);
    EXPECT_STREQ(h.reason, "OK");
    EXPECT_STREQ(h.server, "srv");
    EXPECT_STREQ(h.accept_ranges, "bytes");
    EXPECT_STREQ(h.content_type, "text/plain");
    EXPECT_STREQ(h.content_encoding, "identity");
    // Seconds since 1 January 1970 UTC for the date in the Last-Modified line above.
    EXPECT_EQ(h.last_modified, 784111777u);
    EXPECT_EQ(h.content_length, 10u);
    const char *value = nullptr;
    // When a name occurs twice, the first line wins.
    EXPECT_EQ(http_get_response_hdr_value(s_, "X-Dup", &value), 0);
    EXPECT_STREQ(value, "one");
    EXPECT_EQ(http_get_response_hdr_value(s_, "x-dup", &value), -2) << "names match case-sensitively";
    http_hdr_pair_s pairs[3];
    // The count goes in as the room in pairs and comes back as the number filled. The response has
    // more than three lines, so filling just the first three still counts as success.
    // Content-Length leads because the reply puts it ahead of the lines given by the test.
    i32 count = 3;
    EXPECT_EQ(http_get_response_hdr_all(s_, pairs, &count), 0);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(pairs[0].name, "Content-Length");
    EXPECT_STREQ(pairs[0].value, "10");
    EXPECT_STREQ(pairs[2].name, "Accept-Ranges");
    // The body came in with the header and is handed out first, in pieces.
    std::string body;
    EXPECT_EQ(read_body(&body, 3), 0);
    EXPECT_EQ(body, "0123456789");
}

TEST_F(HttpSessionTest, MalformedResponsesFailBeforeAnyBody)
{
    // Each entry has one fault in its header and a complete body behind it, so nothing but the
    // header can cause the failure. The faults include a folded line, a bare CR inside a name, a
    // length with a trailing letter, a status of four digits, and 4294967296, which is one above
    // the largest 32-bit value.
    const char *cases[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nNoColonHere\r\n\r\nbody",
        "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n continued: x\r\n\r\nbody",
        "HTTP/1.1 200 OK\r\nBad\rLine: x\r\nContent-Length: 4\r\n\r\nbody",
        "HTTP/1.1 200 OK\r\nContent-Length: 4x\r\n\r\nbody",
        "HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\nbody",
        "HTTP/2.0 200 OK\r\nContent-Length: 4\r\n\r\nbody",
        "HTTX/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody",
        "HTTP/1.1 2000 OK\r\nContent-Length: 4\r\n\r\nbody",
    };
    for (const char *bytes : cases) {
        HttpTestServer server;
        server.set_handler([&](const HttpTestRequest &) {
            HttpTestReply reply;
            reply.bytes = bytes;
            return reply;
        });
        EXPECT_EQ(get(server, "/"), -2) << bytes;
        EXPECT_EQ(s_->state, HTTP_SESSION_ERROR) << bytes;
        u8 buf[64];
        // The four body bytes have already been sent by the server, and the failed session must
        // not hand them out.
        EXPECT_LT(http_read_content(s_, buf, sizeof(buf)), 0) << bytes;
        http_close_session(&s_);
    }
}

TEST_F(HttpSessionTest, HeaderLargerThanTheBufferFails)
{
    HttpTestServer server;
    server.set_handler([](const HttpTestRequest &) {
        // The X-Big line alone takes 1009 bytes: 7 for the name and separator, 1000 for the value
        // and 2 for CR LF. The header must be refused as a whole, not cut off at the end of the
        // buffer.
        return HttpTestReply::make(200, "x", "X-Big: " + std::string(1000, 'b') + "\r\n");
    });
    EXPECT_EQ(get(server, "/"), -2);
}

TEST_F(HttpSessionTest, ResponseWithoutLengthEndsAtItsHeader)
{
    HttpTestServer server;
    server.set_handler([](const HttpTestRequest &) {
        HttpTestReply reply;
        reply.bytes = "HTTP/1.1 204 No Content\r\n\r\n";
        return reply;
    });
    ASSERT_EQ(get(server, "/"), 0);
    // No read is made before this check: without a Content-Length or chunked coding the session
    // expects no body and is idle as soon as the header is parsed, rather than waiting for the
    // server to close.
    EXPECT_EQ(s_->state, HTTP_SESSION_IDLE);
    EXPECT_EQ(s_->outstanding, 0);
}

TEST_F(HttpSessionTest, StalledBodyTimesOutWithoutEndingTheSession)
{
    HttpTestServer server;
    server.set_handler([](const HttpTestRequest &) {
        HttpTestReply reply = HttpTestReply::make(200, "abcdef");
        // The stall position counts from the start of the reply, header included, so adding
        // body_offset() lets the header and "ab" through and holds back "cdef".
        reply.stall_after = reply.body_offset() + 2;
        return reply;
    });
    ASSERT_EQ(get(server, "/"), 0);
    u8 buf[16];
    // A read returns what has arrived instead of waiting to fill the buffer: 2 bytes here, with
    // room for 16.
    ASSERT_EQ(http_read_content(s_, buf, sizeof(buf)), 2);
    {
        // Short for the stalled read only: on a loaded machine the header
        // and the rest may take longer than this.
        ScopedSetting wait("http.recv_wait_ms", "100");
        EXPECT_EQ(http_read_content(s_, buf, sizeof(buf)), HTTP_RECV_TIMEOUT);
    }
    // A time-out leaves the session in the middle of its body, and the later reads go on at the
    // third byte without loss or repetition.
    EXPECT_EQ(s_->state, HTTP_SESSION_BODY);
    server.release_stalls();
    std::string rest;
    EXPECT_EQ(read_body(&rest), 0);
    EXPECT_EQ(rest, "cdef");
}

TEST_F(HttpSessionTest, CutBodyEndsTheSession)
{
    HttpTestServer server;
    server.set_handler([](const HttpTestRequest &) {
        HttpTestReply reply = HttpTestReply::make(200, "abcdef");
        reply.cut_after = reply.body_offset() + 3;
        return reply;
    });
    ASSERT_EQ(get(server, "/"), 0);
    std::string body;
    // The three bytes that arrived are delivered first and the closed connection is reported by a
    // later read. Unlike a time-out, this puts the session in the error state, as the missing
    // bytes can no longer come.
    EXPECT_EQ(read_body(&body), HTTP_CONNECTION_CLOSED);
    EXPECT_EQ(body, "abc");
    EXPECT_EQ(s_->state, HTTP_SESSION_ERROR);
}

// For tests that fill in the request themselves instead of going through get(). They share s_ and
// its clean-up in TearDown().
class HttpRequestTest : public HttpSessionTest
{
   protected:
    // Overwrites s_, so a session still open must be closed first. The function returns void
    // because ASSERT_EQ requires it, and a failure there leaves this helper, not the calling test.
    void open(HttpTestServer &server) { ASSERT_EQ(http_open_session(&s_, server.url("/").c_str(), 0, 0), 0); }
};

TEST_F(HttpRequestTest, PostCarriesItsLengthAndBody)
{
    HttpTestServer server;
    open(server);
    const std::string body = "k=v&x=y";
    http_req_s req{};
    req.method = HTTP_POST;
    req.version = HTTP_VER_1_1;
    req.url = "/form";
    req.body = reinterpret_cast<const u8 *>(body.data());
    req.body_len = static_cast<u32>(body.size());
    // Flag 0x20 adds the form Content-Type line. The Content-Length comes from body_len, 7 for
    // "k=v&x=y".
    ASSERT_EQ(http_prepare_req(s_, &req, 0x20), 0);
    // Headers can be added only between preparing and sending; this one lands after the generated
    // lines and before the blank line.
    ASSERT_EQ(http_add_header(s_, 0, "X-Extra", "1"), 0);
    ASSERT_EQ(http_send_request(s_, &req, 1), 0);
    ASSERT_EQ(http_get_response_hdr(s_, nullptr), 0);
    EXPECT_EQ(server.requests()[0].raw,
              "POST /form HTTP/1.1\r\nHost: 127.0.0.1\r\n"
              "Content-Type: application/x-www-form-urlencoded; charset=UTF-8\r\nContent-Length: 7\r\n"
              "X-Extra: 1\r\n\r\nk=v&x=y");
}

TEST_F(HttpRequestTest, PreparationRefusals)
{
    HttpTestServer server;
    open(server);
    http_req_s req{};
    req.method = HTTP_POST;
    req.version = HTTP_VER_1_1;
    // 0x06 combines 0x02 for keep-alive with 0x04 for close. This refusal leaves the session idle,
    // so the same one can be prepared again, while the refusals below put it in the error state
    // and need a new session.
    EXPECT_EQ(http_prepare_req(s_, &req, 0x06), -2) << "keep-alive with close";
    EXPECT_EQ(s_->state, HTTP_SESSION_IDLE);
    EXPECT_EQ(http_prepare_req(s_, &req, 0), -1) << "POST of length 0";
    EXPECT_EQ(s_->state, HTTP_SESSION_ERROR);
    http_close_session(&s_);

    // None of these values is a method the client knows. Every pass opens its own session because
    // the refusal ruins it.
    for (const u32 method : {0u, 5u, 9u}) {
        open(server);
        req.method = method;
        EXPECT_EQ(http_prepare_req(s_, &req, 0), -1) << method;
        EXPECT_EQ(s_->state, HTTP_SESSION_ERROR);
        http_close_session(&s_);
    }
}

TEST_F(HttpRequestTest, RequestLineOrHeaderThatDoesNotFitFailsPreparation)
{
    HttpTestServer server;
    open(server);
    const std::string path = "/" + std::string(960, 'p');
    http_req_s req{};
    req.method = HTTP_POST;
    req.version = HTTP_VER_1_1;
    req.url = path.c_str();
    req.body = reinterpret_cast<const u8 *>("x");
    req.body_len = 1;
    // Fits without the Content-Length line, not with it: the request must
    // not go out without its length.
    EXPECT_EQ(http_prepare_req(s_, &req, 0x23), -2);
    EXPECT_NE(s_->state, HTTP_SESSION_PREPARED);
    // Sending needs the prepared state, so the call fails by itself and nothing reaches the
    // server, as the request count confirms.
    EXPECT_EQ(http_send_request(s_, &req, 1), -1);
    EXPECT_EQ(server.request_count(), 0u);

    req.url = "/short";
    // The same session is prepared again, which shows that a request too large for the buffer does
    // not use it up.
    ASSERT_EQ(http_prepare_req(s_, &req, 0), 0);
    EXPECT_EQ(http_add_header(s_, 0, "X-Long", std::string(1000, 'v').c_str()), -2);
    EXPECT_EQ(http_add_header(s_, 0, "X-Inject", "a\r\nX-Evil: 1"), -2) << "a value may not break the line";
}

TEST_F(HttpRequestTest, ChunkedWritesFrameEachChunkAndTheLast)
{
    HttpTestServer server;
    open(server);
    http_req_s req{};
    req.method = HTTP_POST;
    req.version = HTTP_VER_1_1;
    req.url = "/up";
    ASSERT_EQ(http_prepare_req(s_, &req, 0x08), 0);
    ASSERT_EQ(http_send_request(s_, &req, 0), 0);
    // 1016 is 3f8 in hexadecimal (3 * 256 + 15 * 16 + 8), the size line expected below. It is also
    // the largest chunk accepted; the next test shows 1017 refused.
    const std::string big(1016, 'q');
    ASSERT_EQ(httpc_write_chunked(s_, reinterpret_cast<const u8 *>("hello"), 5), 0);
    ASSERT_EQ(httpc_write_chunked(s_, reinterpret_cast<const u8 *>(big.data()), 1016), 0);
    // A length of 0 writes the closing "0" chunk. It has to come before the response is read,
    // because the server cannot see the end of the request without it.
    ASSERT_EQ(httpc_write_chunked(s_, nullptr, 0), 0);
    ASSERT_EQ(http_get_response_hdr(s_, nullptr), 0);
    EXPECT_EQ(server.requests()[0].raw,
              "POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
              "5\r\nhello\r\n3f8\r\n" +
                  big + "\r\n0\r\n\r\n");
}

TEST_F(HttpRequestTest, ChunkTooLargeOrOutOfState)
{
    HttpTestServer server;
    open(server);
    const std::string big(1017, 'q');
    // Refused for the session's state only: the same session is prepared and sent successfully
    // right after.
    EXPECT_EQ(httpc_write_chunked(s_, reinterpret_cast<const u8 *>("x"), 1), -2) << "no request sent yet";
    http_req_s req{};
    req.method = HTTP_PUT;
    req.version = HTTP_VER_1_1;
    ASSERT_EQ(http_prepare_req(s_, &req, 0x08), 0);
    ASSERT_EQ(http_send_request(s_, &req, 0), 0);
    EXPECT_EQ(httpc_write_chunked(s_, reinterpret_cast<const u8 *>(big.data()), 1017), -2);
    EXPECT_EQ(s_->chunk_state, HTTP_CHUNK_ERROR);
}

// A content provider over a string, read in blocks of 4; the provider's
// user word is a number, so the source is found by it.
struct StringSource {
    std::string text;
    // Offset of the next byte to hand out; it moves on with each read.
    size_t pos = 0;
    int after_calls = 0;
    u32 user_seen = 0;
};
// The callbacks capture nothing and receive just a number, so they reach their source through this
// global. A test must reset it before use, or pos would still stand at the end of the last run.
StringSource g_source;

TEST_F(HttpRequestTest, ContentProviderStreamsTheBody)
{
    HttpTestServer server;
    open(server);
    g_source = StringSource{"0123456789", 0, 0, 0};
    http_content_provider_s provider{};
    // Asked for the whole length up front, which is what becomes the Content-Length of 10.
    provider.total_len = [](u32) { return static_cast<u32>(g_source.text.size()); };
    provider.before_read = [](u32, u32 *block) {
        *block = 4;
        return 0;
    };
    provider.read = [](u8 *buf, u32 size, u32 user) {
        g_source.user_seen = user;
        // The last block may be short: with blocks of 4, the ten bytes come as 4, 4 and 2.
        const size_t n = std::min<size_t>(size, g_source.text.size() - g_source.pos);
        memcpy(buf, g_source.text.data() + g_source.pos, n);
        g_source.pos += n;
        return static_cast<i32>(n);
    };
    provider.after_read = [](u32) {
        ++g_source.after_calls;
        return 0;
    };
    provider.user = 77;
    http_req_s req{};
    req.method = HTTP_PUT;
    req.version = HTTP_VER_1_1;
    req.url = "/p";
    req.content_provider = &provider;
    ASSERT_EQ(http_prepare_req(s_, &req, 0), 0);
    ASSERT_EQ(http_send_request(s_, &req, 1), 0);
    ASSERT_EQ(http_get_response_hdr(s_, nullptr), 0);
    EXPECT_EQ(server.requests()[0].body, "0123456789");
    EXPECT_EQ(server.requests()[0].header("Content-Length"), "10");
    // The closing callback runs once for the whole body and not once per block.
    EXPECT_EQ(g_source.after_calls, 1);
    EXPECT_EQ(g_source.user_seen, 77u);
}

TEST_F(HttpSessionTest, HttpsWithTheStoredCaList)
{
    HttpTestServer server(true);
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(get(server, "/secure"), 0);
    // Shows that the session really went over TLS and did not fall back to a plain connection.
    EXPECT_NE(s_->tls, nullptr);
    std::string body;
    EXPECT_EQ(read_body(&body), 0);
    EXPECT_EQ(body, "ok");
    EXPECT_EQ(server.requests()[0].header("Host"), "localhost");
}

TEST_F(HttpSessionTest, HttpsWithWrongHostNameFailsVerification)
{
    HttpTestServer server(true, "wrongname.pem");
    ASSERT_TRUE(server.ok());
    // Must exist before the open, as the line looked for below is logged while the handshake
    // fails.
    LogCapture log;
    EXPECT_EQ(http_open_session(&s_, server.url("/").c_str(), 0, 0), HTTP_TLS_HANDSHAKE_FAILED);
    EXPECT_EQ(s_, nullptr);
    // The port differs from run to run, so the pattern accepts any digits there.
    EXPECT_FALSE(log.find_regex("tls connect localhost:[0-9]+ fail -9984").empty())
        << "the certificate verification failure is reported";
}

}  // namespace
}  // namespace vexo_test
