// Waiting on a condition with a generous deadline instead of a bare sleep,
// so that tests pass on a loaded machine and under ThreadSanitizer.
#pragma once

#include <chrono>
#include <thread>

namespace vexo_test
{

// Polls pred every period_ms (a millisecond by default; longer for a costly
// predicate over a long wait); true as soon as it holds, false when it still
// does not after timeout_ms.
template <typename Pred>
bool wait_until(Pred pred, int timeout_ms = 10000, int period_ms = 1)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(period_ms));
    }
    return true;
}

}  // namespace vexo_test
