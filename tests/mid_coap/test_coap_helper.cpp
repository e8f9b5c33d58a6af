// The CoAP helper on Debian's libcoap: resources answered to libcoap's own
// client, requests checked on the wire by the DM stand-in (which parses
// CoAP by hand), answers routed to their own request, and the endpoint's
// wait, allocator and log output on the platform.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coap_dm_sim.h"
#include "coap_env.h"
#include "coap_port.h"
#include "log_capture.h"
#include "vexo_coap_helper.h"
#include "vexo_coap_helper_priv.h"
#include "vexo_settings.h"
#include "wait_until.h"

namespace
{

using vexo_test::run_peer;
using vexo_test::wait_until;

constexpr u32 kPort = 5683;

std::string body_of(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(static_cast<char>('a' + i % 26));
    }
    return s;
}
// Read by the endpoint's thread until the process ends: never destroyed.
const std::string &kBody300 = *new std::string(body_of(300));
const std::string &kBody2000 = *new std::string(body_of(2000));
std::atomic<size_t> g_post_len{0};
std::atomic<int> g_posts{0};

void get_hello(coap_context_t *, coap_resource_t *, coap_session_t *, coap_pdu_t *, coap_binary_t *, coap_string_t *,
               coap_pdu_t *response)
{
    coap_pdu_set_code(response, COAP_RESPONSE_CODE_CONTENT);
    coap_add_data(response, 5, reinterpret_cast<const u8 *>("hello"));
}

void get_body300(coap_context_t *, coap_resource_t *r, coap_session_t *s, coap_pdu_t *req, coap_binary_t *tok,
                 coap_string_t *, coap_pdu_t *response)
{
    coap_dm_add_data_response(r, s, req, response, tok, 0, 0, kBody300.size(),
                              reinterpret_cast<const u8 *>(kBody300.data()));
}

void get_body2000(coap_context_t *, coap_resource_t *r, coap_session_t *s, coap_pdu_t *req, coap_binary_t *tok,
                  coap_string_t *, coap_pdu_t *response)
{
    coap_dm_add_data_response(r, s, req, response, tok, 0, 60, kBody2000.size(),
                              reinterpret_cast<const u8 *>(kBody2000.data()));
}

void post_len(coap_context_t *, coap_resource_t *, coap_session_t *, coap_pdu_t *request, coap_binary_t *,
              coap_string_t *, coap_pdu_t *response)
{
    size_t len = 0;
    const u8 *data = nullptr;
    (void)coap_get_data(request, &len, &data);
    g_post_len = len;
    g_posts++;
    coap_pdu_set_code(response, COAP_RESPONSE_CODE_CHANGED);
}

int add_resources(vx_coap_ctx_s *ctx)
{
    vx_coap_add_resource(ctx, "x/y", nullptr, get_hello, nullptr, nullptr);
    vx_coap_add_resource(ctx, "b300", nullptr, get_body300, nullptr, nullptr);
    vx_coap_add_resource(ctx, "b2000", nullptr, get_body2000, nullptr, nullptr);
    vx_coap_add_resource(ctx, "post", post_len, nullptr, nullptr, nullptr);
    return 0;
}

// The suite's endpoint on 5683, started once.
vx_coap_ctx_s *endpoint()
{
    static vx_coap_ctx_s *ctx = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        vexo_test::coap_env_start();
        EXPECT_EQ(vx_coap_server_start(&ctx, kPort, add_resources), 0);
        EXPECT_TRUE(wait_until([] { return vx_coap_ready(ctx); }));
    });
    return ctx;
}

// What the response handlers saw, by message id of the answer.
struct Seen {
    std::mutex mu;
    std::map<int, int> code_by_mid;  // mid of the sent request -> answer code (-1 none)
    std::vector<std::string> order;  // handler names in call order
    std::string last_payload;
};
Seen g_seen;

