// The DP engine's report path through a real mosquitto:
//  1. latency from the host's report call to the cloud-side subscriber's
//     reception (p50/p99), beside a bare MQTT publish-to-subscriber round trip
//     of a message of the same size, in alternating rounds of one run;
//  2. reports/s delivered to the cloud from 4 host threads, one device each,
//     with the default send queue (64), each thread calling as fast as it
//     can: a report refused for a full queue (-1) is counted, not tried
//     again, and the rate printed is of the accepted reports delivered;
//  3. the same 4 host threads against a peer pipeline a user would build
//     in-process (cJSON for the report, mbedtls AES-128-ECB for the payload,
//     libmosquitto QoS 1 with the same window of 8, on the device's topic in
//     the same 2.2 form, so the cloud side decodes both alike), every report
//     delivered (a refused one is tried again, as a host does), alternating
//     which side goes first; the ratio of the medians prints. First with the
//     library's default send queue (64); then, since libmosquitto queues
//     without bound behind its window, with the library's send queue opened
//     wide: the same window, no refusals on either side.
//     Each cloud-side client logs in under an account of its own: the broker
//     binds a client id to its user name, and a shared one would knock the
//     stand-in's own client off.
#include <cjson/cJSON.h>
#include <mbedtls/aes.h>
#include <mosquitto.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_calls.h"
#include "gw_dev_cntl.h"
#include "gw_dev_priv.h"
#include "mqc_app.h"
#include "mqc_env.h"
#include "sf_mqc_ops.h"
#include "smart_frame.h"
#include "uni_log.h"
#include "vexo_settings.h"
#include "wait_until.h"

