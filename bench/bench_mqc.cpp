// The cloud message layer's throughput through a real mosquitto:
//  1. cloud commands decoded, checked and dispatched per second: 20,000
//     pre-encoded 2.2 commands (every fourth over 512 bytes) published by a
//     cloud-side client, counted by a no-op handler;
//  2. DP-sized reports published through the layer per second, counted by a
//     cloud-side subscriber, beside mosquitto_pub sending the same number of
//     messages of the same size, in alternating rounds.
#include <mbedtls/aes.h>
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "mqc_app.h"
#include "mqc_env.h"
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

std::string be32(uint32_t v)
{
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
    return std::string(b, 4);
}

std::string encode(const std::string &plain, uint32_t sequence)
{
    std::string padded = plain;
    const size_t pad = 16 - plain.size() % 16;
    padded.append(pad, static_cast<char>(pad));
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_enc(&aes, reinterpret_cast<const unsigned char *>(kLocalKey), 128);
    std::string cipher(padded.size(), '\0');
    for (size_t i = 0; i < padded.size(); i += 16) {
        mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_ENCRYPT, reinterpret_cast<const unsigned char *>(&padded[i]),
                              reinterpret_cast<unsigned char *>(&cipher[i]));
    }
    mbedtls_aes_free(&aes);
    const std::string tail = be32(sequence) + be32(2) + cipher;
    return "2.2" + be32(crc32(tail)) + tail;
}

struct Counter {
    std::atomic<u32> n{0};
    std::atomic<bool> subscribed{false};
};

mosquitto *cloud_client(const Cloud &cloud, Counter *counter, const char *sub)
{
    mosquitto *m = mosquitto_new(nullptr, true, counter);
    mosquitto_username_pw_set(m, "cloud", cloud.cloud_password.c_str());
    mosquitto_message_callback_set(m, [](mosquitto *, void *self, const mosquitto_message *) {
        static_cast<Counter *>(self)->n.fetch_add(1);
    });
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
    Cloud cloud;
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
        payloads.push_back(encode("{\"protocol\":5,\"t\":1,\"data\":" + data + "}", i + 1));
    }
    Counter none;
    mosquitto *pub = cloud_client(cloud, &none, nullptr);
    const std::string in_topic = std::string("smart/device/in/") + kDevId;
    const auto start = Clock::now();
    for (const std::string &p : payloads) {
        mosquitto_publish(pub, nullptr, in_topic.c_str(), static_cast<int>(p.size()), p.data(), 1, false);
    }
    vexo_test::wait_until([] { return g_handled.load() >= kCommands; }, 120000);
    const double secs = seconds_since(start);
    std::printf("commands: %u of %u dispatched in %.3f s: %.0f/s (target >= 10000/s)\n", g_handled.load(),
                kCommands, secs, g_handled.load() / secs);

    // 2. Reports out, beside mosquitto_pub, alternating.
    constexpr u32 kReports = 5000;
    const std::string report = "{\"dps\":{\"1\":true,\"2\":35,\"3\":\"auto\"}}";
    Counter seen;
    const std::string out_topic = std::string("smart/device/out/") + kDevId;
    mosquitto *sub = cloud_client(cloud, &seen, out_topic.c_str());
    vexo_test::wait_until([&] { return seen.subscribed.load(); });
    for (int round = 0; round < 2; ++round) {
        seen.n = 0;
        auto t0 = Clock::now();
        for (u32 i = 0; i < kReports; ++i) {
            mqc_prot_data_rept_seq(4, report.c_str(), 0, 0, nullptr, nullptr);
        }
        vexo_test::wait_until([&] { return seen.n.load() >= kReports; }, 60000);
        const double lib = seconds_since(t0);
        const u32 lib_n = seen.n.load();

        seen.n = 0;
        const std::string cmd = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(cloud.port()) +
                                " -u cloud -P " + cloud.cloud_password + " -t " + out_topic + " -l";
        t0 = Clock::now();
        FILE *p = popen(cmd.c_str(), "w");
        const std::string line(79, 'r');  // the size of a packed report
        for (u32 i = 0; p != nullptr && i < kReports; ++i) {
            std::fprintf(p, "%s\n", line.c_str());
        }
        if (p != nullptr) {
            pclose(p);
        }
        vexo_test::wait_until([&] { return seen.n.load() >= kReports; }, 60000);
        const double tool = seconds_since(t0);
        std::printf("round %d: layer %u reports %.0f/s; mosquitto_pub %u messages %.0f/s; ratio %.2f\n", round,
                    lib_n, lib_n / lib, seen.n.load(), seen.n.load() / tool, (lib_n / lib) / (seen.n.load() / tool));
    }
    mosquitto_disconnect(sub);
    mosquitto_loop_stop(sub, false);
    mosquitto_destroy(sub);
    mosquitto_disconnect(pub);
    mosquitto_loop_stop(pub, false);
    mosquitto_destroy(pub);
    mqc_app_quit();
    return 0;
}