void record(const char *name, coap_pdu_t *sent, coap_pdu_t *received, coap_mid_t mid)
{
    std::lock_guard<std::mutex> lock(g_seen.mu);
    const int key = sent != nullptr ? coap_pdu_get_mid(sent) : mid;
    g_seen.code_by_mid[key] = received != nullptr ? coap_pdu_get_code(received) : -1;
    size_t len = 0;
    const u8 *data = nullptr;
    g_seen.last_payload.clear();
    if (received != nullptr && coap_get_data(received, &len, &data) != 0) {
        g_seen.last_payload.assign(reinterpret_cast<const char *>(data), len);
    }
    g_seen.order.push_back(name);
}
void handler_a(coap_context_t *, coap_session_t *, coap_pdu_t *sent, coap_pdu_t *received, const coap_mid_t mid)
{
    record("a", sent, received, mid);
}
void handler_b(coap_context_t *, coap_session_t *, coap_pdu_t *sent, coap_pdu_t *received, const coap_mid_t mid)
{
    record("b", sent, received, mid);
}

std::string sim_uri(const coap_dm_sim::Server &sim, const std::string &path = "")
{
    return "coap://127.0.0.1:" + std::to_string(sim.port()) + path;
}

void answer_changed(coap_dm_sim::Server *sim)
{
    sim->script([](const coap_dm_sim::Pdu &) {
        coap_dm_sim::Reply r;
        r.code = coap_dm_sim::code(2, 4);
        return r;
    });
}

class CoapHelper : public ::testing::Test
{
   protected:
    void SetUp() override
    {
        ctx_ = endpoint();
        ASSERT_NE(ctx_, nullptr);
        std::lock_guard<std::mutex> lock(g_seen.mu);
        g_seen.code_by_mid.clear();
        g_seen.order.clear();
    }
    void TearDown() override
    {
        vexo_settings_set("coap.ack_timeout_ms", nullptr);
        vexo_settings_set("coap.max_retransmit", nullptr);
    }
    vx_coap_ctx_s *ctx_ = nullptr;
};

TEST_F(CoapHelper, GetOnlyResourceAnswersGetAndRefusesOtherMethods)
{
    EXPECT_EQ(run_peer("coap-client-notls -B 5 -m get coap://127.0.0.1/x/y 2>&1"), "hello");
    for (const char *m : {"put", "post", "delete"}) {
        const std::string out = run_peer(std::string("coap-client-notls -B 5 -m ") + m + " coap://127.0.0.1/x/y 2>&1");
        EXPECT_NE(out.find("4.05"), std::string::npos) << m << ": " << out;
    }
}

TEST_F(CoapHelper, Block2Answers)
{
    struct Case {
        const char *args;
        std::string expect;
    };
    const Case cases[] = {
        {"-b 64 coap://127.0.0.1/b300", kBody300},    // whole body by 64-byte blocks
        {"coap://127.0.0.1/b300", kBody300},          // fits one datagram
        {"coap://127.0.0.1/b2000", kBody2000},        // cut into blocks unasked
        {"-b 1024 coap://127.0.0.1/b2000", kBody2000},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(run_peer(std::string("coap-client-notls -B 10 -m get ") + c.args + " 2>&1"), c.expect) << c.args;
    }
}

TEST_F(CoapHelper, BlockPastTheEndAnswersBadRequestWithPhrase)
{
    coap_dm_sim::Server sim;
    ASSERT_TRUE(sim.start());
    coap_dm_sim::Pdu answer;
    ASSERT_TRUE(sim.get(kPort, "b300", &answer, 5, 2));  // block 5 of 64 bytes: byte 320 of 300
    EXPECT_EQ(answer.code, coap_dm_sim::code(4, 0));
    EXPECT_EQ(answer.payload, "Bad Request");
    ASSERT_TRUE(sim.get(kPort, "b300", &answer, 4, 2));  // the last, short block
    EXPECT_EQ(answer.code, coap_dm_sim::code(2, 5));
    EXPECT_EQ(answer.payload, kBody300.substr(256));
    EXPECT_TRUE(answer.all(coap_dm_sim::kContentFormat).empty());
    // Max-Age only when asked for: b2000 sets 60.
    ASSERT_TRUE(sim.get(kPort, "b300", &answer));
    EXPECT_TRUE(answer.all(14).empty());
    ASSERT_TRUE(sim.get(kPort, "b2000", &answer));
    ASSERT_EQ(answer.all(14).size(), 1u);
    EXPECT_EQ(answer.all(14)[0], std::string(1, '\x3c'));
    EXPECT_FALSE(answer.all(coap_dm_sim::kBlock2).empty());
}

