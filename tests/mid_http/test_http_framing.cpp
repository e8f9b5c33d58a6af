// How a response's body ends, against scripted answers: by its length, by
// the server's close (no length, no chunked coding), not at all (HEAD, 204,
// 304, whatever the header says), after interim answers, or never because
// two lengths disagree. Each row sends a first request, reads its answer,
// then sends a second one on the same session when the connection may
// carry it, so an answer read too short or too long shows as the wrong
// second answer.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <string>
#include <vector>

#include "http_client.h"
#include "http_client_env.h"
#include "http_inf.h"
#include "http_test_server.h"
#include "mem_pool.h"
#include "wait_until.h"

namespace vexo_test
{
namespace
{

// When want_header is not 0 the test stops after checking the session's state, so want_status,
// want_body and reusable play no part in such a row.
struct FramingRow {
    const char *name;
    u32 method;
    HttpTestReply first;
    i32 want_header;        // http_get_response_hdr's result
    u32 want_status;
    std::string want_body;  // of the first answer
    bool reusable;          // the session carries a second request on the same connection
};

// gtest finds this by argument-dependent lookup, so it has to stay in FramingRow's namespace.
// Without it a failing row would be printed as raw bytes instead of its name.
void PrintTo(const FramingRow &row, std::ostream *os)
{
    *os << row.name;
}

// Each row's name becomes the suffix of a test name, so names must be unique and made of letters,
// digits and underscores.
std::vector<FramingRow> framing_rows()
{
    // Promises five bytes that are never sent, for the rows whose answer has no body whatever its
    // header says. A client that believed it would take the first five bytes of the second answer,
    // "HTTP/", as this body.
    const std::string len5 = "Content-Length: 5\r\n";
    HttpTestReply continue_then_ok = HttpTestReply::make(200, "first");
    continue_then_ok.after_interim(100);
    HttpTestReply hints_then_ok = HttpTestReply::make(200, "first");
    // Two 103 answers, one with a field of its own and one without, so skipping a single interim
    // answer is not enough to reach the 200.
    hints_then_ok.after_interim(103, "Link: </a.css>; rel=preload\r\n").after_interim(103);
    HttpTestReply continue_one_byte = HttpTestReply::make(200, "first");
    continue_one_byte.after_interim(100);
    continue_one_byte.one_byte_writes = true;
    // The rows with two lengths pin three things: different values are refused with -2, the field
    // names are matched without regard to case, and a repeated equal value is accepted. In
    // switching_protocols the bytes "xyz" after the header must not turn up as a body.
    return {
        {"length", HTTP_GET, HttpTestReply::make(200, "first"), 0, 200, "first", true},
        {"close_http11", HTTP_GET, HttpTestReply::until_close(200, "until the end"), 0, 200, "until the end",
         false},
        {"close_http10", HTTP_GET, HttpTestReply::until_close(200, "old server", "", "HTTP/1.0"), 0, 200,
         "old server", false},
        {"close_one_byte_writes", HTTP_GET,
         [] {
             // 3000 bytes do not fit read_body's 700-byte buffer, so at least five reads have to
             // be joined before the close ends the body.
             HttpTestReply r = HttpTestReply::until_close(200, std::string(3000, 'b'));
             r.one_byte_writes = true;
             return r;
         }(),
         0, 200, std::string(3000, 'b'), false},
        {"close_empty", HTTP_GET, HttpTestReply::until_close(200, ""), 0, 200, "", false},
        {"continue", HTTP_GET, continue_then_ok, 0, 200, "first", true},
        {"early_hints_twice", HTTP_GET, hints_then_ok, 0, 200, "first", true},
        {"continue_one_byte_writes", HTTP_GET, continue_one_byte, 0, 200, "first", true},
        {"no_content_with_length", HTTP_GET, HttpTestReply::raw("HTTP/1.1 204 No Content\r\n" + len5 + "\r\n"),
         0, 204, "", true},
        {"not_modified_with_length", HTTP_GET,
         HttpTestReply::raw("HTTP/1.1 304 Not Modified\r\n" + len5 + "\r\n"), 0, 304, "", true},
        {"head_with_length", HTTP_HEAD, HttpTestReply::raw("HTTP/1.1 200 OK\r\n" + len5 + "\r\n"), 0, 200, "",
         true},
        {"head_until_close", HTTP_HEAD, HttpTestReply::raw("HTTP/1.1 200 OK\r\n\r\n"), 0, 200, "", true},
        {"switching_protocols", HTTP_GET, HttpTestReply::raw("HTTP/1.1 101 Switching Protocols\r\n\r\nxyz"), 0, 101,
         "", false},
        {"lengths_differ", HTTP_GET,
         HttpTestReply::raw("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nfirst"), -2, 0,
         "", false},
        {"lengths_differ_in_case", HTTP_GET,
         HttpTestReply::raw("HTTP/1.1 200 OK\r\ncontent-length: 5\r\nContent-Length: 50\r\n\r\nfirst"), -2, 0,
         "", false},
        {"lengths_agree", HTTP_GET,
         HttpTestReply::raw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nfirst"), 0, 200,
         "first", true},
    };
}

class HttpFramingTest : public HttpClientTest, public ::testing::WithParamInterface<FramingRow>
{
   protected:
    // Runs after a failed ASSERT too, which leaves the test body early. The session goes first, so
    // that the base class's TearDown finds it closed.
    void TearDown() override
    {
        http_close_session(&s_);
        HttpClientTest::TearDown();
    }

