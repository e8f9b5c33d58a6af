// RAII guards over the library's own mutex handles, so that every early
// return releases the lock it took.
#pragma once

#include "vexo_hal.h"

namespace vexo {

class MutexGuard {
public:
    explicit MutexGuard(mutex_handle m) : m_(m)
    {
        if (m_ != nullptr) {
            vexo_hal_mutex_lock(m_);
        }
    }
    ~MutexGuard()
    {
        if (m_ != nullptr) {
            vexo_hal_mutex_unlock(m_);
        }
    }
    MutexGuard(const MutexGuard &) = delete;
    MutexGuard &operator=(const MutexGuard &) = delete;

private:
    mutex_handle m_;
};

}  // namespace vexo
