// The LAN control server's round trips on loopback: the heartbeat (a
// 24-byte frame answered by a 28-byte one) beside a bare select-based echo
// server answering the same frame with the same reply, and a DP query of
// the bound gateway device (decrypted under the local key, looked up, its
// stored values answered encrypted) beside the same echo. Blocks alternate
// which side goes first; every reply is checked inside the timed loop, the
// query's down to the values it carries. Targets: heartbeat p50 at most 1.5x the echo's, query p99 under
// 2 ms.
//
// The control server's port is fixed: the program moves into a network
// namespace of its own first (run it as root).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_calls.h"
#include "bench_runtime.h"
#include "bench_socket.h"
#include "gw_dev_priv.h"
#include "gw_intf.h"
#include "lan_client.h"
#include "lan_pro_cntl.h"
#include "sf_mqc_ops.h"
#include "smart_frame.h"
#include "sys_timer.h"
#include "uni_base.h"
#include "uni_log.h"
#include "uni_module.h"
#include "vexo_hal.h"
#include "vexo_settings.h"

namespace
{

using lan_client::Bytes;
using Clock = std::chrono::steady_clock;

constexpr int kBlocks = 20;
constexpr int kPerBlock = 250;

// The bare echo: one select loop answering every 24-byte request with a
// fixed 28-byte frame.
class Echo
{
   public:
    Echo()
    {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        listen(listen_, 5);
        socklen_t len = sizeof(a);
        getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        reply_ = lan_client::gw_frame(0, 9, 0, {});
        thread_ = std::thread([this] { run(); });
    }
    ~Echo()
    {
        stop_ = true;
        shutdown(listen_, SHUT_RDWR);
        thread_.join();
        close(listen_);
    }
    uint16_t port() const { return port_; }

