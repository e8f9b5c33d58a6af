// Where closed lines go: the upload callback when the cloud is connected,
// else up to eight files of 2048 bytes each, uploaded oldest first by the
// sync. Everything here after log_seq_init runs on "cmmod", one at a time,
// except the "netcfg_log" appends, which share one lock with the sync's
// read-upload-delete so that no record falls between the two.
#include <stdio.h>
#include <string.h>

#include <atomic>

#include <cjson/cJSON.h>

#include "gw_intf.h"
#include "lazy_mutex.h"
#include "log_seq_priv.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "uni_module.h"
#include "uni_time_queue.h"
#include "uni_uf.h"
#include "vexo_guard.h"

namespace
{

using namespace vexo::log_seq;

// Delays for a timer that fires once: the normal interval, the shorter one after a line's upload
// failed, and the forced one. A sync that should repeat has to arm the timer again.
constexpr u32 kSyncMs = 5000;
constexpr u32 kRetryMs = 1000;
constexpr u32 kForceMs = 500;

std::atomic<mutex_handle> g_netcfg_mu{nullptr};
// Tells other threads that g_msg and g_sync are usable. log_seq_init therefore sets it last, and
// release_for_test clears it first.
std::atomic<bool> g_started{false};
std::atomic<msg_id> g_msg{0};
std::atomic<tm_msg_s *> g_sync{nullptr};
std::atomic<log_seq_upload_cb> g_upload{nullptr};

// Room for a storage directory of ordinary length with the longest name
// after it ("log_seq_stat").
constexpr size_t kPrefixLen = 256;
// The prefix takes up to 255 characters and "logseq" with a ten-digit index 16 more; with the NUL
// that makes 272, exactly this size.
constexpr size_t kPathLen = kPrefixLen + 16;
// Touched on "cmmod" only (and by log_seq_init before it arms the sync).
char g_prefix[kPrefixLen] = {0};
// Stays open from load_stats onwards. While it is null the counts live in memory only, since
// write_stats then returns at once.
uf_file_t g_stats_file = nullptr;
// max is the number of stored files, first the oldest index and last the one being appended to.
// With max 3, first 4 and last 6 the files are logseq4 to logseq6.
Stats g_stats;

// Prefix and name are joined without a separator, so the path given to log_seq_init has to end in
// one: "/data/" and index 3 give "/data/logseq3".
void seq_path(char *out, size_t cap, u32 index)
{
    snprintf(out, cap, "%slogseq%u", g_prefix, index);
}

// Does nothing before log_seq_init has stored the timer or after release_for_test has taken it
// away.
void arm_sync(u32 ms)
{
    tm_msg_s *tm = g_sync.load();
    if (tm != nullptr) {
        (void)cmmod_start_tm_msg(tm, ms, TIMER_ONCE);
    }
}

bool cloud_connected()
{
    return get_gw_nw_status() > GW_NW_LAN;
}

// A missing callback counts as a failed upload, so callers keep the text instead of treating it as
// delivered.
i32 upload(const char *text)
{
    const log_seq_upload_cb cb = g_upload.load();
    return cb != nullptr ? cb(text) : OPRT_COM_ERROR;
}

// Writes all 64 bytes each time, so the zero padding wipes the tail of a longer earlier record.
// Three ten-digit counts take 55 characters and still fit.
void write_stats()
{
    if (g_stats_file == nullptr) {
        return;
    }
    char buf[kStatsLen] = {0};
    snprintf(buf, sizeof(buf), "{\"max\":%u,\"last\":%u,\"first\":%u}", g_stats.max, g_stats.last, g_stats.first);
    (void)ufseek(g_stats_file, 0, UF_SEEK_SET);
    (void)ufwrite(g_stats_file, buf, sizeof(buf));
    (void)ufflush(g_stats_file);
    char back[kStatsLen];
    (void)ufseek(g_stats_file, 0, UF_SEEK_SET);
    (void)ufread(g_stats_file, back, sizeof(back));
    PR_DEBUG("write ufstat. %s", buf);
}

void load_stats()
{
    if (g_stats_file != nullptr) {
        return;
    }
    // Each early return below leaves these zero counts in force, which means no stored files and
    // appending from index 0.
    g_stats = Stats{};
    char path[kPathLen];
    snprintf(path, sizeof(path), "%s%s", g_prefix, "log_seq_stat");
    g_stats_file = ufopen(path, ufexist(path) ? "r+" : "w+");
    if (g_stats_file == nullptr) {
        PR_ERR("log stats open fail.");
        return;
    }
    // The extra byte keeps a full 64-byte record terminated when it is printed in the error
    // message.
    char buf[kStatsLen + 1] = {0};
    const i32 n = ufread(g_stats_file, buf, kStatsLen);
    if (n <= 0) {
        PR_DEBUG("log status is empty");
        return;
    }
    Stats s;
    if (!parse_stats(buf, static_cast<size_t>(n), &s)) {
        // Counts that do not fit together would walk files that were never
        // written; the files on disk stay for a later look.
        PR_ERR("parse log seq fail.%s", buf);
        return;
    }
    g_stats = s;
    PR_DEBUG("read from uf. max:%u first:%u last:%u", g_stats.max, g_stats.first, g_stats.last);
}

// Does not report failure: a line that cannot be stored is logged as an error and lost. The caller
// keeps ownership of the text.
void write_content(const char *line)
{
    char path[kPathLen];
    seq_path(path, sizeof(path), g_stats.last);
    i32 rc = append_record(path, line);
    if (rc == OPRT_OK) {
        // The counts describe files, not lines, so the record is rewritten when the first file
        // comes into use and not for later appends to it.
        if (g_stats.max == 0) {
            g_stats.max = 1;
            write_stats();
        }
        return;
    }
    if (rc != OPRT_LOG_SEQ_FILE_FULL) {
        PR_ERR("write %s failed %d", path, rc);
        return;
    }
    // With eight files stored the new line is dropped; the older files are kept until a sync has
    // uploaded them.
    if (g_stats.max >= kFilesMax) {
        PR_ERR("reach max.%u", kFilesMax);
        return;
    }
    PR_NOTICE("file %s is full", path);
    // The counts move only after the append to the new file has succeeded, so a failure leaves
    // them matching the files already counted. From max 2, first 4, last 5 a success gives max 3,
    // last 6.
    seq_path(path, sizeof(path), g_stats.last + 1);
    rc = append_record(path, line);
    if (rc != OPRT_OK) {
        PR_ERR("rewrite failed %d", rc);
        return;
    }
    ++g_stats.max;
    ++g_stats.last;
    PR_DEBUG("write log_seq. name:%s max:%u last:%u", path, g_stats.max, g_stats.last);
    write_stats();
}

// Receives closed lines and custom logs alike, and owns the text on each path. A line that arrives
// while connected is uploaded directly, so it can overtake older lines still waiting in files.
void on_line(msg_entry_s *msg)
{
    auto *line = static_cast<char *>(msg->pMsgData);
    if (line == nullptr) {
        return;
    }
    u32 delay = kSyncMs;
    if (cloud_connected()) {
        const i32 rc = upload(line);
        if (rc == OPRT_OK) {
            PR_DEBUG("uplaod log_seq success.%s", line);
            Free(line);
            return;
        }
        PR_ERR("upload log seq fail. %d save to uf", rc);
        delay = kRetryMs;
    }
    // Storing comes before arming the timer, and both run on "cmmod" as the sync does, so the sync
    // finds the line in its file.
    write_content(line);
    Free(line);
    arm_sync(delay);
}

// 0 delivered or nothing to deliver, else the upload's error.
i32 sync_netcfg()
{
    // Held through the upload as well, so a thread that closes a netcfg sequence meanwhile waits
    // until the callback returns.
    vexo::MutexGuard lock(netcfg_mutex());
    char *text = nullptr;
    u32 size = 0;
    // Any read failure counts as nothing to deliver, so a missing or damaged netcfg file does not
    // hold back the sequence files.
    if (read_records(kNetcfgFile, &text, &size) != OPRT_OK) {
        return OPRT_OK;
    }
    i32 rc = OPRT_OK;
    if (text[0] != '\0') {
        // The file is deleted only once the callback has accepted the text; after an error it
        // stays whole for the next sync.
        rc = upload(text);
        if (rc != OPRT_OK) {
            PR_ERR("upload loq seq %s fail %d. try next time", kNetcfgFile, rc);
        } else {
            (void)ufdelete(kNetcfgFile);
            PR_DEBUG("upolad net_cfg log: %s", text);
        }
    }
    Free(text);
    return rc;
}

// Runs once per arming. The netcfg file goes first, and a failure there postpones the sequence
// files too. After a complete pass the timer is left idle until a new line is stored or a sync is
// forced.
void on_sync(tm_msg_s *)
{
    if (!cloud_connected()) {
        arm_sync(kSyncMs);
        return;
    }
    if (sync_netcfg() != OPRT_OK) {
        arm_sync(kSyncMs);
        return;
    }
    while (g_stats.max != 0) {
        char path[kPathLen];
        seq_path(path, sizeof(path), g_stats.first);
        char *text = nullptr;
        u32 size = 0;
        const i32 rc = read_records(path, &text, &size);
        // A file that cannot be used falls through to the delete and the count update below, so it
        // does not block the files behind it.
        if (rc != OPRT_OK || text == nullptr || text[0] == '\0') {
            PR_ERR("read log file failed. %s %d fir:%u max:%u", path, rc, g_stats.first, g_stats.max);
        } else {
            const i32 up = upload(text);
            Free(text);
            // The text is already freed here; clearing the pointer keeps the shared Free below
            // from releasing it a second time.
            text = nullptr;
            if (up != OPRT_OK) {
                PR_ERR("upload loq seq %s fail %d. try next time", path, up);
                arm_sync(kSyncMs);
                write_stats();
                return;
            }
        }
        Free(text);
        (void)ufdelete(path);
        // Counts are saved after each file, so a restart resumes with the oldest one left. If
        // power fails between the delete and this update, the next sync finds the file missing and
        // steps over it.
        ++g_stats.first;
        --g_stats.max;
        write_stats();
    }
    PR_DEBUG("all log seq uploaded");
    // Going back to zeros restarts the numbering at logseq0 and stores a record that parse_stats
    // accepts; max 0 with a non-zero first would be refused.
    g_stats = Stats{};
    write_stats();
}

}  // namespace

