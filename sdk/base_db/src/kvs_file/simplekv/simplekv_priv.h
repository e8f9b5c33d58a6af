// The open file store and the internals its source files share.
#pragma once

#include <limits.h>

#include "aes_ecb_key.h"
#include "simplekv_fmt.h"
#include "vexo_hal.h"

namespace vexo::kvs {

constexpr u32 kKeyLen = 16;

// Store results used across the files.
constexpr i32 kErrKeyFile = -9;       // key file damaged or wrong key for existing data
constexpr i32 kErrKeyWrite = -10;     // a new key file cannot be written
constexpr i32 kErrUndone = -7;        // a write that could not be made; nothing changed
constexpr u32 kNoRecord = UINT32_MAX;

// UDB_S: the open store. The data file and the journal stay open while the
// store is; after a factory reset fd is -1 and the store answers as closed.
struct UDB_S {
    i32 fd;   // data file
    i32 jfd;  // journal (see simplekv_journal.cpp)
    u8 key[kKeyLen];
    vexo::AesEcbKey aes;  // key's schedules, made once the key is settled
    HdImage *hd;    // the header as the data file holds it
    HdImage *next;  // scratch image in which a change is prepared
    u32 hd_reg;     // CRC register of *hd (see simplekv_crc.h)
    u16 timer;
    bool has_timer;
    bool redo_pending;  // a committed change is not yet fully in the data file
    u32 jnl_end;        // where the journal's next record goes (0: after a checkpoint)
    u32 jnl_last;       // where the last change's record is (kNoRecord: none)
    u32 jnl_limit;      // the journal size that makes a checkpoint
    u32 jnl_size;       // the journal file's size, as far as known (grown in steps)
    u32 epoch;          // tells a queued backup job which store it was meant for
    char path[PATH_MAX];
    char bak_path[PATH_MAX];
    char key_path[PATH_MAX];
    char jnl_path[PATH_MAX];
    char tmp_path[PATH_MAX];
    char bak_tmp_path[PATH_MAX];
};

// The open store (nullptr while closed), guarded by the store lock. The lock
// is made on first use and lives as long as the process, so a late backup
// job or a caller racing a close can always take it and find out that the
// store is gone; nullptr only when the platform cannot make a mutex.
extern UDB_S *udb;
mutex_handle store_lock();

// Data piece of a change: len bytes at offset, then zero_fill zero bytes.
struct Piece {
    u32 offset;
    const u8 *data;
    u32 len;
    u32 zero_fill;
};

// Makes *next the store's header, with the pieces written before it, so that
// a power cut at any moment leaves either the old or the new state. 0: the
// change is committed (db.hd holds it); negative: nothing changed.
i32 journal_commit(UDB_S &db, const Piece *pieces, u32 count);
// Finishes a committed change that could not be fully written. 0 when the
// data file holds every committed change.
i32 journal_settle(UDB_S &db);
// Syncs the data file, after which the journal is written over from its
// start. 0 or negative.
i32 journal_checkpoint(UDB_S &db);
// A checkpoint, then an empty journal: before a change that starts the
// header's write counter over. 0 or negative.
i32 journal_restart(UDB_S &db);
// Before the store closes: a checkpoint, and the last change's record
// alone at the journal's start, so that the next start finishes that one
// change only, as after any store that made one change.
void journal_close(UDB_S &db);
// At start-up: finishes the changes the last run committed but did not
// finish in the data file, and syncs it.
void journal_recover(UDB_S &db);
// Empties the journal to no bytes, durably; the open journal may be a new
// handle (db.jfd is negative when it cannot be opened). 0 or negative.
i32 journal_reset(UDB_S &db);
// The journal size that makes a checkpoint (a setting).
u32 journal_limit();

// Backup timer and job (simplekv_backup.cpp).
void start_backup_timer(UDB_S &db);
i32 create_backup_timer(UDB_S &db);
void delete_backup_timer(UDB_S &db);
i32 backup_now(UDB_S &db);

// Start-up: settles the key and picks, repairs or creates the data file.
i32 open_files(UDB_S &db, const u8 *caller_key);

// Logs the state; the caller holds the lock.
void show_status_locked(const UDB_S &db);

}  // namespace vexo::kvs
