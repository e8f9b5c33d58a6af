// The RPC stack on loopback, compared with the bare work it stands for:
//
// 1. Frames of 64 B and 1 KiB payload: build+HMAC (a notification through
//    the frame layer to a send hook) beside the same bytes framed by hand
//    with mbedtls; reassemble+check (the receive path up to the post on
//    "cmmod") beside a hand-made copy, sum and HMAC check of the same frame.
//    Time per frame and the library's allocations per frame (target: one
//    each way).
// 2. An encrypted synchronous call, client and server endpoints each with
//    its receive thread and "cmmod", beside a bare UDP echo of a datagram of
//    the request frame's size: p50/p99 and the ratio (target: p50 under
//    5 ms).
// 3. 10,000 more calls: the resident set before and after.
//
// Blocks alternate which side goes first; every result is checked inside
// the timed loop.
#include <arpa/inet.h>
#include <mbedtls/md.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base_rpc_com.h"
#include "bench_runtime.h"
#include "json_rpc.h"
#include "mem_pool.h"
#include "rpc_udp.h"
#include "vexo_aes.h"

namespace
{

using Clock = std::chrono::steady_clock;

const u8 kKey[16] = {'b', 'e', 'n', 'c', 'h', '-', 'r', 'p', 'c', '-', 'k', 'e', 'y', '-', '0', '1'};
constexpr int kBlocks = 20;
constexpr int kPerBlock = 250;

using bench::check;
using bench::fail;
using bench::percentile;

// ---- 1. frames ----------------------------------------------------------------------

// The frame layer's send hook: the frame is checked and dropped.
std::atomic<u32> g_sent_len{0};
// Runs inside rpc_client_call_notify_to, so the caller can read g_sent_len as soon as that call
// returns. A frame without the 0x55 0xAA mark, or with another type in byte 9, gets -1.
i32 send_hook(brc_hand_s *, const char *, u16, const u8 *frame, u32 len)
{
    g_sent_len = len;
    return frame[0] == 0x55 && frame[1] == 0xAA && frame[9] == BRC_NOTIFICATION ? 0 : -1;
}

// Shared by the thread that posts frames and the one that runs recv_hook, hence atomics.
// g_expect_len has to be set before the first frame is posted, because the hook compares every
// payload length with it.
std::atomic<u32> g_delivered{0};
std::atomic<u32> g_delivered_bad{0};
std::atomic<u32> g_expect_len{0};
void recv_hook(brc_hand_s *, const brc_msg_s *, const u8 *, u32 len, u16, const u8 *key, u8)
{
    if (len != g_expect_len.load() || key == nullptr) {
        g_delivered_bad++;
    }
    // Counted last, after any bad mark, so that a waiter who sees the full count also sees every
    // mismatch among those frames.
    g_delivered++;
}

// HMAC-SHA256 under kKey with a context made and freed for each call. The chain stops at the first
// step that fails, and the context is freed either way.
bool hmac(const u8 *data, size_t n, u8 out[32])
{
    mbedtls_md_context_t ctx;
    mbedtls_md_init(&ctx);
    // The final argument 1 asks mbedtls for the HMAC state as well as the hash;
    // mbedtls_md_hmac_starts needs it.
    const bool ok = mbedtls_md_setup(&ctx, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1) == 0 &&
                    mbedtls_md_hmac_starts(&ctx, kKey, 16) == 0 &&
                    mbedtls_md_hmac_update(&ctx, data, n) == 0 && mbedtls_md_hmac_finish(&ctx, out) == 0;
    mbedtls_md_free(&ctx);
    return ok;
}

u16 sum16(const u8 *p, size_t n)
{
    u32 s = 0;
    for (size_t i = 0; i < n; ++i) {
        s += p[i];
    }
    // Only the low 16 bits are kept: a byte total of 65,540 comes out as 4.
    return u16(s);
}

// The frame written by hand: header, payload, HMAC and sum.
bool bare_build(u8 *out, const std::vector<u8> &payload, u16 seq)
{
    const size_t n = payload.size();
    // Counts the bytes from offset 7 to the end of the payload: 30 header bytes less the first 7
    // is 23. A 64-byte payload gives 87. The HMAC and the sum that follow are not included.
    const u32 len = u32(n + 23);
    // The buffer is reused from call to call, and bytes 2 and 10 to 29 are not written below, so
    // they must be cleared here. Both the sum and the HMAC cover them.
    memset(out, 0, 30);
    out[0] = 0x55;
    out[1] = 0xAA;
    out[3] = u8(len >> 24);
    out[4] = u8(len >> 16);
    out[5] = u8(len >> 8);
    out[6] = u8(len);
    out[7] = u8(seq >> 8);
    out[8] = u8(seq);
    out[9] = BRC_NOTIFICATION;
    memcpy(out + 30, payload.data(), n);
    // The sum covers header and payload only, so it can be written before the HMAC exists. It
    // lands behind the 32 HMAC bytes, high byte first; for 64 payload bytes the HMAC starts at 94
    // and the sum at 126.
    const u16 s = sum16(out, 30 + n);
    out[30 + n + 32] = u8(s >> 8);
    out[30 + n + 33] = u8(s);
    return hmac(out, 30 + n, out + 30 + n);
}

// The frame checked by hand: copied out of the datagram (a reassembly
// buffer), summed, its HMAC computed and compared.
bool bare_check(const std::vector<u8> &frame)
{
    std::vector<u8> body(frame.begin(), frame.end());
    // Drops the 32 HMAC bytes and 2 sum bytes at the end. The frame must be at least 34 bytes
    // long, or this unsigned subtraction wraps.
    const size_t covered = body.size() - 34;
    const u16 s = u16((body[covered + 32] << 8) | body[covered + 33]);
    u8 mac[32];
    // The cheap sum is compared first; the HMAC is computed only when it matches.
    return sum16(body.data(), covered) == s && hmac(body.data(), covered, mac) &&
           memcmp(mac, body.data() + covered, 32) == 0;
}

struct Timed {
    const char *name;
    std::vector<double> us;  // per call, per block
};

// Alternating blocks of calls; fn(i) must return true.
template <typename A, typename B>
void alternate(Timed &ta, A a, Timed &tb, B b, int per_block)
{
    for (int blk = 0; blk < kBlocks; ++blk) {
        for (int side = 0; side < 2; ++side) {
            const bool first_a = blk % 2 == 0;
            // Even blocks run a then b, odd blocks b then a, so a steady drift in machine speed
            // does not favour one side.
            const bool run_a = (side == 0) == first_a;
            const auto t0 = Clock::now();
            for (int i = 0; i < per_block; ++i) {
                if (!(run_a ? a(i) : b(i))) {
                    fail(run_a ? ta.name : tb.name);
                }
            }
            // One clock pair covers the whole block, so its cost is spread over per_block calls.
            // The price is that only the block's mean is known, not the spread of single calls.
            const double us =
                std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / per_block;
            (run_a ? ta : tb).us.push_back(us);
        }
    }
}

void print_pair(const Timed &lib, const Timed &bare, u64 allocs)
{
    // The median of the kBlocks block means, so a few blocks disturbed by other work do not move
    // the figure.
    const double l = bench::median(lib.us);
    const double b = bench::median(bare.us);
    printf("  %-22s %8.2f us/frame  allocations %llu\n", lib.name, l,
           static_cast<unsigned long long>(allocs));
    printf("  %-22s %8.2f us/frame\n", bare.name, b);
    printf("  ratio library/bare %.2f\n", l / b);
}

// Waits (untimed) until cmmod has delivered every posted frame.
void wait_delivered(u32 posted)
{
    // Both numbers are running totals over all blocks, so posted must include every frame handed
    // in since g_delivered was last zeroed.
    while (g_delivered.load() < posted) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    check(g_delivered_bad.load() == 0, "a delivered frame was wrong");
}

void frames(size_t n)
{
    printf("frames of %zu payload bytes\n", n);
    std::vector<u8> payload(n);
    for (size_t i = 0; i < n; ++i) {
        // Gives 3, 10, 17 and so on. As 7 is odd, any 256 neighbouring bytes all differ, so a
        // shifted or swapped byte changes the frame.
        payload[i] = u8(i * 7 + 3);
    }
    brc_hand_s *send = nullptr;
    brc_hand_s *recv = nullptr;
    check(cr_and_init_brc_hand(send_hook, nullptr, &send) == 0, "send handle");
    check(cr_and_init_brc_hand(send_hook, recv_hook, &recv) == 0, "receive handle");

    // Build+HMAC.
    std::vector<u8> out(n + BRC_OVERHEAD);
    Timed lib_build{"library build+HMAC", {}};
    Timed bare_build_t{"bare build+HMAC", {}};
    alternate(
        lib_build,
        [&](int) {
            return rpc_client_call_notify_to(send, "127.0.0.1", 6608, payload.data(), u32(n), kKey) == 0 &&
                   g_sent_len.load() == n + BRC_OVERHEAD;
        },
        bare_build_t, [&](int i) { return bare_build(out.data(), payload, u16(i)); }, 400);
    // Counted after the timed blocks, so allocations made only on the first calls are already
    // behind.
    const u64 build_allocs = bench::allocations_per_call([&] {
        check(rpc_client_call_notify_to(send, "127.0.0.1", 6608, payload.data(), u32(n), kKey) == 0, "send");
    });
    print_pair(lib_build, bare_build_t, build_allocs);

    // Reassemble+check, one whole frame per datagram.
    std::vector<u8> frame(n + BRC_OVERHEAD);
    brc_frame_write(frame.data(), 7, BRC_NOTIFICATION, payload.data(), u32(n), kKey);
    // Shows that the bare side does the same work: with sequence number 7 on both sides the two
    // frames must match in every byte, HMAC and sum included. It also fixes the length, as vector
    // equality compares sizes.
    check(bare_build(out.data(), payload, 7) && out == frame, "the hand-made frame differs");
    g_expect_len = u32(n);
    g_delivered = 0;
    u32 posted = 0;
    Timed lib_check{"library reassemble+check", {}};
    Timed bare_check_t{"bare copy+check", {}};
    // Per block: the cmmod queue is emptied between blocks, untimed.
    for (int blk = 0; blk < kBlocks; ++blk) {
        for (int side = 0; side < 2; ++side) {
            const bool lib_side = (side == 0) == (blk % 2 == 0);
            const auto t0 = Clock::now();
            for (int i = 0; i < 400; ++i) {
                const bool ok = lib_side ? brc_data_recv_process_from(recv, "127.0.0.1", 6608, frame.data(),
                                                                      u32(frame.size()), kKey) == 0
                                         : bare_check(frame);
                check(ok, lib_side ? lib_check.name : bare_check_t.name);
            }
            const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / 400;
            if (lib_side) {
                posted += 400;
                lib_check.us.push_back(us);
                // Drained after the clock has been read, so delivery is left out of the figure and
                // a bare block that follows does not compete with leftover callbacks.
                wait_delivered(posted);
            } else {
                bare_check_t.us.push_back(us);
            }
        }
    }
    const u64 check_allocs = bench::allocations_per_call([&] {
        check(brc_data_recv_process_from(recv, "127.0.0.1", 6608, frame.data(), u32(frame.size()), kKey) == 0,
              "receive");
        // Counted inside the lambda because the number of times the helper runs it is its own
        // affair; the wait below needs the exact total.
        ++posted;
    });
    wait_delivered(posted);
    print_pair(lib_check, bare_check_t, check_allocs);
}

// ---- 2. sync call against a bare UDP echo -------------------------------------------------

// A UDP socket on a free loopback port.
int bound_udp(u16 *port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0 from the initialiser, which makes bind choose a free one; getsockname then
    // reads back which.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

u16 free_udp_port()
{
    u16 port = 0;
    // Closed again at once, since only the number is wanted: calls() puts it into the host string
    // for both endpoints.
    close(bound_udp(&port));
    return port;
}

void echo_method(jrpc_s *req, void *, unw_ip_addr, jrpc_s *resp)
{
    // Stays 0 if the parameter cannot be read. The caller sends values from 1,000,000 up, so such
    // a reply fails its comparison.
    i32 v = 0;
    jrpc_read_int(req, JRPC_PARAMS, "v", &v);
    jrpc_create_response(resp, 1);
    jrpc_write_int(resp, JRPC_RESULT, "v", v);
}

jrpc_s echo_request(i32 v)
{
    jrpc_s r = {};
    jrpc_create_request(&r, "echo", 1);
    jrpc_write_int(&r, JRPC_PARAMS, "v", v);
    return r;
}

// The size of the encrypted request frame for value v.
size_t request_frame_size(i32 v)
{
    jrpc_s r = echo_request(v);
    char *text = jrpc_print(&r);
    jrpc_delete(&r);
    const size_t n = strlen(text);
    Free(text);
    // Block padding adds 1 to 16 bytes, so a text that already fills its blocks grows by a whole
    // one: 50 bytes become 64, and 64 become 80. The frame's fixed overhead comes on top.
    return (n / 16 + 1) * 16 + BRC_OVERHEAD;
}

// A thread answering every datagram with itself.
class UdpEcho
{
   public:
    UdpEcho()
    {
        // The socket and port must be set before the thread starts, because the thread uses fd_ at
        // once and port() may be called as soon as the constructor returns.
        fd_ = bound_udp(&port_);
        thread_ = std::thread([this] {
            std::vector<u8> buf(2048);
            for (;;) {
                sockaddr_in from{};
                socklen_t flen = sizeof(from);
                const ssize_t n =
                    recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &flen);
                // Zero or an error is how recvfrom reports the shutdown made by the destructor. An
                // empty datagram would end the thread too.
                if (n <= 0 || stop_) {
                    return;
                }
                sendto(fd_, buf.data(), size_t(n), 0, reinterpret_cast<sockaddr *>(&from), flen);
            }
        });
    }
    ~UdpEcho()
    {
        // The order matters: the flag is set first, shutdown then wakes the blocked recvfrom, and
        // the descriptor is closed only after the join, so the thread cannot touch a closed or
        // reused number.
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    u16 port() const { return port_; }

   private:
    int fd_;
    u16 port_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class UdpClient
{
   public:
    explicit UdpClient(u16 port)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        // Connecting a UDP socket sends nothing; it fixes the peer, so plain send and recv work
        // and datagrams from other addresses are not delivered here.
        connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        // A lost datagram makes recv return -1 after two seconds, and round_trip then returns
        // false instead of hanging the benchmark.
        timeval tv{2, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~UdpClient() { close(fd_); }
    bool round_trip(const std::vector<u8> &out, std::vector<u8> &in)
    {
        if (send(fd_, out.data(), out.size(), 0) != ssize_t(out.size())) {
            return false;
        }
        const ssize_t n = recv(fd_, in.data(), in.size(), 0);
        return n == ssize_t(out.size()) && memcmp(in.data(), out.data(), out.size()) == 0;
    }

   private:
    int fd_;
};

bool rpc_call(vexo_rpc_s *client, i32 v)
{
    jrpc_s req = echo_request(v);
    jrpc_s resp = {};
    const i32 rc = vexo_rpc_call_sync(client, &req, &resp, 2);
    // Starts at a value that is never sent, so an unread result cannot pass as an echo. The
    // response is deleted on success and failure alike.
    i32 got = -1;
    const bool ok = rc == 0 && jrpc_read_int(&resp, JRPC_RESULT, "v", &got) == 0 && got == v;
    jrpc_delete(&resp);
    return ok;
}

long rss_kib()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // A prefix test: rfind from position 0 can match only at the start of the line. The number
        // follows the 6 characters of the label, and strtol skips the blanks before it and stops
        // at the unit.
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

void calls()
{
    // Static storage keeps the endpoints in place after calls() returns, as their receive threads
    // may still be using them.
    static vexo_rpc_s server;
    static vexo_rpc_s client;
    const std::string host = "127.0.0.1:" + std::to_string(free_udp_port());
    check(vexo_rpc_init(&server, RPC_SERVER, host.c_str()) == 0, "server endpoint");
    check(vexo_rpc_init(&client, RPC_CLIENT, host.c_str()) == 0, "client endpoint");
    for (vexo_rpc_s *e : {&server, &client}) {
        vexo_rpc_control(e, 2, nullptr);
        vexo_rpc_control(e, 3, const_cast<u8 *>(kKey));
        u32 size = 2048;
        vexo_rpc_control(e, 0, &size);
    }
    // Registered before the receive threads run, so no request can arrive while the method is
    // still unknown.
    check(vexo_rpc_method_register(&server, "echo", echo_method, nullptr) == 0, "method");
    check(vexo_rpc_run(&server, 8192, 4) == 0 && vexo_rpc_run(&client, 8192, 4) == 0, "receive threads");

    constexpr i32 kValue = 1000000;  // values from here on have the same printed width
    const size_t size = request_frame_size(kValue);
    UdpEcho echo;
    UdpClient udp(echo.port());
    std::vector<u8> out(size, 0x5A);
    // The 16 spare bytes let a reply that is too long show up as a wrong size; in an exact buffer
    // it would be cut to fit.
    std::vector<u8> in(size + 16);
    for (int i = 0; i < 200; ++i) {
        check(rpc_call(&client, kValue + i) && udp.round_trip(out, in), "warm-up");
    }
    std::vector<double> rpc_us;
    std::vector<double> udp_us;
    // Raised before each call: the timed blocks send 1,000,001 to 1,005,000 and the last loop goes
    // on to 1,015,000, all seven digits wide.
    i32 v = kValue;
    for (int blk = 0; blk < kBlocks; ++blk) {
        for (int side = 0; side < 2; ++side) {
            const bool rpc_side = (side == 0) == (blk % 2 == 0);
            for (int i = 0; i < kPerBlock; ++i) {
                // Each call is timed by itself here, unlike the frame blocks, because percentiles
                // need single samples: 20 blocks of 250 give 5,000 a side, about 50 of them above
                // p99.
                const auto t0 = Clock::now();
                const bool ok = rpc_side ? rpc_call(&client, ++v) : udp.round_trip(out, in);
                const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
                check(ok, rpc_side ? "encrypted call" : "UDP echo");
                (rpc_side ? rpc_us : udp_us).push_back(us);
            }
        }
    }
    printf("encrypted sync call (%zu-byte request frame) beside a bare UDP echo of that size\n", size);
    printf("  %-22s p50 %8.1f us  p99 %8.1f us\n", "sync call", percentile(rpc_us, 0.5),
           percentile(rpc_us, 0.99));
    printf("  %-22s p50 %8.1f us  p99 %8.1f us\n", "UDP echo", percentile(udp_us, 0.5),
           percentile(udp_us, 0.99));
    printf("  ratio call/echo p50 %.2f  p99 %.2f\n", percentile(rpc_us, 0.5) / percentile(udp_us, 0.5),
           percentile(rpc_us, 0.99) / percentile(udp_us, 0.99));

    // Read after the warm-up and the timed calls, so memory taken once at the start is already
    // counted. The loop stores no samples, so growth does not come from the benchmark's own
    // vectors.
    const long before = rss_kib();
    for (int i = 0; i < 10000; ++i) {
        check(rpc_call(&client, ++v), "encrypted call");
    }
    const long after = rss_kib();
    printf("10000 more calls: resident set %ld KiB before, %ld KiB after (%+ld KiB)\n", before, after,
           after - before);
}

}  // namespace

int main()
{
    bench::counted_runtime();
    frames(64);
    frames(1024);
    calls();
    return 0;
}
