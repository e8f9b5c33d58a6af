// Named sequences: items collected per writer, closed by an error or report
// item into one line. All sequences share one lock; a closing item detaches
// the sequence's items under it, so the line is rendered from exactly the
// items that preceded the trigger, however many writers go on inserting.
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "lazy_mutex.h"
#include "log_seq_priv.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "uni_time.h"
#include "vexo_guard.h"

namespace
{

using namespace vexo::log_seq;

// One collected value, singly linked in insertion order. For types other than 4 the value is a
// plain number, so the type must be tested before the value is used as a pointer.
struct Item {
    u8 seq;
    u8 ldt;
    log_seq_value_t value;  // type 4: the recorder's own copy of the text
    Item *next;
};

// Lives on g_list after it closes, because last_trigger and erc carry the repeat count from one
// closing to the next. head and tail are both null or both set, and count covers collected items
// but not the trigger.
struct Sequence {
    char name[LOG_SEQ_NAME_LEN + 1];
    bool netcfg;
    u32 trigger_time;
    u8 erc;
    u8 stat;
    u32 count;
    Item *last_trigger;
    Item *head;
    Item *tail;
    Sequence *next;
};

// A closed sequence, rendered after the lock is released.
struct Closed {
    char name[LOG_SEQ_NAME_LEN + 1];
    bool netcfg;
    u32 time;
    u8 erc;
    Item *items;
};

// g_mu guards g_list and everything reachable from it. The enable flag and depth are atomics
// because they are read and written without that lock.
std::atomic<mutex_handle> g_mu{nullptr};
Sequence *g_list = nullptr;
std::atomic<int> g_enable{1};
std::atomic<u32> g_depth{LOG_SEQ_MIN_DEPTH};

void free_item(Item *it)
{
    if (it == nullptr) {
        return;
    }
    // Only a type 4 item owns a second allocation; for other types the value is a number that must
    // not reach Free.
    if (it->ldt == LOG_SEQ_TYPE_STR && it->value != 0) {
        Free(reinterpret_cast<void *>(it->value));
    }
    Free(it);
}

void free_items(Item *it)
{
    while (it != nullptr) {
        Item *next = it->next;
        free_item(it);
        it = next;
    }
}

// A heap copy of the item as stored (type 4 copies its text); nullptr when
// memory runs out.
Item *make_item(u8 id, u8 type, log_seq_value_t value)
{
    auto *it = static_cast<Item *>(Malloc(sizeof(Item)));
    if (it == nullptr) {
        return nullptr;
    }
    it->seq = id;
    it->ldt = type;
    it->next = nullptr;
    // A type outside the INT to STR range stores 0, so the item renders as its number alone and
    // leaves nothing to release beyond the item itself.
    it->value = (type >= LOG_SEQ_TYPE_INT && type <= LOG_SEQ_TYPE_STR) ? value : 0;
    if (type == LOG_SEQ_TYPE_STR && value != 0) {
        const char *text = reinterpret_cast<const char *>(value);
        const size_t n = strlen(text) + 1;
        auto *copy = static_cast<char *>(Malloc(static_cast<u32>(n)));
        if (copy == nullptr) {
            Free(it);
            return nullptr;
        }
        memcpy(copy, text, n);
        it->value = reinterpret_cast<log_seq_value_t>(copy);
    }
    return it;
}

// Compares type and value but not the item number. Numbers are compared in their low 32 bits,
// which is also all that render_item prints, and texts by content because each item holds its own
// copy.
bool is_repeat(const Item *prev, const Item *cur)
{
    if (prev == nullptr || cur == nullptr || prev->ldt != cur->ldt) {
        return false;
    }
    switch (cur->ldt) {
        case LOG_SEQ_TYPE_INT:
        case LOG_SEQ_TYPE_HEX:
        case LOG_SEQ_TYPE_TIME:
            return static_cast<u32>(prev->value) == static_cast<u32>(cur->value);
        case LOG_SEQ_TYPE_STR: {
            const char *a = reinterpret_cast<const char *>(prev->value);
            const char *b = reinterpret_cast<const char *>(cur->value);
            return (a == nullptr || b == nullptr) ? a == b : strcmp(a, b) == 0;
        }
        // Types without a value have nothing further to compare, so equal types are enough.
        default:
            return true;
    }
}

// Returns what snprintf reports: the length the full text needs, which can exceed cap. The caller
// must clamp it before using it as a byte count.
int render_item(const Item *it, char *out, size_t cap)
{
    switch (it->ldt) {
        case LOG_SEQ_TYPE_INT:
            // Narrowing to 32 bits before the signed cast gives negative numbers back: a low word
            // of 0xFFFFFFFF with item number 3 prints as "3:-1".
            return snprintf(out, cap, "%d:%d", it->seq, static_cast<i32>(static_cast<u32>(it->value)));
        case LOG_SEQ_TYPE_HEX:
            return snprintf(out, cap, "%d:0x%x", it->seq, static_cast<u32>(it->value));
        case LOG_SEQ_TYPE_TIME: {
            const u32 secs = static_cast<u32>(it->value);
            posix_tm_s tm{};
            uni_gmtime_r(&secs, &tm);
            return snprintf(out, cap, "%d:%02d-%02d %02d:%02d:%02d", it->seq, tm.tm_mon + 1, tm.tm_mday,
                            tm.tm_hour, tm.tm_min, tm.tm_sec);
        }
        case LOG_SEQ_TYPE_STR: {
            const char *text = reinterpret_cast<const char *>(it->value);
            // A text longer than the scratch buffer is cut to it.
            return snprintf(out, cap, "%d:%s", it->seq, text != nullptr ? text : "");
        }
        default:
            return snprintf(out, cap, "%d", it->seq);
    }
}

// The line of a closed sequence; nullptr when it cannot be made (the whole
// line is lost rather than cut).
char *render(const Closed &c, u32 depth)
{
    // Grows with the depth: a depth of 10 gives 10 * 69 + 92 = 782 bytes for the prefix, all items
    // and the end of the line.
    const size_t cap = static_cast<size_t>(depth) * 69 + 92;
    auto *buf = static_cast<char *>(Malloc(static_cast<u32>(cap)));
    if (buf == nullptr) {
        return nullptr;
    }
    int n;
    // A netcfg line carries neither time nor repeat count. Other lines look like "boot | 1.0.0 |
    // 01-02 03:04:05 | erc:0 | [1:5 | 2:0x1f]", with the time in UTC.
    if (c.netcfg) {
        n = snprintf(buf, cap, "%s | 1.0.0 | [", c.name);
    } else {
        const u32 t = c.time;
        posix_tm_s tm{};
        uni_gmtime_r(&t, &tm);
        n = snprintf(buf, cap, "%s | 1.0.0 | %02d-%02d %02d:%02d:%02d | erc:%d | [", c.name, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, c.erc);
    }
    if (n < 0 || static_cast<size_t>(n) >= cap) {
        PR_ERR("make log error");
        Free(buf);
        return nullptr;
    }
    size_t len = static_cast<size_t>(n);
    char scratch[kItemScratch];
    bool first = true;
    for (const Item *it = c.items; it != nullptr; it = it->next) {
        int m = render_item(it, scratch, sizeof(scratch));
        if (m < 0) {
            PR_ERR("make log error");
            Free(buf);
            return nullptr;
        }
        // A cut item reports its full length, so m is brought down to the 127 characters that
        // scratch really holds; otherwise the copy below would read past it.
        if (static_cast<size_t>(m) >= sizeof(scratch)) {
            m = static_cast<int>(sizeof(scratch) - 1);
        }
        const size_t sep = first ? 0 : 3;
        // Room is kept for the closing "]" and the NUL.
        if (len + sep + static_cast<size_t>(m) + 2 > cap) {
            PR_ERR("make log error");
            Free(buf);
            return nullptr;
        }
        if (!first) {
            memcpy(buf + len, " | ", 3);
            len += 3;
        }
        memcpy(buf + len, scratch, static_cast<size_t>(m));
        len += static_cast<size_t>(m);
        first = false;
    }
    buf[len++] = ']';
    buf[len] = '\0';
    return buf;
}

// Thins out repeated failures. An ordinary sequence passes at erc 0, 5, 10 and so on, an mqtt one
// at 0, 10, 20; the closings between are dropped before any rendering. Ownership of the line moves
// to post_line, so it is not freed here.
void err_cb(const Closed &c)
{
    const u8 divisor = __log_seq_is_mqtt(c.name) ? 10 : 5;
    if (c.erc % divisor != 0) {
        return;
    }
    char *line = render(c, g_depth.load());
    if (line == nullptr) {
        PR_ERR("err log is NULL");
        return;
    }
    post_line(line, static_cast<u32>(strlen(line) + 1));
}

// Writes each closing to the file on the inserting thread, with no thinning by erc and no detour
// through "cmmod". The lock covers the append alone, not the rendering or the error report.
void netcfg_err_cb(const Closed &c)
{
    PR_DEBUG("write %s log ", c.name);
    char *line = render(c, g_depth.load());
    if (line == nullptr) {
        PR_ERR("err log is NULL");
        return;
    }
    i32 rc;
    {
        vexo::MutexGuard lock(netcfg_mutex());
        rc = append_record(kNetcfgFile, line);
    }
    if (rc != OPRT_OK) {
        PR_ERR("%s write failed %d", kNetcfgFile, rc);
    }
    Free(line);
}

// Needs g_mu held, both for the walk and for as long as the returned pointer is used, since
// clean_all frees sequences under the same lock.
Sequence *find(const char *name)
{
    for (Sequence *s = g_list; s != nullptr; s = s->next) {
        if (strcmp(s->name, name) == 0) {
            return s;
        }
    }
    return nullptr;
}

// Needs g_mu held and a name that find did not return, or the list would hold two entries of one
// name. The zeroed memory supplies the terminator that strncpy leaves out for a name of full
// length.
Sequence *create(const char *name)
{
    auto *s = static_cast<Sequence *>(Malloc(sizeof(Sequence)));
    if (s == nullptr) {
        return nullptr;
    }
    memset(s, 0, sizeof(*s));
    strncpy(s->name, name, LOG_SEQ_NAME_LEN);
    s->netcfg = __log_seq_is_netcfg(name) != 0;
    s->next = g_list;
    g_list = s;
    return s;
}

void free_sequence(Sequence *s)
{
    free_items(s->head);
    free_item(s->last_trigger);
    Free(s);
}

}  // namespace

