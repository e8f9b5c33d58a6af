// Cost of one dispatch: vexo_hal_mutex_lock/unlock against the raw
// pthread calls they end in. Every log line and queue operation pays it.
#include <pthread.h>

#include <chrono>
#include <cstdio>

#include "vexo_hal.h"

namespace {

constexpr long kPairs = 20'000'000;
constexpr int kRuns = 5;

template <typename F>
double best_ns_per_pair(F pair)
{
    double best = 1e30;
    for (int run = 0; run < kRuns; ++run) {
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < kPairs; ++i) {
            pair();
        }
        const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
        const double ns = took.count() / kPairs;
        best = ns < best ? ns : best;
    }
    return best;
}

}  // namespace

int main()
{
    vexo_os_intf_init();
    mutex_handle m = nullptr;
    if (vexo_hal_mutex_create_init(&m) != 0) {
        std::fprintf(stderr, "no mutex\n");
        return 1;
    }
    pthread_mutex_t raw = PTHREAD_MUTEX_INITIALIZER;
    // A barrier per pair keeps the compiler from merging iterations.
    const double raw_ns = best_ns_per_pair([&] {
        pthread_mutex_lock(&raw);
        asm volatile("" ::: "memory");
        pthread_mutex_unlock(&raw);
    });
    const double hal_ns = best_ns_per_pair([&] {
        vexo_hal_mutex_lock(m);
        asm volatile("" ::: "memory");
        vexo_hal_mutex_unlock(m);
    });
    std::printf("raw pthread lock+unlock   %6.2f ns/pair\n", raw_ns);
    std::printf("vexo_hal lock+unlock      %6.2f ns/pair\n", hal_ns);
    std::printf("ratio %.2f, extra %.2f ns per call (target < 3)\n", hal_ns / raw_ns, (hal_ns - raw_ns) / 2);
    vexo_hal_mutex_release(m);
    return 0;
}
