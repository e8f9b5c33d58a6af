// Start-up, files and the "grp_sce" worker of the member store.
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "group_scene_priv.h"
#include "group_scene_serve.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "uni_time.h"
#include "vexo_guard.h"
#include "vexo_hal.h"
#include "vexo_ws_db.h"

namespace grp_sce
{
namespace
{
// Shared by the worker and the exported calls. The list and the device and command lists are used
// under mutex, while selector, clear_gen and the file writes go under file_mutex once the worker
// runs.
Info g_info;
std::atomic<bool> g_started{false};
std::atomic<bool> g_stop{false};
// Starts true because no worker exists yet; it is false only from just before thread creation
// until worker_body ends.
std::atomic<bool> g_worker_done{true};

constexpr const char *kLegacyKey = "grp_sce_list";
constexpr u32 kIdlePauseMs = 3000;

bool build_path(char (&out)[kGrpScePathMax], const char *dir, const char *name)
{
    const size_t len = std::strlen(dir);
    // Adds a slash only when dir lacks one: "/data" and "/data/" both give
    // "/data/grp_sce_flag_file".
    const char *sep = len != 0 && dir[len - 1] == '/' ? "" : "/";
    const int n = std::snprintf(out, sizeof(out), "%s%s%s", dir, sep, name);
    // snprintf returns the length it wanted to write, so a result equal to or above the buffer
    // size means the path was cut and is refused.
    return n > 0 && static_cast<size_t>(n) < sizeof(out);
}

bool write_whole(const char *path, const void *data, i32 len)
{
    file_handle fp = vexo_hal_fopen(path, "w+");
    if (fp == nullptr) {
        return false;
    }
    const i32 n = len != 0 ? vexo_hal_fwrite(data, len, fp) : 0;
    // The close stands first in the condition so that the handle is released even after a short
    // write; a failing close also counts as failure.
    const bool ok = vexo_hal_fclose(fp) == 0 && n == len;
    return ok;
}

// Writes the text to the data file not selected, then the flag. File mutex held.
i32 save_list_to_file(const char *text, size_t len)
{
    Info &s = g_info;
    // The two data files take turns. With selector 0 the text goes to bak_path and the flag
    // becomes 1; the next save goes to save_path and the flag returns to 0. The currently selected
    // file is not touched.
    const char *target = s.selector == 0 ? s.bak_path : s.save_path;
    if (len == 0 || !write_whole(target, text, static_cast<i32>(len))) {
        PR_ERR("write group scene file:%s error.", target);
        return -1;
    }
    const u8 flag = s.selector == 0 ? 1 : 0;
    if (!write_whole(s.flag_path, &flag, 1)) {
        PR_ERR("write group scene file:%s error.", s.flag_path);
        return -1;
    }
    // Moves only after both writes succeeded, so a retry after a failure targets the same
    // unselected file again.
    s.selector = flag;
    return 0;
}

i64 file_size(const char *path)
{
    file_handle fp = vexo_hal_fopen(path, "r");
    if (fp == nullptr) {
        return -1;
    }
    i64 size = -1;
    if (vexo_hal_fseek(fp, 0, SEEK_END) == 0) {
        size = vexo_hal_ftell(fp);
    }
    vexo_hal_fclose(fp);
    return size;
}

void load_file_to_list(const char *path)
{
    Info &s = g_info;
    const i64 size = file_size(path);
    // An empty file leaves the list null, which is the normal case after clear_files. The upper
    // bound keeps size + 1 and the read length within i32.
    if (size <= 0 || size > 0x7ffffffe) {
        PR_DEBUG("loade_group_scene_file_to_list.");
        return;
    }
    char *buf = static_cast<char *>(Malloc(static_cast<u32>(size) + 1));
    if (buf == nullptr) {
        PR_ERR("Malloc is error.");
        return;
    }
    file_handle fp = vexo_hal_fopen(path, "r");
    if (fp == nullptr) {
        PR_ERR("fopen group scene file :%s error.", path);
        Free(buf);
        return;
    }
    i64 got = 0;
    // A read may return fewer bytes than asked, so reading goes on until the measured size is
    // reached; anything less is discarded whole.
    while (got < size) {
        const i32 n = vexo_hal_fread(buf + got, static_cast<i32>(size - got), fp);
        if (n <= 0) {
            break;
        }
        got += n;
    }
    vexo_hal_fclose(fp);
    if (got != size) {
        PR_ERR("fopen group scene file :%s error.", path);
        Free(buf);
        return;
    }
    buf[size] = '\0';
    // The old pointer is overwritten without being freed, which is right only because reset_state
    // nulled it before save_init ran.
    s.list = buf;
}

void save_init()
{
    Info &s = g_info;
    bool exists = false;
    // An existing flag file means the file pair is in use, and the legacy record is then not
    // consulted.
    if (vexo_hal_fs_is_exist(s.flag_path, &exists) == 0 && exists) {
        u8 flag = 0;
        file_handle fp = vexo_hal_fopen(s.flag_path, "r");
        if (fp == nullptr) {
            PR_ERR("open error group scene file %s.", s.flag_path);
        } else {
            if (vexo_hal_fread(&flag, 1, fp) != 1) {
                flag = 0;
            }
            vexo_hal_fclose(fp);
        }
        PR_DEBUG("group scene flag file val: 0x%x.", flag);
        // Only the value 1 selects bak_path; an unreadable flag or another value falls back to
        // save_path.
        s.selector = flag == 1 ? 1 : 0;
        load_file_to_list(s.selector == 0 ? s.save_path : s.bak_path);
        return;
    }
    u8 *data = nullptr;
    u32 len = 0;
    const i32 rc = wd_common_read(kLegacyKey, &data, &len);
    if (rc != 0 || data == nullptr) {
        PR_ERR("read %s err. %d", kLegacyKey, rc);
        PR_DEBUG("No old group scene flag file.");
        return;
    }
    // The record need not end in a zero byte, so len bounds the scan and a terminator is added to
    // the copy.
    const size_t text_len = strnlen(reinterpret_cast<const char *>(data), len);
    char *text = static_cast<char *>(Malloc(static_cast<u32>(text_len) + 1));
    if (text != nullptr) {
        std::memcpy(text, data, text_len);
        text[text_len] = '\0';
    }
    wd_common_free_data(data);
    if (text == nullptr) {
        PR_ERR("Malloc is error.");
        return;
    }
    s.list = text;
    if (save_list_to_file(text, text_len) != 0) {
        PR_ERR("__save_group_scene_list_to_file error.");
        return;
    }
    // Deleted only after the text and flag were written; a failed save returns earlier and keeps
    // the record.
    const i32 del = wd_common_delete(kLegacyKey);
    if (del != 0) {
        PR_ERR("clear %s err. %d", kLegacyKey, del);
    }
}

void worker_body(void *)
{
    while (!g_stop.load()) {
        lazy_save();
        // A true result from query_step starts the next pass at once. Stop is tested again to
        // avoid one more idle pause during shutdown.
        if (!query_step() && !g_stop.load()) {
            vexo_hal_system_sleep(kIdlePauseMs);
        }
    }
    g_worker_done.store(true);
}

void release_mutexes()
{
    Info &s = g_info;
    if (s.mutex != nullptr) {
        vexo_hal_mutex_release(s.mutex);
        s.mutex = nullptr;
    }
    if (s.file_mutex != nullptr) {
        vexo_hal_mutex_release(s.file_mutex);
        s.file_mutex = nullptr;
    }
}

// Frees nothing: whoever calls it must have released the lists first, as group_scene_serve_stop
// does. The mutex handles are left to release_mutexes.
void reset_state()
{
    Info &s = g_info;
    s.worker = nullptr;
    s.clear_pending = 0;
    s.rec = nullptr;
    s.rec_cnt = 0;
    s.cmds = nullptr;
    s.cmd_cnt = 0;
    s.query = nullptr;
    s.query_cnt = 0;
    s.save_needed.store(0);
    s.selector = 0;
    s.clear_gen = 0;
    s.flag_path[0] = s.save_path[0] = s.bak_path[0] = '\0';
    s.list = nullptr;
}

}  // namespace

Info &info()
{
    return g_info;
}

u32 now_ms()
{
    u32 sec = 0;
    u32 ms = 0;
    uni_get_system_time(&sec, &ms);
    // Wraps about every 49.7 days: sec 4294968 and ms 5 give 709. Compare two readings by unsigned
    // subtraction, not by order.
    return sec * 1000u + ms;
}

void clear_files()
{
    Info &s = g_info;
    PR_DEBUG("clear_group_scene_file start.");
    vexo::MutexGuard guard(s.file_mutex);
    // A lazy save that copied the list before this point must not write it.
    ++s.clear_gen;
    s.save_needed.store(0);
    // Opening with "w+" already truncates, so nothing needs writing. The list in memory stays as
    // it is.
    for (const char *path : {s.save_path, s.bak_path}) {
        file_handle fp = vexo_hal_fopen(path, "w+");
        if (fp == nullptr) {
            PR_ERR("fopen group scene file :%s error.", path);
        } else {
            vexo_hal_fclose(fp);
        }
    }
    const u8 zero = 0;
    if (!write_whole(s.flag_path, &zero, 1)) {
        PR_ERR("write group scene file:%s error.", s.flag_path);
    }
    PR_DEBUG("clear_group_scene_file end.");
}

// Copies the list under mutex and writes it under file_mutex, never holding both, so users of the
// list don't wait for file output.
void lazy_save()
{
    Info &s = g_info;
    if (s.save_needed.load() != 1) {
        return;
    }
    // The clearing count is read before the copy is taken: a clearing that
    // starts after this point makes the copy stale, and one that ended
    // before it has already reset save-needed.
    u32 gen = 0;
    {
        vexo::MutexGuard files(s.file_mutex);
        gen = s.clear_gen;
    }
    char *copy = nullptr;
    size_t len = 0;
    {
        vexo::MutexGuard guard(s.mutex);
        if (s.list == nullptr) {
            s.save_needed.store(0);
            PR_WARN("grp_sce_list is null, reset save flag");
            return;
        }
        len = std::strlen(s.list);
        copy = static_cast<char *>(Malloc(static_cast<u32>(len) + 1));
        if (copy == nullptr) {
            PR_ERR("Malloc error.");
            return;
        }
        // The request is taken only once memory is secured, so a failed allocation leaves it
        // pending. A result other than 1 means it was withdrawn meanwhile, for instance by
        // clear_files.
        if (s.save_needed.exchange(0) != 1) {
            Free(copy);
            return;
        }
        std::memcpy(copy, s.list, len + 1);
    }
    {
        vexo::MutexGuard files(s.file_mutex);
        // If gen was 4 and a clearing has made it 5, the copy is dropped silently and no retry is
        // requested.
        if (gen == s.clear_gen && save_list_to_file(copy, len) != 0) {
            // Tried again on the next pass rather than after the next change.
            s.save_needed.store(1);
        }
    }
    Free(copy);
}

}  // namespace grp_sce