    // Prepares, sends and reads the header, and returns the first result that is not 0. The caller
    // cannot tell from the value alone which step failed.
    i32 request(u32 method, const char *path)
    {
        http_req_s req{};
        req.method = method;
        req.version = HTTP_VER_1_1;
        req.url = path;
        i32 ret = http_prepare_req(s_, &req, HTTP_FLAG_USER_AGENT | HTTP_FLAG_KEEP_ALIVE);
        if (ret == 0) {
            ret = http_send_request(s_, &req, 1);
        }
        return ret == 0 ? http_get_response_hdr(s_, nullptr) : ret;
    }

    // Appends to body until the answer ends. Returns 0 for a complete body or the failing read's
    // negative result, in which case the bytes read before it stay in body.
    i32 read_body(std::string *body)
    {
        u8 buf[700];
        for (;;) {
            // The state is looked at before every read, because a bodiless answer leaves the
            // session in neither of these states and there is then nothing to read. The same test
            // ends the loop when the last read has moved the session on.
            if (s_->state != HTTP_SESSION_HEADER_READ && s_->state != HTTP_SESSION_BODY) {
                return 0;  // the header ended the answer
            }
            const i32 n = http_read_content(s_, buf, sizeof(buf));
            if (n <= 0) {
                return n;
            }
            body->append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
        }
    }

