// Running a body on several threads, and (through wait_until.h) waiting on
// conditions with a generous deadline rather than a guessed sleep.
#pragma once

#include <thread>
#include <vector>

#include "wait_until.h"

namespace vexo_test {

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
