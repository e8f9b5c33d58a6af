// The timer queue's costs and the system timer's punctuality.
// 1. One dispatch pass over 200 armed timers of which none is due: what the
//    "sys_timer" thread spends every 10 ms while nothing happens. Target:
//    under 50 us per pass.
// 2. Adding, starting (by id, in an order unlike the order of adding) and
//    firing (one pass over all of them due) 100 and 1,000 timers, per timer.
//    A cost per timer that grows with the number of timers shows a linear
//    search or a rescan; the ratio of 1,000 to 100 should stay near 1.
// 3. Lateness of one-shot timers on "sys_timer": when the callback runs
//    against the start plus the period. The pass interval (10 ms) bounds it;
//    it is never negative (a timer never fires early).
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "sys_timer.h"
#include "uni_base.h"
#include "uni_log.h"
#include "uni_time_queue.h"
#include "vexo_hal.h"

namespace
{

using Clock = std::chrono::steady_clock;

double us_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void never(timer_id, void *) {}

void idle_pass()
{
    time_queue_s *q = nullptr;
    if (CreateTimerQueAndInit(&q) != 0) {
        return;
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
        us.push_back(us_since(start));
    }
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (double v : us) {
        sum += v;
    }
    printf(
        "dispatch pass, %d armed timers, none due: mean %.2f us, p50 %.2f us, p99 %.2f us (target < 50 us)\n",
        kTimers, sum / kPasses, us[kPasses / 2], us[kPasses * 99 / 100]);
    ReleaseTimerQue(q);
}

struct Costs {
    double add;  // us per timer
    double start;
    double fire;
};

std::atomic<u32> g_fired{0};

void count_fire(timer_id, void *)
{
    g_fired.fetch_add(1, std::memory_order_relaxed);
}

// One round over a fresh queue of n timers.
Costs one_round(int n)
{
    Costs c{0, 0, 0};
    time_queue_s *q = nullptr;
    if (CreateTimerQueAndInit(&q) != 0) {
        return c;
    }
    std::vector<timer_id> ids(static_cast<size_t>(n));
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        AddTimerToQueue(q, 0, count_fire, &ids[static_cast<size_t>(i)], nullptr);
    }
    c.add = us_since(t0) / n;
    // Started from the newest back to the oldest: a search from the head of
    // the list walks the furthest first.
    t0 = Clock::now();
    for (int i = n - 1; i >= 0; --i) {
        StartTimerFromQueue(q, ids[static_cast<size_t>(i)], 0, TIMER_ONCE);
    }
    c.start = us_since(t0) / n;
    g_fired.store(0);
    t0 = Clock::now();
    DispatchTimerFromQuene(q);
    c.fire = us_since(t0) / n;
    if (g_fired.load() != static_cast<u32>(n)) {
        printf("  (fired %u of %d)\n", g_fired.load(), n);
    }
    ReleaseTimerQue(q);
    return c;
}

void add_start_fire()
{
    constexpr int kSizes[] = {100, 1000};
    constexpr int kRounds = 31;
    std::vector<double> add[2], start[2], fire[2];
    // The two sizes alternate, so drift of the machine touches both alike.
    for (int r = 0; r < kRounds; ++r) {
        for (int s = 0; s < 2; ++s) {
            const int k = (r % 2 == 0) ? s : 1 - s;
            const Costs c = one_round(kSizes[k]);
            add[k].push_back(c.add);
            start[k].push_back(c.start);
            fire[k].push_back(c.fire);
        }
    }
    for (int k = 0; k < 2; ++k) {
        printf(
            "%4d timers, per timer (median of %d): add %.3f us, start by id %.3f us, fire in one pass %.3f "
            "us\n",
            kSizes[k], kRounds, median(add[k]), median(start[k]), median(fire[k]));
    }
    printf("growth per timer from 100 to 1000 (1.0 = flat): add %.2fx, start %.2fx, fire %.2fx\n",
           median(add[1]) / median(add[0]), median(start[1]) / median(start[0]),
           median(fire[1]) / median(fire[0]));
}

struct Shot {
    Clock::time_point due;
    std::atomic<double> late_us{0};
    std::atomic<bool> fired{false};
};

void shot_cb(timer_id, void *arg)
{
    auto *shot = static_cast<Shot *>(arg);
    shot->late_us.store(std::chrono::duration<double, std::micro>(Clock::now() - shot->due).count());
    shot->fired.store(true);
}

void lateness()
{
    if (system_timer_init() != 0) {
        printf("system timer init failed\n");
        return;
    }
    constexpr int kGroups = 15;
    constexpr int kPerGroup = 20;
    std::vector<Shot> shots(kPerGroup);
    std::vector<timer_id> ids(kPerGroup);
    for (int i = 0; i < kPerGroup; ++i) {
        sys_add_timer(shot_cb, &shots[static_cast<size_t>(i)], &ids[static_cast<size_t>(i)]);
    }
    std::vector<double> late;
    u32 seed = 12345;
    for (int g = 0; g < kGroups; ++g) {
        for (int i = 0; i < kPerGroup; ++i) {
            seed = seed * 1103515245u + 12345u;
            // Periods of 5 to 44 ms, started at scattered points within a
            // millisecond and within the pass interval.
            const u32 period = 5 + (seed >> 16) % 40;
            std::this_thread::sleep_for(std::chrono::microseconds((seed >> 8) % 997));
            Shot &shot = shots[static_cast<size_t>(i)];
            shot.fired.store(false);
            shot.due = Clock::now() + std::chrono::milliseconds(period);
            sys_start_timer(ids[static_cast<size_t>(i)], period, TIMER_ONCE);
        }
        for (Shot &shot : shots) {
            while (!shot.fired.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            late.push_back(shot.late_us.load());
        }
    }
    for (timer_id id : ids) {
        sys_delete_timer(id);
    }
    std::sort(late.begin(), late.end());
    const size_t n = late.size();
    const auto early = std::count_if(late.begin(), late.end(), [](double v) { return v < 0; });
    printf(
        "one-shot lateness on sys_timer (%zu timers, 5-44 ms): p50 %.0f us, p99 %.0f us, min %.0f us, early "
        "%ld\n",
        n, late[n / 2], late[n * 99 / 100], late.front(), static_cast<long>(early));
}

}  // namespace

int main()
{
    vexo_os_intf_init();
    vexo_base_utilities_init(nullptr, nullptr);
    SetLogManageAttr(LOG_LEVEL_NOTICE);

    idle_pass();
    add_start_fire();
    lateness();
    return 0;
}
