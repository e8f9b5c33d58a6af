// CPU used by the idle runtime threads ("sys_timer" with its 10 ms passes
// and one armed timer, "cmmod" and "wk_th-0" waiting for work) over a
// measured interval: seconds as the first argument, default 60. Target:
// under 0.5 % of one core.
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

#include "base_event.h"
#include "sys_timer.h"
#include "uni_base.h"
#include "uni_log.h"
#include "uni_module.h"
#include "uni_work_queue.h"
#include "vexo_hal.h"

namespace
{

double cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void hourly(timer_id, void *) {}

}  // namespace

int main(int argc, char **argv)
{
    const int seconds = argc > 1 ? atoi(argv[1]) : 60;
    if (seconds <= 0) {
        fprintf(stderr, "usage: %s [seconds]\n", argv[0]);
        return 2;
    }
    vexo_os_intf_init();
    vexo_base_utilities_init(nullptr, nullptr);
    SetLogManageAttr(LOG_LEVEL_NOTICE);
    timer_id id = 0;
    if (cmmod_init() != 0 || vx_work_queue_init() != 0 || vx_event_init() != 0 ||
        sys_add_timer(hourly, nullptr, &id) != 0 || sys_start_timer(id, 3600 * 1000, TIMER_CYCLE) != 0) {
        fprintf(stderr, "runtime start failed\n");
        return 1;
    }
    // Let the threads settle before measuring.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    const auto wall_start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = cpu_seconds() - cpu_start;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    printf("idle runtime threads: %.3f s CPU in %.1f s = %.3f %% of one core (target < 0.5 %%)\n", cpu, wall,
           100.0 * cpu / wall);
    return 0;
}
