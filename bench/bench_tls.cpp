// Handshakes per second through the TLS adapter, full and resumed, beside a
// plain mbedtls client configured the same way, against the same
// in-process mbedtls server on loopback. Each figure counts the TCP
// connect, the handshake and the close. Rounds alternate between the two
// clients and the best round of each is kept, so that a busy moment of the
// machine does not count against one side only.
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "../tests/mid_tls/mbedtls_peer.h"
#include "bench_calls.h"
#include "vexo_hal.h"
#include "vexo_settings.h"
#include "vexo_tls.h"

namespace {

using vexo_test::MbedtlsPeer;
using vexo_test::MbedtlsPlainClient;

constexpr int kRounds = 12;
constexpr int kFullPerRound = 25;
constexpr int kResumedPerRound = 200;

int tcp_connect(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        return -1;
    }
    vexo_test::peer_detail::no_delay(fd);
    return fd;
}

int send_cb(void *ctx, const unsigned char *buf, size_t len)
{
    const ssize_t n = send(*static_cast<int *>(ctx), buf, len, MSG_NOSIGNAL);
    return n >= 0 ? static_cast<int>(n) : MBEDTLS_ERR_NET_SEND_FAILED;
}

int recv_cb(void *ctx, unsigned char *buf, size_t len)
{
    const ssize_t n = recv(*static_cast<int *>(ctx), buf, len, 0);
    return n >= 0 ? static_cast<int>(n) : MBEDTLS_ERR_NET_RECV_FAILED;
}

bool adapter_handshake(uint16_t port, bool resume)
{
    if (!resume) {
        vexo_tls_clear_session("localhost");
    }
    int fd = tcp_connect(port);
    tls_conn_s *conn = nullptr;
    const i32 ret = vexo_tls_connect(&conn, "localhost", port, 1, &fd, send_cb, recv_cb, fd, 10);
    if (conn != nullptr) {
        vexo_tls_disconnect(conn);
    }
    close(fd);
    return ret == 0;
}

class PlainRunner
{
   public:
    PlainRunner() { mbedtls_ssl_session_init(&saved_); }
    ~PlainRunner() { mbedtls_ssl_session_free(&saved_); }

    bool handshake(uint16_t port, bool resume)
    {
        auto offer = [this](mbedtls_ssl_context *ssl) { mbedtls_ssl_set_session(ssl, &saved_); };
        const int ret =
            resume ? client_.connect(port, "localhost", offer) : client_.connect(port, "localhost");
        if (ret == 0 && !resume) {
            mbedtls_ssl_session_free(&saved_);
            mbedtls_ssl_get_session(client_.ssl(), &saved_);
        }
        client_.close();
        return ret == 0;
    }

   private:
    MbedtlsPlainClient client_;
    mbedtls_ssl_session saved_;
};

// Handshakes per second of one round, or 0 when one failed.
template <typename Fn>
double round_rate(int count, Fn handshake)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        if (!handshake()) {
            return 0;
        }
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return count / took.count();
}

void report(const char *kind, double adapter, double plain)
{
    printf("%-8s adapter %8.1f/s   plain mbedtls %8.1f/s   adapter cost %+5.1f %%\n", kind, adapter, plain,
           plain > 0 ? (plain / adapter - 1.0) * 100.0 : 0.0);
    const std::string figure = std::string("TLS handshakes ") + kind + " (best round)";
    bench::table_row(figure.c_str(), adapter, "/s", plain, "plain mbedtls", adapter > 0 && plain > 0 ? adapter / plain : 0,
                     kRounds);
}

}  // namespace

int main()
{
    // The test PKI's path is built from __FILE__, which is relative to the
    // build directory when the compiler was given relative paths (a shared
    // compiler cache does that): look from there, wherever this was started.
    if (vexo_test::pki_path("ca.pem")[0] != '/' && chdir(BENCH_BUILD_DIR) != 0) {
        fprintf(stderr, "no build directory %s\n", BENCH_BUILD_DIR);
        return 1;
    }
    vexo_os_intf_init();
    vexo_tls_init(nullptr);
    vexo_settings_set("tls.builtin_ca", vexo_test::read_text(vexo_test::pki_path("ca.pem")).c_str());
    MbedtlsPeer peer;
    PlainRunner plain;
    if (!peer.ok() || !adapter_handshake(peer.port(), false) || !plain.handshake(peer.port(), false)) {
        fprintf(stderr, "set-up failed\n");
        return 1;
    }
    const uint16_t port = peer.port();
    double best[4] = {};
    for (int r = 0; r < kRounds; ++r) {
        const double rates[4] = {
            round_rate(kFullPerRound, [&] { return adapter_handshake(port, false); }),
            round_rate(kFullPerRound, [&] { return plain.handshake(port, false); }),
            round_rate(kResumedPerRound, [&] { return adapter_handshake(port, true); }),
            round_rate(kResumedPerRound, [&] { return plain.handshake(port, true); }),
        };
        for (int k = 0; k < 4; ++k) {
            if (rates[k] == 0) {
                fprintf(stderr, "a handshake failed\n");
                return 1;
            }
            best[k] = std::max(best[k], rates[k]);
        }
    }
    printf("TLS 1.2 ECDHE-RSA handshakes on loopback, best of %d rounds (server resumed %d)\n", kRounds,
           peer.resumed());
    report("full", best[0], best[1]);
    report("resumed", best[2], best[3]);
    return 0;
}
