// Cost of one dispatch: vexo_hal_mutex_lock/unlock against the raw
// pthread calls they end in. Every log line and queue operation pays it.
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "bench_calls.h"
#include "vexo_hal.h"

namespace
{

constexpr long kPairs = 5'000'000;
constexpr int kRounds = 7;

// Nanoseconds per lock+unlock pair over one round; a call that fails ends
// the benchmark, since a failed lock costs nothing.
template <typename F>
double ns_per_pair(F pair)
{
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < kPairs; ++i) {
        if (!pair()) {
            bench::fail("a lock or unlock call failed");
        }
    }
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    return took.count() / kPairs;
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
    std::vector<double> raw_ns;
    std::vector<double> hal_ns;
    // A barrier per pair keeps the compiler from merging iterations.
    bench::alternate(
        kRounds,
        [&] {
            raw_ns.push_back(ns_per_pair([&] {
                const int locked = pthread_mutex_lock(&raw);
                asm volatile("" ::: "memory");
                return (locked | pthread_mutex_unlock(&raw)) == 0;
            }));
        },
        [&] {
            hal_ns.push_back(ns_per_pair([&] {
                const i32 locked = vexo_hal_mutex_lock(m);
                asm volatile("" ::: "memory");
                return (locked | vexo_hal_mutex_unlock(m)) == 0;
            }));
        });
    const double raw_med = bench::median(raw_ns);
    const double hal_med = bench::median(hal_ns);
    std::printf("raw pthread lock+unlock   %6.2f ns/pair (median of %d)\n", raw_med, kRounds);
    std::printf("vexo_hal lock+unlock      %6.2f ns/pair (median of %d)\n", hal_med, kRounds);
    std::printf("ratio %.2f, extra %.2f ns per call (target < 3)\n", raw_med / hal_med, (hal_med - raw_med) / 2);
    bench::table_row("mutex lock+unlock", hal_med, "ns", raw_med, "pthread", raw_med / hal_med, kRounds);
    vexo_hal_mutex_release(m);
    return 0;
}
