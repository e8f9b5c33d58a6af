// Waits until the library's global work queue has run every job queued
// before the call: it has one worker, so a marker job queued now runs after
// them. False if the marker could not be queued or did not run in time.
#pragma once

#include <atomic>

#include "uni_work_queue.h"
#include "wait_until.h"

namespace vexo_test
{

inline bool work_queue_passed()
{
    std::atomic<bool> ran{false};
    if (vx_work_queue_add([](void *flag) { static_cast<std::atomic<bool> *>(flag)->store(true); }, &ran) != 0) {
        return false;
    }
    return wait_until([&] { return ran.load(); });
}

}  // namespace vexo_test
