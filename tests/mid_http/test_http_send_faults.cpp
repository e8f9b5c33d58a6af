// Sends that fail or come up short: every such request fails with a
// negative code (or the header's documented 3), and never as a count.
#include <gtest/gtest.h>

#include "http_client.h"
#include "http_client_env.h"
#include "http_test_server.h"
#include "scripted_send.h"

namespace vexo_test
{
namespace
{

class HttpSendFaultTest : public HttpClientTest
{
};

TEST_F(HttpSendFaultTest, ShortOrRefusedSendsFailTheRequest)
{
    struct Case {
        const char *name;
        std::deque<i32> script;
        i32 want;
    };
    constexpr i32 F = ScriptedSend::kForward;
    constexpr i32 A = ScriptedSend::kTryAgain;
    // A script lists what successive sends do: pass through, refuse, or take just that many bytes.
    // The same short count gives two codes: {5} is short at the first try and yields
    // HTTP_SEND_FAILED, while {A, 5} is short on the retry and yields HTTP_HEADER_SEND_FAILED. In
    // {F, A} the script runs out before the body's retry, which then goes through, hence 0.
    const Case cases[] = {
        {"header refused twice", {A, A}, HTTP_HEADER_SEND_FAILED},
        {"header short", {5}, HTTP_SEND_FAILED},
        {"header refused, then short", {A, 5}, HTTP_HEADER_SEND_FAILED},
        {"body refused, then short", {F, A, 3}, HTTP_SEND_FAILED},
        {"body short", {F, 3}, HTTP_SEND_FAILED},
        {"body refused once", {F, A}, 0},
    };
    for (const Case &c : cases) {
        HttpTestServer server;
        http_session_s *s = nullptr;
        ASSERT_EQ(http_open_session(&s, server.url("/").c_str(), 0, 0), 0);
        http_req_s req{};
        req.method = HTTP_POST;
        req.version = HTTP_VER_1_1;
        req.url = "/post";
        req.body = reinterpret_cast<const u8 *>("0123456789");
        req.body_len = 10;
        ASSERT_EQ(http_prepare_req(s, &req, 0), 0);
        {
            ScriptedSend script(c.script);
            EXPECT_EQ(http_send_request(s, &req, 1), c.want) << c.name;
        }
        if (c.want == 0) {
            // The server has taken in the request by the time its reply arrives, so requests()[0]
            // is indexed only after this.
            ASSERT_EQ(http_get_response_hdr(s, nullptr), 0);
            EXPECT_EQ(server.requests()[0].body, "0123456789");
        } else {
            EXPECT_EQ(s->state, HTTP_SESSION_ERROR) << c.name;
        }
        http_close_session(&s);
    }
}

TEST_F(HttpSendFaultTest, ChunkThatCannotBeSentFailsAndBlocksFurtherChunks)
{
    HttpTestServer server;
    http_session_s *s = nullptr;
    ASSERT_EQ(http_open_session(&s, server.url("/").c_str(), 0, 0), 0);
    http_req_s req{};
    req.method = HTTP_POST;
    req.version = HTTP_VER_1_1;
    ASSERT_EQ(http_prepare_req(s, &req, 0x08), 0);
    ASSERT_EQ(http_send_request(s, &req, 0), 0);
    {
        // Six partial sends of one byte each leave the chunk incomplete.
        ScriptedSend script({1, 1, 1, 1, 1, 1});
        // The framed chunk is 10 bytes: 3 for the size line, 5 of data and 2 for the closing CR
        // LF.
        EXPECT_EQ(httpc_write_chunked(s, reinterpret_cast<const u8 *>("hello"), 5), HTTP_CHUNK_SEND_FAILED);
    }
    EXPECT_EQ(s->chunk_state, HTTP_CHUNK_ERROR);
    // The script has ended with its block, so this write is refused because of the error state and
    // not by another failed send.
    EXPECT_EQ(httpc_write_chunked(s, reinterpret_cast<const u8 *>("x"), 1), -2);
    http_close_session(&s);
}

}  // namespace
}  // namespace vexo_test