TEST_F(CoapHelper, OptionsGoOutInNumberOrderWithoutToken)
{
    coap_dm_sim::Server sim;
    ASSERT_TRUE(sim.start());
    answer_changed(&sim);
    vexo_test::LogCapture log;
    const vx_coap_option_s opts[] = {
        {15, 3, reinterpret_cast<const u8 *>("b=U")},
        {11, 2, reinterpret_cast<const u8 *>("rd")},
    };
    ASSERT_EQ(vx_coap_send_custom_msg(ctx_, sim_uri(sim, "/x/y?q=1").c_str(), 2, 0, "pay", opts, 2, handler_a), 0);
    ASSERT_TRUE(sim.wait_requests(1, 5000));
    const coap_dm_sim::Pdu req = sim.requests()[0];
    EXPECT_EQ(req.type, coap_dm_sim::kCon);
    EXPECT_EQ(req.code, 2);
    EXPECT_TRUE(req.token.empty());
    const std::vector<std::pair<uint16_t, std::string>> want = {{11, "rd"}, {11, "x"}, {11, "y"}, {15, "b=U"}};
    EXPECT_EQ(req.options, want) << "the URI's query is not sent";
    EXPECT_EQ(req.payload, "pay");
    ASSERT_TRUE(wait_until([] {
        std::lock_guard<std::mutex> lock(g_seen.mu);
        return g_seen.order.size() == 1;
    }));
    std::lock_guard<std::mutex> lock(g_seen.mu);
    EXPECT_EQ(g_seen.code_by_mid[req.mid], coap_dm_sim::code(2, 4));
    // A dotted address is taken as it is.
    EXPECT_EQ(log.count("Host To IP Fail"), 0);
    EXPECT_GE(log.count("Host To Addr Success. 127.0.0.1 -> 2130706433"), 1);
}

// A device-management server reads resources back at the address a
// request came from: the request leaves from the endpoint's port, and a GET
// sent there (from the server's own port, while the request's exchange is
// alive and after it) is answered.
TEST_F(CoapHelper, RequestsLeaveFromTheEndpointsPortWhichAnswersThere)
{
    coap_dm_sim::Server sim;
    ASSERT_TRUE(sim.start());
    sim.script([](const coap_dm_sim::Pdu &) {
        coap_dm_sim::Reply r;
        r.kind = coap_dm_sim::Reply::kHold;
        r.code = coap_dm_sim::code(2, 1);
        return r;
    });
    ASSERT_EQ(vx_coap_send_custom_msg(ctx_, sim_uri(sim, "/rd").c_str(), 2, 0, "reg", nullptr, 0, handler_a), 0);
    ASSERT_TRUE(sim.wait_requests(1, 5000));
    const coap_dm_sim::Pdu req = sim.requests()[0];
    EXPECT_EQ(ntohs(req.from.sin_port), kPort);
    EXPECT_EQ(ntohl(req.from.sin_addr.s_addr), INADDR_LOOPBACK);
    // Asked back while the registration still waits for its answer.
    coap_dm_sim::Pdu answer;
    ASSERT_TRUE(sim.get(ntohs(req.from.sin_port), "x/y", &answer));
    EXPECT_EQ(answer.code, coap_dm_sim::code(2, 5));
    EXPECT_EQ(answer.payload, "hello");
    ASSERT_TRUE(wait_until([&] { return sim.held_count() == 1; }));
    sim.release_held({0});
    ASSERT_TRUE(wait_until([] {
        std::lock_guard<std::mutex> lock(g_seen.mu);
        return g_seen.order.size() == 1;
    }));
    {
        std::lock_guard<std::mutex> lock(g_seen.mu);
        EXPECT_EQ(g_seen.code_by_mid[req.mid], coap_dm_sim::code(2, 1));
    }
    coap_dm_sim::Pdu again;
    ASSERT_TRUE(sim.get(ntohs(req.from.sin_port), "x/y", &again));
    EXPECT_EQ(again.payload, "hello");
}

