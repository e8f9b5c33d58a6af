// One dispatch pass over 200 armed timers of which none is due: what the
// "sys_timer" thread spends every 10 ms while nothing happens. Target:
// under 50 us per pass.
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "uni_base.h"
#include "uni_log.h"
#include "uni_time_queue.h"
#include "vexo_hal.h"

namespace
{

using Clock = std::chrono::steady_clock;

void never(timer_id, void *) {}

}  // namespace

int main()
{
    vexo_os_intf_init();
    vexo_base_utilities_init(nullptr, nullptr);
    SetLogManageAttr(LOG_LEVEL_NOTICE);

    time_queue_s *q = nullptr;
    if (CreateTimerQueAndInit(&q) != 0) {
        return 1;
    }
    constexpr int kTimers = 200;
    for (int i = 0; i < kTimers; ++i) {
        timer_id id = 0;
        AddTimerToQueue(q, 0, never, &id, nullptr);
        StartTimerFromQueue(q, id, 3600 * 1000 + i, i % 2 == 0 ? TIMER_ONCE : TIMER_CYCLE);
    }

    constexpr int kPasses = 20000;
    std::vector<double> us;
    us.reserve(kPasses);
    for (int i = 0; i < kPasses; ++i) {
        const auto start = Clock::now();
        DispatchTimerFromQuene(q);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (double v : us) {
        sum += v;
    }
    printf("dispatch pass, %d armed timers, none due: mean %.2f us, p50 %.2f us, p99 %.2f us (target < 50 us)\n",
           kTimers, sum / kPasses, us[kPasses / 2], us[kPasses * 99 / 100]);
    ReleaseTimerQue(q);
    return 0;
}
