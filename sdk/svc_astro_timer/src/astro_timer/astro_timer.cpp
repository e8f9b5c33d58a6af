// Astronomical timers. Everything but the exported entry points runs on
// "cmmod": the refresh with its cloud call, the 45 s poll and the test
// message. The entry points start and stop timer messages (safe from any
// thread) and change only the pending refresh type and the test flag,
// which are atomics.
#include "astro_timer.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "astro_timer_priv.h"
#include "gw_intf.h"
#include "iot_httpc_catalogue.h"
#include "mem_pool.h"
#include "smart_frame.h"
#include "uni_log.h"
#include "uni_module.h"
#include "uni_time.h"
#include "vexo_hal.h"
#include "vexo_ws_db.h"

// Lives in Malloc memory and is built by placement new. It owns both timer messages and, through
// table.dps, the command texts. The table is worked on by the \"cmmod\" handlers; other threads
// touch only the atomics.
struct astro_timer_s {
    tm_msg_s *refresh_tm;
    tm_msg_s *poll_tm;
    astro_timer_table_s table;
    std::atomic<u32> refresh_type;  // base delay of the pending refresh, 0 none
    std::atomic<u8> test_update;
    msg_id test_msg;
};

namespace astro
{
namespace
{

constexpr const char *kKey = "astro_timer";
constexpr const char *kApi = "vexo.device.timer.astronomical.list";
constexpr const char *kKindName[2] = {"sunrise", "sunset"};
// An instant is normally met at the first poll after it, less than 45 s late, which stays inside
// the limit below.
constexpr u32 kPollMs = 45000;
constexpr u32 kLateLimitS = 61;  // an instant fires while less than this late
constexpr u32 kDay = 86400;
constexpr u8 kProjectFrom = 42;  // slot of day 21's sunrise
// The cloud's answer code that asks for another try; list_parse hands it on so that refresh_cb
// schedules one.
constexpr i32 kCodeRetry = 31;
constexpr i32 kErrParse = -9;

// One row per kind of refresh. type is both the key for the look-up and the base delay in ms, so
// two rows cannot share a base. The delay is type + random(range) * step_ms: in the row with type
// 180000, a draw of 10 gives 180000 + 50000 = 230000 ms.
struct RefreshDelay {
    u32 type;
    u32 step_ms;     // times random(range)
    u32 range;
    u32 test_ms;     // with the test-update flag
};
constexpr RefreshDelay kDelays[] = {
    {kRefreshNotice, 1000, 20, 1000},
    {kRefreshStart, 1000, 60, 5000},
    {180000, 5000, 60, 10000},
    {kRefreshRetry, 10000, 60, 20000},
    {kRefreshWeek, 10000, 60, 60000},
};

astro_timer_s *s_astro_timer = nullptr;

bool kind_on(const astro_timer_table_s &t)
{
    return t.status[0] != 0 || t.status[1] != 0;
}

// Setting the pointers to null lets the table be freed again or refilled without a double free.
void free_dps(astro_timer_table_s &t)
{
    for (char *&d : t.dps) {
        Free(d);
        d = nullptr;
    }
}

// The table releases its texts with Free, while cJSON's output belongs to cJSON_free; the copy
// keeps the two allocators apart.
char *dup_text(const char *text)
{
    const size_t len = std::strlen(text);
    char *out = static_cast<char *>(Malloc(static_cast<u32>(len) + 1));
    if (out != nullptr) {
        std::memcpy(out, text, len + 1);
    }
    return out;
}

// Formats into a buffer or, with none, only counts: the stored form is
// built twice, first to size the buffer from its parts.
struct Writer {
    char *buf = nullptr;
    size_t cap = 0;  // bytes of buf, its NUL included
    size_t len = 0;
    void put(const char *fmt, ...) VEXO_PRINTF(2, 3)
    {
        va_list ap;
        va_start(ap, fmt);
        // Without room, vsnprintf gets size 0 and still returns the length the text would need, so
        // len goes on counting in both passes.
        const bool room = buf != nullptr && len < cap;
        const int n = std::vsnprintf(room ? buf + len : nullptr, room ? cap - len : 0, fmt, ap);
        va_end(ap);
        len += n > 0 ? static_cast<size_t>(n) : 0;
    }
};

// Writes the JSON that read_text reads back. A kind without a command is left out altogether, so
// its id and status are not stored. With neither kind set, the result is just
// {\"timestamp\":100,\"index\":3}.
void write_form(Writer &w, const astro_timer_table_s &t)
{
    // Times are unsigned: instants after 2038 keep their value.
    w.put("{\"timestamp\":%u,\"index\":%d", t.timestamp, t.index);
    for (int k = 0; k < 2; ++k) {
        if (t.dps[k] == nullptr) {
            continue;
        }
        w.put(",\"%s\":{\"timers\":[", kKindName[k]);
        for (int d = 0; d < ASTRO_TIMER_DAYS; ++d) {
            // The last day closes the array instead of adding a comma.
            w.put(d + 1 < ASTRO_TIMER_DAYS ? "%u," : "%u],", t.times[d][k]);
        }
        w.put("\"id\":%d,", t.id[k]);
        w.put("\"status\":%d,", t.status[k]);
        // Without quotes, because dps is already the text of a JSON object.
        w.put("\"dps\":%s}", t.dps[k]);
    }
    w.put("}");
}

i32 start_refresh(astro_timer_s *s, u32 type)
{
    const RefreshDelay *row = nullptr;
    for (const RefreshDelay &r : kDelays) {
        if (r.type == type) {
            row = &r;
        }
    }
    if (row == nullptr) {
        PR_ERR("unknow update type %d", type);
        return -1;
    }
    u32 delay = 0;
    if (s->test_update.load() != 0) {
        delay = row->test_ms;
        PR_DEBUG("test update tp:%d, delay:%ds", type, delay / 1000);
    } else {
        // The draw fits a u8 because no range in kDelays exceeds 60. The spread keeps gateways
        // from asking the cloud all at the same moment.
        const u8 spread = static_cast<u8>(vexo_hal_get_random_data(row->range));
        delay = type + spread * row->step_ms;
        PR_DEBUG("update time tp:%d, delay:%ds", type, delay / 1000);
    }
    // Stored before the timer starts: refresh_cb resets it to 0, and a store after a quick expiry
    // would leave a type marked as pending with no refresh behind it.
    s->refresh_type.store(type);
    return cmmod_start_tm_msg(s->refresh_tm, delay, TIMER_ONCE);
}

// Consumes answer on every path; the caller must not use or delete it afterwards. Gives 0 for a
// usable answer, 31 when the cloud wants another try, otherwise a negative error, and puts the
// same value in code_out.
i32 list_parse(cJSON *answer, astro_timer_table_s *table, i32 *code_out)
{
    const cJSON *code = cJSON_GetObjectItem(answer, "code");
    i32 rc = 0;
    if (!cJSON_IsNumber(code)) {
        PR_ERR("get code failed");
        rc = -1;
    } else if (code->valueint == kCodeRetry) {
        PR_NOTICE("astro timer try next time");
        rc = kCodeRetry;
    } else if (code->valueint != 200) {
        PR_ERR("get code error %d", code->valueint);
        rc = -1;
    } else {
        const cJSON *data = cJSON_GetObjectItem(answer, "data");
        if (!cJSON_IsObject(data)) {
            PR_ERR("parse data failed");
            rc = -1;
        } else {
            const cJSON *rise = cJSON_GetObjectItem(data, "sunrise");
            const cJSON *set = cJSON_GetObjectItem(data, "sunset");
            // Success with an untouched table: since refresh_cb passes a zeroed one, this switches
            // both kinds off.
            if (rise == nullptr && set == nullptr) {
                PR_DEBUG("astro timer is delete");
            } else {
                const i32 a = table_parse(table, 0, rise);
                const i32 b = table_parse(table, 1, set);
                // One good section is enough. With only a sunset timer, a is -2 for the missing
                // section and b is 0, so the result is 0; if both fail, the sunrise error is
                // returned.
                rc = a == 0 || b == 0 ? 0 : a;
            }
        }
    }
    *code_out = rc;
    cJSON_Delete(answer);
    return rc;
}

// Counts the instants left after refresh_cb has cleared the past ones. A kind with none left loses
// its command and its status, so it is neither polled for nor stored.
void recount(astro_timer_table_s &t)
{
    for (int k = 0; k < 2; ++k) {
        u8 n = 0;
        for (int d = 0; d < ASTRO_TIMER_DAYS; ++d) {
            n += t.times[d][k] != 0 ? 1 : 0;
        }
        t.count[k] = n;
        if (n == 0) {
            Free(t.dps[k]);
            t.dps[k] = nullptr;
            t.status[k] = 0;
        }
    }
}

// Acts only on a transition. A poll that is already running keeps its cycle, so a refresh does not
// push the next poll back by 45 s.
void set_poll(astro_timer_s *s, bool was_on, bool now_on)
{
    i32 rc = 0;
    if (now_on && !was_on) {
        PR_DEBUG("start poll");
        rc = cmmod_start_tm_msg(s->poll_tm, kPollMs, TIMER_CYCLE);
    } else if (!now_on && was_on) {
        PR_DEBUG("stop poll");
        rc = cmmod_stop_tm_msg(s->poll_tm);
    }
    if (rc != 0) {
        PR_ERR("poll error %d", rc);
    }
}

// Moves the slots of days 21 to 27 one week past the last known instant, all at that instant's
// time of day. With last = 27, day 21 becomes base + 1 day and day 27 base + 7 days. Days with 0
// stay 0, so the weekday pattern survives.
void project_last_week(astro_timer_table_s &t)
{
    for (int k = 0; k < 2; ++k) {
        if (t.dps[k] == nullptr) {
            continue;
        }
        int last = -1;
        for (int d = ASTRO_TIMER_DAYS - 1; d >= 21; --d) {
            if (t.times[d][k] != 0) {
                last = d;
                break;
            }
        }
        if (last < 0) {
            continue;
        }
        // Copied before the loop, which overwrites times[last] as well.
        const u32 base = t.times[last][k];
        for (int j = 21; j < ASTRO_TIMER_DAYS; ++j) {
            if (t.times[j][k] != 0) {
                t.times[j][k] = base + static_cast<u32>(j + 7 - last) * kDay;
            }
        }
    }
    // The poll then walks the projected week, and at slot 56 projects the next one from it.
    t.index = kProjectFrom;
}

void write_logged(const astro_timer_table_s &t, i32 *rc_out = nullptr)
{
    const i32 rc = astro_timer_table_write(&t);
    if (rc != 0) {
        PR_ERR("write failed %d", rc);
    }
    if (rc_out != nullptr) {
        *rc_out = rc;
    }
}

void refresh_cb(tm_msg_s *tm)
{
    auto *s = static_cast<astro_timer_s *>(tm->data);
    // Cleared on entry, so that a notice arriving during the cloud call schedules a new refresh
    // instead of passing for one already pending.
    s->refresh_type.store(0);
    cJSON *answer = nullptr;
    const i32 rc = httpc_astro_timer_list_get(&answer);
    if (rc != 0) {
        cJSON_Delete(answer);
        (void)start_refresh(s, kRefreshRetry);
        PR_ERR("update failed %d, next update time %ds", rc, kRefreshRetry / 1000);
        return;
    }
    char *text = cJSON_PrintUnformatted(answer);
    PR_DEBUG("astro timer http result %s", text != nullptr ? text : "");
    cJSON_free(text);
    // Parsed into a separate table, so a bad answer leaves the current timers running.
    auto *fresh = static_cast<astro_timer_table_s *>(Malloc(sizeof(astro_timer_table_s)));
    if (fresh == nullptr) {
        cJSON_Delete(answer);
        PR_ERR("malloc failed");
        return;
    }
    // Needed by table_parse, which frees the old dps pointer, and for a missing section to read as
    // off.
    std::memset(fresh, 0, sizeof(*fresh));
    i32 code = 0;
    const i32 prc = list_parse(answer, fresh, &code);
    if (prc != 0) {
        if (code == kCodeRetry) {
            (void)start_refresh(s, kRefreshRetry);
            PR_NOTICE("next try time:%d,%ds", prc, kRefreshRetry / 1000);
        }
        free_dps(*fresh);
        Free(fresh);
        return;
    }
    const u32 now = uni_time_get_posix();
    fresh->timestamp = now;
    if (kind_on(*fresh)) {
        fresh->index = ASTRO_TIMER_DAYS;
        // Finds the first instant still ahead and clears those before it. If now lies between
        // sunrise and sunset of day 0, times[0][0] becomes 0 and index becomes 1.
        for (int d = 0; d < ASTRO_TIMER_DAYS; ++d) {
            if (now < fresh->times[d][0]) {
                fresh->index = static_cast<u8>(2 * d);
                break;
            }
            fresh->times[d][0] = 0;
            if (now < fresh->times[d][1]) {
                fresh->index = static_cast<u8>(2 * d + 1);
                break;
            }
            fresh->times[d][1] = 0;
        }
    }
    recount(*fresh);
    // Must come before the old table is replaced, because it compares the two states.
    set_poll(s, kind_on(s->table), kind_on(*fresh));
    free_dps(s->table);
    // The struct copy takes over fresh's dps pointers, so afterwards only the block itself is
    // freed, not the texts.
    s->table = *fresh;
    Free(fresh);
    write_logged(s->table);
}

void poll_cb(tm_msg_s *tm)
{
    auto *s = static_cast<astro_timer_s *>(tm->data);
    const i32 rc = task(s, uni_time_get_posix());
    if (rc != 0) {
        PR_ERR("astro timer task error code %d", rc);
    }
}

// Runs the next instant by giving task the instant's own time as now: it is exactly due, with a
// lateness of 0.
void test_cb(msg_entry_s *msg)
{
    auto *s = static_cast<astro_timer_s *>(msg->pMsgData);
    astro_timer_table_s &t = s->table;
    if (!kind_on(t)) {
        PR_DEBUG("astro timer stopped");
        return;
    }
    for (;;) {
        if (t.index >= ASTRO_TIMER_SLOTS) {
            // Past the table, task only projects the last week and returns. No command goes out
            // for this message; the next one finds the projected slots.
            const i32 rc = task(s, 0);
            if (rc != 0) {
                PR_ERR("task error:%d", rc);
            }
            return;
        }
        const u32 v = t.times[t.index / 2][t.index % 2];
        if (v == 0) {
            ++t.index;
            continue;
        }
        // 28800 s is 8 hours; the shifted value serves the log line, while task gets v itself.
        const u32 china = v + 28800;
        posix_tm_s tm{};
        if (uni_gmtime_r(&china, &tm) == nullptr) {
            PR_ERR("pare time failed");
            return;
        }
        PR_DEBUG("index %d, utc %u, china %u, Date %d/%d/%d Time %d:%d:%d Week %d", t.index, v, china,
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_wday);
        const i32 rc = task(s, v);
        if (rc != 0) {
            PR_ERR("task error:%d", rc);
        }
        return;
    }
}

}  // namespace

// A request of the type already pending is dropped, so repeated ones do not postpone the refresh.
// A different type starts the timer anew with its own delay.
i32 update(astro_timer_s *s, u32 type)
{
    if (s == nullptr) {
        return -2;
    }
    if (type == s->refresh_type.load()) {
        return 0;
    }
    return start_refresh(s, type);
}

// Reads one kind's section, from the cloud's answer as well as from the stored form. Fields are
// written as they are read, so a failure leaves the earlier ones in the table; dps comes last.
i32 table_parse(astro_timer_table_s *table, int kind, const cJSON *section)
{
    if ((kind != 0 && kind != 1) || section == nullptr) {
        return -2;
    }
    const cJSON *id = cJSON_GetObjectItem(section, "id");
    if (!cJSON_IsNumber(id)) {
        PR_ERR("get id failed");
        return kErrParse;
    }
    table->id[kind] = id->valueint;
    const cJSON *status = cJSON_GetObjectItem(section, "status");
    if (!cJSON_IsNumber(status)) {
        PR_ERR("get status failed");
        return kErrParse;
    }
    // A closed timer ends here: its instants and command are not read, and in a zeroed table they
    // stay empty.
    if (status->valueint == 0) {
        table->status[kind] = 0;
        PR_DEBUG("%s timer is closed", kKindName[kind]);
        return 0;
    }
    // Any non-zero status is on, also one whose low byte is 0.
    const u8 low = static_cast<u8>(status->valueint);
    // So 256, whose low byte is 0, is stored as 1, while 3 stays 3.
    table->status[kind] = low != 0 ? low : 1;
    const cJSON *timers = cJSON_GetObjectItem(section, "timers");
    if (!cJSON_IsArray(timers)) {
        PR_ERR("timers null");
        return kErrParse;
    }
    const int n = cJSON_GetArraySize(timers);
    if (n > ASTRO_TIMER_DAYS) {
        // The table holds 28 days; the cloud's later days are not kept.
        PR_ERR("%s: %d timers, the last %d dropped", kKindName[kind], n, n - ASTRO_TIMER_DAYS);
    }
    table->count[kind] = 0;
    for (int i = 0; i < n && i < ASTRO_TIMER_DAYS; ++i) {
        const cJSON *v = cJSON_GetArrayItem(timers, i);
        if (!cJSON_IsNumber(v)) {
            PR_ERR("get array fail:%d", i);
            return kErrParse;
        }
        // Read as a double because cJSON limits valueint to the int range, which would cut
        // instants after 2038. The range test precedes the cast, as converting an out-of-range
        // double to u32 is undefined; such values become 0, no instant.
        const double d = v->valuedouble;
        table->times[i][kind] = d > 0 && d < 4294967296.0 ? static_cast<u32>(d) : 0;
        table->count[kind] += table->times[i][kind] != 0 ? 1 : 0;
    }
    const cJSON *dps = cJSON_GetObjectItem(section, "dps");
    if (dps == nullptr) {
        PR_ERR("get dps failed");
        return kErrParse;
    }
    char *text = cJSON_PrintUnformatted(dps);
    char *copy = text != nullptr ? dup_text(text) : nullptr;
    cJSON_free(text);
    if (copy == nullptr) {
        PR_ERR("malloc dps failed");
        return OPRT_MALLOC_FAILED;
    }
    // The old text is released only once the new copy exists, so running out of memory keeps the
    // old command.
    Free(table->dps[kind]);
    table->dps[kind] = copy;
    return 0;
}

// Wraps the stored command as {\"id\":\"5\",\"dps\":{...},\"time\":...} and sends it as a timer
// command. Returns the send's result, or its own negative error for missing or unparsable text.
i32 execute(const char *dps_text, i32 id)
{
    if (dps_text == nullptr) {
        return -1;
    }
    cJSON *root = cJSON_CreateObject();
    if (root == nullptr) {
        PR_DEBUG("create root json failed");
        return -7;
    }
    cJSON *dps = cJSON_Parse(dps_text);
    if (dps == nullptr) {
        PR_ERR("parse dp str %s error", dps_text);
        cJSON_Delete(root);
        return -8;
    }
    // Enough for the longest i32, \"-2147483648\": 11 characters and the NUL.
    char id_text[12];
    std::snprintf(id_text, sizeof(id_text), "%d", id);
    cJSON_AddStringToObject(root, "id", id_text);
    cJSON_AddItemToObject(root, "dps", dps);
    cJSON_AddNumberToObject(root, "time", uni_time_get_posix());
    char *text = cJSON_PrintUnformatted(root);
    PR_DEBUG("astro timer execute %s", text != nullptr ? text : "");
    cJSON_free(text);
    const sf_gw_dev_cmd_s cmd{DP_CMD_TIMER, root};
    const i32 rc = sf_send_gw_dev_cmd(&cmd);
    // The tree is deleted here only when the send fails; after a success it must not be touched
    // any more.
    if (rc != 0) {
        cJSON_Delete(root);
        PR_ERR("execute astro timer fails %d", rc);
    }
    return rc;
}

// One poll step: walks from index to the first slot that is due or still ahead, and sends at most
// one command per call. index moves only forward here, except when a projection sets it back to
// 42.
i32 task(astro_timer_s *s, u32 now)
{
    astro_timer_table_s &t = s->table;
    t.timestamp = now;
    if (t.dps[0] == nullptr && t.dps[1] == nullptr) {
        return -2;
    }
    for (;;) {
        // The projected slots are not examined in this call; the next poll starts on them.
        if (t.index >= ASTRO_TIMER_SLOTS) {
            PR_DEBUG("astro timer last week update");
            project_last_week(t);
            write_logged(t);
            return 0;
        }
        const u32 v = t.times[t.index / 2][t.index % 2];
        if (v == 0) {
            ++t.index;
            continue;
        }
        // Not due yet: index stays on this slot. The test also keeps the unsigned subtraction
        // below from wrapping.
        if (now < v) {
            return 0;
        }
        // With v = 1000, now = 1060 is 60 s late and fires; at 1061 the slot is passed over.
        if (now - v < kLateLimitS) {
            break;
        }
        ++t.index;
    }
    const int kind = t.index % 2;
    i32 rc = execute(t.dps[kind], t.id[kind]);
    // index has not moved, so the next poll tries the same instant again while it is still within
    // the limit: a failure at 10 s late gets a second try at about 55 s.
    if (rc != 0) {
        PR_ERR("astro_timer_execute error");
        return rc;
    }
    // count holds the number of instants at the last load or refresh and is not lowered as they
    // run. A value of 1 therefore means a one-time timer, which is finished now.
    if (t.count[kind] == 1) {
        Free(t.dps[kind]);
        t.dps[kind] = nullptr;
        t.count[kind] = 0;
        t.status[kind] = 0;
    }
    if (kind_on(t)) {
        // index is still that of the slot just run, so slot 41, the sunset of day 20, is the last
        // to ask for the weekly type.
        rc = update(s, t.index < kProjectFrom ? kRefreshWeek : kRefreshRetry);
        if (rc != 0) {
            PR_ERR("update failed %d", rc);
        }
        ++t.index;
    } else {
        PR_DEBUG("astro timer once stop");
        (void)cmmod_stop_tm_msg(s->poll_tm);
    }
    // The write's result replaces rc, so a refresh that could not be scheduled shows only in the
    // log.
    write_logged(t, &rc);
    return rc;
}

astro_timer_table_s &table_of(astro_timer_s *s)
{
    return s->table;
}

u32 pending_type(astro_timer_s *s)
{
    return s->refresh_type.load();
}

// Gives callers outside this file access to list_parse; answer is consumed here too.
i32 parse_answer(cJSON *answer, astro_timer_table_s *table, i32 *code)
{
    return list_parse(answer, table, code);
}

i32 read_text(astro_timer_table_s *table, const char *text, size_t len)
{
    // The length bounds the parse, because the form is stored without its NUL.
    cJSON *root = cJSON_ParseWithLength(text, len);
    if (root == nullptr) {
        PR_ERR("cjson parse fail");
        return -8;
    }
    const cJSON *ts = cJSON_GetObjectItem(root, "timestamp");
    if (cJSON_IsNumber(ts) && ts->valuedouble >= 0 && ts->valuedouble < 4294967296.0) {
        table->timestamp = static_cast<u32>(ts->valuedouble);
    }
    const cJSON *index = cJSON_GetObjectItem(root, "index");
    if (cJSON_IsNumber(index)) {
        const double v = index->valuedouble;
        // Anything outside 0 to 55 becomes 56, so the first poll projects the last week instead of
        // indexing beyond the table.
        table->index = v >= 0 && v < ASTRO_TIMER_SLOTS ? static_cast<u8>(v) : ASTRO_TIMER_SLOTS;
    }
    for (int k = 0; k < 2; ++k) {
        if (table_parse(table, k, cJSON_GetObjectItem(root, kKindName[k])) == 0) {
            PR_NOTICE("read %s success", kKindName[k]);
        }
    }
    cJSON_Delete(root);
    // The sections' own failures leave what they read; the table stands.
    return 0;
}

// Returns a Malloc'ed text that the caller frees, or nullptr without memory. len excludes the NUL.
char *stored_form(const astro_timer_table_s &table, size_t *len)
{
    Writer count;
    write_form(count, table);
    Writer w;
    // One byte more than counted, for the NUL that vsnprintf writes.
    w.cap = count.len + 1;
    w.buf = static_cast<char *>(Malloc(static_cast<u32>(w.cap)));
    if (w.buf == nullptr) {
        return nullptr;
    }
    write_form(w, table);
    *len = w.len;
    return w.buf;
}

astro_timer_s *service()
{
    return s_astro_timer;
}

void destroy()
{
    astro_timer_s *s = s_astro_timer;
    if (s == nullptr) {
        return;
    }
    // Cleared first, so that entry points called from here on find no service. The handlers are
    // removed before the memory goes, since each is given s as its data.
    s_astro_timer = nullptr;
    (void)cmmod_unreg_msgcb(s->test_msg);
    (void)cmmod_release_tm_msg(s->refresh_tm);
    (void)cmmod_release_tm_msg(s->poll_tm);
    free_dps(s->table);
    // Explicit, as the counterpart of the placement new; Free alone runs no destructor.
    s->~astro_timer_s();
    Free(s);
}

}  // namespace astro

