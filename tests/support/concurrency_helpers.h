// Waiting on conditions and running a body on several threads, for tests
// that must pass on a loaded machine: poll with a generous deadline rather
// than sleep a guessed time.
#pragma once

#include <chrono>
#include <thread>
#include <vector>

namespace vexo_test {

// Polls pred every millisecond until it holds (true) or deadline_ms passes
// (false).
template <typename Pred>
bool eventually(Pred pred, int deadline_ms = 10000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs body(index) on `count` threads at once and joins them all.
template <typename Body>
void run_threads(int count, Body body)
{
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        threads.emplace_back(body, i);
    }
    for (auto &t : threads) {
        t.join();
    }
}

}  // namespace vexo_test
