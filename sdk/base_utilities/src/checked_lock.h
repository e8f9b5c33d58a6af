// A scoped lock over a library mutex handle that keeps the lock's status,
// for operations that must return a failing lock's error as it is.
#pragma once

#include "vexo_hal.h"

namespace vexo
{

class CheckedLock
{
   public:
    explicit CheckedLock(mutex_handle m) : m_(m), rc_(vexo_hal_mutex_lock(m)) {}
    ~CheckedLock()
    {
        if (rc_ == OPRT_OK) {
            vexo_hal_mutex_unlock(m_);
        }
    }
    CheckedLock(const CheckedLock &) = delete;
    CheckedLock &operator=(const CheckedLock &) = delete;

    // 0 when the lock is held.
    i32 rc() const { return rc_; }

   private:
    mutex_handle m_;
    i32 rc_;
};

}  // namespace vexo

namespace vexo
{

// Runs fn() under the lock and returns its status, or the lock's error.
template <typename Fn>
inline i32 with_lock(mutex_handle m, Fn fn)
{
    CheckedLock lock(m);
    return lock.rc() != OPRT_OK ? lock.rc() : fn();
}

}  // namespace vexo