namespace
{

using namespace mqc_test;

// A DP 2 value no report has carried before (within the DP's range).
std::atomic<u32> g_next_value{1};
std::string fresh_dps()
{
    return "{\"2\":" + std::to_string(1 + g_next_value.fetch_add(1) % 999999) + "}";
}
using Clock = std::chrono::steady_clock;

constexpr char kSchema[] = R"([{"id":1,"mode":"rw","property":{"type":"bool"}},)"
                           R"({"id":2,"mode":"rw","property":{"type":"value","min":0,"max":1000000}}])";

struct Counter {
    std::atomic<u32> n{0};
    std::atomic<u32> subscribed{0};
};

mosquitto *client(const Cloud &cloud, const char *account, Counter *counter,
                  const std::vector<std::string> &subs)
{
    mosquitto *m = mosquitto_new(account, true, counter);
    mosquitto_username_pw_set(m, account, cloud.cloud_password.c_str());
    mosquitto_message_callback_set(m, [](mosquitto *, void *self, const mosquitto_message *) {
        static_cast<Counter *>(self)->n.fetch_add(1);
    });
    mosquitto_subscribe_callback_set(m, [](mosquitto *, void *self, int, int, const int *) {
        static_cast<Counter *>(self)->subscribed.fetch_add(1);
    });
    if (mosquitto_connect(m, "127.0.0.1", cloud.port(), 60) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS) {
        return nullptr;
    }
    for (const std::string &s : subs) {
        mosquitto_subscribe(m, nullptr, s.c_str(), 1);
    }
    return m;
}

void close_client(mosquitto *m)
{
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
}

// Waits for the counter to pass n, spinning briefly so the wait adds little.
bool await(const Counter &c, u32 n)
{
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (c.n.load() < n) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

double us(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

// Named apart from the socket call: an unqualified bind(std::string, ...)
// is found in namespace std by argument-dependent lookup.
bool bind_device(const std::string &id, u8 tp)
{
    dev_desc_if_s d{};
    strncpy(d.id, id.c_str(), sizeof(d.id) - 1);
    strncpy(d.s_id, id.c_str(), sizeof(d.s_id) - 1);
    d.bind = 1;
    d.tp = tp;
    if (__gw_lc_bind_device(&d, kSchema, 1) != 0) {
        return false;
    }
    // A cloud rate rule without limits turns the bind's default rule (200
    // acknowledged reports per DP in 60 s) off, so that every report is sent
    // now rather than held back for the next window.
    gw_dev_lock();
    dev_cntl_s *dev = get_dev_cntl_unlock(id.c_str());
    for (u32 i = 0; dev != nullptr && i < dev->dp_num; ++i) {
        dev->dps[i].flow_ctrl_s = dp_rept_flow_ctrl_s{};
        dev->dps[i].flow_ctrl_l = dp_rept_flow_ctrl_s{};
    }
    gw_dev_unlock();
    return dev != nullptr;
}

// Every report's answer, counted by kind.
struct Answers {
    std::atomic<u32> ok{0};
    std::atomic<u32> refused{0};  // -1: the table of unacknowledged publishes is full
    std::atomic<u32> failed{0};   // anything else: a fault of the bench or the library
    void count(i32 rc) { (rc == 0 ? ok : rc == -1 ? refused : failed).fetch_add(1); }
};

// The peer pipeline: the report text with cJSON, the envelope the cloud
// expects ({"protocol":4,"t":..,"data":..}), and the 2.2 payload the cloud
// reads: "2.2", a zlib CRC-32 over the big-endian sequence and source and
// the AES-128-ECB text (PKCS#7) under the device's local key; one QoS-1
// publish on the device's topic.
class PeerPipeline
{
   public:
    explicit PeerPipeline(mosquitto *m) : m_(m)
    {
        mbedtls_aes_init(&aes_);
        unsigned char key[16] = {};
        memcpy(key, kLocalKey, std::min(sizeof(key), strlen(kLocalKey)));
        mbedtls_aes_setkey_enc(&aes_, key, 128);
    }
    ~PeerPipeline() { mbedtls_aes_free(&aes_); }
    PeerPipeline(const PeerPipeline &) = delete;
    PeerPipeline &operator=(const PeerPipeline &) = delete;

    // 0 when the report was handed to libmosquitto.
    int report(const std::string &topic, const std::string &cid, int value, u32 sequence)
    {
        cJSON *dps = cJSON_CreateObject();
        cJSON_AddNumberToObject(dps, "2", value);
        cJSON *data = cJSON_CreateObject();
        cJSON_AddItemToObject(data, "dps", dps);
        if (cid != kDevId) {
            cJSON_AddStringToObject(data, "cid", cid.c_str());
        }
        cJSON *env = cJSON_CreateObject();
        cJSON_AddNumberToObject(env, "protocol", 4);
        cJSON_AddNumberToObject(env, "t", static_cast<double>(time(nullptr)));
        cJSON_AddItemToObject(env, "data", data);
        char *text = cJSON_PrintUnformatted(env);
        cJSON_Delete(env);
        if (text == nullptr) {
            return -1;
        }
        const size_t len = strlen(text);
        const size_t padded = (len / 16 + 1) * 16;
        constexpr size_t kHead = 3 + 4 + 8;  // version, CRC, sequence and source
        std::vector<unsigned char> out(kHead + padded);
        memcpy(out.data(), "2.2", 3);
        const u32 words[2] = {sequence, 1};
        for (int w = 0; w < 2; ++w) {
            for (int b = 0; b < 4; ++b) {
                out[7 + 4 * w + b] = static_cast<unsigned char>(words[w] >> (24 - 8 * b));
            }
        }
        std::vector<unsigned char> plain(padded, static_cast<unsigned char>(padded - len));
        memcpy(plain.data(), text, len);
        cJSON_free(text);
        int rc = 0;
        {
            // One context for every thread, as a user's pipeline would share
            // its prepared key; the library's codec shares its own.
            std::lock_guard<std::mutex> lock(aes_mu_);
            for (size_t i = 0; i < padded && rc == 0; i += 16) {
                rc = mbedtls_aes_crypt_ecb(&aes_, MBEDTLS_AES_ENCRYPT, plain.data() + i,
                                           out.data() + kHead + i);
            }
        }
        if (rc != 0) {
            return -1;
        }
        const uLong crc = crc32(0L, out.data() + 7, static_cast<uInt>(out.size() - 7));
        for (int b = 0; b < 4; ++b) {
            out[3 + b] = static_cast<unsigned char>(crc >> (24 - 8 * b));
        }
        return mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(out.size()), out.data(), 1,
                                 false) == MOSQ_ERR_SUCCESS
                   ? 0
                   : -1;
    }

   private:
    mosquitto *m_;
    mbedtls_aes_context aes_;
    std::mutex aes_mu_;
};

// Reports per second delivered to the cloud from 4 host threads, each
// report checked; false when any failed or went missing.
bool delivered_rate(const Counter &seen, const std::function<i32(int thread, int value)> &report,
                    int per_thread, double *rate)
{
    const u32 before = seen.n.load();
    std::atomic<u32> failed{0};
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                i32 rc;
                // A full table of unacknowledged publishes refuses with -1:
                // the host tries again.
                while ((rc = report(t, i)) == -1) {
                    std::this_thread::yield();
                }
                if (rc != 0) {
                    failed.fetch_add(1);
                }
            }
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }
    const u32 want = static_cast<u32>(4 * per_thread) - failed.load();
    const bool all = vexo_test::wait_until([&] { return seen.n.load() - before >= want; }, 60000);
    *rate = (seen.n.load() - before) / std::chrono::duration<double>(Clock::now() - t0).count();
    return all && failed.load() == 0;
}

