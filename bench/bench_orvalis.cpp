// Assisted pairing on "cmmod": the server's beacon interval while a client
// pairs through it (target 100 ms +- 20 ms with "cmmod" otherwise idle), the
// cloud check's time against the cloud stand-in (target under 2 s), and the
// delay the check causes other "cmmod" users, measured by a probe message
// posted every 10 ms whose wait is timed. A library server and a library
// client in one process, over a radio thread, as in the server suite.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api_env.h"
#include "bench_calls.h"
#include "fake_host_tables.h"
#include "gw_intf.h"
#include "mem_pool.h"
#include "orvalis_air.h"
#include "orvalis_client.h"
#include "orvalis_idle_radio.h"
#include "svc_orvalis.h"
#include "sys_timer.h"
#include "uni_log.h"
#include "uni_module.h"
#include "vexo_iot_dev_check.h"

namespace
{

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The cloud API fixture of the tests, driven by hand.
struct Env : api_test::CloudApiTest {
    using CloudApiTest::set_mode;
    void TestBody() override {}
    void up()
    {
        SetUpTestSuite();
        SetUp();
    }
    void down() { TearDown(); }
    int config_calls() const { return count("vexo.device.fa.config.get"); }
};

std::mutex g_mu;
std::vector<Clock::time_point> g_beacons;
std::atomic<bool> g_finished{false};

i32 on_finish(const netcfg_cred_s *, u32)
{
    g_finished = true;
    return 0;
}

// "cmmod" probe: the time from post to delivery.
msg_id g_probe = 0;
std::atomic<bool> g_probe_ran{false};
void probe_cb(msg_entry_s *msg)
{
    Free(msg->pMsgData);
    g_probe_ran = true;
}

// Probes "cmmod" every 10 ms until stop; the waits in ms.
std::vector<double> probe_cmmod(const std::atomic<bool> &stop)
{
    std::vector<double> waits;
    while (!stop) {
        g_probe_ran = false;
        const auto t = Clock::now();
        const u8 one = 1;
        if (cmmod_post_msg_malloc(g_probe, &one, 1) != 0) {
            break;
        }
        while (!g_probe_ran) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        waits.push_back(ms_since(t));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return waits;
}

}  // namespace

int main()
{
    Env env;
    env.up();
    // The cloud check as a gateway makes it: over HTTPS.
    env.set_mode(DYNAMIC_TLS_MODE_CERT);
    SetLogManageAttr(LOG_LEVEL_ERR);
    system_timer_init();
    cmmod_init();
    cmmod_reg_msgcb(probe_cb, &g_probe);
    const u8 mac[6] = {0x02, 0x42, 0, 0, 0, 1};
    vexo_test::fake_wifi_station(mac, 6);
    vexo_test::orvalis_online_gateway("bench-router", "bench-pass");

    // 1. Cloud check alone, called directly: each result checked.
    std::vector<double> checks;
    {
        u8 ra[16], enc[32], ra_uuid[32], ra_hmac[32];
        vexo_dev_gen_ra_check(ra, enc, ra_uuid, ra_hmac);
        gw_base_if_s bi = {};
        gw_cntl_copy_base_if(&bi);
        for (int i = 0; i < 20; ++i) {
            u8 a[32], b[32], hb[32], sk[16];
            const auto t = Clock::now();
            const i32 rc = vexo_dev_http_ra_check_exchange(bi.uuid, enc, 32, ra_uuid, 32, a, b, hb, sk);
            checks.push_back(ms_since(t));
            if (rc != 0 || memcmp(a, ra_hmac, 32) != 0) {
                fprintf(stderr, "cloud check failed: %d\n", rc);
                return 1;
            }
        }
    }

    // 2. cmmod idle: probe waits with nothing of ours running.
    std::atomic<bool> stop{false};
    std::vector<double> idle_waits;
    {
        std::thread t([&] { idle_waits = probe_cmmod(stop); });
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        stop = true;
        t.join();
    }

    // 3. A client pairs through a server; beacons timed as they go out.
    auto air = std::make_unique<vexo_test::OrvalisAir>();
    vexo_test::fake_wifi_set_send_hook([&air](const u8 *f, u32 n) {
        if (n > 0 && f[0] == 0x80) {
            std::lock_guard<std::mutex> lock(g_mu);
            g_beacons.push_back(Clock::now());
        }
        air->send(f, n);
    });
    stop = false;
    std::vector<double> pairing_waits;
    std::thread prober([&] { pairing_waits = probe_cmmod(stop); });
    orvalis_init(vexo_test::orvalis_lock_granted, on_finish, &vexo_test::orvalis_idle_radio().sniffer,
                 &vexo_test::orvalis_idle_radio().transporter);
    cJSON *msg =
        cJSON_Parse(R"({"data":{"devConfig":"start","serverTimeout":120,"clientTimeout":30,"token":"T1"}})");
    const auto pair_start = Clock::now();
    orvalis_server_mqc_handle(msg);
    cJSON_Delete(msg);
    while (!g_finished && ms_since(pair_start) < 60000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double pair_ms = ms_since(pair_start);
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    stop = true;
    prober.join();
    orvalis_uninit();
    orvalis_server_stop_discovery();
    vexo_test::fake_wifi_set_send_hook({});
    air.reset();

    std::vector<double> intervals;
    std::lock_guard<std::mutex> lock(g_mu);
    for (size_t i = 1; i < g_beacons.size(); ++i) {
        intervals.push_back(
            std::chrono::duration<double, std::milli>(g_beacons[i] - g_beacons[i - 1]).count());
    }
    printf(
        "cloud check (vexo.device.fa.config.get, stand-in over HTTPS): p50 %.1f ms  p99 %.1f ms  "
        "(target < 2000 ms; ratio p99/target %.3f)\n",
        bench::percentile(checks, 0.5), bench::percentile(checks, 0.99),
        bench::percentile(checks, 0.99) / 2000.0);
    printf("pairing: %s in %.0f ms, %d cloud check(s)\n", g_finished ? "finished" : "NOT finished", pair_ms,
           env.config_calls() - 20);
    printf(
        "beacon interval with a client pairing: n %zu  p50 %.1f ms  p99 %.1f ms  max %.1f ms  "
        "(target 100 +- 20 ms; ratio p50/100 %.3f)\n",
        intervals.size(), bench::percentile(intervals, 0.5), bench::percentile(intervals, 0.99),
        bench::percentile(intervals, 1.0), bench::percentile(intervals, 0.5) / 100);
    printf(
        "cmmod probe wait: idle p50 %.2f ms max %.2f ms | while pairing p50 %.2f ms p99 %.2f ms max %.2f "
        "ms\n",
        bench::percentile(idle_waits, 0.5), bench::percentile(idle_waits, 1.0),
        bench::percentile(pairing_waits, 0.5), bench::percentile(pairing_waits, 0.99),
        bench::percentile(pairing_waits, 1.0));
    gw_nw_status_set_override(-1);
    env.down();
    return g_finished ? 0 : 1;
}
