// The UDP RPC endpoint's serve path, whole: datagrams into the endpoint's
// receive buffer, the frame layer's reassembly and check, "cmmod", the
// decryption, the JSON-RPC classification and method dispatch, and the
// reply sent back over loopback to the datagram's sender.
//
// Input: flags byte (bit 0: the keyed endpoint), then up to 32 records of
// [kind, length (2 bytes, little-endian, at most 2047), bytes]. Kind & 3:
// 0 and 3 raw datagrams from two senders; 1 a request frame and 2 a
// notification frame, both built around the bytes as the JSON-RPC text (and
// encrypted under the key), from a third sender.
//
// Promises checked: every reply is a checked response frame under the
// endpoint's key whose text parses; every built request is answered exactly
// once, under its own sequence number (but an empty one under a key, which
// cannot be decrypted); no notification is answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base_rpc_com.h"
#include "fake_clock.h"
#include "fuzz_quiet_runtime.h"
#include "fuzz_util.h"
#include "json_rpc.h"
#include "mem_pool.h"
#include "rpc_udp.h"
#include "sys_timer.h"
#include "uni_module.h"
#include "vexo_aes.h"

namespace
{

const u8 kKey[16] = {'s', 'e', 'r', 'v', 'e', '-', 'f', 'u', 'z', 'z', '-', 'k', 'e', 'y', '-', '1'};
constexpr unw_ip_addr kLoopback = 0x7F000001u;
constexpr size_t kMaxRecords = 32;
constexpr u32 kMaxLen = 2047;
constexpr u32 kBufSize = 4096;

// Answers with what it could read of params "v", "s" and "b".
void echo(jrpc_s *req, void *, unw_ip_addr, jrpc_s *resp)
{
    jrpc_create_response(resp, 1);
    i32 v = 0;
    if (jrpc_read_int(req, JRPC_PARAMS, "v", &v) == 0) {
        jrpc_write_int(resp, JRPC_RESULT, "v", v);
    }
    const char *s = nullptr;
    if (jrpc_read_string(req, JRPC_PARAMS, "s", &s) == 0) {
        jrpc_write_string(resp, JRPC_RESULT, "s", s);
    }
    u8 *b = nullptr;
    u16 n = 0;
    if (jrpc_read_binary(req, JRPC_PARAMS, "b", &b, &n) == 0) {
        jrpc_write_binary(resp, JRPC_RESULT, "b", b, n);
    }
}

void fail(jrpc_s *, void *, unw_ip_addr, jrpc_s *resp)
{
    jrpc_create_error(resp, 7, -5, "refused");
}

// A loopback UDP socket the endpoint's replies reach.
struct Sink {
    int fd = -1;
    u16 port = 0;
    Sink()
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int rcvbuf = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof(rcvbuf));
        fuzz::check(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0, "sink bind");
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    // Every datagram waiting now.
    std::vector<std::vector<u8>> drain() const
    {
        std::vector<std::vector<u8>> out;
        std::vector<u8> buf(65536);
        for (;;) {
            const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n < 0) {
                return out;
            }
            out.emplace_back(buf.begin(), buf.begin() + n);
        }
    }
};

struct Served {
    vexo_rpc_s rpc = {};
    const u8 *key = nullptr;
};

struct World {
    Served plain;
    Served keyed;
    Sink raw_a;
    Sink raw_b;
    Sink built;
    msg_id barrier = INVALID_MSG_ID;
};

std::atomic<int> g_barrier_seen{0};

void setup(Served &s, const u8 *key)
{
    fuzz::check(vexo_rpc_init(&s.rpc, RPC_SERVER, "127.0.0.1:0") == 0, "endpoint init");
    u32 size = kBufSize;
    vexo_rpc_control(&s.rpc, 0, &size);
    fuzz::check(s.rpc.buf_size == kBufSize, "receive buffer");
    if (key != nullptr) {
        vexo_rpc_control(&s.rpc, 2, nullptr);
        vexo_rpc_control(&s.rpc, 3, const_cast<u8 *>(key));
    }
    s.key = key;
    vexo_rpc_method_register(&s.rpc, "echo", echo, nullptr);
    vexo_rpc_method_register(&s.rpc, "fail", fail, nullptr);
}

