// A mutex made on first use, for the one-time start-up of a process-wide
// service that several threads may start at once. The loser of a creation
// race releases its own mutex and uses the winner's.
#pragma once

#include <atomic>

#include "vexo_hal.h"

namespace vexo
{

// The mutex in slot, created when the slot is empty; nullptr when the
// platform cannot make one (MutexGuard then locks nothing).
inline mutex_handle lazy_mutex(std::atomic<mutex_handle> &slot)
{
    mutex_handle current = slot.load(std::memory_order_acquire);
    if (current != nullptr) {
        return current;
    }
    mutex_handle fresh = nullptr;
    if (vexo_hal_mutex_create_init(&fresh) != OPRT_OK || fresh == nullptr) {
        return nullptr;
    }
    if (!slot.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) {
        vexo_hal_mutex_release(fresh);
        return current;
    }
    return fresh;
}

}  // namespace vexo
