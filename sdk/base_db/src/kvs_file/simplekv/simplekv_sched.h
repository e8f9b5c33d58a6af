// How the store schedules its delayed backup copy: a once-timer on the
// system-timer thread whose expiry queues a job on the work queue. Kept
// behind this table so that tests can fire the timer and run the job
// themselves instead of waiting.
#pragma once

#include "vexo_types.h"

namespace vexo::kvs {

using BackupTimerCb = void (*)(u16 id, void *arg);
using BackupJob = void (*)(void *data);

struct SchedOps {
    // Adds a stopped timer; 0 and its id, or negative.
    i32 (*add_timer)(BackupTimerCb cb, void *arg, u16 *id);
    // Arms the timer to fire once, ms from now.
    i32 (*start_once)(u16 id, u32 ms);
    // 1 while armed.
    i32 (*is_armed)(u16 id);
    i32 (*delete_timer)(u16 id);
    // Queues job(data) on the work-queue worker.
    i32 (*queue_job)(BackupJob job, void *data);
};

const SchedOps &sched_ops();
// nullptr puts the system timer and work queue back.
void set_sched_ops(const SchedOps *ops);

// The delay between the first change after a copy and the next copy.
u32 backup_delay_ms();

}  // namespace vexo::kvs
