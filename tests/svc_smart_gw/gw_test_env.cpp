/*
 * Brings up the runtime for the whole test process, puts in a scheduler table whose functions do
 * nothing but report success, and opens the store in a temporary directory. Tests share that one
 * store and empty it through clear_store. Tear-down closes the store before its directory is
 * deleted.
 */
#include "gw_test_env.h"

#include <gtest/gtest.h>

#include "kvs.h"
#include "runtime_env.h"
#include "simplekv_sched.h"
#include "temp_dir.h"
#include "vexo_ws_db.h"

namespace
{

i32 add_timer(vexo::kvs::BackupTimerCb, void *, u16 *id)
{
    *id = 1;
    return 0;
}
i32 start_once(u16, u32)
{
    return 0;
}
i32 is_armed(u16)
{
    return 0;
}
i32 delete_timer(u16)
{
    return 0;
}
i32 queue_job(vexo::kvs::BackupJob, void *)
{
    return 0;
}

constexpr vexo::kvs::SchedOps kInertSched = {add_timer, start_once, is_armed, delete_timer, queue_job};

vexo_test::TempDir *dir = nullptr;
std::string dir_path;

class GwEnv : public vexo_test::RuntimeEnv
{
   public:
    GwEnv() : RuntimeEnv(false) {}
    void SetUp() override
    {
        RuntimeEnv::SetUp();
        // Set before ws_db_init, so the store never opens on a scheduler that would really run its
        // backup.
        vexo::kvs::set_sched_ops(&kInertSched);
        dir = new vexo_test::TempDir();
        dir_path = dir->path() + "/";
        static const u8 key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
        ASSERT_EQ(ws_db_init(dir_path.c_str(), key), 0);
    }
    void TearDown() override
    {
        ws_db_uninit();
        vexo::kvs::set_sched_ops(nullptr);
        delete dir;
        dir = nullptr;
    }
};

const auto *const g_env = ::testing::AddGlobalTestEnvironment(new GwEnv);

}  // namespace

namespace gw_test
{

void clear_store()
{
    ASSERT_EQ(kvs_format(), 0);
}
const std::string &store_dir()
{
    return dir_path;
}

}  // namespace gw_test
