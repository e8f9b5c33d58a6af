// Session-key exchange on loopback: the library's initiator engine against
// its responder on TCP 6682 (run by the LAN control server's thread), beside
// a bare TCP connection carrying the same three messages (62 bytes, 94
// back, 78 and the server's close) to a plain echo of the same shape, in
// one run, alternating which goes first. Prints p50/p99 of each and the
// ratio. Runs in a network namespace of its own (as root).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_runtime.h"
#include "bench_socket.h"
#include "gw_intf.h"
#include "lan_key_exch.h"
#include "lan_pro_cntl.h"
#include "sys_timer.h"
#include "uni_base.h"
#include "uni_log.h"
#include "uni_module.h"
#include "vexo_hal.h"
#include "vexo_settings.h"

namespace
{

using Clock = std::chrono::steady_clock;
// Sixteen raw bytes with no terminator. The responder's init and each initiator session get this
// same array, so both ends start from one pre-shared key.
constexpr u8 kPsk[16] = {'B', 'E', 'N', 'C', 'H', '-', 'p', 's', 'k', '-', '0', '1', '2', '3', '4', '5'};
constexpr uint16_t kBarePort = 7682;

// Guards g_last_key, which the responder's callback writes and exchange_once reads on the main
// thread.
std::mutex g_mu;
u8 g_last_key[16];
std::atomic<u32> g_done{0};

void on_result(const char *, u8 phase, i32 result, const u8 *key, u32)
{
    // Other phases and failed results leave the key and the count alone. The count rises after the
    // copy and under the same lock, so a reader holding g_mu sees the key that belongs to the
    // count.
    if (phase == 2 && result == 0) {
        std::lock_guard<std::mutex> l(g_mu);
        memcpy(g_last_key, key, 16);
        g_done++;
    }
}

// The bare peer: 62 in, 94 out, 78 in, close.
class Bare
{
   public:
    Bare()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(kBarePort);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
        listen(fd_, 5);
        // Serves one connection at a time, until accept fails once the destructor shuts the
        // listening socket down.
        t_ = std::thread([this] {
            for (;;) {
                const int c = accept(fd_, nullptr, nullptr);
                if (c < 0) {
                    return;
                }
                int one = 1;
                setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                u8 buf[128];
                if (bench::read_exact(c, buf, 62)) {
                    memset(buf, 0x44, 94);
                    send(c, buf, 94, 0);
                    // The last message is read before the close: closing a TCP socket with unread
                    // data sends a reset, and the client would then see an error instead of the
                    // clean end it checks for.
                    bench::read_exact(c, buf, 78);
                }
                close(c);
            }
        });
    }
    ~Bare()
    {
        // On Linux the shutdown wakes a thread blocked in accept, which close alone does not do;
        // without it the join could wait forever.
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        t_.join();
    }

   private:
    int fd_ = -1;
    std::thread t_;
};

bool bare_once()
{
    const int fd = bench::connect_loopback(kBarePort);
    if (fd < 0) {
        return false;
    }
    u8 buf[128];
    memset(buf, 0x33, sizeof(buf));
    // The buffer is prefilled with 0x33, so 0x44 in byte 93, the last of the 94, can only come
    // from the server's reply.
    bool ok = send(fd, buf, 62, 0) == 62 && bench::read_exact(fd, buf, 94) && buf[93] == 0x44 &&
              send(fd, buf, 78, 0) == 78;
    // Waits for the server's close, so the timed span covers the whole connection; a return of 0
    // is the orderly end.
    ok = ok && recv(fd, buf, sizeof(buf), 0) == 0;
    close(fd);
    return ok;
}