   private:
    void run()
    {
        std::vector<int> clients;
        while (!stop_) {
            fd_set rd;
            FD_ZERO(&rd);
            FD_SET(listen_, &rd);
            int maxfd = listen_;
            for (int c : clients) {
                FD_SET(c, &rd);
                maxfd = std::max(maxfd, c);
            }
            timeval tv{0, 100000};
            if (select(maxfd + 1, &rd, nullptr, nullptr, &tv) <= 0) {
                continue;
            }
            if (FD_ISSET(listen_, &rd)) {
                const int c = accept(listen_, nullptr, nullptr);
                if (c >= 0) {
                    clients.push_back(c);
                }
            }
            for (int c : clients) {
                uint8_t req[24];
                if (FD_ISSET(c, &rd) && bench::read_exact(c, req, sizeof(req))) {
                    send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
                }
            }
        }
        for (int c : clients) {
            close(c);
        }
    }
    int listen_;
    uint16_t port_;
    Bytes reply_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

constexpr char kGwId[] = "gw00000000000001";
constexpr char kLocalKey[] = "0123456789abcdef";
constexpr char kSchema[] = R"([{"id":1,"mode":"rw","property":{"type":"bool"}},)"
                           R"({"id":2,"mode":"rw","property":{"type":"value","min":0,"max":100}}])";
constexpr char kValues[] = R"({"1":true,"2":35})";

struct Side {
    const char *name;
    int fd;
    Bytes request;
    uint32_t reply_type;
    std::vector<double> us;
    // The text the reply's decrypted payload must hold (none: no payload
    // check).
    const char *expect = nullptr;
};

// The gateway activated with a local key, its device bound with a schema
// and holding values.
bool bound_gateway()
{
    if (!bench::dp_engine_over_instant_cloud()) {
        return false;
    }
    bench::activated_gateway(kGwId, kLocalKey);
    dev_desc_if_s d{};
    strncpy(d.id, kGwId, sizeof(d.id) - 1);
    strncpy(d.s_id, "sch", sizeof(d.s_id) - 1);
    d.bind = 1;
    return __gw_lc_bind_device(&d, kSchema, 1) == 0 && sf_obj_dp_report_async(nullptr, kValues, 1) == 0;
}

// One request and its reply, checked; false with the reason in *why.
bool exchange(Side &s, std::string *why)
{
    const auto t0 = Clock::now();
    send(s.fd, s.request.data(), s.request.size(), MSG_NOSIGNAL);
    uint8_t head[16];
    if (!bench::read_exact(s.fd, head, sizeof(head))) {
        *why = "connection lost";
        return false;
    }
    const uint32_t total =
        ((uint32_t(head[12]) << 24) | (uint32_t(head[13]) << 16) | (uint32_t(head[14]) << 8) | head[15]) + 16;
    std::vector<uint8_t> frame(head, head + 16);
    frame.resize(total);
    if (!bench::read_exact(s.fd, frame.data() + 16, total - 16)) {
        *why = "connection lost";
        return false;
    }
    s.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    lan_client::GwFrame f;
    if (lan_client::parse_gw_frame(frame.data(), frame.size(), &f) != frame.size() || f.type != s.reply_type ||
        f.ret != 0 || !f.crc_ok) {
        *why = "wrong reply";
        return false;
    }
    if (s.expect != nullptr) {
        const std::string text =
            lan_client::json_of(lan_client::decrypt(lan_client::text_key(kLocalKey), f.payload));
        if (text.find(s.expect) == std::string::npos) {
            *why = "a reply without the device's values: " + text;
            return false;
        }
    }
    return true;
}

void round_trip(Side &s)
{
    std::string why;
    if (!exchange(s, &why)) {
        fprintf(stderr, "%s: %s\n", s.name, why.c_str());
        exit(1);
    }
}

void compare(Side &a, Side &b)
{
    for (int blk = 0; blk < kBlocks; ++blk) {
        Side &first = blk % 2 == 0 ? a : b;
        Side &second = blk % 2 == 0 ? b : a;
        for (int i = 0; i < kPerBlock; ++i) {
            round_trip(first);
        }
        for (int i = 0; i < kPerBlock; ++i) {
            round_trip(second);
        }
    }
    printf("%-10s p50 %7.1f us  p99 %7.1f us\n", a.name, bench::percentile(a.us, 0.5),
           bench::percentile(a.us, 0.99));
    printf("%-10s p50 %7.1f us  p99 %7.1f us\n", b.name, bench::percentile(b.us, 0.5),
           bench::percentile(b.us, 0.99));
    printf("ratio %s/%s p50 %.2f\n", a.name, b.name,
           bench::percentile(a.us, 0.5) / bench::percentile(b.us, 0.5));
    const std::string figure = std::string("LAN ") + a.name + " round trip p50";
    bench::table_row(figure.c_str(), bench::percentile(a.us, 0.5), "us", bench::percentile(b.us, 0.5),
                     "bare select echo", bench::percentile(b.us, 0.5) / bench::percentile(a.us, 0.5), kBlocks);
}

}  // namespace

int main()
{
    if (!bench::own_network("bench_lan")) {
        return 1;
    }
    bench::gateway_runtime();
    gw_nw_status_set_override(2);
    vexo_settings_set("lan.select_timeout_ms", "1000");
    if (!bound_gateway()) {
        fprintf(stderr, "the gateway device was not bound\n");
        return 1;
    }
    if (lan_pro_cntl_init(0) != 0) {
        fprintf(stderr, "LAN server did not start\n");
        return 1;
    }
    int lan_fd = -1;
    for (int i = 0; i < 200 && lan_fd < 0; ++i) {
        lan_fd = bench::connect_loopback(6668);
        if (lan_fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    Echo echo;
    const int echo_fd = bench::connect_loopback(echo.port());
    if (lan_fd < 0 || echo_fd < 0) {
        fprintf(stderr, "no connection\n");
        return 1;
    }
    const Bytes hb = lan_client::app_frame(0, 9, {});
    // A query without "cid" is the gateway device's; its answer carries the
    // values reported above.
    const Bytes query =
        lan_client::app_frame(1, 10, lan_client::encrypt(lan_client::text_key(kLocalKey), lan_client::text_bytes("{}")));
    Side lan_hb{"heartbeat", lan_fd, hb, 9, {}};
    Side echo_hb{"echo", echo_fd, hb, 9, {}};
    compare(lan_hb, echo_hb);
    Side lan_q{"query", lan_fd, query, 10, {}, R"("dps":{"1":true,"2":35})"};
    // The report above is stored on "cmmod": wait until a query sees it.
    std::string why;
    for (int i = 0; i < 250 && !exchange(lan_q, &why); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!exchange(lan_q, &why)) {
        fprintf(stderr, "query: %s\n", why.c_str());
        return 1;
    }
    lan_q.us.clear();
    Side echo_q{"echo", echo_fd, hb, 9, {}};
    compare(lan_q, echo_q);
    close(lan_fd);
    close(echo_fd);
    lan_pro_cntl_exit();
    return 0;
}