namespace vexo::log_seq
{

// *out is written on success only. The record may come from a damaged file, so types, ranges and
// the relation between the counts are all tested before any of it is used.
bool parse_stats(const char *buf, size_t len, Stats *out)
{
    if (buf == nullptr || out == nullptr) {
        return false;
    }
    cJSON *root = cJSON_ParseWithLength(buf, strnlen(buf, len));
    if (root == nullptr) {
        return false;
    }
    double v[3] = {0, 0, 0};
    const char *names[3] = {"max", "last", "first"};
    bool ok = true;
    for (int i = 0; i < 3 && ok; ++i) {
        const cJSON *item = cJSON_GetObjectItemCaseSensitive(root, names[i]);
        // The range test has to come before the cast, because converting a double outside the u32
        // range is undefined. Comparing with the converted value then rejects fractions such as
        // 1.5.
        ok = cJSON_IsNumber(item) && item->valuedouble >= 0 && item->valuedouble <= 4294967295.0 &&
             item->valuedouble == static_cast<double>(static_cast<u32>(item->valuedouble));
        if (ok) {
            v[i] = item->valuedouble;
        }
    }
    cJSON_Delete(root);
    if (!ok) {
        return false;
    }
    const u32 max = static_cast<u32>(v[0]);
    const u32 last = static_cast<u32>(v[1]);
    const u32 first = static_cast<u32>(v[2]);
    const bool empty = max == 0 && first == 0 && last == 0;
    // max 3, first 4, last 6 passes because 4 + 3 - 1 = 6; last 7 would fail. The sum is taken in
    // 64 bits so that a large first cannot wrap round to a matching last.
    const bool spans = max >= 1 && max <= kFilesMax &&
                       static_cast<u64>(first) + max - 1 == static_cast<u64>(last);
    if (!empty && !spans) {
        return false;
    }
    *out = Stats{max, first, last};
    return true;
}

i32 append_record(const char *path, const char *text)
{
    uf_file_t f = ufopen(path, "a");
    if (f == nullptr) {
        PR_ERR("ufopen error, name(%s)", path);
        return OPRT_LOG_SEQ_OPEN_FILE_FAIL;
    }
    const i32 size = ufgetsize(path);
    const size_t len = strlen(text);
    // The extra byte is the record end. A file of 2000 bytes takes a text of 47, reaching exactly
    // 2048, but not one of 48. A negative size is reported as full as well.
    if (size < 0 || static_cast<u64>(size) + len + 1 > kFileMax) {
        PR_ERR("file %s is out of range %d %d", path, size, static_cast<i32>(len));
        ufclose(f);
        return OPRT_LOG_SEQ_FILE_FULL;
    }
    const i32 a = ufwrite(f, text, static_cast<i32>(len));
    const i32 b = ufwrite(f, "/", 1);
    ufclose(f);
    if (a != static_cast<i32>(len) || b != 1) {
        PR_ERR("ufwrite err %d %d", a + b, static_cast<i32>(len + 1));
        return OPRT_LOG_SEQ_WRITE_FILE_FAIL;
    }
    return OPRT_OK;
}

// *buf and *size are set on success only. Callers that need the read and a later delete to be one
// step must hold netcfg_mutex around both for "netcfg_log".
i32 read_records(const char *path, char **buf, u32 *size)
{
    uf_file_t f = ufopen(path, "r");
    if (f == nullptr) {
        PR_DEBUG("has no %s file", path);
        return OPRT_LOG_SEQ_FILE_NOT_EXIST;
    }
    const i32 n = ufgetsize(path);
    // This is the one failure where the file is deleted here; after the others it is left to the
    // caller.
    if (n < 1 || n > static_cast<i32>(kFileMax)) {
        PR_ERR("file %s length %d is not right", path, n);
        ufclose(f);
        (void)ufdelete(path);
        return OPRT_COM_ERROR;
    }
    auto *data = static_cast<char *>(Malloc(static_cast<u32>(n)));
    if (data == nullptr) {
        PR_ERR("malloc err");
        ufclose(f);
        return OPRT_MALLOC_FAILED;
    }
    const i32 got = ufread(f, data, n);
    ufclose(f);
    if (got != n) {
        PR_ERR("read file %s not right %d %d", path, got, n);
        Free(data);
        return OPRT_COM_ERROR;
    }
    // A missing record end means the last record is incomplete, so nothing is returned. Otherwise
    // "a/b/" becomes "a/b" with size 4, the NUL included; inner slashes stay as separators.
    if (data[n - 1] != '/') {
        PR_ERR("file %s end char is not right  %c", path, data[n - 1]);
        Free(data);
        return OPRT_COM_ERROR;
    }
    data[n - 1] = '\0';
    *buf = data;
    *size = static_cast<u32>(n);
    return OPRT_OK;
}

// Takes the line over in every case: it is freed here when not started or when posting fails,
// otherwise by on_line after delivery or storage.
void post_line(char *line, u32 len)
{
    if (!g_started.load()) {
        PR_DEBUG("log seq not started, line dropped");
        Free(line);
        return;
    }
    const i32 rc = cmmod_post_msg(g_msg.load(), line, len);
    if (rc != OPRT_OK) {
        PR_ERR("post log seq failed %d", rc);
        Free(line);
    }
}

mutex_handle netcfg_mutex()
{
    return vexo::lazy_mutex(g_netcfg_mu);
}

// Returns once everything queued on "cmmod" before it has run.
void drain_cmmod()
{
    sem_handle done = nullptr;
    if (vexo_hal_semaphore_create_init(&done, 0, 1) != OPRT_OK) {
        return;
    }
    msg_id id = 0;
    // The message carries the semaphore handle itself as its data, with length 0, and the handler
    // only posts it.
    if (cmmod_reg_msgcb([](msg_entry_s *m) { (void)vexo_hal_semaphore_post(m->pMsgData); }, &id) == OPRT_OK) {
        if (cmmod_post_msg(id, done, 0) == OPRT_OK) {
            (void)vexo_hal_semaphore_waittimeout(done, 10000);
        }
        (void)cmmod_unreg_msgcb(id);
    }
    (void)vexo_hal_semaphore_release(done);
}

void release_for_test()
{
    // New lines are refused first, then the timer and the handler go, and the drain lets running
    // work finish. Only then may the file and counts be reset, since "cmmod" uses them without a
    // lock.
    if (g_started.exchange(false)) {
        cmmod_release_tm_msg(g_sync.exchange(nullptr));
        (void)cmmod_unreg_msgcb(g_msg.load());
        // A sync or line already running finishes before the state goes.
        drain_cmmod();
    }
    if (g_stats_file != nullptr) {
        ufclose(g_stats_file);
        g_stats_file = nullptr;
    }
    g_stats = Stats{};
    g_upload.store(nullptr);
    clean_all();
    reset_depth();
    (void)log_seq_set_enable(1);
}

Stats stats_for_test()
{
    return g_stats;
}

}  // namespace vexo::log_seq

