// The client sessions against Debian's nginx: one keep-alive connection
// through static files, ranges, HEAD, 304, 204 and finally a body that
// ends at nginx's close; and the session manager after nginx's keep-alive
// time-out closed an idle connection.
#include <gtest/gtest.h>

#include <poll.h>

#include <string>

#include "http_client.h"
#include "http_client_env.h"
#include "http_inf.h"
#include "mem_pool.h"
#include "nginx_peer.h"
#include "wait_until.h"

namespace vexo_test
{
namespace
{

// Every run of 26 letters is shifted by one against the run before it: index 0 gives 'a', index 26
// gives 'b'. The pattern repeats only after 676 bytes, so a range served from the wrong offset is
// very likely to show.
std::string file_of(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    }
    return s;
}

class HttpNginxTest : public HttpClientTest
{
   protected:
    void TearDown() override
    {
        http_close_session(&s_);
        HttpClientTest::TearDown();
    }

    // One request on the session: 0 and the body, or the failing step's result.
    i32 exchange(u32 method, const std::string &path, u32 flags, std::string *body, u32 range_start = 0,
                 u32 range_len = 0, const char *if_modified_since = nullptr)
    {
        http_req_s req{};
        req.method = method;
        req.version = HTTP_VER_1_1;
        req.url = path.c_str();
        req.range_start = range_start;
        req.range_len = range_len;
        i32 ret = http_prepare_req(s_, &req, flags);
        if (ret == 0 && if_modified_since != nullptr) {
            // Extra fields have to go in between preparing the request and sending it.
            ret = http_add_header(s_, 0, "If-Modified-Since", if_modified_since);
        }
        if (ret == 0) {
            ret = http_send_request(s_, &req, 1);
        }
        if (ret == 0) {
            ret = http_get_response_hdr(s_, nullptr);
        }
        u8 buf[1000];
        // The state decides when the answer is over. HEAD, 304 and 204 leave the loop without a
        // read, and a read of 0 bytes merely leads to another look at the state.
        while (ret == 0 && (s_->state == HTTP_SESSION_HEADER_READ || s_->state == HTTP_SESSION_BODY)) {
            const i32 n = http_read_content(s_, buf, sizeof(buf));
            if (n < 0) {
                return n;
            }
            body->append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
        }
        return ret;
    }

