// The log manager. Every line is formatted in place in the one buffer that
// was allocated with the manager and handed to each output term under the
// manager's lock, so lines never interleave and logging never allocates.
// Lock order: the manager's lock, then the clock's (every line reads the
// clock). Entries are allocated and freed outside the lock, so that an
// allocator that logs cannot find the lock taken by its own thread.
#include "uni_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "list_util.h"
#include "mem_pool.h"
#include "uni_base.h"
#include "uni_list.h"
#include "uni_time.h"
#include "vexo_hal.h"

namespace
{

constexpr const char *sLevelStr[] = {"Err", "Warn", "Notice", "Info", "Debug", "Trace"};
constexpr const char *kDefaultModule = "VEXO";
constexpr const char *kNoFile = "Null";
constexpr const char *kDefaultTerm = "def_output";
constexpr i32 kMinBufLen = 3;  // room for CR, LF and NUL
constexpr i32 kLineEnd = 2;
constexpr u8 kMinHexWidth = 64;
constexpr i32 kRefused = OPRT_COM_ERROR;

struct log_manage_s {
    i32 level;  // read without the lock
    list_head_s module_levels;
    list_head_s output_terms;
    mutex_handle mutex;
    i32 buf_len;
    i32 ms_flag;  // read without the lock
    char buf[1];  // buf_len + 1 chars follow
};

struct module_level_s {
    list_head_s link;
    i32 level;  // read without the lock
    char *name;
};

struct output_term_s {
    list_head_s link;
    char *name;
    log_output_cb out;
};

std::atomic<log_manage_s *> pLogManage{nullptr};

// Set while this thread holds the manager's lock: an output term (or an
// allocator it calls) that logs is refused instead of deadlocking.
thread_local bool t_holds_log_lock = false;

log_manage_s *manager()
{
    return pLogManage.load(std::memory_order_acquire);
}

bool valid_level(i32 level)
{
    return level >= LOG_LEVEL_ERR && level <= LOG_LEVEL_TRACE;
}

i32 load_word(const i32 *word)
{
    return __atomic_load_n(word, __ATOMIC_RELAXED);
}
void store_word(i32 *word, i32 value)
{
    __atomic_store_n(word, value, __ATOMIC_RELAXED);
}

// The manager's lock, unless this thread already holds it.
class LogLock
{
   public:
    explicit LogLock(log_manage_s *mgr) : mgr_(mgr), held_(!t_holds_log_lock)
    {
        if (held_) {
            vexo_hal_mutex_lock(mgr_->mutex);
            t_holds_log_lock = true;
        }
    }
    ~LogLock()
    {
        if (held_) {
            t_holds_log_lock = false;
            vexo_hal_mutex_unlock(mgr_->mutex);
        }
    }
    LogLock(const LogLock &) = delete;
    LogLock &operator=(const LogLock &) = delete;
    bool held() const { return held_; }