TEST_F(CoapHelper, SwappedAnswersReachTheirOwnRequestsHandler)
{
    coap_dm_sim::Server sim;
    ASSERT_TRUE(sim.start());
    sim.script([](const coap_dm_sim::Pdu &p) {
        coap_dm_sim::Reply r;
        r.kind = coap_dm_sim::Reply::kHold;
        r.code = p.payload == "A" ? coap_dm_sim::code(2, 1) : coap_dm_sim::code(2, 4);
        return r;
    });
    ASSERT_EQ(vx_coap_send_custom_msg(ctx_, sim_uri(sim).c_str(), 2, 0, "A", nullptr, 0, handler_a), 0);
    ASSERT_EQ(vx_coap_send_custom_msg(ctx_, sim_uri(sim).c_str(), 2, 0, "B", nullptr, 0, handler_b), 0);
    ASSERT_TRUE(wait_until([&] { return sim.held_count() == 2; }));
    sim.release_held({1, 0});
    ASSERT_TRUE(wait_until([] {
        std::lock_guard<std::mutex> lock(g_seen.mu);
        return g_seen.order.size() == 2;
    }));
    const auto reqs = sim.requests();
    std::lock_guard<std::mutex> lock(g_seen.mu);
    EXPECT_EQ(g_seen.order, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(g_seen.code_by_mid[reqs[0].mid], coap_dm_sim::code(2, 1));
    EXPECT_EQ(g_seen.code_by_mid[reqs[1].mid], coap_dm_sim::code(2, 4));
}

TEST_F(CoapHelper, UnansweredRequestEndsInOneCallWithoutAnswer)
{
    vexo_settings_set("coap.ack_timeout_ms", "1000");  // the library's least
    vexo_settings_set("coap.max_retransmit", "1");
    coap_dm_sim::Server sim;
    ASSERT_TRUE(sim.start());
    sim.script([](const coap_dm_sim::Pdu &) {
        coap_dm_sim::Reply r;
        r.kind = coap_dm_sim::Reply::kSilent;
        return r;
    });
    ASSERT_EQ(vx_coap_send_custom_msg(ctx_, sim_uri(sim).c_str(), 2, 0, "x", nullptr, 0, handler_a), 0);
    // While the request waits, the endpoint's wait follows the library's
    // resend time rather than the two-second idle bound. The loop sleeps
    // until the resend (1 to 1.5 s), then waits out the two-second bound
    // of the longer final wait, and only then its rest: up to 3.5 s.
    EXPECT_TRUE(wait_until([] { return vexo::coap::last_wait_ms() < 2000; }, 10000));
    ASSERT_TRUE(wait_until(
        [] {
            std::lock_guard<std::mutex> lock(g_seen.mu);
            return g_seen.order.size() == 1;
        },
        10000));
    EXPECT_EQ(sim.request_count(), 2u) << "first send and one resend";
    EXPECT_EQ(vx_coap_pending_count(ctx_), 0u);
    std::lock_guard<std::mutex> lock(g_seen.mu);
    EXPECT_EQ(g_seen.code_by_mid[sim.requests()[0].mid], -1);
}

// Each confirmable request keeps its place until answered or given up: a
// request beyond 64 waiting ones is refused rather than one forgotten.
TEST_F(CoapHelper, SixtyFiveWaitingRequestsAreNotTaken)
{
    vexo_settings_set("coap.ack_timeout_ms", "1000");
    vexo_settings_set("coap.max_retransmit", "1");
    coap_dm_sim::Server sim;
    ASSERT_TRUE(sim.start());
    sim.script([](const coap_dm_sim::Pdu &) {
        coap_dm_sim::Reply r;
        r.kind = coap_dm_sim::Reply::kSilent;
        return r;
    });
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(vx_coap_send_custom_msg(ctx_, sim_uri(sim).c_str(), 2, 0, "w", nullptr, 0, handler_a), 0) << i;
    }
    EXPECT_EQ(vx_coap_send_custom_msg(ctx_, sim_uri(sim).c_str(), 2, 0, "w", nullptr, 0, handler_b), -3);
    ASSERT_TRUE(wait_until([&] { return vx_coap_pending_count(ctx_) == 0; }, 20000));
    std::lock_guard<std::mutex> lock(g_seen.mu);
    EXPECT_EQ(g_seen.order, std::vector<std::string>(64, "a")) << "every waiting request ends in its own call";
}

