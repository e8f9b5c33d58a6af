// Log manager throughput: the cost of a line dropped by its level, and
// finished lines per second to an output term that discards them, on one
// thread and on eight. Targets: a dropped line under 100 ns; at least
// 300,000 lines/s on one thread.
#include <stdio.h>

#include <chrono>
#include <thread>
#include <vector>

#include "uni_log.h"
#include "uni_time.h"
#include "vexo_hal.h"

namespace
{

using Clock = std::chrono::steady_clock;

void null_term(const char *) {}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double lines_per_second(int threads, int lines_each)
{
    std::vector<std::thread> pool;
    const auto start = Clock::now();
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([lines_each, t] {
            for (int i = 0; i < lines_each; ++i) {
                PrintLog(nullptr, LOG_LEVEL_NOTICE, __FILE__, __LINE__, __func__,
                         "thread %d sent frame %d to %s", t, i, "192.0.2.10:6668");
            }
        });
    }
    for (std::thread &th : pool) {
        th.join();
    }
    return threads * static_cast<double>(lines_each) / seconds_since(start);
}

}  // namespace

int main()
{
    vexo_os_intf_init();
    uni_time_init();
    if (CreateLogManageAndInit(LOG_LEVEL_DEBUG, 1024, null_term) != 0) {
        fprintf(stderr, "log manager failed\n");
        return 1;
    }
    AddModuleLevel("bench", LOG_LEVEL_ERR);

    constexpr int kDropped = 20000000;
    auto start = Clock::now();
    for (int i = 0; i < kDropped; ++i) {
        PrintLog(nullptr, LOG_LEVEL_TRACE, __FILE__, __LINE__, __func__, "dropped %d", i);
    }
    printf("dropped line, no module:        %6.1f ns (target < 100)\n",
           seconds_since(start) * 1e9 / kDropped);

    start = Clock::now();
    for (int i = 0; i < kDropped / 4; ++i) {
        PrintLog("bench", LOG_LEVEL_TRACE, __FILE__, __LINE__, __func__, "dropped %d", i);
    }
    printf("dropped line, registered module: %6.1f ns\n", seconds_since(start) * 4e9 / kDropped);

    printf("lines/s, 1 thread:  %10.0f (target >= 300000)\n", lines_per_second(1, 1000000));
    printf("lines/s, 8 threads: %10.0f\n", lines_per_second(8, 200000));
    ReleaseLogManage();
    return 0;
}