   private:
    log_manage_s *mgr_;
    bool held_;
};

module_level_s *module_of(list_head_s *n)
{
    return vexo_list_entry(n, module_level_s, link);
}
output_term_s *term_of(list_head_s *n)
{
    return vexo_list_entry(n, output_term_s, link);
}

// The first entry of list named name, or nullptr; the caller holds the lock.
template <typename Entry>
Entry *find_named(list_head_s *list, const char *name)
{
    list_head_s *n = vexo::list_find(
        list, [name](list_head_s *e) { return strcmp(vexo_list_entry(e, Entry, link)->name, name) == 0; });
    return n != nullptr ? vexo_list_entry(n, Entry, link) : nullptr;
}

module_level_s *find_module(log_manage_s *mgr, const char *name)
{
    return find_named<module_level_s>(&mgr->module_levels, name);
}

// An entry of type Entry with its own copy of name, or nullptr.
template <typename Entry>
Entry *new_entry(const char *name)
{
    auto *entry = static_cast<Entry *>(Malloc(sizeof(Entry)));
    char *copy = mm_strdup(name);
    if (entry == nullptr || copy == nullptr) {
        Free(entry);
        Free(copy);
        return nullptr;
    }
    memset(entry, 0, sizeof(*entry));
    entry->name = copy;
    return entry;
}

template <typename Entry>
void free_entry(Entry *entry)
{
    if (entry != nullptr) {
        Free(entry->name);
        Free(entry);
    }
}

// Adds an entry named name to list, or lets set change the entry of that
// name when there is one. The entry and its name are allocated before the
// lock is taken and a spare one is freed after it is released. Changing an
// existing entry needs no memory, so it succeeds even when the allocation
// failed.
template <typename Entry, typename Set>
i32 add_or_update(log_manage_s *mgr, list_head_s *list, const char *name, Set set)
{
    auto *fresh = new_entry<Entry>(name);
    if (fresh != nullptr) {
        set(fresh);
    }
    {
        LogLock lock(mgr);
        if (!lock.held()) {
            free_entry(fresh);
            return kRefused;
        }
        Entry *existing = find_named<Entry>(list, name);
        if (existing == nullptr) {
            if (fresh == nullptr) {
                return OPRT_MALLOC_FAILED;
            }
            vexo_list_add(&fresh->link, list);
            return OPRT_OK;
        }
        set(existing);
    }
    free_entry(fresh);
    return OPRT_OK;
}

// Unlinks the entry named name from list and frees it after the lock is
// released; 0, -1024 when there is none, -1 on the thread holding the lock.
template <typename Entry>
i32 remove_named(log_manage_s *mgr, list_head_s *list, const char *name)
{
    Entry *gone = nullptr;
    {
        LogLock lock(mgr);
        if (!lock.held()) {
            return kRefused;
        }
        gone = find_named<Entry>(list, name);
        if (gone == nullptr) {
            return OPRT_LOG_MODULE_NOT_FOUND;
        }
        vexo_list_del(&gone->link);
    }
    free_entry(gone);
    return OPRT_OK;
}

// Runs use on the registered module named name under the lock; 0, -1024
// when it is not registered, -1 on the thread holding the lock.
template <typename Use>
i32 with_module(log_manage_s *mgr, const char *name, Use use)
{
    LogLock lock(mgr);
    if (!lock.held()) {
        return kRefused;
    }
    module_level_s *entry = find_module(mgr, name);
    if (entry == nullptr) {
        return OPRT_LOG_MODULE_NOT_FOUND;
    }
    use(entry);
    return OPRT_OK;
}

void output_line(log_manage_s *mgr)
{
    vexo::list_find(&mgr->output_terms, [mgr](list_head_s *n) {
        const log_output_cb out = term_of(n)->out;
        if (out != nullptr) {
            out(mgr->buf);
        }
        return false;
    });
}

const char *file_text(const char *file)
{
    if (file == nullptr) {
        return kNoFile;
    }
    const char *slash = strrchr(file, '/');
    if (slash != nullptr) {
        return slash + 1;
    }
    const char *backslash = strrchr(file, '\\');
    return backslash != nullptr ? backslash + 1 : file;
}

// Formats the prefix into the buffer; its length, or 0 or less on failure.
int format_prefix(log_manage_s *mgr, const char *module, i32 level, const char *file, i32 line)
{
    posix_tm_s tm{};
    const size_t size = static_cast<size_t>(mgr->buf_len);
    if (load_word(&mgr->ms_flag) == 0) {
        uni_local_time_get(&tm);
        return snprintf(mgr->buf, size, "[%02d-%02d %02d:%02d:%02d %s %s][%s:%d] ", tm.tm_mon + 1, tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec, module, sLevelStr[level], file_text(file), line);
    }
    const u64 now_ms = uni_time_get_posix_ms();
    uni_local_time_get_custom(static_cast<u32>(now_ms / 1000), &tm);
    return snprintf(mgr->buf, size, "[%02d-%02d %02d:%02d:%02d:%d %s %s][%s:%d] ", tm.tm_mon + 1, tm.tm_mday,
                    tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(now_ms % 1000), module,
                    sLevelStr[level], file_text(file), line);
}

// The formatter of PrintLog; the caller holds the manager's lock.
i32 PrintLogV(log_manage_s *mgr, const char *module, i32 level, const char *file, i32 line, const char *fmt,
              va_list ap)
{
    if (!valid_level(level)) {
        return OPRT_INVALID_PARM;
    }
    const module_level_s *entry = module != nullptr ? find_module(mgr, module) : nullptr;
    const i32 threshold = entry != nullptr ? load_word(&entry->level) : load_word(&mgr->level);
    if (threshold < level) {
        return OPRT_LOG_FILTERED;
    }
    const int prefix = format_prefix(mgr, entry != nullptr ? entry->name : kDefaultModule, level, file, line);
    if (prefix <= 0) {
        return OPRT_LOG_EMPTY;
    }
    const i32 clip = mgr->buf_len - kLineEnd;
    i32 len = prefix;
    // A prefix that fills the buffer leaves no room for a message: the line
    // is the clipped prefix.
    if (prefix < clip) {
        const int msg = vsnprintf(mgr->buf + prefix, static_cast<size_t>(mgr->buf_len - prefix), fmt, ap);
        if (msg <= 0) {
            return OPRT_LOG_EMPTY;
        }
        len = prefix + msg;
    }
    if (len >= clip) {
        len = clip - 1;
    }
    mgr->buf[len] = '\r';
    mgr->buf[len + 1] = '\n';
    mgr->buf[len + 2] = '\0';
    output_line(mgr);
    return OPRT_OK;
}

i32 __PrintLogVRaw(log_manage_s *mgr, const char *fmt, va_list ap)
{
    if (vsnprintf(mgr->buf, static_cast<size_t>(mgr->buf_len), fmt, ap) <= 0) {
        return OPRT_LOG_EMPTY;
    }
    output_line(mgr);
    return OPRT_OK;
}

void destroy(log_manage_s *mgr)
{
    vexo::list_find(&mgr->module_levels, [](list_head_s *n) {
        vexo_list_del(n);
        free_entry(module_of(n));
        return false;
    });
    vexo::list_find(&mgr->output_terms, [](list_head_s *n) {
        vexo_list_del(n);
        free_entry(term_of(n));
        return false;
    });
    vexo_hal_mutex_release(mgr->mutex);
    Free(mgr);
}

}  // namespace

