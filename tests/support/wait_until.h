// Waiting on a condition with a generous deadline instead of a bare sleep,
// so that tests pass on a loaded machine and under ThreadSanitizer.
#pragma once

#include <chrono>
#include <thread>

namespace vexo_test
{

// Polls pred every millisecond; true as soon as it holds, false when it
// still does not after timeout_ms.
template <typename Pred>
bool wait_until(Pred pred, int timeout_ms = 10000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace vexo_test
