// MQTT client figures:
//  - PUBLISH build: the serialiser into a caller buffer and the builder that
//    allocates and hands the packet to send_fn (target under 1 us per call);
//  - QoS-1 publishes per second through the session client to mosquitto on
//    loopback, beside libmosquitto in the same process (same protocol, same
//    window of 8 in flight, same size and count), in rounds that alternate
//    which side goes first; a round ends when every publish is acknowledged
//    and a second client has received them all; every return code and
//    result is checked (target ratio: at least 0.9);
//  - QoS-1 publish-to-result latency p50/p99 at 1,000 messages/s (target
//    p99 under 1 ms).
#include <mosquitto.h>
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

#include "bench_calls.h"
#include "mosquitto_peer.h"
#include "mqtt_client.h"
#include "mqtt_codec.h"
#include "runtime_base.h"
#include "uni_log.h"
#include "uni_module.h"
#include "vexo_settings.h"

namespace
{

using Clock = std::chrono::steady_clock;

// Both publishing sides send to this topic and one subscriber counts the arrivals. The name is 21
// characters long, the length bench_build passes as a literal, so a new name needs that number
// changed too.
constexpr const char *kTopic = "smart/device/in/bench";
constexpr u32 kMsgSize = 64;

// The callbacks write these counters while the main thread polls them, hence the atomics.
// client_round and mosq_round both zero g_received at their start, so the two sides must not run
// at the same time.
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
    // The time is stored before g_results goes up. bench_latency waits for that count to move and
    // then reads the time, so with the order swapped it could read the stamp of an earlier result.
    g_last_result_ns.store(Clock::now().time_since_epoch().count());
    if (op_ret != 0) {
        g_result_errors.fetch_add(1);
    }
    g_results.fetch_add(1);
}

i32 null_send(void *, const void *, u32 len)
{
    // Claims the full length as sent, which keeps sockets out of the build figure.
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
            // A packet id of zero is not allowed for QoS 1. At i = 65536 the cast alone would give
            // 0, while i | 1 gives 1. Neighbours share an id (2 and 3 both give 3), which does no
            // harm as nothing leaves the process.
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
    // The state is read once more, so a connection that came up just as the deadline passed still
    // counts.
    return get_mqtt_conn_stat(h) == 1 ? h : nullptr;
}