extern "C" {

VEXO_API i32 CreateLogManageAndInit(i32 level, i32 buf_len, log_output_cb output)
{
    if (!valid_level(level) || buf_len < kMinBufLen || output == nullptr) {
        return OPRT_INVALID_PARM;
    }
    log_manage_s *mgr = manager();
    if (mgr != nullptr) {
        store_word(&mgr->level, level);
        return OPRT_OK;
    }
    mgr = static_cast<log_manage_s *>(Malloc(static_cast<u32>(sizeof(log_manage_s) + buf_len)));
    if (mgr == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    memset(mgr, 0, sizeof(*mgr));
    mgr->buf_len = buf_len;
    const i32 rc = vexo_hal_mutex_create_init(&mgr->mutex);
    if (rc != OPRT_OK) {
        Free(mgr);
        return rc;
    }
    vexo::list_init(&mgr->module_levels);
    vexo::list_init(&mgr->output_terms);
    mgr->level = level;
    mgr->ms_flag = 0;
    auto *term = new_entry<output_term_s>(kDefaultTerm);
    if (term == nullptr) {
        destroy(mgr);
        return OPRT_MALLOC_FAILED;
    }
    term->out = output;
    vexo_list_add(&term->link, &mgr->output_terms);
    log_manage_s *expected = nullptr;
    if (!pLogManage.compare_exchange_strong(expected, mgr, std::memory_order_acq_rel)) {
        // Another thread created one first: keep it.
        destroy(mgr);
        store_word(&expected->level, level);
    }
    return OPRT_OK;
}

VEXO_API i32 AddOutputTerm(const char *name, log_output_cb term)
{
    log_manage_s *mgr = manager();
    if (name == nullptr || term == nullptr || mgr == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return add_or_update<output_term_s>(mgr, &mgr->output_terms, name,
                                        [term](output_term_s *entry) { entry->out = term; });
}

VEXO_API void DelOutputTerm(const char *name)
{
    log_manage_s *mgr = manager();
    if (name != nullptr && mgr != nullptr) {
        (void)remove_named<output_term_s>(mgr, &mgr->output_terms, name);
    }
}

VEXO_API i32 SetLogManageAttr(i32 level)
{
    log_manage_s *mgr = manager();
    if (mgr == nullptr || !valid_level(level)) {
        return OPRT_INVALID_PARM;
    }
    store_word(&mgr->level, level);
    return OPRT_OK;
}

VEXO_API i32 GetLogManageAttr(u32 *level)
{
    log_manage_s *mgr = manager();
    if (mgr == nullptr || level == nullptr) {
        return OPRT_INVALID_PARM;
    }
    *level = static_cast<u32>(load_word(&mgr->level));
    return OPRT_OK;
}

VEXO_API i32 SetLogManagemtime(i32 flag)
{
    log_manage_s *mgr = manager();
    if (mgr == nullptr) {
        return OPRT_INVALID_PARM;
    }
    store_word(&mgr->ms_flag, flag);
    return OPRT_OK;
}

VEXO_API i32 AddModuleLevel(const char *name, i32 level)
{
    log_manage_s *mgr = manager();
    if (mgr == nullptr || name == nullptr || !valid_level(level)) {
        return OPRT_INVALID_PARM;
    }
    return add_or_update<module_level_s>(
        mgr, &mgr->module_levels, name, [level](module_level_s *entry) { store_word(&entry->level, level); });
}

VEXO_API i32 SetModuleLevel(const char *name, i32 level)
{
    log_manage_s *mgr = manager();
    if (mgr == nullptr || name == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return with_module(mgr, name, [level](module_level_s *entry) { store_word(&entry->level, level); });
}

VEXO_API i32 GetModuleLevel(const char *name, i32 *level)
{
    log_manage_s *mgr = manager();
    if (mgr == nullptr || name == nullptr || level == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return with_module(mgr, name, [level](module_level_s *entry) { *level = load_word(&entry->level); });
}

VEXO_API i32 DeleteModuleLevel(const char *name)
{
    log_manage_s *mgr = manager();
    if (mgr == nullptr || name == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return remove_named<module_level_s>(mgr, &mgr->module_levels, name);
}

VEXO_API i32 vexo_log_level_on(const char *module, i32 level)
{
    const log_manage_s *mgr = manager();
    if (mgr == nullptr) {
        return 0;
    }
    // A module's own level lives in the list, which only the lock guards.
    return module != nullptr || !valid_level(level) || level <= load_word(&mgr->level) ? 1 : 0;
}

VEXO_API i32 PrintLog(const char *module, i32 level, const char *file, i32 line, const char * /*function*/,
                      const char *fmt, ...)
{
    log_manage_s *mgr = manager();
    if (mgr == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // Lines without a module are filtered before anything else is done.
    if (module == nullptr && valid_level(level) && !vexo_log_level_on(module, level)) {
        return OPRT_LOG_FILTERED;
    }
    LogLock lock(mgr);
    if (!lock.held()) {
        return kRefused;
    }
    va_list ap;
    va_start(ap, fmt);
    const i32 rc = PrintLogV(mgr, module, level, file, line, fmt, ap);
    va_end(ap);
    return rc;
}

VEXO_API i32 PrintLogRaw(const char *fmt, ...)
{
    log_manage_s *mgr = manager();
    if (mgr == nullptr) {
        return OPRT_INVALID_PARM;
    }
    LogLock lock(mgr);
    if (!lock.held()) {
        return kRefused;
    }
    va_list ap;
    va_start(ap, fmt);
    const i32 rc = __PrintLogVRaw(mgr, fmt, ap);
    va_end(ap);
    return rc;
}

VEXO_API void ReleaseLogManage(void)
{
    log_manage_s *mgr = pLogManage.exchange(nullptr, std::memory_order_acq_rel);
    if (mgr != nullptr) {
        destroy(mgr);
    }
}

VEXO_API void vexo_debug_hex_dump(const char *title, u8 width, const u8 *data, u16 len)
{
    if (width < kMinHexWidth) {
        width = kMinHexWidth;
    }
    if (data == nullptr) {
        len = 0;
    }
    PrintLogRaw("%s %d\r\n", title != nullptr ? title : "", len);
    for (u32 i = 0; i < len; ++i) {
        PrintLogRaw("%02x ", data[i]);
        if ((i + 1) % width == 0) {
            PrintLogRaw("\r\n");
        }
    }
    PrintLogRaw("\r\n");
}

}  // extern "C"
