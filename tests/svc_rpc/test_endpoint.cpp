// UDP RPC endpoints on free loopback ports: initialisation, serving, the
// three calls, encryption and replies to the right client.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "interrupting_signal.h"
#include "lan_peer.h"
#include "log_capture.h"
#include "mem_pool.h"
#include "rpc_test_env.h"
#include "rpc_udp.h"
#include "wait_until.h"

namespace
{

using lan_peer::Bytes;

// Both keys are exactly 16 bytes with no terminating zero, so neither may be handled as a C
// string.
const u8 kSessionKey[16] = {'s', 'e', 's', 's', 'i', 'o', 'n', '-', 'k', 'e', 'y', '-', '0', '0', '0', '1'};
const u8 kForeignKey[16] = {'o', 't', 'h', 'e', 'r', '-', 'k', 'e', 'y', '-', '0', '0', '0', '0', '0', '2'};

u16 free_port()
{
    // Only the number leaves this function: the socket that found it is destroyed on return, so
    // that an endpoint can bind the port itself.
    lan_peer::Udp u;
    return u.port();
}

std::string host(u16 port) { return "127.0.0.1:" + std::to_string(port); }

// Echoes params "v" as result "v"; "quiet" leaves the response empty and
// "fail" answers with an error.
void echo(jrpc_s *req, void *, unw_ip_addr, jrpc_s *resp)
{
    // Stays 0 when the request has no "v". The response is built with id 1 whatever id the request
    // had, which the wire tests below rely on.
    i32 v = 0;
    jrpc_read_int(req, JRPC_PARAMS, "v", &v);
    jrpc_create_response(resp, 1);
    jrpc_write_int(resp, JRPC_RESULT, "v", v);
}
void quiet(jrpc_s *, void *, unw_ip_addr, jrpc_s *) {}
void fail(jrpc_s *, void *, unw_ip_addr, jrpc_s *resp) { jrpc_create_error(resp, 9, -5, "broken"); }

// Shared by all servers in the process and never reset, so a test compares it with a value read
// beforehand rather than with a fixed number.
std::atomic<int> g_notified{0};
void count(jrpc_s *, void *, unw_ip_addr, jrpc_s *) { g_notified++; }

// A server endpoint with its receive thread and the three methods.
struct Server {
    vexo_rpc_s rpc;
    // Set before the constructor body runs, so that host(port) is valid there, and kept so that
    // clients and raw peers know where to send.
    u16 port = free_port();
    explicit Server(const u8 *key = nullptr)
    {
        EXPECT_EQ(vexo_rpc_init(&rpc, RPC_SERVER, host(port).c_str()), 0);
        // The key is set before vexo_rpc_run, so the endpoint never runs without it; Client does
        // the same. The cast is there because the control call takes a non-const pointer.
        if (key != nullptr) {
            vexo_rpc_control(&rpc, 2, nullptr);
            vexo_rpc_control(&rpc, 3, const_cast<u8 *>(key));
        }
        // ReRegistrationKeepsTheSecondHandler counts these four names: a method added here raises
        // the map length it expects.
        vexo_rpc_method_register(&rpc, "echo", echo, nullptr);
        vexo_rpc_method_register(&rpc, "quiet", quiet, nullptr);
        vexo_rpc_method_register(&rpc, "fail", fail, nullptr);
        vexo_rpc_method_register(&rpc, "count", count, nullptr);
        EXPECT_EQ(vexo_rpc_run(&rpc, 8192, 4), 0);
    }
};

struct Client {
    vexo_rpc_s rpc;
    Client(u16 server_port, const u8 *key = nullptr)
    {
        EXPECT_EQ(vexo_rpc_init(&rpc, RPC_CLIENT, host(server_port).c_str()), 0);
        if (key != nullptr) {
            vexo_rpc_control(&rpc, 2, nullptr);
            vexo_rpc_control(&rpc, 3, const_cast<u8 *>(key));
        }
        EXPECT_EQ(vexo_rpc_run(&rpc, 8192, 4), 0);
    }
};

using rpc_test::make;

// v serves both as the request id and as the parameter "v". The tests hand the result to a call
// and do not delete it themselves, unlike the responses of successful calls, which they do delete.
jrpc_s request(const char *method, i32 v)
{
    jrpc_s r = {};
    jrpc_create_request(&r, method, v);
    jrpc_write_int(&r, JRPC_PARAMS, "v", v);
    return r;
}

// A sync call on its own thread while the test tick runs, for calls that
// end by expiry.
i32 call_sync_with_tick(vexo_rpc_s *rpc, const char *method, u32 timeout_s)
{
    // Expiry follows the test tick, which moves only when advance_seconds is called, so the
    // blocking call needs a thread of its own. The loop stops early once the call is done and
    // gives up ticking after 30 steps. rc needs no atomic because it is read only after the join.
    std::atomic<bool> done{false};
    i32 rc = 0;
    std::thread t([&] {
        jrpc_s req = request(method, 1);
        jrpc_s resp = {};
        rc = vexo_rpc_call_sync(rpc, &req, &resp, timeout_s);
        jrpc_delete(&resp);
        done = true;
    });
    for (int i = 0; i < 30 && !done; ++i) {
        rpc_test::advance_seconds(1);
    }
    t.join();
    return rc;
}

TEST(Endpoint, InitTable)
{
    vexo_test::LogCapture logs;
    vexo_rpc_s &rpc = make<vexo_rpc_s>();
    ASSERT_EQ(vexo_rpc_init(&rpc, RPC_CLIENT, "192.168.1.20:700"), 0);
    // The address is held with its first octet in the top byte: 192 is C0, 168 is A8, 1 is 01 and
    // 20 is 14.
    EXPECT_EQ(rpc.peer_addr, 0xC0A80114u);
    EXPECT_EQ(rpc.peer_port, 700u);
    EXPECT_EQ(rpc.buf_size, RPC_INLINE_BUF);
    // May live on the stack, unlike the endpoints from make, because every init on it is expected
    // to fail and it is never run.
    vexo_rpc_s bad;
    EXPECT_EQ(vexo_rpc_init(&bad, RPC_CLIENT, "192.168.1.20"), -1);
    EXPECT_TRUE(logs.wait_for("host err 192.168.1.20, port can't find", 2000));
    EXPECT_EQ(vexo_rpc_init(&bad, RPC_SERVER, nullptr), -1);
    EXPECT_EQ(vexo_rpc_init(&bad, RPC_LOOPBACK, "701"), -1);
    EXPECT_TRUE(logs.wait_for("rpc loopif port get error", 2000));
    // The address is well formed here, so the refusal comes from the endpoint type 9.
    EXPECT_EQ(vexo_rpc_init(&bad, 9, "1.2.3.4:5"), -1);
    EXPECT_EQ(vexo_rpc_host_custom_set(&rpc, "1.2.3.4"), -1);

    const u16 a = free_port();
    const u16 b = free_port();
    vexo_rpc_s &loop = make<vexo_rpc_s>();
    ASSERT_EQ(vexo_rpc_init(&loop, RPC_LOOPBACK, (std::to_string(a) + ":" + std::to_string(b)).c_str()), 0);
    EXPECT_EQ(loop.peer_addr, 0x7F000001u);
    EXPECT_EQ(loop.peer_port, b);
    // The local port is taken by the endpoint now.
    lan_peer::Udp clash("127.0.0.1", a);
    EXPECT_FALSE(clash.ok());

    char buf[24] = {};
    EXPECT_STREQ(rpc_inet_ntoa_r(0xC0A80114u, buf, 23), "192.168.1.20");
    EXPECT_EQ(rpc_inet_ntoa_r(0xC0A80114u, buf, 12), nullptr);
    EXPECT_STREQ(rpc_inet_ntoa_r(0, buf, 8), "0.0.0.0");
}

TEST(Endpoint, ControlBufferGrowsOnly)
{
    vexo_rpc_s &rpc = make<vexo_rpc_s>();
    ASSERT_EQ(vexo_rpc_init(&rpc, RPC_CLIENT, "127.0.0.1:9"), 0);
    // Asking for 1024 moves the endpoint off its inline buffer. Asking for 512 afterwards also
    // returns 0 but leaves the size at 1024, so success does not mean the size was changed.
    u32 size = 1024;
    EXPECT_EQ(vexo_rpc_control(&rpc, 0, &size), 0);
    EXPECT_EQ(rpc.buf_size, 1024);
    EXPECT_NE(rpc.buf, rpc.inline_buf);
    size = 512;
    EXPECT_EQ(vexo_rpc_control(&rpc, 0, &size), 0);
    EXPECT_EQ(rpc.buf_size, 1024);
    EXPECT_EQ(vexo_rpc_control(&rpc, 6, nullptr), 0);
    // Equality, not a bit test: it also shows that a fresh client carries no other flag.
    EXPECT_EQ(rpc.flags, RPC_FLAG_KEEP_REQUEST);
}

TEST(Endpoint, SyncRoundTripAndErrors)
{
    Server &s = make<Server>(nullptr);
    Client &c = make<Client>(s.port, static_cast<const u8 *>(nullptr));
    jrpc_s req = request("echo", 42);
    jrpc_s resp = {};
    // Nothing advances the test tick during this call, so it can end only through a reply, not by
    // running out of its 5 seconds.
    ASSERT_EQ(vexo_rpc_call_sync(&c.rpc, &req, &resp, 5), 0);
    i32 v = 0;
    EXPECT_EQ(jrpc_read_int(&resp, JRPC_RESULT, "v", &v), 0);
    EXPECT_EQ(v, 42);
    jrpc_delete(&resp);

    vexo_test::LogCapture logs;
    jrpc_s bad = request("nope", 1);
    jrpc_s r2 = {};
    // An error made by the server for an unknown method and one made by a handler both return
    // RPC_ERROR_REPLY; the test tells them apart by the code and message in the log.
    EXPECT_EQ(vexo_rpc_call_sync(&c.rpc, &bad, &r2, 5), RPC_ERROR_REPLY);
    EXPECT_TRUE(logs.wait_for("rpc recv system error -> code -32601, message Method not found", 2000));
    jrpc_s f = request("fail", 1);
    jrpc_s r3 = {};
    EXPECT_EQ(vexo_rpc_call_sync(&c.rpc, &f, &r3, 5), RPC_ERROR_REPLY);
    EXPECT_TRUE(logs.wait_for("code -5, message broken", 2000));
}

TEST(Endpoint, EmptyResponseEndsWithNoReply)
{
    Server &s = make<Server>(nullptr);
    Client &c = make<Client>(s.port, static_cast<const u8 *>(nullptr));
    // The handler returns without creating a response, so the caller has nothing to wake it and
    // ends when its 2 seconds of test tick run out.
    EXPECT_EQ(call_sync_with_tick(&c.rpc, "quiet", 2), RPC_NO_REPLY);
}

TEST(Endpoint, UnknownMethodAnsweredWithIdOneAndTheRequestsSequence)
{
    Server &s = make<Server>(nullptr);
    lan_peer::Udp peer;
    const std::string text = R"({"json_rpc":"2.0","id":77,"method":"nope"})";
    ASSERT_TRUE(peer.send_to(lan_peer::frame(4321, 0, lan_peer::bytes_of(text), nullptr), "127.0.0.1", s.port));
    Bytes in;
    ASSERT_TRUE(peer.recv(&in, nullptr, nullptr, 10000));
    lan_peer::Frame f;
    ASSERT_TRUE(lan_peer::parse(in, nullptr, &f));
    // The request had id 77 and the reply carries id 1, so a peer has to pair replies with
    // requests by the frame sequence. Type 1 marks the reply, where the request went out as type
    // 0.
    EXPECT_EQ(f.seq, 4321);
    EXPECT_EQ(f.type, 1);
    EXPECT_EQ(std::string(f.payload.begin(), f.payload.end()),
              R"({"json_rpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})");
    // A response sent as a request names no method: invalid request.
    const std::string resp = R"({"json_rpc":"2.0","id":3,"result":{}})";
    ASSERT_TRUE(peer.send_to(lan_peer::frame(5, 0, lan_peer::bytes_of(resp), nullptr), "127.0.0.1", s.port));
    ASSERT_TRUE(peer.recv(&in, nullptr, nullptr, 10000));
    ASSERT_TRUE(lan_peer::parse(in, nullptr, &f));
    EXPECT_NE(std::string(f.payload.begin(), f.payload.end()).find("-32600"), std::string::npos);
}