using grp_sce::g_info;

VEXO_API i32 group_scene_serve_init(const char *path, i32)
{
    using namespace grp_sce;
    if (g_started.load()) {
        PR_NOTICE("group scene serve have init.");
        return 0;
    }
    if (path == nullptr) {
        return OPRT_INVALID_PARM;
    }
    reset_state();
    if (!build_path(g_info.flag_path, path, "grp_sce_flag_file") ||
        !build_path(g_info.save_path, path, "grp_sce_save_file") ||
        !build_path(g_info.bak_path, path, "grp_sce_save_bak_file")) {
        PR_ERR("group scene path too long");
        g_info.flag_path[0] = g_info.save_path[0] = g_info.bak_path[0] = '\0';
        return OPRT_INVALID_PARM;
    }
    i32 rc = vexo_hal_mutex_create_init(&g_info.mutex);
    if (rc == 0) {
        rc = vexo_hal_mutex_create_init(&g_info.file_mutex);
    }
    if (rc != 0) {
        // Running the store unguarded would race the worker against every caller.
        PR_ERR("mutex inited fail");
        release_mutexes();
        return rc;
    }
    // Runs without locks, which works because the worker doesn't exist yet.
    save_init();
    if (g_info.list != nullptr) {
        PR_DEBUG("grp sce list:%s.", g_info.list);
    }
    g_stop.store(false);
    // Set before the thread starts; set afterwards, it could overwrite the true of a worker that
    // had already ended, and stop would wait forever.
    g_worker_done.store(false);
    const thrd_param_s param{2048, 3, "grp_sce"};
    rc = CreateAndStart(&g_info.worker, nullptr, nullptr, worker_body, nullptr, &param);
    if (rc != 0) {
        PR_ERR("start thread fails %d", rc);
        g_worker_done.store(true);
        Free(g_info.list);
        g_info.list = nullptr;
        release_mutexes();
        return rc;
    }
    g_started.store(true);
    return 0;
}