using astro::s_astro_timer;

// Builds the service without publishing it; vexo_astro_timer_init does that. Only missing memory
// or a failed timer message makes it fail. Errors from the load, the refresh or the poll are
// logged and the service is still handed out.
VEXO_API i32 astro_timer_create_and_init(astro_timer_s **service)
{
    using namespace astro;
    if (service == nullptr) {
        return OPRT_INVALID_PARM;
    }
    void *mem = Malloc(sizeof(astro_timer_s));
    if (mem == nullptr) {
        PR_ERR("malloc failed");
        return OPRT_MALLOC_FAILED;
    }
    std::memset(mem, 0, sizeof(astro_timer_s));
    auto *s = new (mem) astro_timer_s();
    std::memset(&s->table, 0, sizeof(s->table));
    i32 rc = cmmod_cr_tm_msg_hand(refresh_cb, s, &s->refresh_tm);
    if (rc == 0) {
        rc = cmmod_cr_tm_msg_hand(poll_cb, s, &s->poll_tm);
    }
    if (rc != 0) {
        PR_ERR("cr tm fail:%d", rc);
        (void)cmmod_release_tm_msg(s->refresh_tm);
        s->~astro_timer_s();
        Free(s);
        return rc;
    }
    // With nothing stored, the table stays empty until the refresh scheduled below fills it.
    const i32 read = astro_timer_table_read(&s->table);
    if (read != 0) {
        PR_ERR("read fail:%d", read);
    }
    const i32 up = update(s, kRefreshStart);
    if (up != 0) {
        PR_ERR("update fail:%d", up);
    }
    // Stored timers run from the start, without waiting for the cloud's answer.
    if (kind_on(s->table)) {
        const i32 poll = cmmod_start_tm_msg(s->poll_tm, kPollMs, TIMER_CYCLE);
        if (poll != 0) {
            PR_ERR("astro timer info read failed %d", poll);
        }
    }
    *service = s;
    return 0;
}