TEST(Endpoint, EncryptedWireAndForeignKeyDropped)
{
    Server &s = make<Server>(kSessionKey);
    lan_peer::Udp peer;
    vexo_test::LogCapture logs;
    const std::string text = R"({"json_rpc":"2.0","id":5,"method":"echo","params":{"v":9}})";
    // The session key is used twice, once to encrypt the payload and once for the frame around it,
    // and the reply is undone in the same two steps: parse with the key, then decrypt.
    ASSERT_TRUE(peer.send_to(lan_peer::frame(10, 0, lan_peer::encrypt(text, kSessionKey), kSessionKey),
                             "127.0.0.1", s.port));
    Bytes in;
    ASSERT_TRUE(peer.recv(&in, nullptr, nullptr, 10000));
    lan_peer::Frame f;
    ASSERT_TRUE(lan_peer::parse(in, kSessionKey, &f));
    // parse leaves the payload encrypted, so its length is still a whole number of 16-byte blocks.
    EXPECT_EQ(f.payload.size() % 16, 0u);
    std::string plain;
    ASSERT_TRUE(lan_peer::decrypt(f.payload, kSessionKey, &plain));
    EXPECT_EQ(plain, R"({"json_rpc":"2.0","id":1,"result":{"v":9}})");

    ASSERT_TRUE(peer.send_to(lan_peer::frame(11, 0, lan_peer::encrypt(text, kForeignKey), kForeignKey),
                             "127.0.0.1", s.port));
    // Waiting for the log line first proves that the server has handled the frame; only then does
    // 200 ms of silence show that it sent no answer.
    EXPECT_TRUE(logs.wait_for("hmac check error", 10000));
    EXPECT_FALSE(peer.recv(&in, nullptr, nullptr, 200));

    // Endpoint to endpoint under the same key.
    Client &c = make<Client>(s.port, static_cast<const u8 *>(kSessionKey));
    jrpc_s req = request("echo", 7);
    jrpc_s resp = {};
    ASSERT_EQ(vexo_rpc_call_sync(&c.rpc, &req, &resp, 5), 0);
    jrpc_delete(&resp);
    Client &wrong = make<Client>(s.port, static_cast<const u8 *>(kForeignKey));
    // The server drops this client's frames, so the call needs the moving tick to expire.
    EXPECT_EQ(call_sync_with_tick(&wrong.rpc, "echo", 2), RPC_NO_REPLY);
}