    http_session_s *s_ = nullptr;
};

TEST_F(HttpNginxTest, OneConnectionThroughEveryKindOfAnswer)
{
    NginxPeer nginx;
    // Far larger than the 1000-byte buffer in exchange, so the body has to be put together from at
    // least 70 reads.
    const std::string file = file_of(70000);
    nginx.put_file("f.bin", file);
    nginx.put_file("close/f.txt", file);
    ASSERT_TRUE(nginx.start()) << nginx.error_log();
    ASSERT_EQ(http_open_session(&s_, nginx.url("/").c_str(), 0, 0), 0);
    constexpr u32 kFlags = HTTP_FLAG_USER_AGENT | HTTP_FLAG_KEEP_ALIVE;

    std::string body;
    ASSERT_EQ(exchange(HTTP_GET, "/f.bin", kFlags, &body), 0);
    EXPECT_EQ(s_->resp_hdr.status_code, 200u);
    // Compared inside EXPECT_TRUE, so that a failure does not print 70000 bytes twice.
    EXPECT_TRUE(body == file);
    const char *stamp = nullptr;
    ASSERT_EQ(http_get_response_hdr_value(s_, "Last-Modified", &stamp), 0);
    // Copied into a string, because the value is needed three requests later and the session's
    // header data changes with each answer.
    const std::string last_modified = stamp;

    body.clear();
    ASSERT_EQ(exchange(HTTP_GET, "/f.bin", kFlags | HTTP_FLAG_RANGE, &body, 1000, 500), 0);
    EXPECT_EQ(s_->resp_hdr.status_code, 206u);
    EXPECT_TRUE(body == file.substr(1000, 500));

    // exchange appends to body, so it is emptied before each request that follows an answer with a
    // body.
    body.clear();
    ASSERT_EQ(exchange(HTTP_HEAD, "/f.bin", kFlags, &body), 0) << "a HEAD answer has no body";
    EXPECT_EQ(s_->resp_hdr.content_length, file.size()) << "its length is the file's";
    EXPECT_EQ(body, "");

    // Sends back the date nginx gave for this file, so the file counts as unchanged.
    ASSERT_EQ(exchange(HTTP_GET, "/f.bin", kFlags, &body, 0, 0, last_modified.c_str()), 0);
    EXPECT_EQ(s_->resp_hdr.status_code, 304u);
    EXPECT_EQ(body, "");

    ASSERT_EQ(exchange(HTTP_GET, "/no-content", kFlags, &body), 0);
    EXPECT_EQ(s_->resp_hdr.status_code, 204u);
    EXPECT_EQ(body, "");
    EXPECT_EQ(s_->state, HTTP_SESSION_IDLE);

    // Has to be the last request: its body ends with the connection, and the session cannot carry
    // another.
    ASSERT_EQ(exchange(HTTP_GET, "/close/f.txt", kFlags, &body), 0);
    EXPECT_EQ(s_->resp_hdr.chunked, 0);
    EXPECT_EQ(s_->resp_hdr.content_length, 0u) << "nginx sent neither length nor chunks";
    EXPECT_TRUE(body == file) << body.size();
    EXPECT_EQ(s_->state, HTTP_SESSION_FINISHED);

    // Every request went over the one connection: the first field of each
    // access-log line is nginx's connection number.
    const std::string log = nginx.access_log();
    const std::string first_conn = log.substr(0, log.find(' '));
    size_t lines = 0;
    // Steps to the byte after each newline; after the last line's newline pos equals the log's
    // size and the loop ends.
    for (size_t pos = 0; pos < log.size(); pos = log.find('\n', pos) + 1) {
        // The space is compared as well, so that connection 1 does not match connection 12.
        EXPECT_EQ(log.substr(pos, first_conn.size() + 1), first_conn + " ") << log;
        ++lines;
    }
    // One line for each of the six exchanges above, so none was left out or sent twice.
    EXPECT_EQ(lines, 6u) << log;
}

TEST_F(HttpNginxTest, ManagerOpensAFreshConnectionAfterTheKeepAliveTimeOut)
{
    NginxPeer nginx(1);
    nginx.put_file("api.json", "{\"ok\":1}");
    ASSERT_TRUE(nginx.start()) << nginx.error_log();
    for (int round = 0; round < 2; ++round) {
        http_session_s *s = http_session_create(nginx.url("/api.json").c_str(), 0);
        ASSERT_NE(s, nullptr);
        std::string body;
        ASSERT_EQ(manager_get(s, HTTP_FLAG_USER_AGENT | HTTP_FLAG_KEEP_ALIVE, &body, "/api.json"), 0) << round;
        EXPECT_EQ(body, "{\"ok\":1}");
        if (round == 0) {
            // nginx closes the idle connection after a second.
            pollfd pfd{s->socket, POLLIN, 0};
            // Until the close has arrived here, the manager could still take the connection for a
            // live one.
            ASSERT_TRUE(wait_until([&] { return poll(&pfd, 1, 0) == 1; }));
        }
    }
    const std::string log = nginx.access_log();
    const size_t second_line = log.find('\n') + 1;
    // Compares the first field of the log's first two lines, which is the connection number; equal
    // numbers would mean the old connection was used again.
    EXPECT_NE(log.substr(0, log.find(' ')), log.substr(second_line, log.find(' ', second_line) - second_line))
        << "the second request needs a connection of its own: " << log;
    // The fixture's TearDown closes only s_, so the manager's sessions are destroyed here.
    for (http_mgr_slot_s &slot : get_http_manager_instance()->slots) {
        if (slot.state != HTTP_SLOT_FREE) {
            http_session_destory(slot.session);
        }
    }
}

}  // namespace
}  // namespace vexo_test