VEXO_API i32 astro_timer_table_read(astro_timer_table_s *table)
{
    u8 *data = nullptr;
    u32 len = 0;
    const i32 rc = wd_common_read(astro::kKey, &data, &len);
    if (rc != 0 || data == nullptr) {
        PR_ERR("astro timer read fail:%d", rc);
        return -6;
    }
    const i32 out = astro::read_text(table, reinterpret_cast<const char *>(data), len);
    wd_common_free_data(data);
    return out;
}

VEXO_API i32 astro_timer_table_write(const astro_timer_table_s *table)
{
    if (table == nullptr) {
        return OPRT_INVALID_PARM;
    }
    size_t len = 0;
    char *text = astro::stored_form(*table, &len);
    if (text == nullptr) {
        PR_ERR("malloc faild");
        return -1;
    }
    const i32 rc = wd_common_write(astro::kKey, reinterpret_cast<const u8 *>(text), static_cast<i32>(len));
    Free(text);
    return rc;
}

VEXO_API i32 httpc_astro_timer_list_get(cJSON **answer)
{
    char dev_id[32] = {0};
    gw_cntl_copy_dev_id(dev_id);
    // Large enough: 12 characters of JSON around an id of at most 31, plus the NUL, make 44 bytes.
    char body[64];
    std::snprintf(body, sizeof(body), "{\"devId\":\"%s\"}", dev_id);
    const i32 rc = iot_httpc_common_post_simple(astro::kApi, "1.0", body, nullptr, answer);
    if (rc != 0) {
        PR_ERR("httpc_astro_timer_list error:%d", rc);
    }
    return rc;
}

