// One-call requests, raw handles, the URL builder and the session manager
// against the loopback server.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "faulty_net.h"
#include "http_client_env.h"
#include "http_inf.h"
#include "http_test_server.h"
#include "mem_pool.h"
#include "scripted_send.h"
#include "uni_dns_cache.h"
#include "wait_until.h"

namespace vexo_test
{
namespace
{

class HttpInfTest : public HttpClientTest
{
};

// Passed as the header callback. The context number goes out as the field's value, so 7 shows up
// as "X-Ctx: 7" and proves that both the callback and its argument got through.
void add_x_header(http_session_s *s, u32 context)
{
    http_add_header(s, 0, "X-Ctx", std::to_string(context).c_str());
}

TEST_F(HttpInfTest, OneCallRequestsSendTheirExactBytes)
{
    HttpTestServer server;
    server.set_handler([](const HttpTestRequest &req) {
        // The ranged case starts at byte 100, and the client refuses a 200 for a range that does
        // not start at 0.
        return HttpTestReply::make(req.has_header("Range") ? 206 : 200, "ok");
    });
    const std::string host = "Host: 127.0.0.1\r\n";
    // Expected from the get, the ranged get and the form post only; the other two calls send
    // neither field.
    const std::string ua_ka = "User-Agent: VEXO_IOT_SDK\r\nConnection: keep-alive\r\n";
    const u8 *form = reinterpret_cast<const u8 *>("a=1");
    struct Case {
        const char *name;
        std::function<i32(CollectedReply *)> call;
        std::string want;
    };
    const std::string url = server.url("/r?q=1");
    // The range's last byte is inclusive: offset 100 and length 50 give 100 + 50 - 1 = 149. Fields
    // from the header callback come after Content-Length and before the blank line.
    const Case cases[] = {
        {"get", [&](CollectedReply *r) { return http_inf_client_get(url.c_str(), collect_body, r); },
         "GET /r?q=1 HTTP/1.1\r\n" + host + ua_ka + "\r\n"},
        {"ranged get",
         [&](CollectedReply *r) { return http_inf_client_get_file(url.c_str(), collect_body, r, 100, 50); },
         "GET /r?q=1 HTTP/1.1\r\n" + host + ua_ka + "Range: bytes=100-149\r\n\r\n"},
        {"form post",
         [&](CollectedReply *r) {
             return http_inf_client_post_field(url.c_str(), collect_body, form, 3, add_x_header, 7, nullptr,
                                               r, 0x23);
         },
         "POST /r?q=1 HTTP/1.1\r\n" + host + ua_ka +
             "Content-Type: application/x-www-form-urlencoded; charset=UTF-8\r\nContent-Length: 3\r\n"
             "X-Ctx: 7\r\n\r\na=1"},
        {"post with header callback",
         [&](CollectedReply *r) {
             return http_inf_client_add_head_cb_post(url.c_str(), collect_body, form, 3, add_x_header, 8, r);
         },
         "POST /r?q=1 HTTP/1.1\r\n" + host + "Content-Length: 3\r\nX-Ctx: 8\r\n\r\na=1"},
        {"put",
         [&](CollectedReply *r) {
             return http_inf_client_put(url.c_str(), collect_body, form, 3, nullptr, 0, r);
         },
         "PUT /r?q=1 HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\na=1"},
    };
    for (const Case &c : cases) {
        const size_t before = server.request_count();
        CollectedReply reply;
        // Any value other than 0 would do. It tells a result handed on from the callback apart
        // from a call that merely returns success.
        reply.result = 5;
        EXPECT_EQ(c.call(&reply), 5) << c.name << ": the callback's result is the call's";
        EXPECT_EQ(reply.body, "ok") << c.name;
        // ASSERT, because the next line reads the last recorded request and would compare the
        // wrong one, or none, if this call had sent nothing.
        ASSERT_EQ(server.request_count(), before + 1) << c.name;
        EXPECT_EQ(server.requests().back().raw, c.want) << c.name;
    }
    EXPECT_EQ(server.connections(), 5) << "one connection per one-call request";
    // The server notices the closes in its own time, so the test waits for them instead of
    // checking once.
    EXPECT_TRUE(server.wait_all_closed());
}

// Takes each handle through its whole life: open, two writes, the end marker if chunked, the
// header, the body, close.
TEST_F(HttpInfTest, RawRequestsStreamTheirBodies)
{
    HttpTestServer server;
    const std::string url = server.url("/raw");
    const std::string host = "Host: 127.0.0.1\r\n";
    const std::string ua_ka = "User-Agent: VEXO_IOT_SDK\r\nConnection: keep-alive\r\n";
    struct Case {
        const char *name;
        std::function<i32(http_inf_resp_s **)> open;
        bool chunked;
        std::string want;
    };
    // For a post the total decides the framing: 0 means chunked, 6 is sent as Content-Length. A
    // put is chunked even when it is given 6.
    const Case cases[] = {
        {"post of total 0", [&](http_inf_resp_s **h) { return httpc_raw_post(url.c_str(), 0, h); }, true,
         "POST /raw HTTP/1.1\r\n" + host + ua_ka +
             "Content-Type: application/json\r\nTransfer-Encoding: "
             "chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n"},
        {"post of total 6", [&](http_inf_resp_s **h) { return httpc_raw_post(url.c_str(), 6, h); }, false,
         "POST /raw HTTP/1.1\r\n" + host + ua_ka +
             "Content-Type: application/json\r\nContent-Length: 6\r\n\r\nabcdef"},
        {"put, chunked whatever the length",
         [&](http_inf_resp_s **h) { return httpc_raw_put(url.c_str(), 6, h); }, true,
         "PUT /raw HTTP/1.1\r\n" + host + ua_ka +
             "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n"},
    };
    for (const Case &c : cases) {
        http_inf_resp_s *h = nullptr;
        ASSERT_EQ(c.open(&h), 0) << c.name;
        // The write call is told about the framing each time, so the flag has to match what the
        // open call announced in the header.
        const i32 flag = c.chunked ? 1 : 0;
        // The result counts the caller's bytes, not those on the wire: "abc" goes out as the eight
        // bytes "3\r\nabc\r\n" and still returns 3.
        EXPECT_EQ(httpc_raw_write_content(h, reinterpret_cast<const u8 *>("abc"), 3, flag), 3) << c.name;
        EXPECT_EQ(httpc_raw_write_content(h, reinterpret_cast<const u8 *>("def"), 3, flag), 3) << c.name;
        if (c.chunked) {
            // An empty chunked write sends the closing "0\r\n\r\n". Without it the request has no
            // end and the server has nothing complete to answer.
            EXPECT_EQ(httpc_raw_write_content(h, nullptr, 0, 1), 0) << c.name;
        }
        u32 status = 0;
        i32 chunked = -1;
        u32 length = 0;
        EXPECT_EQ(httpc_raw_read_resp_header(h, &status, &chunked, &length), 0) << c.name;
        EXPECT_EQ(status, 200u);
        EXPECT_EQ(chunked, 0);
        // The server's handler is left at its default, whose body is "ok": two bytes, sent with a
        // length.
        EXPECT_EQ(length, 2u);
        u8 buf[8];
        EXPECT_EQ(httpc_raw_read_content(h, buf, sizeof(buf)), 2);
        // A further read after the whole body gives 0, the end, and not an error.
        EXPECT_EQ(httpc_raw_read_content(h, buf, sizeof(buf)), 0);
        EXPECT_EQ(httpc_raw_close(h), 0);
        EXPECT_EQ(server.requests().back().raw, c.want) << c.name;
    }
}

TEST_F(HttpInfTest, RawGetReadsARange)
{
    HttpTestServer server;
    const std::string file = "0123456789";
    server.set_handler([&](const HttpTestRequest &req) { return serve_range(file, req); });
    http_inf_resp_s *h = nullptr;
    // The last two arguments are offset and length: 2 and 3 ask for bytes 2 to 4, which in this
    // file are "234".
    ASSERT_EQ(httpc_raw_get(server.url("/f").c_str(), &h, 2, 3), 0);
    // All three out pointers may be null; the status can still be read from the handle.
    ASSERT_EQ(httpc_raw_read_resp_header(h, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(h->status_code, 206u);
    u8 buf[8] = {};
    EXPECT_EQ(httpc_raw_read_content(h, buf, sizeof(buf)), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 3), "234");
    EXPECT_EQ(httpc_raw_close(h), 0);
}

TEST_F(HttpInfTest, RawHeaderOnAFailingConnectionStillFillsTheOutValues)
{
    HttpTestServer server;
    server.set_handler([](const HttpTestRequest &) {
        HttpTestReply reply = HttpTestReply::make(200, "x");
        // No byte of the answer is sent. The open call succeeds all the same, and the failure only
        // shows when the header is read.
        reply.cut_after = 0;
        return reply;
    });
    http_inf_resp_s *h = nullptr;
    ASSERT_EQ(httpc_raw_get(server.url("/").c_str(), &h, 0, 0), 0);
    // 99 is a result no path would give, so the zeros checked below must have been written by the
    // failing call.
    u32 status = 99;
    i32 chunked = 99;
    u32 length = 99;
    EXPECT_EQ(httpc_raw_read_resp_header(h, &status, &chunked, &length), HTTP_INF_RESP_HEADER_FAILED);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(chunked, 0);
    EXPECT_EQ(length, 0u);
    // A failed header read does not release the handle; the caller still has to close it.
    EXPECT_EQ(httpc_raw_close(h), 0);
}

TEST_F(HttpInfTest, RawArgumentChecks)
{
    // Not null but not a real handle either: the refused calls below have no reason to look at
    // what it points to.
    http_inf_resp_s *h = reinterpret_cast<http_inf_resp_s *>(1);
    EXPECT_EQ(httpc_raw_post(nullptr, 0, &h), -2);
    EXPECT_EQ(httpc_raw_post("", 0, &h), -2);
    // The -2 shows that the arguments are checked before connecting. An attempt to reach this
    // address gives HTTP_INF_OPEN_FAILED instead, as FailuresLeaveNoConnectionOpen expects.
    EXPECT_EQ(httpc_raw_get("http://127.0.0.1:1/", nullptr, 0, 0), -2);
    // A null handle gives -1 here, while reading the header and closing give -2.
    EXPECT_EQ(httpc_raw_write_content(nullptr, nullptr, 0, 0), -1);
    EXPECT_EQ(httpc_raw_read_resp_header(nullptr, nullptr, nullptr, nullptr), -2);
    EXPECT_EQ(httpc_raw_close(nullptr), -2);
    EXPECT_EQ(http_inf_client_get(nullptr, collect_body, nullptr), -2);
    EXPECT_EQ(http_inf_client_get("http://127.0.0.1:1/", nullptr, nullptr), -2);
}

TEST_F(HttpInfTest, FailedRawOpenLeavesNoHandle)
{
    u16 port = 0;
    {
        HttpTestServer gone;
        // The port is taken from a server that is gone at the end of the block, so the address is
        // well formed but nobody listens there.
        port = gone.port();
    }
    // Starts out non-null, so that the null expected below can only come from the failing call.
    http_inf_resp_s *h = reinterpret_cast<http_inf_resp_s *>(1);
    EXPECT_EQ(httpc_raw_post(("http://127.0.0.1:" + std::to_string(port) + "/").c_str(), 0, &h),
              HTTP_INF_OPEN_FAILED);
    EXPECT_EQ(h, nullptr);
    // Puts the setting back to 0 after a failed open, so that the tests that follow start from the
    // same value.
    unm_set_dns_cache_priority(0);
}

TEST_F(HttpInfTest, ChunkSendFailureIsNeverACount)
{
    HttpTestServer server;
    http_inf_resp_s *h = nullptr;
    ASSERT_EQ(httpc_raw_put(server.url("/").c_str(), 0, &h), 0);
    {
        // The chunk takes eight bytes on the wire and the scripted results add up to six. The
        // write must then give a negative result, because a positive one would read as payload
        // accepted. The script ends with the block, so the close below runs without it.
        ScriptedSend script({1, 1, 1, 1, 1, 1});
        EXPECT_LT(httpc_raw_write_content(h, reinterpret_cast<const u8 *>("abc"), 3, 1), 0);
    }
    EXPECT_EQ(httpc_raw_close(h), 0);
}

TEST_F(HttpInfTest, RangeAcceptance)
{
    struct Case {
        u32 offset;
        int status;
        const char *extra;
        const char *body;
        i32 want;
    };
    // From offset 0 a plain 200 will do. From any other offset these rows want a 206 with a body,
    // and Accept-Ranges either absent or exactly "bytes"; even "Bytes" is refused.
    const Case cases[] = {
        {100, 206, "Accept-Ranges: bytes\r\n", "0123456789", 0},
        {100, 206, "", "0123456789", 0},
        {0, 200, "", "0123456789", 0},
        {100, 206, "Accept-Ranges: none\r\n", "0123456789", HTTP_INF_RANGE_REFUSED},
        {100, 206, "Accept-Ranges: Bytes\r\n", "0123456789", HTTP_INF_RANGE_REFUSED},
        {100, 200, "", "0123456789", HTTP_INF_RANGE_REFUSED},  // the file from byte 0, not from 100
        {100, 206, "", "", HTTP_INF_RANGE_REFUSED},
        {100, 404, "", "missing", HTTP_INF_RANGE_REFUSED},
    };
    for (const Case &c : cases) {
        // A server for each case, so that the wait for closed connections concerns this case's
        // answer alone.
        HttpTestServer server;
        server.set_handler(
            [&](const HttpTestRequest &) { return HttpTestReply::make(c.status, c.body, c.extra); });
        CollectedReply reply;
        EXPECT_EQ(http_inf_client_get_file(server.url("/f").c_str(), collect_body, &reply, c.offset, 10),
                  c.want)
            << c.offset << " " << c.status << " " << c.extra;
        // A refused answer must not reach the callback, or the caller would write wrong bytes into
        // its file.
        EXPECT_EQ(reply.body, c.want == 0 ? c.body : "");
        EXPECT_TRUE(server.wait_all_closed()) << "the refused answer's connection is closed";
    }
}

TEST_F(HttpInfTest, FailuresLeaveNoConnectionOpen)
{
    struct Case {
        const char *name;
        std::function<HttpTestReply()> answer;
        i32 want;
    };
    // The cuts are counted from the start of the answer: 5 falls inside the status line, and
    // body_offset() + 2 lets "ab" of "abcdef" through. The malformed header is complete, but its
    // "bad" line has no colon.
    const Case cases[] = {
        {"header cut",
         [] {
             HttpTestReply r = HttpTestReply::make(200, "x");
             r.cut_after = 5;
             return r;
         },
         HTTP_INF_RESP_HEADER_FAILED},
        {"malformed header",
         [] {
             HttpTestReply r;
             r.bytes = "HTTP/1.1 200 OK\r\nbad\r\n\r\n";
             return r;
         },
         HTTP_INF_RESP_HEADER_FAILED},
        {"body cut",
         [] {
             HttpTestReply r = HttpTestReply::make(200, "abcdef");
             r.cut_after = r.body_offset() + 2;
             return r;
         },
         HTTP_CONNECTION_CLOSED},
    };
    for (const Case &c : cases) {
        HttpTestServer server;
        server.set_handler([&](const HttpTestRequest &) { return c.answer(); });
        CollectedReply reply;
        EXPECT_EQ(http_inf_client_get(server.url("/").c_str(), collect_body, &reply), c.want) << c.name;
        EXPECT_TRUE(server.wait_all_closed()) << c.name;
    }
    // Send failure (header refused twice): a failure, never the positive 3.
    HttpTestServer server;
    CollectedReply reply;
    {
        ScriptedSend script({ScriptedSend::kTryAgain, ScriptedSend::kTryAgain});
        EXPECT_EQ(http_inf_client_get(server.url("/").c_str(), collect_body, &reply), HTTP_INF_SEND_FAILED);
    }
    // This failure comes before any request exists, and is told apart from the send failure above
    // by its own code.
    EXPECT_EQ(http_inf_client_get("http://127.0.0.1:1/", collect_body, &reply), HTTP_INF_OPEN_FAILED);
    unm_set_dns_cache_priority(0);
}

TEST_F(HttpInfTest, ThousandRequestsLeaveNothingBehind)
{
    HttpTestServer server;
    for (int i = 0; i < 1000; ++i) {
        // A new reply each time, so that nothing from one round can carry over to the next.
        CollectedReply reply;
        ASSERT_EQ(http_inf_client_get(server.url("/").c_str(), collect_body, &reply), 0) << i;
    }
    // Exactly one connection per request: none is reused and none is retried.
    EXPECT_EQ(server.connections(), 1000);
    // Sockets are checked by the fixture; memory by the leak checker at exit.
}

TEST_F(HttpInfTest, HttpsOneCall)
{
    HttpTestServer server(true);
    CollectedReply reply;
    EXPECT_EQ(http_inf_client_get(server.url("/s").c_str(), collect_body, &reply), 0);
    EXPECT_EQ(reply.body, "ok");
    // Goes to the same server as the first call, since a TLS session can only be resumed with the
    // peer that issued it. The first body is checked beforehand because reply is used again here.
    EXPECT_EQ(http_inf_client_get(server.url("/s").c_str(), collect_body, &reply), 0);
    EXPECT_EQ(server.tls_resumed(), 1) << "the second connection resumes the first one's session";
}

TEST_F(HttpInfTest, UrlBuilderHeadAndParameters)
{
    // Room for 64 characters and two parameters; the second number is the limit that the third
    // parameter runs into.
    http_url_h_s *h = create_http_url_h(64, 2);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(fill_url_head(h, "http://h/d.json"), 0);
    EXPECT_EQ(h->used_len, 15);
    EXPECT_EQ(fill_url_param(h, "a", "b"), 0);
    EXPECT_EQ(h->used_len, 16) << "the question mark is counted with the head";
    EXPECT_EQ(fill_url_param(h, "c", "d"), 0);
    // The text holds the head alone. Parameters are kept apart in param_tbl and do not move
    // used_len, and used_len, not a terminator, gives the text's end here.
    EXPECT_EQ(std::string(h->text, h->used_len), "http://h/d.json?");
    ASSERT_EQ(h->param_tbl->cnt, 2);
    EXPECT_STREQ(h->param_tbl->param[0], "a=b");
    EXPECT_STREQ(h->param_tbl->param[1], "c=d");
    EXPECT_EQ(fill_url_param(h, "e", "f"), HTTP_URL_PARAM_TABLE_FULL);
    EXPECT_EQ(fill_url_param(nullptr, "e", "f"), -2);
    del_http_url_h(h);

    // Here the capacity runs out before the table does: the head takes 11 of 24, and
    // "long=value-too-long" alone needs 19, while only one of four entries is in use.
    h = create_http_url_h(24, 4);
    EXPECT_EQ(fill_url_head(h, "http://h/x?"), 0);
    EXPECT_EQ(fill_url_param(h, "k", "v"), 0);
    EXPECT_EQ(h->used_len, 11) << "a head ending in a question mark gets none";
    EXPECT_EQ(fill_url_param(h, "long", "value-too-long"), HTTP_URL_PARAM_NO_ROOM);
    // The refused pair leaves the table as it was.
    EXPECT_EQ(h->param_tbl->cnt, 1);
    del_http_url_h(h);

    // A size that cannot be served gives null and not a smaller buffer, whereas a capacity of 0
    // below selects the default of 1024.
    EXPECT_EQ(create_http_url_h(65000, 255), nullptr);
    h = create_http_url_h(0, 1);
    EXPECT_EQ(h->capacity, 1024);
    del_http_url_h(h);
}

TEST(HttpDnsFlag, SetAndGet)
{
    is_http_dns_set(1);
    EXPECT_EQ(is_http_dns_get(), 1);
    // The flag outlives the test, so it is left at 0 again.
    is_http_dns_set(0);
    EXPECT_EQ(is_http_dns_get(), 0);
}

// The manager is one instance for the whole process, so its sessions would carry over into the
// next test. TearDown destroys whatever is left in the slots, which also lets tests end without
// destroying their own.
class HttpManagerTest : public HttpClientTest
{
   protected:
    void TearDown() override
    {
        for (http_mgr_slot_s &slot : get_http_manager_instance()->slots) {
            if (slot.state != HTTP_SLOT_FREE) {
                http_session_destory(slot.session);
            }
        }
        HttpClientTest::TearDown();
    }
};

TEST_F(HttpManagerTest, IdleSessionIsSharedPerKey)
{
    HttpTestServer server;
    http_session_s *a = http_session_create(server.url("/api/one").c_str(), 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(http_session_create(server.url("/api/two").c_str(), 0), a) << "same key while idle";
    // Looks a session up by the key itself: scheme, host, port and first path segment. "/api/one"
    // and "/api/two" both come down to "/api".
    EXPECT_EQ(http_session_get(("http://127.0.0.1:" + std::to_string(server.port()) + "/api").c_str()), a);

    http_req_s req{};
    req.method = HTTP_GET;
    req.version = HTTP_VER_1_1;
    req.url = "/api/one";
    // From here until its answer has been read, a counts as busy, which is why the next create
    // with the same key has to open b.
    ASSERT_EQ(http_send(a, &req, 0x03), 0);
    http_session_s *b = http_session_create(server.url("/api/two").c_str(), 0);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b, a) << "a session with a request outstanding is not handed out";

    const http_resp_hdr_s *hdr = nullptr;
    ASSERT_EQ(http_receive(a, &hdr), 0);
    u8 *body = nullptr;
    // The body comes in a buffer that the caller must release with Free. It ends in a zero byte,
    // which the string comparison below relies on.
    ASSERT_EQ(http_receive_data(a, hdr, &body), 0);
    EXPECT_STREQ(reinterpret_cast<char *>(body), "ok");
    Free(body);
    EXPECT_EQ(http_receive(a, &hdr), HTTP_MGR_NO_SESSION) << "no request outstanding";

    // The same idle session carries the next request.
    ASSERT_EQ(http_send(a, &req, 0x03), 0);
    ASSERT_EQ(http_receive(a, &hdr), 0);
    ASSERT_EQ(http_receive_data(a, hdr, &body), 0);
    Free(body);
    // b connected without a request: the server's accept of it may still be on
    // its way.
    EXPECT_TRUE(vexo_test::wait_until([&] { return server.connections() >= 2; }));
    // One for a and one for b; the second request on a went over its first connection.
    EXPECT_EQ(server.connections(), 2);

    EXPECT_EQ(http_session_destory(a), 0);
    // A session the manager no longer holds is reported as such, both to a second destroy and to a
    // send. b is left for TearDown.
    EXPECT_EQ(http_session_destory(a), HTTP_MGR_NO_SESSION);
    EXPECT_EQ(http_send(a, &req, 0), HTTP_MGR_NO_SESSION);
}

TEST_F(HttpManagerTest, SeventeenthKeyIsRefused)
{
    HttpTestServer server;
    // Each path has a first segment of its own and so a key of its own, and every session takes a
    // slot that stays taken.
    for (int i = 0; i < HTTP_MGR_SLOTS; ++i) {
        ASSERT_NE(http_session_create(server.url("/k" + std::to_string(i) + "/x").c_str(), 0), nullptr) << i;
    }
    // Refused although all the sessions are idle: the manager does not drop one key's session to
    // make room for another.
    EXPECT_EQ(http_session_create(server.url("/k16/x").c_str(), 0), nullptr);
}

TEST_F(HttpManagerTest, WholeBodyReadIsCapped)
{
    // A cap of 16 bytes keeps the cases small: 16 must pass and 17 must fail. The setting lasts
    // for this test only.
    ScopedSetting cap("http.read_cap", "16");
    struct Case {
        const char *name;
        std::string bytes;
        i32 want;
    };
    // 4294967295 is the largest 32-bit value, so adding even one to it for a terminator would wrap
    // to 0. Chunked bodies do not give their size in advance, so the cap has to hold for the
    // running sum: 10 + 7 is too much, 10 + 6 just fits. The last row delivers 3 of 9 bytes and is
    // an error, not a short body.
    const Case cases[] = {
        {"length that would wrap", "HTTP/1.1 200 OK\r\nContent-Length: 4294967295\r\n\r\nabc", -3},
        {"length above the cap", "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'x'), -3},
        {"length at the cap", "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n" + std::string(16, 'x'), 0},
        {"chunked above the cap",
         HttpTestReply::chunked(200, {std::string(10, 'x'), std::string(7, 'y')}).bytes, -3},
        {"chunked at the cap", HttpTestReply::chunked(200, {std::string(10, 'x'), std::string(6, 'y')}).bytes,
         0},
        {"shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nabc",
         -16},
    };
    for (const Case &c : cases) {
        HttpTestServer server;
        server.set_handler([&](const HttpTestRequest &) {
            HttpTestReply r;
            r.bytes = c.bytes;
            r.close = true;
            return r;
        });
        http_session_s *s = http_session_create(server.url("/x").c_str(), 0);
        ASSERT_NE(s, nullptr);
        std::string body;
        EXPECT_EQ(manager_get(s, 0, &body), c.want) << c.name;
        // Destroyed inside the loop, because this case's server ends with the iteration and the
        // session must not outlive its peer.
        http_session_destory(s);
    }
}

}  // namespace
}  // namespace vexo_test

namespace vexo_test
{
namespace
{

TEST_F(HttpManagerTest, ConcurrentCreatorsNeverShareASlot)
{
    HttpTestServer server;
    // Makes sure the instance exists before the threads start, so that they compete for slots and
    // not over its creation.
    get_http_manager_instance();
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // Each thread has a key of its own, so a session seen under another thread's key
                // can only mean that two of them were given one slot.
                const std::string url = server.url("/t" + std::to_string(t) + "/x");
                http_session_s *s = http_session_create(url.c_str(), 0);
                // Create, look up, destroy, in that order; the || stops at the first step that
                // fails. If another thread had taken over the slot in between, the lookup would
                // give a different session or the destroy would fail.
                if (s == nullptr ||
                    http_session_get(
                        ("http://127.0.0.1:" + std::to_string(server.port()) + "/t" + std::to_string(t))
                            .c_str()) != s ||
                    http_session_destory(s) != 0) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread &t : threads) {
        // All threads have to be done before the count is read and before the server they use goes
        // away.
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vexo_test