    // A member rather than a local of the test, so that TearDown can close it however the test
    // ends.
    http_session_s *s_ = nullptr;
};

TEST_P(HttpFramingTest, BodyEndsWhereItsFramingSays)
{
    const FramingRow &row = GetParam();
    HttpTestServer server;
    // Atomic because the server has to answer on another thread while the test's thread blocks in
    // the client calls.
    std::atomic<int> seen{0};
    server.set_handler([&](const HttpTestRequest &) {
        // The first request sees 0 and gets the row's answer, and each later one gets "second".
        // Leftover or missing bytes of the first answer therefore show in the body of the second.
        return seen++ == 0 ? row.first : HttpTestReply::make(200, "second");
    });
    ASSERT_EQ(http_open_session(&s_, server.url("/").c_str(), 0, 0), 0);
    ASSERT_EQ(request(row.method, "/one"), row.want_header);
    if (row.want_header != 0) {
        EXPECT_EQ(s_->state, HTTP_SESSION_ERROR) << "a refused answer ends the session";
        return;
    }
    EXPECT_EQ(s_->resp_hdr.status_code, row.want_status);
    std::string body;
    ASSERT_EQ(read_body(&body), 0);
    EXPECT_EQ(body, row.want_body);
    if (!row.reusable) {
        EXPECT_EQ(s_->state, HTTP_SESSION_FINISHED) << "a body ended by the close leaves no connection";
        http_req_s req{};
        req.method = HTTP_GET;
        // A finished session must refuse a new request already while it is being prepared, before
        // anything is sent.
        EXPECT_NE(http_prepare_req(s_, &req, 0), 0);
        return;
    }
    // Reading the answer to its end is what brings the session back to idle; the second request
    // depends on it.
    ASSERT_EQ(s_->state, HTTP_SESSION_IDLE);
    ASSERT_EQ(request(HTTP_GET, "/two"), 0);
    std::string second;
    ASSERT_EQ(read_body(&second), 0);
    EXPECT_EQ(second, "second") << "the second request gets its own answer";
    // Rules out that the second answer was right only because the client had quietly opened a new
    // connection.
    EXPECT_EQ(server.connections(), 1);
}

INSTANTIATE_TEST_SUITE_P(Rows, HttpFramingTest, ::testing::ValuesIn(framing_rows()),
                         [](const ::testing::TestParamInfo<FramingRow> &info) { return info.param.name; });

class HttpFramingOneCallTest : public HttpClientTest
{
};

// The one-call interface and the whole-body read of the session manager
// take a body that ends at the close as a whole body.
TEST_F(HttpFramingOneCallTest, BodiesEndedByTheCloseReachEveryReader)
{
    HttpTestServer server;
    const std::string body(5000, 'c');
    server.set_handler([&](const HttpTestRequest &) { return HttpTestReply::until_close(200, body); });

    CollectedReply reply;
    EXPECT_EQ(http_inf_client_get(server.url("/a").c_str(), collect_body, &reply), 0);
    EXPECT_EQ(reply.body, body);

    // The manager's key takes in the first path segment but not the rest, so "/m/x" here and
    // "/m/y" below ask for the same session.
    http_session_s *s = http_session_create(server.url("/m/x").c_str(), 0);
    ASSERT_NE(s, nullptr);
    std::string got;
    ASSERT_EQ(manager_get(s, 0, &got), 0);
    EXPECT_EQ(got, body);

    // The manager hands out a fresh connection for the key, not the finished one.
    http_session_s *next = http_session_create(server.url("/m/y").c_str(), 0);
    ASSERT_NE(next, nullptr);
    ASSERT_EQ(manager_get(next, 0, &got), 0);
    // One connection for the one-call request, one for s and one for next.
    EXPECT_EQ(server.connections(), 3);
    http_session_destory(next);
}

TEST_F(HttpFramingOneCallTest, AnswersWithoutBodyHandNoLengthToTheCallback)
{
    HttpTestServer server;
    server.set_handler(
        [](const HttpTestRequest &) { return HttpTestReply::raw("HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n"); });
    CollectedReply reply;
    EXPECT_EQ(http_inf_client_get(server.url("/a").c_str(), collect_body, &reply), 0);
    EXPECT_EQ(reply.status, 204u);
    // The header says 9, but a 204 has no body, so the callback must be told 0.
    EXPECT_EQ(reply.content_len, 0u);
}

// nginx's keep-alive time-out, scripted: the server closes the connection
// after its answer, while the session waits in the manager.
TEST_F(HttpFramingOneCallTest, ManagerReplacesAConnectionClosedWhileIdle)
{
    HttpTestServer server;
    server.set_handler([](const HttpTestRequest &) {
        HttpTestReply r = HttpTestReply::make(200, "ok");
        // The answer still carries its length, so the client sees a complete body and goes idle;
        // the close only arrives afterwards.
        r.close = true;
        return r;
    });
    // The second and third rounds each start with a session whose connection the server has
    // already closed.
    for (int round = 0; round < 3; ++round) {
        http_session_s *s = http_session_create(server.url("/api/x").c_str(), 0);
        ASSERT_NE(s, nullptr) << round;
        std::string body;
        ASSERT_EQ(manager_get(s, 0x03, &body), 0) << round;
        ASSERT_EQ(s->state, HTTP_SESSION_IDLE) << "the answer allowed keep-alive";
        ASSERT_TRUE(server.wait_all_closed()) << "the server ends the connection";
        // A closed peer makes the socket readable. Waiting for that ensures the close has reached
        // the client's side before the next round asks the manager for a session; otherwise the
        // outcome would depend on timing.
        pollfd pfd{s->socket, POLLIN, 0};
        ASSERT_TRUE(wait_until([&] { return poll(&pfd, 1, 0) == 1; }));
    }
    EXPECT_EQ(server.connections(), 3);
    // This fixture does not empty the manager itself, so the sessions still held in its slots are
    // destroyed here.
    for (http_mgr_slot_s &slot : get_http_manager_instance()->slots) {
        if (slot.state != HTTP_SLOT_FREE) {
            http_session_destory(slot.session);
        }
    }
}

}  // namespace
}  // namespace vexo_test
