// The sessions' lock: a failing lock or unlock is logged ("ret:%d") and its
// code kept for the operation to return. A caller that already holds the
// mutex (a user callback under the fan-out) passes take = false.
#pragma once

#include "mem_pool.h"
#include "uni_log.h"
#include "vexo_hal.h"

namespace vexo
{
namespace netcfg
{

class LoggedLock
{
   public:
    explicit LoggedLock(mutex_handle m, bool take = true) : mu_(take ? m : nullptr), rc_(0)
    {
        if (mu_ != nullptr) {
            rc_ = vexo_hal_mutex_lock(mu_);
            if (rc_ != 0) {
                PR_ERR("ret:%d", rc_);
                mu_ = nullptr;
            }
        }
    }
    ~LoggedLock()
    {
        if (mu_ != nullptr) {
            const i32 rc = vexo_hal_mutex_unlock(mu_);
            if (rc != 0) {
                PR_ERR("ret:%d", rc);
            }
        }
    }
    LoggedLock(const LoggedLock &) = delete;
    LoggedLock &operator=(const LoggedLock &) = delete;
    // 0 when held (or not taken).
    i32 rc() const { return rc_; }

   private:
    mutex_handle mu_;
    i32 rc_;
};

// A session's end: its list of Malloc nodes freed.
template <typename Node>
void free_all(Node *&head)
{
    while (head != nullptr) {
        Node *gone = head;
        head = gone->next;
        Free(gone);
    }
}

// A session's end: its mutex, held by the caller, unlocked and released
// (failures logged); the release's result.
inline i32 unlock_and_release(mutex_handle m)
{
    i32 rc = vexo_hal_mutex_unlock(m);
    if (rc != 0) {
        PR_ERR("ret:%d", rc);
    }
    rc = vexo_hal_mutex_release(m);
    if (rc != 0) {
        PR_ERR("ret:%d", rc);
    }
    return rc;
}

}  // namespace netcfg
}  // namespace vexo
