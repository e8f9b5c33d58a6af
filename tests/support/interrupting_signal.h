// A host's signal handler installed without SA_RESTART, so that a blocking
// call it interrupts fails with EINTR, and a loop that signals one thread
// again and again: for checking that waits end only on their own event.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vexo_test
{

// Counts SIGUSR1 deliveries while it lives; the old handler comes back.
class InterruptingSignal
{
   public:
    InterruptingSignal()
    {
        handled().store(0);
        struct sigaction sa {};
        sa.sa_handler = [](int) { handled().fetch_add(1, std::memory_order_relaxed); };
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART
        sigaction(SIGUSR1, &sa, &old_);
    }
    ~InterruptingSignal() { sigaction(SIGUSR1, &old_, nullptr); }
    InterruptingSignal(const InterruptingSignal &) = delete;
    InterruptingSignal &operator=(const InterruptingSignal &) = delete;

    int count() const { return handled().load(); }

    // Signals thread every millisecond until stop() holds or max_sends
    // signals went out. ThreadSanitizer runs a handler only once the thread
    // reaches a call it knows, so under it the count may stay behind the
    // signals that interrupted a wait.
    template <typename Stop>
    void pester(pthread_t thread, Stop stop, int max_sends = 1 << 30) const
    {
        for (int sent = 0; sent < max_sends && !stop(); ++sent) {
            pthread_kill(thread, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

   private:
    static std::atomic<int> &handled()
    {
        static std::atomic<int> n{0};
        return n;
    }
    struct sigaction old_ {};
};

}  // namespace vexo_test
