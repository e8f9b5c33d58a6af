// Per-call figures for in-process benchmarks: allocations counted through
// the library's memory table (install it before the memory pools exist, so
// every Malloc reaches it), microseconds per call over a timed round, and
// the median of rounds.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "vexo_hal.h"
#include "vexo_os_adapt_linux.h"
#include "vexo_os_intf.h"

namespace bench
{

inline std::atomic<u64> g_allocations{0};

inline void *counting_malloc(u32 size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return vexo_os_adapt_system_malloc(size);
}

inline const os_memory_intf_s kCountingMemory = {counting_malloc, vexo_os_adapt_system_free};

// Routes the library's Malloc through the counter; call first in main.
inline void count_allocations()
{
    vexo_os_intf_init();
    vexo_os_adapt_reg_intf(INTF_MEMORY, const_cast<os_memory_intf_s *>(&kCountingMemory));
    vexo_os_memory_intf_init();
}

template <typename Fn>
u64 allocations_per_call(Fn fn)
{
    constexpr int kCalls = 100;
    const u64 before = g_allocations.load();
    for (int i = 0; i < kCalls; ++i) {
        fn();
    }
    return (g_allocations.load() - before + kCalls / 2) / kCalls;
}

// Microseconds per call over one round of at least round_seconds.
template <typename Fn>
double round_us(Fn fn, double round_seconds)
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    u64 calls = 0;
    double seconds = 0;
    do {
        for (int i = 0; i < 16; ++i) {
            fn();
        }
        calls += 16;
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    } while (seconds < round_seconds);
    return seconds * 1e6 / static_cast<double>(calls);
}

inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The p-quantile (0 to 1) of the samples; 0 when there are none.
inline double percentile(std::vector<double> v, double p)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// A result checked inside a timed loop was wrong: the figures mean nothing.
[[noreturn]] inline void fail(const char *what)
{
    fprintf(stderr, "benchmark: %s\n", what);
    exit(1);
}

inline void check(bool ok, const char *what)
{
    if (!ok) {
        fail(what);
    }
}

// Rounds of two sides, alternating which goes first, so that a busy moment
// of the machine does not weigh on one side only.
template <typename A, typename B>
void alternate(int rounds, A a, B b)
{
    for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
            a();
            b();
        } else {
            b();
            a();
        }
    }
}

// Rounds of run(side) for sides 0 .. sides - 1, each round starting one
// side later than the last, so that every side runs first, in the middle
// and last alike.
template <typename Run>
void rotate(int rounds, size_t sides, Run run)
{
    for (int r = 0; r < rounds; ++r) {
        for (size_t k = 0; k < sides; ++k) {
            run((k + static_cast<size_t>(r)) % sides);
        }
    }
}

// One line for bench/run_all.sh's table: the figure, the library's and the
// peer's medians, the ratio (peer's time over the library's: above 1 the
// library is faster) and the rounds it is the median of.
inline void table_row(const char *figure, double ours, const char *unit, double peer, const char *peer_name,
                      double ratio, int rounds)
{
    printf("TABLE|%s|%.4g %s|%.4g %s (%s)|%.2f|%d\n", figure, ours, unit, peer, unit, peer_name, ratio, rounds);
    fflush(stdout);
}

}  // namespace bench
