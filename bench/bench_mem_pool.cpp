// Malloc/Free pairs served by the pools against the C library's malloc and
// free, on one thread and on eight. Target: a pool pair under 50 ns on one
// thread.
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <thread>
#include <vector>

#include "mem_pool.h"
#include "vexo_hal.h"

namespace
{

using Clock = std::chrono::steady_clock;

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

void report(int threads, int pairs_each)
{
    const double pool = ns_per_pair(threads, pairs_each, Malloc, Free);
    const double libc = ns_per_pair(
        threads, pairs_each, [](u32 size) { return malloc(size); }, [](void *p) { free(p); });
    printf("%d thread(s): pool %6.1f ns/pair, malloc/free %6.1f ns/pair, ratio %.2f%s\n", threads, pool, libc,
           pool / libc, threads == 1 ? " (target < 50 ns)" : "");
}

}  // namespace

int main()
{
    vexo_os_intf_init();
    if (SysMemoryPoolSetup() != 0) {
        fprintf(stderr, "pool set-up failed\n");
        return 1;
    }
    report(1, 10000000);
    report(8, 1000000);
    SysMemoryPoolDelete();
    return 0;
}