extern "C" {

// Returns OPRT_OK while recording is disabled without setting anything up, so it has to be called
// again after enabling. A repeated call after a successful start changes neither path nor
// callback.
VEXO_API i32 log_seq_init(const char *path, log_seq_upload_cb upload_cb)
{
    if (!enabled()) {
        return OPRT_OK;
    }
    if (upload_cb == nullptr) {
        PR_ERR("%s null", "upload_cb");
        return OPRT_INVALID_PARM;
    }
    if (g_started.load()) {
        return OPRT_OK;
    }
    msg_id id = 0;
    i32 rc = cmmod_reg_msgcb(on_line, &id);
    if (rc != OPRT_OK) {
        PR_ERR("ret:%d", rc);
        return rc;
    }
    tm_msg_s *tm = nullptr;
    rc = cmmod_cr_tm_msg_hand(on_sync, nullptr, &tm);
    if (rc != OPRT_OK) {
        PR_ERR("ret:%d", rc);
        (void)cmmod_unreg_msgcb(id);
        return rc;
    }
    // A longer path is cut to 255 characters. The prefix must be in place before load_stats, which
    // builds the name of the statistics file from it.
    snprintf(g_prefix, sizeof(g_prefix), "%s", path != nullptr ? path : "");
    // Items collected before the start are discarded here, not delivered.
    clean_all();
    g_upload.store(upload_cb);
    reset_depth();
    load_stats();
    g_msg.store(id);
    g_sync.store(tm);
    // Set after the message id and the timer, so a thread that sees true also finds a valid id to
    // post to.
    g_started.store(true);
    arm_sync(kSyncMs);
    return OPRT_OK;
}

// Only shortens the wait: the sync runs later on "cmmod", and only if the cloud is connected by
// then. OPRT_OK says nothing about delivery.
VEXO_API i32 log_seq_force_sync(void)
{
    arm_sync(kForceMs);
    return OPRT_OK;
}

// Posts a private copy, so the caller keeps its text and may reuse it on return. From there it
// takes the path of a closed line: uploaded when connected, otherwise stored.
VEXO_API i32 log_seq_upload_custom_log(const char *text)
{
    if (!enabled()) {
        return OPRT_OK;
    }
    if (text == nullptr) {
        PR_ERR("%s null", "p_log");
        return OPRT_INVALID_PARM;
    }
    const size_t n = strlen(text) + 1;
    auto *copy = static_cast<char *>(Malloc(static_cast<u32>(n)));
    if (copy == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    memcpy(copy, text, n);
    if (!g_started.load()) {
        Free(copy);
        return OPRT_COM_ERROR;
    }
    const i32 rc = cmmod_post_msg(g_msg.load(), copy, static_cast<u32>(n));
    // A refused message leaves the copy with this function; an accepted one is freed by on_line.
    if (rc != OPRT_OK) {
        Free(copy);
    }
    return rc;
}

// The lock keeps an append from being seen half written. The file stays in place for the sync, and
// the caller frees the buffer.
VEXO_API i32 __log_seq_get_netcfg_file_data(char **buf, u32 *len)
{
    if (buf == nullptr || len == nullptr) {
        return OPRT_INVALID_PARM;
    }
    vexo::MutexGuard lock(netcfg_mutex());
    return read_records(kNetcfgFile, buf, len);
}

// While recording is disabled this returns OPRT_OK without touching *buf or *len, so callers
// should initialise both before the call.
VEXO_API i32 log_seq_get_netcfg_log(char **buf, u32 *len)
{
    if (!enabled()) {
        return OPRT_OK;
    }
    if (buf == nullptr) {
        PR_ERR("%s null", "log_buff");
        return OPRT_INVALID_PARM;
    }
    if (len == nullptr) {
        PR_ERR("%s null", "log_len");
        return OPRT_INVALID_PARM;
    }
    const i32 rc = __log_seq_get_netcfg_file_data(buf, len);
    if (rc != OPRT_OK) {
        PR_ERR("ret:%d", rc);
    }
    return rc;
}

}  // extern "C"