bool exchange_once()
{
    const int fd = bench::connect_loopback(LAN_KEY_EXCH_PORT);
    if (fd < 0) {
        return false;
    }
    // Taken before the first message, so that exactly one new success must be reported by the end.
    // This relies on exchanges running one at a time.
    const u32 before = g_done.load();
    lan_key_exch_s *x = nullptr;
    // The chain stops at the first step that fails, and the session and socket are still released
    // below.
    bool ok = lan_key_exch_session_alloc(0, fd, kPsk, &x) == 0 && lan_key_exch_send_randA_msg(x) == 0 &&
              lan_key_exch_on_data_recv(x) == 0 && lan_key_exch_on_data_recv(x) == 0;
    u8 key[16];
    ok = ok && lan_key_exch_get_session_key(x, key) == 0;
    // The responder reported before it closed: the same key.
    if (ok) {
        std::lock_guard<std::mutex> l(g_mu);
        ok = g_done.load() == before + 1 && memcmp(key, g_last_key, 16) == 0;
    }
    lan_key_exch_session_free(x);
    close(fd);
    return ok;
}

}  // namespace

int main()
{
    if (!bench::own_network("bench_cluster_kx")) {
        return 1;
    }
    bench::gateway_runtime();
    gw_nw_status_set_override(2);
    vexo_settings_set("lan.select_timeout_ms", "1000");
    if (lan_key_exch_nodeB_init(on_result, kPsk) != 0 || lan_pro_cntl_init(0) != 0) {
        fprintf(stderr, "responder did not start\n");
        return 1;
    }
    Bare bare;
    // Up to 200 tries 20 ms apart, about 4 seconds. If the port never opens, the run goes on and
    // its exchanges count as failures.
    for (int i = 0; i < 200; ++i) {
        const int fd = bench::connect_loopback(LAN_KEY_EXCH_PORT);
        if (fd >= 0) {
            close(fd);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The probe's connection was dropped unanswered; warm both paths.
    for (int i = 0; i < 50; ++i) {
        exchange_once();
        bare_once();
    }
    constexpr int kRounds = 20;
    constexpr int kPerRound = 100;
    std::vector<double> kx;
    std::vector<double> tcp;
    int failures = 0;
    // A failed run's time is kept as well, so each side ends with 20 x 100 = 2000 samples;
    // failures show only in the count and the exit code.
    auto timed = [&](bool (*fn)(), std::vector<double> &out) {
        for (int i = 0; i < kPerRound; ++i) {
            const auto t0 = Clock::now();
            if (!fn()) {
                failures++;
            }
            out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
    };
    for (int r = 0; r < kRounds; ++r) {
        if (r % 2 == 0) {
            timed(exchange_once, kx);
            timed(bare_once, tcp);
        } else {
            timed(bare_once, tcp);
            timed(exchange_once, kx);
        }
    }
    // With 2000 samples, p50 reads sorted index 999 (0.5 x 1999, truncated) and p99 index 1979.
    printf("key exchange (library initiator and responder), %zu runs: p50 %.0f us, p99 %.0f us\n", kx.size(),
           bench::percentile(kx, 0.5), bench::percentile(kx, 0.99));
    printf("bare TCP, connect and the same three messages, %zu runs: p50 %.0f us, p99 %.0f us\n", tcp.size(),
           bench::percentile(tcp, 0.5), bench::percentile(tcp, 0.99));
    printf("ratio exchange/bare: p50 %.2f, p99 %.2f; target p99 under 50000 us: %s; failures %d\n",
           bench::percentile(kx, 0.5) / bench::percentile(tcp, 0.5),
           bench::percentile(kx, 0.99) / bench::percentile(tcp, 0.99),
           bench::percentile(kx, 0.99) < 50000 ? "met" : "missed", failures);
    // The table wants the peer's time over the library's, the inverse of the ratio printed above:
    // 400 us against 100 us prints 4.00 there and 0.25 here.
    bench::table_row("cluster key exchange p50", bench::percentile(kx, 0.5), "us", bench::percentile(tcp, 0.5),
                     "bare TCP, same three messages", bench::percentile(tcp, 0.5) / bench::percentile(kx, 0.5), kRounds);
    // Missing the 50000 us target does not change the exit code; only failed runs do.
    return failures == 0 ? 0 : 1;
}