// A host's signal handler without SA_RESTART, signalling the caller again
// and again while its synchronous call waits: the call still waits for the
// reply (the reply is then written into what the caller still owns).
TEST(Endpoint, SignalsDoNotEndASyncCallBeforeItsReply)
{
    // A raw socket plays the server, so that the test decides when the reply is sent.
    lan_peer::Udp peer;
    vexo_rpc_s &caller = make<vexo_rpc_s>();
    // The default peer is a port picked only to satisfy init; the call below names its real target
    // through "to".
    ASSERT_EQ(vexo_rpc_init(&caller, RPC_CLIENT, host(free_port()).c_str()), 0);
    ASSERT_EQ(vexo_rpc_run(&caller, 8192, 4), 0);
    const rpc_target_s to{0x7F000001u, peer.port(), nullptr};
    vexo_test::InterruptingSignal interrupts;
    std::atomic<bool> returned{false};
    // Starts at 1 so that a call which never stored its result cannot pass for a success.
    std::atomic<i32> rc{1};
    std::atomic<i32> v{0};
    std::thread call([&] {
        jrpc_s req = request("echo", 5);
        jrpc_s resp = {};
        rc = vexo_rpc_call_sync_to(&caller, &to, &req, &resp, 30);
        i32 got = 0;
        jrpc_read_int(&resp, JRPC_RESULT, "v", &got);
        v = got;
        jrpc_delete(&resp);
        returned = true;
    });
    Bytes in;
    std::string from;
    u16 from_port = 0;
    ASSERT_TRUE(peer.recv(&in, &from, &from_port, 10000));
    lan_peer::Frame f;
    ASSERT_TRUE(lan_peer::parse(in, nullptr, &f));
    // Signals go to the calling thread until 30 have been counted or the call has returned,
    // whichever comes first.
    interrupts.pester(call.native_handle(), [&] { return returned.load() || interrupts.count() >= 30; }, 300);
    // Checked before the reply is sent, and the tick stands still, so neither a reply nor expiry
    // could have ended the call by now.
    EXPECT_FALSE(returned.load()) << "ended by a signal with " << rc.load();
    const std::string reply = R"({"json_rpc":"2.0","id":1,"result":{"v":5}})";
    // Echoes the sequence taken from the request and goes back to the address and port it came
    // from. The id is 1 although the request had 5.
    ASSERT_TRUE(peer.send_to(lan_peer::frame(f.seq, 1, lan_peer::bytes_of(reply), nullptr), from.c_str(), from_port));
    call.join();
    EXPECT_EQ(rc.load(), 0);
    EXPECT_EQ(v.load(), 5);
}