double median_of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main()
{
    env_start();
    Cloud cloud;
    for (const char *account : {"bench_sub", "bench_pub", "bench_peer"}) {
        cloud.extra_accounts.push_back({account, cloud.cloud_password});
    }
    if (!cloud.start()) {
        std::printf("no broker\n");
        return 1;
    }
    mqc_app_init();
    sf_set_mqc_ops(nullptr);
    smart_frame_init();
    sf_register_mqc_cb();
    Gateway gw;
    gw.tls_mode = 0;
    gw.mq_url = "127.0.0.1:" + std::to_string(cloud.port());
    set_gateway(gw);
    bool bound = bind_device(kDevId, 0);
    const std::vector<std::string> subs_ids = {"benchsub0001", "benchsub0002", "benchsub0003"};
    for (const std::string &s : subs_ids) {
        bound = bound && bind_device(s, 1);
    }
    if (!bound) {
        std::printf("bind failed\n");
        return 1;
    }
    if (!start_session()) {
        std::printf("no session\n");
        return 1;
    }

    const std::string out_topic = std::string("smart/device/out/") + kDevId;
    const std::string bare_topic = "bench/bare";
    Counter seen;
    mosquitto *sub = client(cloud, "bench_sub", &seen, {out_topic, bare_topic});
    Counter none;
    mosquitto *pub = client(cloud, "bench_pub", &none, {});
    if (sub == nullptr || pub == nullptr ||
        !vexo_test::wait_until([&] { return seen.subscribed.load() >= 2; })) {
        std::printf("no cloud client\n%s\n", cloud.broker.log_text().c_str());
        return 1;
    }

    // 1. Latency, alternating rounds.
    constexpr int kRounds = 6;
    constexpr int kPerRound = 200;
    std::vector<double> lib, bare;
    u32 lost = 0;
    Answers latency_answers;
    // The encrypted report of one value DP is about this size on the wire.
    const std::string payload(79, 'r');
    auto lib_latency = [&] {
        for (int i = 0; i < kPerRound; ++i) {
            const std::string dps = fresh_dps();
            const u32 before = seen.n.load();
            const auto t0 = Clock::now();
            const i32 rc = sf_obj_dp_report_async(nullptr, dps.c_str(), 1);
            latency_answers.count(rc);
            if (rc == 0 && await(seen, before + 1)) {
                lib.push_back(us(Clock::now() - t0));
            } else {
                ++lost;
            }
        }
    };
    auto bare_latency = [&] {
        for (int i = 0; i < kPerRound; ++i) {
            const u32 before = seen.n.load();
            const auto t0 = Clock::now();
            mosquitto_publish(pub, nullptr, bare_topic.c_str(), static_cast<int>(payload.size()),
                              payload.data(), 1, false);
            if (await(seen, before + 1)) {
                bare.push_back(us(Clock::now() - t0));
            } else {
                ++lost;
            }
        }
    };
    bench::alternate(kRounds, lib_latency, bare_latency);
    std::printf("latency report->cloud: p50 %.0f us p99 %.0f us (%zu samples)\n", bench::percentile(lib, 0.5),
                bench::percentile(lib, 0.99), lib.size());
    std::printf("latency bare publish->subscriber: p50 %.0f us p99 %.0f us (%zu samples)\n",
                bench::percentile(bare, 0.5), bench::percentile(bare, 0.99), bare.size());
    std::printf("ratio p50 %.2f p99 %.2f; lost %u; report answers: %u ok, %u refused, %u failed\n",
                bench::percentile(lib, 0.5) / bench::percentile(bare, 0.5),
                bench::percentile(lib, 0.99) / bench::percentile(bare, 0.99), lost, latency_answers.ok.load(),
                latency_answers.refused.load(), latency_answers.failed.load());
    bench::table_row("DP report -> cloud latency p50", bench::percentile(lib, 0.5), "us",
                     bench::percentile(bare, 0.5), "bare libmosquitto publish",
                     bench::percentile(bare, 0.5) / bench::percentile(lib, 0.5), kRounds);

    // 2. Throughput from 4 host threads, one device each.
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2500;
    std::vector<std::string> ids = {kDevId};
    ids.insert(ids.end(), subs_ids.begin(), subs_ids.end());
    const u32 before = seen.n.load();
    Answers answers;
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // A full send queue refuses the report (-1): counted, not tried again.
                answers.count(sf_obj_dp_report_async(t == 0 ? nullptr : ids[t].c_str(), fresh_dps().c_str(), 1));
            }
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }
    const double call_s = std::chrono::duration<double>(Clock::now() - t0).count();
    vexo_test::wait_until([&] { return seen.n.load() - before >= answers.ok.load(); }, 60000);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const u32 got = seen.n.load() - before;
    std::printf(
        "4 threads, default send queue, refusals not tried again: %u of %u reports accepted (%u refused, %u "
        "failed; calls took %.3f s); %u accepted reports at the cloud in %.3f s: %.0f accepted reports/s "
        "delivered\n",
        answers.ok.load(), kThreads * kPerThread, answers.refused.load(), answers.failed.load(), call_s, got, secs,
        got / secs);

    // 3. The library against the peer pipeline, alternating sides; first at
    // the library's default log level (its debug lines reach the host's log
    // output, about six a report), then with the log at ERR, where the peer,
    // which logs nothing, is matched line for line.
    constexpr int kSideRounds = 5;
    constexpr int kSidePerThread = 500;
    Counter peer_none;
    mosquitto *peer = client(cloud, "bench_peer", &peer_none, {});
    bool sides_sound = peer != nullptr;
    if (peer != nullptr) {
        mosquitto_max_inflight_messages_set(peer, 8);
        PeerPipeline pipeline(peer);
        std::atomic<u32> sequence{0};
        int base = 2000;
        auto lib_side = [&](double *rate) {
            return delivered_rate(
                seen,
                [&](int t, int) {
                    return sf_obj_dp_report_async(t == 0 ? nullptr : ids[t].c_str(), fresh_dps().c_str(), 1);
                },
                kSidePerThread, rate);
        };
        auto peer_side = [&](double *rate) {
            return delivered_rate(
                seen,
                [&](int t, int i) {
                    return pipeline.report(out_topic, ids[t], base + i, sequence.fetch_add(1));
                },
                kSidePerThread, rate);
        };
        u32 default_level = LOG_LEVEL_DEBUG;
        GetLogManageAttr(&default_level);
        struct Config {
            const char *queue;  // nullptr: the default (64)
            u32 level;
        };
        const Config configs[] = {{nullptr, default_level},
                                  {nullptr, static_cast<u32>(LOG_LEVEL_ERR)},
                                  {"65535", default_level},
                                  {"65535", static_cast<u32>(LOG_LEVEL_ERR)}};
        for (const Config &config : configs) {
            const u32 level = config.level;
            vexo_settings_set("mqtt.send_queue", config.queue != nullptr ? config.queue : "64");
            SetLogManageAttr(static_cast<i32>(level));
            std::vector<double> lib_rates, peer_rates;
            for (int round = 0; round < kSideRounds && sides_sound; ++round) {
                base += kSidePerThread;
                double l = 0;
                double p = 0;
                bool lib_ok = false;
                bool peer_ok = false;
                if (round % 2 == 0) {
                    lib_ok = lib_side(&l);
                    peer_ok = peer_side(&p);
                } else {
                    peer_ok = peer_side(&p);
                    lib_ok = lib_side(&l);
                }
                if (!lib_ok || !peer_ok) {
                    std::printf("round %d: the %s side's reports did not all reach the cloud\n", round,
                                lib_ok ? "peer's" : "library's");
                    sides_sound = false;
                }
                lib_rates.push_back(l);
                peer_rates.push_back(p);
            }
            SetLogManageAttr(static_cast<i32>(default_level));
            const double lib_median = median_of(lib_rates);
            const double peer_median = median_of(peer_rates);
            std::printf(
                "4 threads, every report delivered, send queue %s, log level %u%s: library %.0f reports/s, peer "
                "(cJSON + mbedtls + libmosquitto) %.0f reports/s: ratio %.2f (median of %zu alternating rounds)\n",
                config.queue != nullptr ? config.queue : "64 (default)", level,
                level == default_level ? " (default)" : "", lib_median, peer_median,
                peer_median > 0 ? lib_median / peer_median : 0.0, lib_rates.size());
            char figure[96];
            snprintf(figure, sizeof(figure), "DP reports 4 threads, queue %s, log %u",
                     config.queue != nullptr ? config.queue : "64", level);
            bench::table_row(figure, lib_median, "reports/s", peer_median, "cJSON+mbedtls+libmosquitto",
                             peer_median > 0 ? lib_median / peer_median : 0.0, static_cast<int>(lib_rates.size()));
        }
        close_client(peer);
    }

    close_client(sub);
    close_client(pub);
    mqc_app_quit();
    const bool sound = latency_answers.failed.load() == 0 && answers.failed.load() == 0 &&
                       got >= answers.ok.load() && sides_sound;
    if (!sound) {
        std::printf("FAILED: reports failed or were lost\n%s\n", cloud.broker.log_text().c_str());
    }
    return sound ? 0 : 1;
}
