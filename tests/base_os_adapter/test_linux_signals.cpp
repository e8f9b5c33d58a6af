// The blocking calls of the Linux tables under a host's signal handler that
// was installed without SA_RESTART: a thread blocked in a wait is signalled
// again and again, and the wait must end only when its event comes (a post,
// a readable socket) or its own time runs out, with its own result.
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <thread>

#include "interrupting_signal.h"
#include "platform_tables.h"
#include "vexo_hal.h"

namespace {

using Clock = std::chrono::steady_clock;

// What one kind of wait needs: a semaphore and a socket pair to wait on.
struct Waitables {
    sem_handle sem = nullptr;
    int sock[2] = {-1, -1};
};

struct WaitKind {
    const char *name;
    // Blocks the calling thread; its result.
    i32 (*block)(Waitables &);
    // Ends the wait from outside; nullptr for a wait that only times out.
    void (*release)(Waitables &);
    i32 expected;
    // The least a timed wait lasts (0: not a timed wait).
    int least_ms;
};

void PrintTo(const WaitKind &kind, std::ostream *os) { *os << kind.name; }

constexpr int kTimedMs = 400;

i32 select_readable(Waitables &w, u32 ms)
{
    unw_fd_set_s readable;
    vexo_hal_net_fd_zero(&readable);
    vexo_hal_net_fd_set(w.sock[0], &readable);
    const i32 rc = vexo_hal_net_select(w.sock[0] + 1, &readable, nullptr, nullptr, ms);
    // A ready count must come with the descriptor still marked.
    return rc == 1 && vexo_hal_net_fd_isset(w.sock[0], &readable) == 0 ? -100 : rc;
}

const WaitKind kKinds[] = {
    {"SemaphoreWaitEndsOnlyOnPost", [](Waitables &w) { return vexo_hal_semaphore_wait(w.sem); },
     [](Waitables &w) { vexo_hal_semaphore_post(w.sem); }, 0, 0},
    {"TimedSemaphoreWaitEndsOnPost", [](Waitables &w) { return vexo_hal_semaphore_waittimeout(w.sem, 60000); },
     [](Waitables &w) { vexo_hal_semaphore_post(w.sem); }, 0, 0},
    {"TimedSemaphoreWaitKeepsItsDeadline",
     [](Waitables &w) { return vexo_hal_semaphore_waittimeout(w.sem, kTimedMs); }, nullptr, -24, kTimedMs},
    {"SleepLastsItsWholeTime",
     [](Waitables &) {
         vexo_hal_system_sleep(kTimedMs);
         return 0;
     },
     nullptr, 0, kTimedMs},
    {"SelectWithoutTimeOutEndsOnData", [](Waitables &w) { return select_readable(w, 0); },
     [](Waitables &w) { (void)!write(w.sock[1], "x", 1); }, 1, 0},
    {"SelectWithTimeOutEndsOnData", [](Waitables &w) { return select_readable(w, 60000); },
     [](Waitables &w) { (void)!write(w.sock[1], "x", 1); }, 1, 0},
    {"SelectKeepsItsDeadline", [](Waitables &w) { return select_readable(w, kTimedMs); }, nullptr, 0, kTimedMs},
};

class SignalledWait : public ::testing::TestWithParam<WaitKind> {
protected:
    void SetUp() override
    {
        vexo_test::ensure_platform();
        ASSERT_EQ(vexo_hal_semaphore_create_init(&w_.sem, 0, 1), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, w_.sock), 0);
    }
    void TearDown() override
    {
        if (w_.sem != nullptr) {
            vexo_hal_semaphore_release(w_.sem);
        }
        for (int fd : w_.sock) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    Waitables w_;
};

TEST_P(SignalledWait, OnlyItsOwnEventEndsIt)
{
    const WaitKind &kind = GetParam();
    vexo_test::InterruptingSignal interrupts;
    std::atomic<bool> returned{false};
    std::atomic<i32> result{-1000};
    std::atomic<long long> lasted_ms{-1};
    std::thread waiter([&] {
        const auto start = Clock::now();
        result = kind.block(w_);
        lasted_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        returned = true;
    });
    constexpr int kSignals = 30;
    if (kind.release != nullptr) {
        // Signalled many times while it waits for its event: it must not end.
        interrupts.pester(
            waiter.native_handle(), [&] { return returned.load() || interrupts.count() >= kSignals; }, 10 * kSignals);
        EXPECT_FALSE(returned.load()) << "ended by a signal with " << result.load();
        kind.release(w_);
    } else {
        interrupts.pester(waiter.native_handle(), [&] { return returned.load(); });
    }
    waiter.join();
#if !defined(__SANITIZE_THREAD__)
    EXPECT_GE(interrupts.count(), 1) << "the wait was never interrupted";
#endif
    EXPECT_EQ(result.load(), kind.expected);
    if (kind.least_ms > 0) {
        EXPECT_GE(lasted_ms.load(), kind.least_ms - 1);
    }
}

INSTANTIATE_TEST_SUITE_P(LinuxTables, SignalledWait, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<WaitKind> &info) { return std::string(info.param.name); });

}  // namespace
