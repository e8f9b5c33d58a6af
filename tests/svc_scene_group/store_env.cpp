/*
 * Puts the store on a clock, sleeps and file writes that the tests control, and restarts it around
 * each test. Env brings up the runtime and key-value store once, then installs copies of the
 * system and file tables with entries replaced. File calls pass through a Handle that remembers
 * the path, so a write can be matched against the fail and hold suffixes. One mutex guards the
 * suffixes, the held flag and the recorded sleeps, while the tick is an atomic. StoreTest stops
 * the store before starting it again, and settle() follows the worker through its recorded sleeps.
 */
#include "store_env.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "group_scene_serve.h"
#include "platform_tables.h"
#include "runtime_base.h"
#include "vexo_hal.h"
#include "vexo_ws_db.h"
#include "wait_until.h"

namespace grp_test
{
namespace
{

std::atomic<u64> g_tick{1000000};
// Never destroyed: the library's timer and worker threads still sleep and
// write files through these while the process exits.
std::mutex &g_mu = *new std::mutex();
std::condition_variable &g_cv = *new std::condition_variable();
std::vector<u32> &g_sleeps = *new std::vector<u32>();
std::string &g_fail_suffix = *new std::string();
std::string &g_hold_suffix = *new std::string();
bool g_held = false;

os_system_intf_s g_system{};
os_fs_intf_s g_fs{};
const os_fs_intf_s *g_real_fs = nullptr;

// A write receives only the handle, so the path is kept beside the real one. The store sees a
// Handle as its file_handle, so every file function that takes one must unwrap it first.
struct Handle {
    file_handle real;
    std::string path;
};

u64 tick() { return g_tick.load(); }

// The requested length is recorded under the lock, but the real 1 ms sleep happens outside it, so
// sleeping threads do not hold up writes or each other.
void sleep_recorded(u32 ms)
{
    {
        std::lock_guard<std::mutex> l(g_mu);
        g_sleeps.push_back(ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// An empty suffix matches nothing, which is how clearing a suffix switches its fault off.
bool ends_with(const std::string &s, const std::string &suffix)
{
    return !suffix.empty() && s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

file_handle fs_fopen(const char *path, const char *mode)
{
    file_handle real = g_real_fs->fopen(path, mode);
    if (real == nullptr) {
        return nullptr;
    }
    return new Handle{real, path};
}

i32 fs_fclose(file_handle fp)
{
    auto *h = static_cast<Handle *>(fp);
    const i32 rc = g_real_fs->fclose(h->real);
    delete h;
    return rc;
}

i32 fs_fwrite(const void *buf, i32 len, file_handle fp)
{
    auto *h = static_cast<Handle *>(fp);
    std::unique_lock<std::mutex> l(g_mu);
    // The open has already happened, so a file opened for truncation is left empty, not with its
    // old content.
    if (ends_with(h->path, g_fail_suffix)) {
        return 0;
    }
    if (ends_with(h->path, g_hold_suffix)) {
        g_held = true;
        g_cv.notify_all();
        // Waiting gives up g_mu, so write_held and release_writes can get in. It ends only on an
        // empty suffix; changing to another one keeps the writer held.
        g_cv.wait(l, [] { return g_hold_suffix.empty(); });
        g_held = false;
    }
    l.unlock();
    return g_real_fs->fwrite(buf, len, h->real);
}

i32 fs_fread(void *buf, i32 len, file_handle fp) { return g_real_fs->fread(buf, len, static_cast<Handle *>(fp)->real); }
i32 fs_fseek(file_handle fp, i64 offs, i32 whence)
{
    return g_real_fs->fseek(static_cast<Handle *>(fp)->real, offs, whence);
}
i64 fs_ftell(file_handle fp) { return g_real_fs->ftell(static_cast<Handle *>(fp)->real); }
i32 fs_feof(file_handle fp) { return g_real_fs->feof(static_cast<Handle *>(fp)->real); }
i32 fs_fsync(file_handle fp) { return g_real_fs->fsync(static_cast<Handle *>(fp)->real); }
char *fs_fgets(char *buf, i32 len, file_handle fp) { return g_real_fs->fgets(buf, len, static_cast<Handle *>(fp)->real); }

class Env : public ::testing::Environment
{
   public:
    void SetUp() override
    {
        vexo_test::start_runtime_base();
        // The store may bring the platform tables up again: before the stand-ins.
        ASSERT_EQ(ws_db_init(kv_dir_.path().c_str(), nullptr), 0);
        g_system = *static_cast<const os_system_intf_s *>(vexo_os_adapter_get_intf(INTF_SYSTEM));
        g_system.get_systemtickcount = tick;
        g_system.system_sleep = sleep_recorded;
        vexo_test::install_table(INTF_SYSTEM, &g_system);
        // Must be fetched before the replacement is installed; afterwards the lookup could return
        // g_fs, and the fs_ functions would call themselves.
        g_real_fs = static_cast<const os_fs_intf_s *>(vexo_os_adapter_get_intf(INTF_FILE_SYSTEM));
        g_fs = *g_real_fs;
        g_fs.fopen = fs_fopen;
        g_fs.fclose = fs_fclose;
        g_fs.fwrite = fs_fwrite;
        g_fs.fread = fs_fread;
        g_fs.fseek = fs_fseek;
        g_fs.ftell = fs_ftell;
        g_fs.feof = fs_feof;
        g_fs.fsync = fs_fsync;
        g_fs.fgets = fs_fgets;
        vexo_test::install_table(INTF_FILE_SYSTEM, &g_fs);
    }

    void TearDown() override
    {
        // The store goes first: its threads may still hold Handle objects, which the real file
        // functions cannot read.
        group_scene_serve_stop();
        ws_db_uninit();
        vexo_test::restore_table(INTF_FILE_SYSTEM);
        vexo_test::restore_table(INTF_SYSTEM);
    }

   private:
    vexo_test::TempDir kv_dir_;
};

// Runs during static initialization, so linking this file in is enough. GoogleTest takes ownership
// of the Env.
const auto *const g_env = ::testing::AddGlobalTestEnvironment(new Env);

}  // namespace

void set_tick(u64 ms) { g_tick.store(ms); }
void advance(u64 ms) { g_tick.fetch_add(ms); }
std::vector<u32> sleeps()
{
    std::lock_guard<std::mutex> l(g_mu);
    return g_sleeps;
}
void clear_sleeps()
{
    std::lock_guard<std::mutex> l(g_mu);
    g_sleeps.clear();
}

void fail_writes(const std::string &suffix)
{
    std::lock_guard<std::mutex> l(g_mu);
    g_fail_suffix = suffix;
}

void hold_writes(const std::string &suffix)
{
    std::lock_guard<std::mutex> l(g_mu);
    g_hold_suffix = suffix;
}

bool write_held()
{
    std::lock_guard<std::mutex> l(g_mu);
    return g_held;
}

void release_writes()
{
    std::lock_guard<std::mutex> l(g_mu);
    g_hold_suffix.clear();
    g_cv.notify_all();
}


std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return "<none>";
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string &path, const std::string &data)
{
    std::ofstream(path, std::ios::binary) << data;
}

void StoreTest::SetUp()
{
    group_scene_serve_stop();
    fail_writes("");
    release_writes();
    ASSERT_EQ(group_scene_serve_init(dir_.path().c_str(), 0), 0);
}

void StoreTest::TearDown()
{
    fail_writes("");
    // A worker held inside fs_fwrite could keep the stop below from finishing, so it is let go
    // first.
    release_writes();
    group_scene_serve_stop();
}

void StoreTest::restart()
{
    group_scene_serve_stop();
    ASSERT_EQ(group_scene_serve_init(dir_.path().c_str(), 0), 0);
}

// Counts the worker's 3000 ms sleeps recorded after the call. The first may end a pass that began
// before the latest edit; the second closes a pass that began after it. The sleeps must not be
// cleared meanwhile, since base is an index into the list.
void StoreTest::settle()
{
    const size_t base = sleeps().size();
    ASSERT_TRUE(vexo_test::wait_until([&] {
        size_t idle = 0;
        const std::vector<u32> s = sleeps();
        for (size_t i = base; i < s.size(); ++i) {
            idle += s[i] == 3000 ? 1 : 0;
        }
        return idle >= 2;
    }));
}

std::string StoreTest::flag() const
{
    const std::string f = file("grp_sce_flag_file");
    return f.size() == 1 ? std::to_string(static_cast<int>(f[0])) : "<" + f + ">";
}

std::string StoreTest::current() const
{
    // Every flag but 1 selects the save file, including a missing flag file.
    return file(flag() == "1" ? "grp_sce_save_bak_file" : "grp_sce_save_file");
}

}  // namespace grp_test