VEXO_API i32 group_scene_clear_save_data(void)
{
    // Before start-up there are neither paths nor a file mutex, so the call does nothing and
    // reports success.
    if (!grp_sce::g_started.load()) {
        return 0;
    }
    grp_sce::clear_files();
    return 0;
}

VEXO_API void group_scene_serve_stop(void)
{
    using namespace grp_sce;
    if (!g_started.load()) {
        return;
    }
    g_stop.store(true);
    // Can block for the worker's current step plus an idle pause of up to 3000 ms, as nothing here
    // wakes the sleeping thread.
    while (!g_worker_done.load()) {
        vexo_hal_system_sleep(1);
    }
    while (DeleteThrdHandle(g_info.worker) == -1) {
        vexo_hal_system_sleep(1);
    }
    {
        vexo::MutexGuard guard(g_info.mutex);
        free_dev_list(&g_info.rec, &g_info.rec_cnt);
        free_dev_list(&g_info.query, &g_info.query_cnt);
        while (g_info.cmds != nullptr) {
            Cmd *c = g_info.cmds;
            // The next pointer is taken before the node that holds it is freed.
            g_info.cmds = c->next;
            Free(c);
        }
        Free(g_info.list);
        g_info.list = nullptr;
    }
    // Must follow the block above, whose guard still has to unlock the mutex.
    release_mutexes();
    reset_state();
    g_started.store(false);
}
