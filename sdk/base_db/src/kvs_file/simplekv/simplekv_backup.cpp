// The delayed backup copy: the first change after a copy arms a once-timer;
// its expiry queues a job on the work queue, which copies the data file to
// "vexo_user.db_bak" under the store lock. The copy goes to a temporary
// name, is synced and then renamed, so a power cut never leaves a half
// backup behind.
//
// A timer or job may outlive the store it was armed for (closed, or emptied
// by a factory reset). They carry the store's epoch rather than a pointer,
// and the job does nothing unless the open store has that epoch.
#include <stdint.h>

#include "db_file_io.h"
#include "settings.h"
#include "simplekv_priv.h"
#include "simplekv_sched.h"
#include "uni_log.h"
#include "uni_time.h"
#include "vexo_guard.h"

namespace vexo::kvs {
namespace {

void *epoch_arg(u32 epoch) { return reinterpret_cast<void *>(static_cast<uintptr_t>(epoch)); }
u32 arg_epoch(void *arg) { return static_cast<u32>(reinterpret_cast<uintptr_t>(arg)); }

void backup_job(void *data)
{
    MutexGuard lock(store_lock());
    UDB_S *db = udb;
    if (db == nullptr || db->fd < 0 || db->epoch != arg_epoch(data)) {
        return;
    }
    u32 sec = 0;
    u32 ms = 0;
    uni_get_system_time(&sec, &ms);
    PR_DEBUG("<__tmm_backup_work> backup file start...time: %u, MsTime: %u", sec, ms);
    backup_now(*db);
    uni_get_system_time(&sec, &ms);
    PR_DEBUG("<__tmm_backup_work> backup file end...time: %u, MsTime: %u", sec, ms);
}

void backup_timer_cb(u16, void *arg)
{
    const i32 rc = sched_ops().queue_job(backup_job, arg);
    if (rc != 0) {
        PR_DEBUG("<__backup_timer_cb> work queue add err:%d.", rc);
    }
}

}  // namespace

u32 backup_delay_ms()
{
    const i64 ms = settings::num(settings::Key::KvsBackupDelayMs);
    return ms > 0 && ms <= UINT32_MAX ? static_cast<u32>(ms) : 120000;
}

i32 create_backup_timer(UDB_S &db)
{
    const i32 rc = sched_ops().add_timer(backup_timer_cb, epoch_arg(db.epoch), &db.timer);
    db.has_timer = rc == 0;
    return rc;
}

void delete_backup_timer(UDB_S &db)
{
    if (db.has_timer) {
        sched_ops().delete_timer(db.timer);
        db.has_timer = false;
    }
}

void start_backup_timer(UDB_S &db)
{
    if (!db.has_timer || sched_ops().is_armed(db.timer) == 1) {
        return;
    }
    const i32 rc = sched_ops().start_once(db.timer, backup_delay_ms());
    if (rc != 0) {
        PR_WARN("backup timer not armed: %d", rc);
    }
}

i32 backup_now(UDB_S &db)
{
    // The copy must show finished changes only.
    if (journal_settle(db) != 0) {
        PR_ERR("backup skipped: the data file is unfinished");
        return -1;
    }
    const i32 rc = dbio::replace_file_from(db.bak_path, db.bak_tmp_path, db.fd);
    if (rc != 0) {
        PR_DEBUG("open back file fails %s %d", db.bak_path, rc);
        return rc;
    }
    PR_DEBUG("backup normal file to bak success");
    return 0;
}

}  // namespace vexo::kvs