World &world()
{
    // Never released: "cmmod" and the timer outlive every input.
    static World *w = [] {
        fuzz::quiet_runtime();
        vexo_test::fake_clock_install(1000000);
        cmmod_init();
        system_timer_init();
        auto *made = new World;
        setup(made->plain, nullptr);
        setup(made->keyed, kKey);
        fuzz::check(cmmod_reg_msgcb([](msg_entry_s *) { g_barrier_seen++; }, &made->barrier) == 0, "barrier");
        return made;
    }();
    return *w;
}

// Everything "cmmod" was given before this call has run.
void settle(World &w)
{
    const int before = g_barrier_seen.load();
    fuzz::check(cmmod_post_msg(w.barrier, nullptr, 0) == 0, "barrier post");
    while (g_barrier_seen.load() == before) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

void feed(Served &s, const u8 *bytes, u32 n, u16 from_port)
{
    if (n == 0) {
        return;
    }
    memcpy(s.rpc.buf, bytes, n);
    const i32 rc = rpc_data_recv_process(&s.rpc, kLoopback, from_port, n);
    fuzz::check(rc == 0 || rc == -1 || rc == -3, "unexpected receive result");
}

std::vector<u8> frame_of(const std::vector<u8> &text, u16 seqno, u8 type, const u8 *key)
{
    // An empty text has no cipher text: the frame goes out empty.
    std::vector<u8> payload = text;
    if (key != nullptr && !text.empty()) {
        u8 *c = nullptr;
        u32 clen = 0;
        fuzz::check(aes128_ecb_encode(text.data(), i32(text.size()), &c, &clen, key) == 0, "encrypt");
        payload.assign(c, c + clen);
        aes_free_data(c);
    }
    std::vector<u8> frame(payload.size() + BRC_OVERHEAD);
    brc_frame_write(frame.data(), seqno, type, payload.data(), u32(payload.size()), key);
    return frame;
}

u16 seq_of(const std::vector<u8> &f)
{
    return u16((f[7] << 8) | f[8]);
}

// A reply: a checked response frame whose text parses.
void check_reply(const std::vector<u8> &f, const u8 *key)
{
    fuzz::check(brc_frame_check(f.data(), u32(f.size()), key) == 0, "reply frame fails its check");
    fuzz::check(f[9] == BRC_RESPONSE, "reply is not a response frame");
    const u32 n = u32(f.size() - BRC_OVERHEAD);
    const u8 *payload = f.data() + 30;
    std::string text;
    if (key != nullptr) {
        u8 *plain = nullptr;
        u32 plain_len = 0;
        fuzz::check(n > 0 && aes128_ecb_decode(payload, i32(n), &plain, &plain_len, key) == 0,
                    "reply decrypt");
        const i32 actual = aes_get_actual_length(plain, i32(plain_len));
        fuzz::check(actual >= 0, "reply padding");
        text.assign(reinterpret_cast<char *>(plain), size_t(actual));
        aes_free_data(plain);
    } else {
        text.assign(reinterpret_cast<const char *>(payload), n);
    }
    jrpc_s h = {};
    const i32 rc = jrpc_parse(&h, text.c_str());
    fuzz::check(rc == 0 && (h.kind == JRPC_RESPONSE || h.kind == JRPC_ERROR), "reply text is not a reply");
    jrpc_delete(&h);
}

u16 g_seq = 0;

}  // namespace