TEST_F(CoapHelper, IdleEndpointWaitsAtMostTwoSeconds)
{
    ASSERT_TRUE(wait_until([] { return vexo::coap::last_wait_ms() == 2000; }, 10000));
}

// The library reads a datagram up to the session's largest PDU (1152
// bytes); a longer one (1153, 1473 and 2000 bytes here) cannot be whole and
// is dropped, and the endpoint goes on.
TEST_F(CoapHelper, DatagramsUpTo1152BytesAreReadLongerOnesDropped)
{
    const auto dgram = [](size_t total) {
        std::string d = {0x50, 0x02, 0x12, 0x34};  // NON POST
        d += static_cast<char>(0xB4);
        d += "post";
        d += static_cast<char>(0xFF);
        d += std::string(total - d.size(), 'z');
        return d;
    };
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(kPort);
    vexo_test::LogCapture log;
    for (size_t total : {2000u, 1473u, 1153u, 1152u}) {
        const std::string d = dgram(total);
        ASSERT_EQ(sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)),
                  static_cast<ssize_t>(total));
    }
    ASSERT_TRUE(wait_until([&] { return g_posts.load() >= 1; }));
    EXPECT_EQ(g_posts.load(), 1);
    EXPECT_EQ(g_post_len.load(), 1152u - 10u);
    EXPECT_EQ(log.count("discard malformed PDU"), 3);
    close(fd);
}

TEST_F(CoapHelper, LibraryKeepsTheCLibrarysAllocator)
{
    // A library function that allocates inside the library: the block is
    // the C library's own (other users of the library in the process share
    // its allocator, so it is never replaced).
    coap_string_t *s = coap_new_string(40);
    ASSERT_NE(s, nullptr);
    EXPECT_GE(malloc_usable_size(s), sizeof(coap_string_t) + 40 + 1);
    coap_delete_string(s);
}

std::atomic<int> g_init_calls{0};
int count_init(vx_coap_ctx_s *)
{
    g_init_calls++;
    return 0;
}

TEST_F(CoapHelper, TakenPortLeavesNoContextAndSendsFail)
{
    vexo_test::LogCapture log;
    // A socket that does not share its port.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(5690);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof(at)), 0);
    vx_coap_ctx_s *other = nullptr;
    ASSERT_EQ(vx_coap_server_start(&other, 5690, count_init), 0);
    ASSERT_TRUE(log.wait_for("coap server thread is exit"));
    EXPECT_EQ(g_init_calls.load(), 0);
    EXPECT_FALSE(vx_coap_ready(other));
    EXPECT_EQ(vx_coap_send_custom_msg(other, "coap://127.0.0.1:9/", 2, 0, nullptr, nullptr, 0, handler_a), -1);
    EXPECT_TRUE(log.wait_for("Coap Create Session Fail"));
    vx_coap_server_stop(other);
    close(fd);
    // The library's own complaint came through the log manager.
    EXPECT_NE(log.find_regex("coap: .*bind"), "");
}