namespace vexo::log_seq
{

// Takes g_mu itself, so it must not be called with that lock held. Repeat history goes along with
// the items: the next trigger of any name starts again at erc 0.
void clean_all()
{
    vexo::MutexGuard lock(vexo::lazy_mutex(g_mu));
    Sequence *s = g_list;
    g_list = nullptr;
    while (s != nullptr) {
        Sequence *next = s->next;
        free_sequence(s);
        s = next;
    }
}

void reset_depth()
{
    g_depth.store(LOG_SEQ_MIN_DEPTH);
}

bool enabled()
{
    return g_enable.load() != 0;
}

}  // namespace vexo::log_seq

extern "C" {

// A substring test, so "my_netcfg2" counts as well. create stores the result in the sequence,
// which settles where its lines go; this test wins over mqtt when a name contains both.
VEXO_API i32 __log_seq_is_netcfg(const char *name)
{
    return (name != nullptr && strstr(name, "netcfg") != nullptr) ? 1 : 0;
}

VEXO_API i32 __log_seq_is_mqtt(const char *name)
{
    return (name != nullptr && strstr(name, "mqtt") != nullptr) ? 1 : 0;
}

VEXO_API i32 __log_seq_is_http(const char *name)
{
    return (name != nullptr && strstr(name, "http") != nullptr) ? 1 : 0;
}

// strnlen looks at no more than one character past the limit, which is enough to tell a name that
// fits from one that is too long. An empty name passes.
VEXO_API i32 __log_seq_is_name_valid(const char *name)
{
    return (name != nullptr && strnlen(name, LOG_SEQ_NAME_LEN + 1) <= LOG_SEQ_NAME_LEN) ? 1 : 0;
}

// Any non-zero value enables. Disabling keeps what has been collected: the items stay until
// recording is enabled again and the sequence closes or is cleaned.
VEXO_API i32 log_seq_set_enable(i32 enable)
{
    g_enable.store(enable);
    PR_NOTICE("set log seq enable: %d", enable);
    return OPRT_OK;
}

// Values below 10 fall back to the minimum. Items already collected stay, and a first log_seq_init
// resets the depth, so a custom depth has to be set after it.
VEXO_API i32 log_seq_set_depth(u32 depth)
{
    g_depth.store(depth > 9 ? depth : LOG_SEQ_MIN_DEPTH);
    return OPRT_OK;
}

// Does nothing while recording is disabled, unlike clean_all, which ignores the flag.
VEXO_API i32 log_seq_clean(void)
{
    if (!vexo::log_seq::enabled()) {
        return OPRT_OK;
    }
    vexo::log_seq::clean_all();
    return OPRT_OK;
}

// A state of 2 closes the sequence; any other state only collects. OPRT_OK does not prove that the
// item was kept: it is also returned when recording is disabled or the sequence is full.
VEXO_API i32 log_seq_insert(const char *name, u8 id, log_seq_type_e type, log_seq_value_t value, u8 state)
{
    if (!vexo::log_seq::enabled()) {
        return OPRT_OK;
    }
    if (name == nullptr) {
        PR_ERR("%s null", "ls_name");
        return OPRT_INVALID_PARM;
    }
    if (__log_seq_is_name_valid(name) == 0) {
        return OPRT_LOG_SEQ_NAME_INVALID;
    }
    // Declared outside the locked block so that rendering, posting and file access happen after
    // g_mu is released and do not hold up other writers.
    Closed closed{};
    {
        vexo::MutexGuard lock(vexo::lazy_mutex(g_mu));
        Sequence *s = find(name);
        if (s == nullptr && (s = create(name)) == nullptr) {
            PR_ERR("%s null", "log_seq_obj");
            return OPRT_LOG_SEQ_CREATE_FAIL;
        }
        // The trigger is exempt from the limit, so a full sequence can still close: at depth 10 a
        // line holds up to ten items plus the trigger.
        if (state != 2 && s->count >= g_depth.load()) {
            return OPRT_OK;
        }
        Item *it = make_item(id, type, value);
        if (it == nullptr) {
            return OPRT_MALLOC_FAILED;
        }
        Item *trigger = nullptr;
        if (state == 2) {
            // The trigger stays behind for the repeat test after the items
            // have gone to the line.
            trigger = make_item(id, type, it->value);
            // Both copies exist before the sequence is touched, so running out of memory leaves
            // its items and repeat count as they were.
            if (trigger == nullptr) {
                free_item(it);
                return OPRT_MALLOC_FAILED;
            }
        }
        s->stat = state;
        if (s->tail != nullptr) {
            s->tail->next = it;
        } else {
            s->head = it;
        }
        s->tail = it;
        if (state != 2) {
            ++s->count;
            return OPRT_OK;
        }
        s->trigger_time = uni_time_get_posix();
        // Must run before last_trigger is replaced. Triggers of INT 7, 7, 7, 8 give erc 0, 1, 2,
        // 0; the byte wraps to 0 after 255. The first trigger has no predecessor and counts as
        // new.
        s->erc = is_repeat(s->last_trigger, it) ? static_cast<u8>(s->erc + 1) : 0;
        memcpy(closed.name, s->name, sizeof(closed.name));
        closed.netcfg = s->netcfg;
        closed.time = s->trigger_time;
        closed.erc = s->erc;
        // From here closed owns the chain, and clearing head and tail below lets other writers
        // start a fresh one at once. It is freed after the line has been handled, whether or not
        // one was produced.
        closed.items = s->head;
        free_item(s->last_trigger);
        s->last_trigger = trigger;
        s->head = s->tail = nullptr;
        s->trigger_time = 0;
        s->count = 0;
        s->stat = 0;
    }
    if (closed.netcfg) {
        netcfg_err_cb(closed);
    } else {
        err_cb(closed);
    }
    free_items(closed.items);
    return OPRT_OK;
}

VEXO_API i32 log_seq_insert_log(const char *name, u8 id, log_seq_type_e type, log_seq_value_t value)
{
    return log_seq_insert(name, id, type, value, 1);
}

// Closes the sequence exactly as a report item does; the two entry points share state 2.
VEXO_API i32 log_seq_insert_error_log(const char *name, u8 id, log_seq_type_e type, log_seq_value_t value)
{
    return log_seq_insert(name, id, type, value, 2);
}

VEXO_API i32 log_seq_insert_report_log(const char *name, u8 id, log_seq_type_e type, log_seq_value_t value)
{
    return log_seq_insert(name, id, type, value, 2);
}

}  // extern "C"
