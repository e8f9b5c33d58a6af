// Malloc/Free pairs served by the pools against the C library's malloc and
// free, on one thread and on eight. Rounds alternate which side runs first
// and the best round of each side counts, so that a busy moment of the
// machine does not count against one side only. Printed: the pool's speed
// relative to malloc/free on one thread (target at least 1.0) and the
// pool's time per pair relative to malloc/free's with eight threads
// contending (target at most 2.0).
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "bench_calls.h"
#include "mem_pool.h"
#include "vexo_hal.h"

namespace
{

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;

void *volatile g_sink;

template <typename Alloc, typename Release>
double ns_per_pair(int threads, int pairs_each, Alloc alloc, Release release)
{
    std::vector<std::thread> pool;
    const auto start = Clock::now();
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([=] {
            for (int i = 0; i < pairs_each; ++i) {
                void *p = alloc(static_cast<u32>(8 + (i & 7) * 2));
                g_sink = p;
                release(p);
            }
        });
    }
    for (std::thread &th : pool) {
        th.join();
    }
    // Wall time over the pairs of one thread: what a pair costs each thread.
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / pairs_each;
}

// Best (lowest) ns per pair of each side: {pool, malloc/free}.
std::pair<double, double> best_of_rounds(int threads, int pairs_each)
{
    auto pool = [&] { return ns_per_pair(threads, pairs_each, Malloc, Free); };
    auto libc = [&] {
        return ns_per_pair(
            threads, pairs_each, [](u32 size) { return malloc(size); }, [](void *p) { free(p); });
    };
    double best_pool = 1e300;
    double best_libc = 1e300;
    for (int r = 0; r < kRounds; ++r) {
        if (r % 2 == 0) {
            best_pool = std::min(best_pool, pool());
            best_libc = std::min(best_libc, libc());
        } else {
            best_libc = std::min(best_libc, libc());
            best_pool = std::min(best_pool, pool());
        }
    }
    return {best_pool, best_libc};
}

}  // namespace

int main()
{
    vexo_os_intf_init();
    if (SysMemoryPoolSetup() != 0) {
        fprintf(stderr, "pool set-up failed\n");
        return 1;
    }
    const auto one = best_of_rounds(1, 2000000);
    printf(
        "1 thread:  pool %6.1f ns/pair, malloc/free %6.1f ns/pair, pool speed / malloc speed %.2f "
        "(target >= 1.0)\n",
        one.first, one.second, one.second / one.first);
    bench::table_row("pool alloc+free pair, 1 thread (best round)", one.first, "ns", one.second, "malloc/free",
                     one.second / one.first, kRounds);
    const auto eight = best_of_rounds(8, 200000);
    printf(
        "8 threads: pool %6.1f ns/pair, malloc/free %6.1f ns/pair, pool time / malloc time %.2f "
        "(target <= 2.0)\n",
        eight.first, eight.second, eight.first / eight.second);
    bench::table_row("pool alloc+free pair, 8 threads (best round)", eight.first, "ns", eight.second, "malloc/free",
                     eight.second / eight.first, kRounds);
    SysMemoryPoolDelete();
    return 0;
}