namespace fuzz_target
{

void run(const u8 *data, size_t size)
{
    World &w = world();
    // Every slot of the previous input is stale now.
    vexo_test::fake_clock_advance(3000);
    fuzz::Reader in(data, size);
    Served &s = (in.byte() & 1) != 0 ? w.keyed : w.plain;
    std::map<u16, int> asked;  // sequence -> built requests not yet answered
    for (size_t r = 0; r < kMaxRecords && in.left() > 0; ++r) {
        const u8 kind = in.byte() & 3;
        u32 n = in.byte();
        n = (n | (u32(in.byte()) << 8)) & kMaxLen;
        std::vector<u8> bytes(n);
        in.bytes(bytes.data(), n, 0);
        switch (kind) {
            case 0:
                feed(s, bytes.data(), n, w.raw_a.port);
                break;
            case 3:
                feed(s, bytes.data(), n, w.raw_b.port);
                break;
            default: {
                const u16 seq = g_seq++;
                const u8 type = kind == 1 ? BRC_REQUEST : BRC_NOTIFICATION;
                const std::vector<u8> f = frame_of(bytes, seq, type, s.key);
                feed(s, f.data(), u32(f.size()), w.built.port);
                // An empty payload under a key cannot be decrypted: no answer.
                if (type == BRC_REQUEST && (s.key == nullptr || n > 0)) {
                    asked[seq]++;
                }
                break;
            }
        }
    }
    settle(w);
    for (const Sink *raw : {&w.raw_a, &w.raw_b}) {
        for (const auto &f : raw->drain()) {
            check_reply(f, s.key);
        }
    }
    for (const auto &f : w.built.drain()) {
        check_reply(f, s.key);
        auto it = asked.find(seq_of(f));
        fuzz::check(it != asked.end() && it->second > 0, "a reply nobody asked for");
        if (--it->second == 0) {
            asked.erase(it);
        }
    }
    fuzz::check(asked.empty(), "a request went unanswered");
}

void write_seeds(const std::string &dir)
{
    world();  // the runtime the encryption needs
    const std::string texts[] = {
        R"({"json_rpc":"2.0","id":3,"method":"echo","params":{"v":42,"s":"text","b":"AAECAw=="}})",
        R"({"json_rpc":"2.0","id":4,"method":"fail","params":{}})",
        R"({"json_rpc":"2.0","id":5,"method":"none","params":{}})",
        R"({"json_rpc":"2.0","id":6,"result":{"v":1}})",
        R"({"json_rpc":"2.0","method":"echo","params":{"v":1}})",
        R"({"json_rpc":"2.0","id":7,"method")",
    };
    auto record = [](std::vector<u8> &seed, u8 kind, const std::vector<u8> &bytes) {
        seed.push_back(kind);
        seed.push_back(u8(bytes.size() & 0xFF));
        seed.push_back(u8(bytes.size() >> 8));
        seed.insert(seed.end(), bytes.begin(), bytes.end());
    };
    int k = 0;
    for (u8 keyed = 0; keyed < 2; ++keyed) {
        // Each text built as a request, then as a notification.
        for (const auto &t : texts) {
            const std::vector<u8> text(t.begin(), t.end());
            std::vector<u8> seed = {keyed};
            record(seed, 1, text);
            record(seed, 2, text);
            fuzz::put_file(dir + "built" + std::to_string(k++), seed);
        }
        // A whole frame sent raw, split over two datagrams, behind garbage.
        const std::vector<u8> text(texts[0].begin(), texts[0].end());
        const std::vector<u8> f = frame_of(text, 900, BRC_REQUEST, keyed != 0 ? kKey : nullptr);
        const size_t half = f.size() / 2;
        std::vector<u8> seed = {keyed};
        record(seed, 0, {0x55, 0xAA, 0x00, 0x13});
        record(seed, 0, std::vector<u8>(f.begin(), f.begin() + long(half)));
        record(seed, 0, std::vector<u8>(f.begin() + long(half), f.end()));
        record(seed, 3, f);
        fuzz::put_file(dir + "raw" + std::to_string(k++), seed);
    }
}

}  // namespace fuzz_target