TEST(Endpoint, KeyedNotificationIsDelivered)
{
    Server &s = make<Server>(kSessionKey);
    Client &c = make<Client>(s.port, static_cast<const u8 *>(kSessionKey));
    const int before = g_notified;
    jrpc_s n = {};
    ASSERT_EQ(jrpc_create_notification(&n, "count"), 0);
    ASSERT_EQ(vexo_rpc_call_notify(&c.rpc, &n), 0);
    // A notification has no reply to wait for, so its arrival is seen through the counter the
    // handler raises.
    EXPECT_TRUE(vexo_test::wait_until([&] { return g_notified == before + 1; }));
}

void first_handler(jrpc_s *, void *, unw_ip_addr, jrpc_s *resp)
{
    jrpc_create_response(resp, 1);
    jrpc_write_string(resp, JRPC_RESULT, "who", "first");
}
void second_handler(jrpc_s *, void *, unw_ip_addr, jrpc_s *resp)
{
    jrpc_create_response(resp, 1);
    jrpc_write_string(resp, JRPC_RESULT, "who", "second");
}

TEST(Endpoint, ReRegistrationKeepsTheSecondHandler)
{
    Server &s = make<Server>(nullptr);
    ASSERT_EQ(vexo_rpc_method_register(&s.rpc, "who", first_handler, nullptr), 0);
    ASSERT_EQ(vexo_rpc_method_register(&s.rpc, "who", second_handler, nullptr), 0);
    // The four methods from Server plus one "who": the second registration replaced the entry
    // instead of adding a sixth.
    EXPECT_EQ(hashmap_length(s.rpc.methods), 5u);
    Client &c = make<Client>(s.port, static_cast<const u8 *>(nullptr));
    jrpc_s req = request("who", 1);
    jrpc_s resp = {};
    ASSERT_EQ(vexo_rpc_call_sync(&c.rpc, &req, &resp, 5), 0);
    const char *who = nullptr;
    EXPECT_EQ(jrpc_read_string(&resp, JRPC_RESULT, "who", &who), 0);
    EXPECT_STREQ(who, "second");
    jrpc_delete(&resp);
}

