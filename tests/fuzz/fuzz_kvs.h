// The file store for the fuzz targets: on the storage tests' in-memory file
// system, with a backup timer that never fires, so that an input's run
// depends on nothing but the input.
#pragma once

#include "fake_fs.h"
#include "fuzz_util.h"
#include "simplekv.h"
#include "simplekv_sched.h"

namespace fuzz {

inline const char kStoreDir[] = "/kv/";
inline const u8 kStoreKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// An empty in-memory file system behind the store, which is closed.
inline void fresh_file_system()
{
    static const vexo::kvs::SchedOps kIdle = {
        [](vexo::kvs::BackupTimerCb, void *, u16 *id) {
            *id = 1;
            return i32{0};
        },
        [](u16, u32) { return i32{0}; },
        [](u16) { return i32{0}; },
        [](u16) { return i32{0}; },
        [](vexo::kvs::BackupJob, void *) { return i32{0}; },
    };
    deterministic_platform();
    simplekv_deinit();
    vexo::kvs::set_sched_ops(&kIdle);
    kvs_test::FakeFs::get().install();
}

}  // namespace fuzz
