// The cloud message layer's throughput through a real mosquitto:
//  1. cloud commands decoded, checked and dispatched per second: 20,000
//     pre-encoded 2.2 commands (every fourth over 512 bytes) published by a
//     cloud-side client, counted by a no-op handler;
//  2. DP-sized QoS-1 reports published through the layer per second (each
//     result checked, a cloud-side subscriber counting), beside libmosquitto
//     in the same process publishing as many messages of the packed size
//     with the same window of 8 in flight, in rounds that alternate which
//     side goes first; the median ratio is printed.
#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_calls.h"
#include "mqc_app.h"
#include "mqc_env.h"
#include "vexo_settings.h"
#include "wait_until.h"

namespace
{

using namespace mqc_test;
using Clock = std::chrono::steady_clock;

std::atomic<u32> g_handled{0};

i32 noop_handler(cJSON *)
{
    g_handled.fetch_add(1);
    return 0;
}

struct Counter {
    std::atomic<u32> n{0};
    std::atomic<u32> acked{0};
    std::atomic<int> last_len{0};
    std::atomic<bool> subscribed{false};
};

std::atomic<u32> g_results{0};
std::atomic<u32> g_errors{0};

void on_result(i32 op_ret, void *)
{
    if (op_ret != 0) {
        g_errors.fetch_add(1);
    }
    g_results.fetch_add(1);
}

// Each cloud-side client logs in under an account of its own, its client id
// its user name: the broker binds a client id to its user name, so clients
// sharing one account would knock each other off.
mosquitto *cloud_client(const Cloud &cloud, const char *account, Counter *counter, const char *sub)
{
    mosquitto *m = mosquitto_new(account, true, counter);
    mosquitto_username_pw_set(m, account, cloud.cloud_password.c_str());
    mosquitto_max_inflight_messages_set(m, MQTT_INFLIGHT_CNT);
    mosquitto_message_callback_set(m, [](mosquitto *, void *self, const mosquitto_message *msg) {
        static_cast<Counter *>(self)->last_len.store(msg->payloadlen);
        static_cast<Counter *>(self)->n.fetch_add(1);
    });
    mosquitto_publish_callback_set(
        m, [](mosquitto *, void *self, int) { static_cast<Counter *>(self)->acked.fetch_add(1); });
    mosquitto_subscribe_callback_set(m, [](mosquitto *, void *self, int, int, const int *) {
        static_cast<Counter *>(self)->subscribed = true;
    });
    if (mosquitto_connect(m, "127.0.0.1", cloud.port(), 60) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS) {
        return nullptr;
    }
    if (sub != nullptr) {
        mosquitto_subscribe(m, nullptr, sub, 0);
    }
    return m;
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main()
{
    env_start();
    // libmosquitto queues without bound behind its window; the layer's
    // queue is sized for a whole round so that neither side refuses.
    vexo_settings_set("mqtt.send_queue", "5000");
    Cloud cloud;
    for (const char *account : {"bench_pub", "bench_sub", "bench_peer"}) {
        cloud.extra_accounts.push_back({account, cloud.cloud_password});
    }
    if (!cloud.start()) {
        std::printf("no broker\n");
        return 1;
    }
    mqc_app_init();
    mqc_app_register_cb(5, noop_handler);
    Gateway gw;
    gw.tls_mode = 0;
    gw.mq_url = "127.0.0.1:" + std::to_string(cloud.port());
    set_gateway(gw);
    if (!start_session()) {
        std::printf("no session\n");
        return 1;
    }

    // 1. Commands in.
    constexpr u32 kCommands = 20000;
    std::vector<std::string> payloads;
    const std::string big(600, 'x');
    for (u32 i = 0; i < kCommands; ++i) {
        const std::string data = i % 4 == 0 ? "{\"dps\":{\"1\":\"" + big + "\"}}" : "{\"dps\":{\"1\":true}}";
        payloads.push_back(encode_22(kLocalKey, "{\"protocol\":5,\"t\":1,\"data\":" + data + "}", i + 1));
    }
    Counter none;
    mosquitto *pub = cloud_client(cloud, "bench_pub", &none, nullptr);
    const std::string in_topic = std::string("smart/device/in/") + kDevId;
    const auto start = Clock::now();
    for (const std::string &p : payloads) {
        mosquitto_publish(pub, nullptr, in_topic.c_str(), static_cast<int>(p.size()), p.data(), 1, false);
    }
    vexo_test::wait_until([] { return g_handled.load() >= kCommands; }, 120000);
    const double secs = seconds_since(start);
    std::printf("commands: %u of %u dispatched in %.3f s: %.0f/s (target >= 10000/s)\n", g_handled.load(),
                kCommands, secs, g_handled.load() / secs);
    if (g_handled.load() != kCommands) {
        std::printf("commands were lost\n");
        return 1;
    }

    // 2. Reports out, beside libmosquitto, alternating.
    constexpr u32 kReports = 5000;
    const std::string report = "{\"dps\":{\"1\":true,\"2\":35,\"3\":\"auto\"}}";
    Counter seen;
    const std::string out_topic = std::string("smart/device/out/") + kDevId;
    mosquitto *sub = cloud_client(cloud, "bench_sub", &seen, out_topic.c_str());
    vexo_test::wait_until([&] { return seen.subscribed.load(); });
    // The packed size of one report, for the peer's messages.
    mqc_prot_data_rept_seq(4, report.c_str(), 1, 10, on_result, nullptr);
    vexo_test::wait_until([&] { return seen.n.load() >= 1 && g_results.load() >= 1; });
    const std::string packed(static_cast<size_t>(seen.last_len.load()), 'r');
    u32 call_errors = 0;
    auto layer_round = [&] {
        seen.n = 0;
        g_results = 0;
        const auto t0 = Clock::now();
        for (u32 i = 0; i < kReports; ++i) {
            if (mqc_prot_data_rept_seq(4, report.c_str(), 1, 10, on_result, nullptr) != 0) {
                ++call_errors;
            }
        }
        vexo_test::wait_until([&] { return seen.n.load() >= kReports && g_results.load() >= kReports; },
                              60000);
        return seen.n.load() >= kReports ? kReports / seconds_since(t0) : 0.0;
    };
    Counter peer_counter;
    mosquitto *peer = cloud_client(cloud, "bench_peer", &peer_counter, nullptr);
    auto peer_round = [&] {
        seen.n = 0;
        peer_counter.acked = 0;
        const auto t0 = Clock::now();
        for (u32 i = 0; i < kReports; ++i) {
            if (mosquitto_publish(peer, nullptr, out_topic.c_str(), static_cast<int>(packed.size()),
                                  packed.data(), 1, false) != MOSQ_ERR_SUCCESS) {
                ++call_errors;
            }
        }
        vexo_test::wait_until(
            [&] { return seen.n.load() >= kReports && peer_counter.acked.load() >= kReports; }, 60000);
        return seen.n.load() >= kReports ? kReports / seconds_since(t0) : 0.0;
    };
    std::vector<double> ratios;
    std::vector<double> layer_rates;
    std::vector<double> peer_rates;
    constexpr int kRounds = 6;
    for (int round = 0; round < kRounds; ++round) {
        double layer = 0;
        double other = 0;
        if (round % 2 == 0) {
            layer = layer_round();
            other = peer_round();
        } else {
            other = peer_round();
            layer = layer_round();
        }
        if (layer <= 0 || other <= 0) {
            std::printf("round %d: a side's reports did not all arrive\n", round);
            return 1;
        }
        ratios.push_back(layer / other);
        layer_rates.push_back(layer);
        peer_rates.push_back(other);
        std::printf(
            "round %d (%s first): layer %.0f reports/s, libmosquitto %.0f msg/s of %zu B; ratio %.2f\n",
            round, round % 2 == 0 ? "layer" : "libmosquitto", layer, other, packed.size(), ratios.back());
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("median ratio layer/libmosquitto: %.2f; failed calls %u, failed results %u\n",
                ratios[ratios.size() / 2], call_errors, g_errors.load());
    bench::table_row("message layer QoS 1 reports", bench::median(layer_rates), "msg/s", bench::median(peer_rates),
                     "libmosquitto", ratios[ratios.size() / 2], kRounds);
    const bool failed = call_errors != 0 || g_errors.load() != 0;
    mosquitto_disconnect(peer);
    mosquitto_loop_stop(peer, false);
    mosquitto_destroy(peer);
    mosquitto_disconnect(sub);
    mosquitto_loop_stop(sub, false);
    mosquitto_destroy(sub);
    mosquitto_disconnect(pub);
    mosquitto_loop_stop(pub, false);
    mosquitto_destroy(pub);
    mqc_app_quit();
    return failed ? 1 : 0;
}