bool wait_received(u32 target, int seconds)
{
    // QoS 1 allows a message to be delivered more than once, so the count may pass the target and
    // the test is "at least".
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (g_received.load() < target && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return g_received.load() >= target;
}

// A plain integer is enough here: both round functions and main use it on the main thread.
// Failures reported later through on_result go to the atomic g_result_errors instead.
u32 g_publish_errors = 0;
bool wait_acked(const std::atomic<u32> &counter, u32 n);

// Messages per second from the first publish until every one is
// acknowledged and the subscriber has all. Only "queue full" (-1) waits.
double client_round(mqtt_hand_s *pub, u32 n)
{
    const std::string msg(kMsgSize, 'c');
    // Zeroing is sound once the previous round has drained, and a round returns a rate only after
    // all n results and n arrivals are in.
    g_received.store(0);
    g_results.store(0);
    const auto t0 = Clock::now();
    for (u32 i = 0; i < n; ++i) {
        i32 rc = 0;
        while ((rc = mqtt_publish_async(pub, kTopic, 1, reinterpret_cast<const u8 *>(msg.data()), kMsgSize,
                                        10, on_result, nullptr)) == -1) {
            std::this_thread::yield();  // eight in flight and the queue full
        }
        // Any code other than 0 and -1 ends up here: the call is counted as an error and that
        // message is not tried again.
        if (rc != 0) {
            ++g_publish_errors;
        }
    }
    // Results are awaited first, then arrivals, each for up to 60 seconds. A round that falls
    // short returns 0, which main takes as no rate.
    if (!wait_acked(g_results, n) || !wait_received(n, 60)) {
        return 0;
    }
    return n / std::chrono::duration<double>(Clock::now() - t0).count();
}

// libmosquitto as the peer: its own network thread, 8 messages in flight.
struct MosqPeer {
    mosquitto *m = nullptr;
    std::atomic<u32> acked{0};
    std::atomic<bool> connected{false};
};

void mosq_on_publish(mosquitto *, void *obj, int)
{
    // For QoS 1 libmosquitto calls this when the broker's PUBACK has arrived, not when the message
    // is written, so acked measures the same point as g_results does for the client.
    static_cast<MosqPeer *>(obj)->acked.fetch_add(1);
}

void mosq_on_connect(mosquitto *, void *obj, int rc)
{
    static_cast<MosqPeer *>(obj)->connected.store(rc == 0);
}

bool mosq_start(MosqPeer *peer, u16 port)
{
    mosquitto_lib_init();
    // The peer is handed over as the callbacks' obj pointer, so it must stay at its address until
    // mosq_stop has joined the network thread.
    peer->m = mosquitto_new("bench_mosq", true, peer);
    if (peer->m == nullptr) {
        return false;
    }
    // The protocol version goes out in the CONNECT packet, so it has to be set before
    // mosquitto_connect.
    mosquitto_int_option(peer->m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V31);
    mosquitto_max_inflight_messages_set(peer->m, MQTT_INFLIGHT_CNT);
    mosquitto_username_pw_set(peer->m, "bench", "benchpw");
    mosquitto_publish_callback_set(peer->m, mosq_on_publish);
    mosquitto_connect_callback_set(peer->m, mosq_on_connect);
    if (mosquitto_connect(peer->m, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(peer->m) != MOSQ_ERR_SUCCESS) {
        return false;
    }
    // mosquitto_connect returns before the broker's answer is handled. The network thread handles
    // it and sets connected; a refusal leaves it false and this wait runs out.
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (!peer->connected.load() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return peer->connected.load();
}

void mosq_stop(MosqPeer *peer)
{
    if (peer->m != nullptr) {
        // The order matters: without force, mosquitto_loop_stop waits for the network thread,
        // which ends because of the disconnect, and the handle may be destroyed only after that
        // thread is gone.
        mosquitto_disconnect(peer->m);
        mosquitto_loop_stop(peer->m, false);
        mosquitto_destroy(peer->m);
        peer->m = nullptr;
    }
    mosquitto_lib_cleanup();
}

bool wait_acked(const std::atomic<u32> &counter, u32 n)
{
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (counter.load() < n && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return counter.load() >= n;
}

double mosq_round(MosqPeer *peer, u32 n)
{
    const std::string msg(kMsgSize, 'm');
    g_received.store(0);
    peer->acked.store(0);
    const auto t0 = Clock::now();
    for (u32 i = 0; i < n; ++i) {
        if (mosquitto_publish(peer->m, nullptr, kTopic, static_cast<int>(kMsgSize), msg.data(), 1, false) !=
            MOSQ_ERR_SUCCESS) {
            ++g_publish_errors;
        }
    }
    if (!wait_acked(peer->acked, n) || !wait_received(n, 60)) {
        return 0;
    }
    return n / std::chrono::duration<double>(Clock::now() - t0).count();
}

void bench_latency(mqtt_hand_s *pub)
{
    constexpr u32 kN = 2000;
    const std::string msg(kMsgSize, 'l');
    std::vector<double> lat;
    lat.reserve(kN);
    auto next = Clock::now();
    for (u32 i = 0; i < kN; ++i) {
        // The schedule is absolute. If one message takes 2.5 ms, the next two are already due and
        // go out at once, so the average rate holds. Each sample starts at its own t0, so the time
        // a message was overdue is not part of it.
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
        // Read before the publish, because the result can arrive before mqtt_publish_async
        // returns; a later read would miss that change and wait out the 5 seconds.
        const u32 before = g_results.load();
        const auto t0 = Clock::now();
        if (mqtt_publish_async(pub, kTopic, 1, reinterpret_cast<const u8 *>(msg.data()), kMsgSize, 10,
                               on_result, nullptr) != 0) {
            continue;
        }
        while (g_results.load() == before && Clock::now() - t0 < std::chrono::seconds(5)) {
        }
        // Both times are steady_clock counts in nanoseconds, so 250000 becomes 250.0 us. The end
        // is the callback's stamp, so the polling loop adds nothing to it.
        lat.push_back(static_cast<double>(g_last_result_ns.load() - t0.time_since_epoch().count()) / 1000.0);
    }
    std::sort(lat.begin(), lat.end());
    if (lat.empty()) {
        printf("latency: no results\n");
        return;
    }
    // With all 2000 samples, p50 is index 1000 and p99 index 1980, which leaves 19 larger ones.
    // Refused publishes add no sample, so the indexes follow the real size.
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
    // Needs no broker, so these figures are printed even where mosquitto is missing.
    bench_build();

    // libmosquitto queues without bound behind its window; the client's
    // queue is sized for a whole round so that neither side refuses.
    vexo_settings_set("mqtt.send_queue", "20000");
    vexo_test::MosquittoPeer broker("bench", "benchpw");
    if (!broker.start()) {
        printf("mosquitto not available: session figures skipped\n");
        return 0;
    }
    mqtt_hand_s *sub = start_client(broker.port(), "bench_sub", kTopic, on_recv);
    // The publisher gets a topic of its own, so the bench messages do not come back to it and load
    // the connection being measured.
    mqtt_hand_s *pub = start_client(broker.port(), "bench_pub", "smart/device/in/bench_pub", on_other_recv);
    if (sub == nullptr || pub == nullptr) {
        printf("clients did not connect\n");
        return 1;
    }
    MosqPeer peer;
    if (!mosq_start(&peer, broker.port())) {
        printf("libmosquitto did not connect\n");
        return 1;
    }
    constexpr u32 kN = 20000;
    constexpr int kRounds = 6;
    std::vector<double> ratios;
    std::vector<double> ours_rates;
    std::vector<double> their_rates;
    for (int round = 0; round < kRounds; ++round) {
        double ours = 0;
        double theirs = 0;
        if (round % 2 == 0) {
            ours = client_round(pub, kN);
            theirs = mosq_round(&peer, kN);
        } else {
            theirs = mosq_round(&peer, kN);
            ours = client_round(pub, kN);
        }
        // A failed round on either side gives ratio 0, so it can pull the median down but not lift
        // it.
        const double ratio = theirs > 0 ? ours / theirs : 0;
        ratios.push_back(ratio);
        ours_rates.push_back(ours);
        their_rates.push_back(theirs);
        printf(
            "round %d (%s first): QoS-1 %u x %u B, 8 in flight: client %.0f msg/s, libmosquitto %.0f msg/s, "
            "ratio %.2f\n",
            round, round % 2 == 0 ? "client" : "libmosquitto", kN, kMsgSize, ours, theirs, ratio);
    }
    std::sort(ratios.begin(), ratios.end());
    // With six rounds this is the fourth smallest ratio, the upper of the two middle ones.
    printf("median ratio client/libmosquitto: %.2f (target >= 0.9)\n", ratios[ratios.size() / 2]);
    bench::table_row("MQTT QoS 1 publishes, 8 in flight", bench::median(ours_rates), "msg/s", bench::median(their_rates),
                     "libmosquitto", ratios[ratios.size() / 2], kRounds);
    printf("publish calls with an error: %u\n", g_publish_errors);
    // Stopped before bench_latency, so that libmosquitto's thread does not run beside the latency
    // samples.
    mosq_stop(&peer);
    printf("QoS-1 results with an error: %u\n", g_result_errors.load());
    bench_latency(pub);
    mqtt_client_quit(pub);
    mqtt_client_quit(sub);
    return 0;
}