TEST(Endpoint, AsyncCallGetsItsReply)
{
    Server &s = make<Server>(nullptr);
    Client &c = make<Client>(s.port, static_cast<const u8 *>(nullptr));
    struct Got {
        // Starts at 1, so the wait below cannot mistake the initial state for a finished call. The
        // callback writes into this object through its user pointer, so it must outlive the call.
        std::atomic<int> result{1};
        std::atomic<int> v{0};
    } got;
    jrpc_s req = request("echo", 31);
    ASSERT_EQ(vexo_rpc_call_async(
                  &c.rpc, &req,
                  [](i32 result, jrpc_s *reply, void *user) {
                      Got *g = static_cast<Got *>(user);
                      i32 v = 0;
                      if (reply != nullptr) {
                          jrpc_read_int(reply, JRPC_RESULT, "v", &v);
                      }
                      // v is stored before result, because the test waits on result and reads v as
                      // soon as that turns 0.
                      g->v = v;
                      g->result = result;
                  },
                  &got, 5),
              0);
    EXPECT_TRUE(vexo_test::wait_until([&] { return got.result == 0; }));
    EXPECT_EQ(got.v, 31);
}

// Two clients and four threads call one server at once: every call gets
// its own value back, so no reply goes to the client that spoke last.
TEST(Endpoint, ConcurrentClientsEachGetTheirOwnReplies)
{
    Server &s = make<Server>(kSessionKey);
    Client &a = make<Client>(s.port, static_cast<const u8 *>(kSessionKey));
    Client &b = make<Client>(s.port, static_cast<const u8 *>(kSessionKey));
    std::atomic<int> wrong{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Threads 0 and 2 share client a, threads 1 and 3 share client b, so replies can be
            // mixed up both between clients and between callers of one client.
            vexo_rpc_s *rpc = t % 2 == 0 ? &a.rpc : &b.rpc;
            for (int i = 0; i < 25; ++i) {
                // Gives each call a value of its own: thread 0 sends 0 to 24 and thread 3 sends
                // 3000 to 3024, so a stray reply cannot match by chance.
                const i32 v = t * 1000 + i;
                jrpc_s req = request("echo", v);
                jrpc_s resp = {};
                if (vexo_rpc_call_sync(rpc, &req, &resp, 30) != 0) {
                    failed++;
                    continue;
                }
                // No call sends -1, so a reply without "v" counts as wrong.
                i32 got = -1;
                jrpc_read_int(&resp, JRPC_RESULT, "v", &got);
                if (got != v) {
                    wrong++;
                }
                jrpc_delete(&resp);
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(failed, 0);
}

}  // namespace
