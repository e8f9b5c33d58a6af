// The store's default scheduler.
//
// TODO(exec): the system timers and the work queue are not in this tree
// yet. Until they are, the default timer is accepted but never fires, so no
// backup copy is taken at run time (start-up recovery works as ever).
// Replace these four functions with sys_add_timer, sys_start_timer (once),
// IsThisSysTimerRun, sys_delete_timer and vx_work_queue_add.
#include <atomic>

#include "simplekv_sched.h"
#include "uni_log.h"

namespace vexo::kvs {
namespace {

std::atomic<const SchedOps *> g_sched{nullptr};

i32 pending_add_timer(BackupTimerCb, void *, u16 *id)
{
    PR_WARN("no system timer: backup copies are not scheduled");
    *id = 1;
    return 0;
}
i32 pending_start_once(u16, u32) { return 0; }
i32 pending_is_armed(u16) { return 0; }
i32 pending_delete_timer(u16) { return 0; }
i32 pending_queue_job(BackupJob, void *) { return OPRT_NOT_SUPPORTED; }

constexpr SchedOps kSystemSched = {
    pending_add_timer, pending_start_once, pending_is_armed, pending_delete_timer, pending_queue_job,
};

}  // namespace

const SchedOps &sched_ops()
{
    const SchedOps *ops = g_sched.load(std::memory_order_acquire);
    return ops != nullptr ? *ops : kSystemSched;
}

void set_sched_ops(const SchedOps *ops) { g_sched.store(ops, std::memory_order_release); }

}  // namespace vexo::kvs
