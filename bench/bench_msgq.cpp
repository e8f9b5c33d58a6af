// Module message delivery: post-to-callback latency on an idle module
// (p50/p99 over 20,000 posts, each waited for) and sustained messages per
// second into a busy module (one producer posting 500,000 messages as fast
// as it can). Targets: p99 under 100 us; at least 200,000 messages/s.
#include <semaphore.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "bench_calls.h"
#include "uni_base.h"
#include "uni_log.h"
#include "uni_module.h"
#include "vexo_hal.h"

namespace
{

using Clock = std::chrono::steady_clock;

sem_t g_delivered;
Clock::time_point g_received;
std::atomic<u32> g_count{0};

void on_latency(msg_entry_s *)
{
    g_received = Clock::now();
    sem_post(&g_delivered);
}

void on_flood(msg_entry_s *msg)
{
    if (g_count.fetch_add(1) + 1 == msg->msgDataLen) {
        sem_post(&g_delivered);
    }
}

}  // namespace

int main()
{
    vexo_os_intf_init();
    vexo_base_utilities_init(nullptr, nullptr);
    SetLogManageAttr(LOG_LEVEL_NOTICE);
    sem_init(&g_delivered, 0, 0);

    module_s *mod = nullptr;
    const thrd_param_s param = {4096, 4, "bench_mod"};
    msg_id latency_id = 0;
    msg_id flood_id = 0;
    if (CreateModuleAndStart(&mod, nullptr, nullptr, &param) != 0 ||
        ModuleRegisterMsgCb(mod, on_latency, &latency_id) != 0 ||
        ModuleRegisterMsgCb(mod, on_flood, &flood_id) != 0) {
        fprintf(stderr, "module start failed\n");
        return 1;
    }

    constexpr int kSamples = 20000;
    std::vector<double> us;
    us.reserve(kSamples);
    for (int i = 0; i < kSamples + 1000; ++i) {
        const auto sent = Clock::now();
        ModulePostMessage(mod, latency_id, nullptr, 0);
        sem_wait(&g_delivered);
        if (i >= 1000) {  // the first thousand warm the pools and caches
            us.push_back(std::chrono::duration<double, std::micro>(g_received - sent).count());
        }
    }
    const double p50 = bench::percentile(us, 0.50);
    const double p99 = bench::percentile(us, 0.99);
    printf(
        "idle module post-to-callback latency: p50 %.1f us, p99 %.1f us, max %.1f us (target p99 < 100 us)\n",
        p50, p99, *std::max_element(us.begin(), us.end()));

    constexpr u32 kFlood = 500000;
    const auto start = Clock::now();
    for (u32 i = 0; i < kFlood; ++i) {
        // The length carries the total, so the callback knows the last one.
        while (ModulePostMessage(mod, flood_id, nullptr, kFlood) != 0) {
        }
    }
    const double post_s = std::chrono::duration<double>(Clock::now() - start).count();
    sem_wait(&g_delivered);
    const double all_s = std::chrono::duration<double>(Clock::now() - start).count();
    printf(
        "busy module: %.0f messages/s delivered (%u in %.3f s; posting alone %.0f/s) (target >= 200,000/s)\n",
        kFlood / all_s, kFlood, all_s, kFlood / post_s);

    ReleaseModule(mod);
    return 0;
}
