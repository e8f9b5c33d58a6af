// MQTT client figures:
//  - PUBLISH build: the serialiser into a caller buffer and the builder that
//    allocates and hands the packet to send_fn (target under 1 us per call);
//  - QoS-1 publishes per second through the session client to mosquitto on
//    loopback, a second client subscribed and counting, beside mosquitto_pub
//    (-q 1 -l, same size and count) in alternating rounds (target: at least
//    mosquitto_pub's rate);
//  - QoS-1 publish-to-result latency p50/p99 at 1,000 messages/s (target
//    p99 under 1 ms).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mosquitto_peer.h"
#include "mqtt_client.h"
#include "mqtt_codec.h"
#include "runtime_base.h"
#include "uni_log.h"
#include "uni_module.h"

namespace
{

using Clock = std::chrono::steady_clock;

constexpr const char *kTopic = "smart/device/in/bench";
constexpr u32 kMsgSize = 64;

std::atomic<u32> g_received{0};
std::atomic<u32> g_results{0};
std::atomic<u32> g_result_errors{0};
std::atomic<i64> g_last_result_ns{0};

void on_recv(char *, i32)
{
    g_received.fetch_add(1);
}
void on_other_recv(char *, i32) {}

void on_result(i32 op_ret, void *)
{
    g_last_result_ns.store(Clock::now().time_since_epoch().count());
    if (op_ret != 0) {
        g_result_errors.fetch_add(1);
    }
    g_results.fetch_add(1);
}

i32 null_send(void *, const void *, u32 len)
{
    return static_cast<i32>(len);
}

double us_per_call(Clock::duration d, u32 n)
{
    return std::chrono::duration<double, std::micro>(d).count() / n;
}

void bench_build()
{
    mqtt_hand_s h{};
    mqtt_init(&h, "bench");
    h.send_fn = null_send;
    std::vector<u8> payload(kMsgSize, 'p');
    std::vector<u8> buf(512);
    constexpr u32 kN = 1000000;
    for (int round = 0; round < 3; ++round) {
        auto t0 = Clock::now();
        u32 written = 0;
        for (u32 i = 0; i < kN; ++i) {
            vexo::mqtt::serialize_publish(kTopic, 21, payload.data(), kMsgSize, 0, 1, static_cast<u16>(i | 1),
                                          buf.data(), static_cast<u32>(buf.size()), &written);
        }
        const auto serial = Clock::now() - t0;
        t0 = Clock::now();
        for (u32 i = 0; i < kN; ++i) {
            mqtt_pub_msg_with_qos(&h, kTopic, payload.data(), kMsgSize, 0, 1, static_cast<u16>(i | 1));
        }
        const auto built = Clock::now() - t0;
        printf(
            "PUBLISH %u B: serialise %.3f us/call (0 allocations), build+send_fn %.3f us/call "
            "(1 Malloc/Free pair)\n",
            kMsgSize, us_per_call(serial, kN), us_per_call(built, kN));
    }
}

mqtt_hand_s *start_client(u16 port, const char *id, const char *topic, mqtt_recv_cb cb)
{
    const char *hosts[] = {"127.0.0.1"};
    const mqtt_login_s login{topic, id, "bench", "benchpw"};
    mqtt_hand_s *h = nullptr;
    if (create_mqtt_hand(hosts, 1, port, 0, &login, 60, cb, nullptr, 0, 0, &h) != 0 ||
        mqtt_client_start(h, id) != 0) {
        return nullptr;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (get_mqtt_conn_stat(h) != 1 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return get_mqtt_conn_stat(h) == 1 ? h : nullptr;
}

bool wait_received(u32 target, int seconds)
{
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (g_received.load() < target && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return g_received.load() >= target;
}

// Messages per second from the first publish until the subscriber has all.
double client_round(mqtt_hand_s *pub, u32 n)
{
    const std::string msg(kMsgSize, 'c');
    g_received.store(0);
    g_results.store(0);
    const auto t0 = Clock::now();
    for (u32 i = 0; i < n; ++i) {
        while (mqtt_publish_async(pub, kTopic, 1, reinterpret_cast<const u8 *>(msg.data()), kMsgSize, 10,
                                  on_result, nullptr) != 0) {
            std::this_thread::yield();  // all eight QoS-1 slots in flight
        }
    }
    if (!wait_received(n, 60)) {
        return 0;
    }
    return n / std::chrono::duration<double>(Clock::now() - t0).count();
}

double mosquitto_pub_round(u16 port, u32 n)
{
    const std::string line(kMsgSize, 'm');
    std::string input;
    for (u32 i = 0; i < n; ++i) {
        input += line + "\n";
    }
    int in[2];
    if (pipe(in) != 0) {
        return 0;
    }
    g_received.store(0);
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        close(in[1]);
        const std::string p = std::to_string(port);
        execl("/usr/bin/mosquitto_pub", "mosquitto_pub", "-h", "127.0.0.1", "-p", p.c_str(), "-u", "bench",
              "-P", "benchpw", "-V", "mqttv31", "-q", "1", "-t", kTopic, "-l", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(in[0]);
    size_t off = 0;
    while (off < input.size()) {
        const ssize_t w = write(in[1], input.data() + off, input.size() - off);
        if (w <= 0) {
            break;
        }
        off += static_cast<size_t>(w);
    }
    close(in[1]);
    const bool all = wait_received(n, 60);
    const double rate = all ? n / std::chrono::duration<double>(Clock::now() - t0).count() : 0;
    int status = 0;
    waitpid(pid, &status, 0);
    return rate;
}

void bench_latency(mqtt_hand_s *pub)
{
    constexpr u32 kN = 2000;
    const std::string msg(kMsgSize, 'l');
    std::vector<double> lat;
    lat.reserve(kN);
    auto next = Clock::now();
    for (u32 i = 0; i < kN; ++i) {
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
        const u32 before = g_results.load();
        const auto t0 = Clock::now();
        if (mqtt_publish_async(pub, kTopic, 1, reinterpret_cast<const u8 *>(msg.data()), kMsgSize, 10,
                               on_result, nullptr) != 0) {
            continue;
        }
        while (g_results.load() == before && Clock::now() - t0 < std::chrono::seconds(5)) {
        }
        lat.push_back(static_cast<double>(g_last_result_ns.load() - t0.time_since_epoch().count()) / 1000.0);
    }
    std::sort(lat.begin(), lat.end());
    if (lat.empty()) {
        printf("latency: no results\n");
        return;
    }
    printf(
        "QoS-1 publish-to-result at 1000 msg/s: p50 %.1f us, p99 %.1f us (%zu samples; target p99 < 1000 "
        "us)\n",
        lat[lat.size() / 2], lat[lat.size() * 99 / 100], lat.size());
}

}  // namespace

int main()
{
    vexo_test::start_runtime_base();
    SetLogManageAttr(0);
    if (cmmod_init() != 0) {
        return 1;
    }
    bench_build();

    vexo_test::MosquittoPeer broker("bench", "benchpw");
    if (!broker.start()) {
        printf("mosquitto not available: session figures skipped\n");
        return 0;
    }
    mqtt_hand_s *sub = start_client(broker.port(), "bench_sub", kTopic, on_recv);
    mqtt_hand_s *pub = start_client(broker.port(), "bench_pub", "smart/device/in/bench_pub", on_other_recv);
    if (sub == nullptr || pub == nullptr) {
        printf("clients did not connect\n");
        return 1;
    }
    const bool have_pub = access("/usr/bin/mosquitto_pub", X_OK) == 0;
    constexpr u32 kN = 20000;
    for (int round = 0; round < 3; ++round) {
        const double ours = client_round(pub, kN);
        const double theirs = have_pub ? mosquitto_pub_round(broker.port(), kN) : 0;
        if (have_pub) {
            printf("round %d: QoS-1 %u x %u B: client %.0f msg/s, mosquitto_pub %.0f msg/s, ratio %.2f\n",
                   round, kN, kMsgSize, ours, theirs, theirs > 0 ? ours / theirs : 0);
        } else {
            printf("round %d: QoS-1 %u x %u B: client %.0f msg/s (mosquitto_pub missing)\n", round, kN,
                   kMsgSize, ours);
        }
    }
    printf("QoS-1 results with an error: %u\n", g_result_errors.load());
    bench_latency(pub);
    mqtt_client_quit(pub);
    mqtt_client_quit(sub);
    return 0;
}