// libcoap's example server as the target: a PUT stores the data, a GET
// reads it back, each answer to its own handler.
TEST_F(CoapHelper, RequestsToLibcoapServer)
{
    const pid_t server = fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        execlp("coap-server-notls", "coap-server-notls", "-A", "127.0.0.1", "-p", "5691",
               static_cast<char *>(nullptr));
        _exit(127);
    }
    const auto seen = [](size_t n) {
        return wait_until(
            [n] {
                std::lock_guard<std::mutex> lock(g_seen.mu);
                return g_seen.order.size() >= n;
            },
            3000);
    };
    // The server may not listen yet: PUT until it answers.
    size_t sent = 0;
    bool answered = false;
    for (int i = 0; i < 20 && !answered; ++i) {
        ASSERT_EQ(vx_coap_send_custom_msg(ctx_, "coap://127.0.0.1:5691/example_data", COAP_REQUEST_PUT, 0,
                                          "stored-by-helper", nullptr, 0, handler_a),
                  0);
        ++sent;
        answered = seen(sent) && [] {
            std::lock_guard<std::mutex> lock(g_seen.mu);
            return g_seen.last_payload.empty() && !g_seen.code_by_mid.empty() &&
                   (g_seen.code_by_mid.rbegin()->second >> 5) == 2;
        }();
    }
    ASSERT_TRUE(answered);
    ASSERT_EQ(vx_coap_send_custom_msg(ctx_, "coap://127.0.0.1:5691/example_data", COAP_REQUEST_GET, 0, nullptr,
                                      nullptr, 0, handler_b),
              0);
    ASSERT_TRUE(seen(sent + 1));
    {
        std::lock_guard<std::mutex> lock(g_seen.mu);
        EXPECT_EQ(g_seen.order.back(), "b");
        EXPECT_EQ(g_seen.last_payload, "stored-by-helper");
    }
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
}

TEST_F(CoapHelper, InvalidArguments)
{
    EXPECT_EQ(vx_coap_server_start(nullptr, 1, count_init), -2);
    vx_coap_ctx_s *c = nullptr;
    EXPECT_EQ(vx_coap_server_start(&c, 1, nullptr), -2);
    EXPECT_EQ(vx_coap_send_custom_msg(ctx_, "http://x/", 2, 0, nullptr, nullptr, 0, handler_a), -1);
    EXPECT_EQ(vx_coap_send_custom_msg(ctx_, "coap://no-such-host.invalid/", 2, 0, nullptr, nullptr, 0, handler_a),
              -1);
}

// Senders on several threads, GETs from outside and the endpoint's own
// thread at once: every request ends in exactly one handler call.
TEST_F(CoapHelper, ConcurrentSendsAndGets)
{
    coap_dm_sim::Server sim;
    ASSERT_TRUE(sim.start());
    answer_changed(&sim);
    coap_dm_sim::Server getter;
    ASSERT_TRUE(getter.start());
    constexpr int kThreads = 4;
    constexpr int kEach = 10;
    std::vector<std::thread> senders;
    std::atomic<int> ok{0};
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                ok += vx_coap_send_custom_msg(ctx_, sim_uri(sim).c_str(), 2, 0, "c", nullptr, 0, handler_b) == 0;
            }
        });
    }
    int gets = 0;
    for (int i = 0; i < 10; ++i) {
        coap_dm_sim::Pdu answer;
        gets += getter.get(kPort, "x/y", &answer) && answer.payload == "hello";
    }
    for (auto &t : senders) {
        t.join();
    }
    EXPECT_EQ(gets, 10);
    EXPECT_EQ(ok.load(), kThreads * kEach);
    EXPECT_TRUE(wait_until([] {
        std::lock_guard<std::mutex> lock(g_seen.mu);
        return g_seen.order.size() == kThreads * kEach;
    }));
}

}  // namespace