VEXO_API i32 vexo_astro_timer_init(void)
{
    if (s_astro_timer != nullptr) {
        return 0;
    }
    astro_timer_s *s = nullptr;
    const i32 rc = astro_timer_create_and_init(&s);
    if (rc != 0) {
        PR_ERR("init failed %d", rc);
        return rc;
    }
    (void)cmmod_reg_msgcb(astro::test_cb, &s->test_msg);
    // Published last, so a test request cannot post a message that is not registered yet.
    s_astro_timer = s;
    return 0;
}

VEXO_API i32 vexo_astro_timer_mqc_notify(void)
{
    // Several notices in a row lead to one refresh, timed from the first; the later ones return 0.
    return astro::update(s_astro_timer, astro::kRefreshNotice);
}

VEXO_API i32 vexo_astro_timer_reset(void)
{
    astro_timer_s *s = s_astro_timer;
    if (s != nullptr) {
        (void)cmmod_stop_tm_msg(s->refresh_tm);
        (void)cmmod_stop_tm_msg(s->poll_tm);
        // No refresh is pending any more: a later request of the same type
        // must schedule one.
        s->refresh_type.store(0);
    }
    // Deleted even when no service exists, so stored timers do not come back at the next init.
    const i32 rc = wd_common_delete(astro::kKey);
    PR_DEBUG("astro timer reset:%d", rc);
    return rc;
}

VEXO_API i32 astro_timer_test_notify(void)
{
    astro_timer_s *s = s_astro_timer;
    if (s == nullptr) {
        PR_DEBUG("astro timer not init");
        return -1;
    }
    // The result tells only whether the message was posted; the command's own outcome appears in
    // the log.
    return cmmod_post_msg(s->test_msg, s, 0);
}

VEXO_API void astro_timer_test_update(void)
{
    astro_timer_s *s = s_astro_timer;
    if (s == nullptr) {
        PR_DEBUG("astro timer not init");
        return;
    }
    // Takes effect at the next refresh that is scheduled; one already pending keeps its delay.
    const u8 v = s->test_update.load() != 0 ? 0 : 1;
    s->test_update.store(v);
    PR_DEBUG("astro timer update:%d", v);
}
