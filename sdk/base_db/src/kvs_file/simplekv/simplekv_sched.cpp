// The store's default scheduler: the system timers and the work queue.
#include <atomic>

#include "simplekv_sched.h"
#include "sys_timer.h"
#include "uni_work_queue.h"

namespace vexo::kvs {
namespace {

std::atomic<const SchedOps *> g_sched{nullptr};

i32 system_add_timer(BackupTimerCb cb, void *arg, u16 *id)
{
    // Started by whoever needs it first; a second start changes nothing.
    system_timer_init();
    return sys_add_timer(cb, arg, id);
}

i32 system_start_once(u16 id, u32 ms) { return sys_start_timer(id, ms, TIMER_ONCE); }

constexpr SchedOps kSystemSched = {
    system_add_timer, system_start_once, IsThisSysTimerRun, sys_delete_timer, vx_work_queue_add,
};

}  // namespace

const SchedOps &sched_ops()
{
    const SchedOps *ops = g_sched.load(std::memory_order_acquire);
    return ops != nullptr ? *ops : kSystemSched;
}

void set_sched_ops(const SchedOps *ops) { g_sched.store(ops, std::memory_order_release); }

}  // namespace vexo::kvs
