// RAII guards over the library's own mutex handles, so that every early
// return releases the lock it took; and the check that a lock is held where
// code relies on it.
#pragma once

#include "vexo_hal.h"

namespace vexo {

#ifndef NDEBUG
// Whether the calling thread holds m (taken through vexo_hal_mutex_lock).
bool mutex_held(mutex_handle m);
[[noreturn]] void mutex_not_held(mutex_handle m, const char *file, int line);
#endif

// Debug builds stop at a write of guarded members without their lock;
// release builds compile this to nothing. A handle without a mutex (a codec
// used on its own, never shared) passes.
inline void assert_held(mutex_handle m, const char *file = __builtin_FILE(), int line = __builtin_LINE())
{
#ifndef NDEBUG
    if (m != nullptr && !mutex_held(m)) {
        mutex_not_held(m, file, line);
    }
#else
    (void)m;
    (void)file;
    (void)line;
#endif
}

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
