// What the LAN copy of the log (a protocol-55 "lanLog" window) adds to a
// log call: the same call with the window open and without any sink but a
// discarding output, beside a bare non-blocking broadcast sendto of a line
// of the same length, in the same run, rounds alternating which goes first.
// Target: the extra cost at most 1.5x the bare send, and under 50 us.
//
// The window broadcasts to 255.255.255.255, so the program moves into a
// network namespace of its own first (veth pair, as the tests do; needs the
// right to make one) and listens there on the window's port.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench_calls.h"
#include "gw_intf.h"
#include "online_log.h"
#include "online_log_priv.h"
#include "sys_timer.h"
#include "uni_base.h"
#include "uni_log.h"
#include "uni_module.h"
#include "uni_time.h"
#include "vexo_hal.h"
#include "vexo_os_adapt_linux.h"
#include "vexo_ws_db.h"

namespace
{

using Clock = std::chrono::steady_clock;
constexpr u16 kPort = 39101;
constexpr u32 kNow = 1772892309;

void discard(const char *) {}
i32 no_op()
{
    return 0;
}
os_output_intf_s g_quiet{discard, no_op, no_op};

// The cloud side of the service: registrations and answers accepted, the
// network never up (the property upload waits).
i32 fake_register(i32, i32 (*)(cJSON *))
{
    return 0;
}
i32 fake_rept(i32, const char *, u8, i32, mqtt_pub_result_cb, void *)
{
    return 0;
}
i32 fake_pub_async(const u8 *, i32, const char *, u8, i32, mqtt_pub_result_cb, void *)
{
    return 0;
}
i32 fake_pub_sync(const u8 *, i32, const char *, u8, i32)
{
    return 0;
}
i32 fake_save(const char *)
{
    return 0;
}
u8 fake_nw()
{
    return 0;
}
i32 fake_conn()
{
    return 0;
}

bool private_network()
{
    if (unshare(CLONE_NEWNET) != 0) {
        perror("unshare(CLONE_NEWNET)");
        return false;
    }
    return system(
               "ip link set lo up && ip link add blv0 type veth peer name blv1 && "
               "ip addr add 10.78.0.1/24 dev blv0 && ip addr add 10.78.0.2/24 dev blv1 && "
               "ip link set blv0 up && ip link set blv1 up && ip route add default dev blv0") == 0;
}

bool open_window()
{
    const std::string cmd = "{\"data\":{\"reqType\":\"lanLog\",\"data\":{\"port\":" + std::to_string(kPort) +
                            ",\"ts\":" + std::to_string(kNow + 3600) + "}}}";
    cJSON *root = cJSON_Parse(cmd.c_str());
    const i32 rc = online_log_proc_mqtt_log_config(root);
    cJSON_Delete(root);
    return rc == 0;
}

std::atomic<u64> received{0};
std::atomic<bool> stop{false};

void listen_loop(int fd)
{
    char buf[2048];
    while (!stop.load()) {
        if (recv(fd, buf, sizeof(buf), 0) > 0) {
            received.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

std::string captured;
void capture(const char *s)
{
    captured = s;
}

int log_call(int i)
{
    return PrintLog(nullptr, LOG_LEVEL_NOTICE, __FILE__, __LINE__, __func__, "sent frame %d to %s, %d bytes",
                    i, "192.0.2.10:6668", 128);
}

}  // namespace

int main()
{
    if (!private_network()) {
        printf("no network namespace of our own: not run\n");
        return 1;
    }
    vexo_os_intf_init();
    vexo_base_utilities_init(nullptr, nullptr);
    SetLogManageAttr(LOG_LEVEL_NOTICE);
    char dir[] = "/tmp/bench_log_lan_XXXXXX";
    if (mkdtemp(dir) == nullptr || ws_db_init(dir, nullptr) != 0 || cmmod_init() != 0 ||
        system_timer_init() != 0) {
        printf("runtime did not start\n");
        return 1;
    }
    // After the start-up and the record store, which put the platform's
    // tables in place.
    vexo_os_adapt_reg_intf(INTF_OUTPUT, &g_quiet);
    vexo_os_output_intf_init();
    auto &ops = vexo::online_log::ops();
    ops.register_cb = fake_register;
    ops.rept_seq = fake_rept;
    ops.pub_async = fake_pub_async;
    ops.pub_sync = fake_pub_sync;
    ops.property_save = fake_save;
    ops.nw_status = fake_nw;
    ops.conn_stat = fake_conn;
    (void)uni_time_set_posix(kNow, TIME_SOURCE_CLOUD);
    gw_desc_if_s di;
    gw_cntl_copy_desc_if(&di);
    strcpy(di.id, "bench-gw-1");
    gw_cntl_set_desc_if(&di);
    const std::string prefix = std::string(dir) + "/";
    if (online_log_init(nullptr, prefix.c_str()) != 0 || online_log_active() != 0 || !open_window()) {
        printf("online log did not start\n");
        return 1;
    }

    // The listener of the window's port.
    const int rx = socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    setsockopt(rx, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    timeval tv{0, 100000};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    const int big = 8 << 20;
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(kPort);
    if (bind(rx, reinterpret_cast<sockaddr *>(&at), sizeof(at)) != 0) {
        printf("listener did not bind\n");
        return 1;
    }
    std::thread listener(listen_loop, rx);

    // The bare send: a line as long as the sink's, NUL included.
    (void)AddOutputTerm("bench_capture", capture);
    (void)log_call(0);
    DelOutputTerm("bench_capture");
    const std::string line = captured;
    const int tx = socket(AF_INET, SOCK_DGRAM, 0);
    setsockopt(tx, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);

    constexpr double kRound = 0.3;
    std::vector<double> with_lan, without, bare;
    bool ok = true;
    u64 bare_dropped = 0;
    u64 bare_sent = 0;
    int n = 0;
    auto lan_on = [&] { ok = ok && log_call(++n) == 0; };
    auto sinkless = [&] { ok = ok && log_call(++n) == 0; };
    auto send_bare = [&] {
        const ssize_t s = sendto(tx, line.c_str(), line.size() + 1, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr *>(&to), sizeof(to));
        if (s < 0) {
            ++bare_dropped;
        } else {
            ++bare_sent;
        }
        ok = ok && (s == static_cast<ssize_t>(line.size() + 1) || s < 0);
    };
    u64 lan_calls = 0;
    const u64 received_before = received.load();
    for (int r = 0; r < 8; ++r) {
        const int before = n;
        if (r % 2 == 0) {
            with_lan.push_back(bench::round_us(lan_on, kRound));
            lan_calls += static_cast<u64>(n - before);
            DelOutputTerm("lanLog");
            without.push_back(bench::round_us(sinkless, kRound));
        } else {
            DelOutputTerm("lanLog");
            without.push_back(bench::round_us(sinkless, kRound));
            ok = ok && open_window();
            const int mid = n;
            with_lan.push_back(bench::round_us(lan_on, kRound));
            lan_calls += static_cast<u64>(n - mid);
        }
        bare.push_back(bench::round_us(send_bare, kRound));
        ok = ok && open_window();
    }
    DelOutputTerm("lanLog");
    vexo_hal_system_sleep(300);
    stop = true;
    listener.join();
    const double a = bench::median(with_lan);
    const double b = bench::median(without);
    const double c = bench::median(bare);
    const double extra = a - b;
    printf(
        "log call with lanLog on: %.2f us; without sinks: %.2f us; extra %.2f us; bare non-blocking sendto "
        "of "
        "its %zu-byte line: %.2f us; extra/bare %.2fx (target <= 1.5x, extra < 50 us)%s\n",
        a, b, extra, line.size() + 1, c, extra / c, ok ? "" : "  [RESULT CHECK FAILED]");
    const u64 got = received.load() - received_before;
    printf(
        "  datagrams heard on the LAN: %llu of %llu (lanLog lines and bare sends; %llu bare sends refused)\n",
        static_cast<unsigned long long>(got), static_cast<unsigned long long>(lan_calls + bare_sent),
        static_cast<unsigned long long>(bare_dropped));
    close(tx);
    close(rx);
    const std::string rm = std::string("rm -rf ") + dir;
    (void)system(rm.c_str());
    return 0;
}
