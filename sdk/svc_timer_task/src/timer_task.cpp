// Cloud timer tasks: the list, its refresh from the cloud, the 15 s tick
// that fires due tasks, and the stored copy under "timer_arr".
//
// The tick, the refresh (with its blocking cloud calls), the firing and the
// saves run on the single work-queue worker; the reset comes from the
// gateway core's threads and the change notice from the MQTT thread. One
// mutex guards the list; no lock is held during a cloud call: a refresh
// builds its new list aside and swaps it in only when every page arrived,
// and a reset in the meantime (a generation count) makes it drop the list.
#include "timer_task.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cstring>

#include "gw_intf.h"
#include "iot_httpc_catalogue.h"
#include "log_seq.h"
#include "mem_pool.h"
#include "mqc_app.h"
#include "online_log.h"
#include "smart_frame.h"
#include "timer_task_priv.h"
#include "uni_log.h"
#include "uni_module.h"
#include "uni_time.h"
#include "uni_work_queue.h"
#include "vexo_guard.h"
#include "vexo_hal.h"
#include "vexo_ws_db.h"

namespace timer_task
{
namespace
{

constexpr const char *kKey = "timer_arr";
constexpr const char *kSeq = "svc_timer_task";
constexpr u32 kTickMs = 15000;
constexpr u32 kMaxCloudTasks = 30;
constexpr i32 kPageSize = 6;
// With the counter at 0, the 100th tick is the first to pass it, so an undisturbed list is checked
// again after 1500 s.
constexpr u32 kPeriodicTicks = 99;   // a refresh when the counter passes it
constexpr u32 kAfterFailure = 60;    // 40 ticks (600 s) to the retry
constexpr u32 kAfterNotice = 98;     // the refresh comes on the second tick
// A due minute can hold up to four 15 s ticks; this gap lets the first of them fire the task and
// holds back the rest.
constexpr u32 kRepeatGuardS = 60;
constexpr i32 kMqttProtocol = 13;

// Sunday highest: the bit of weekday 0 (Sunday) .. 6 (Saturday).
constexpr u8 kWeekdayBit[7] = {0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};

// One slot of the list. Copies are shallow: id and dps are heap texts with one owning slot,
// released by free_task. The loop flag decides whether mask or year, month and day hold the
// schedule.
struct Task {
    // Time of the last firing in seconds, on the scale of uni_sum_time_get_posix; 0 if it has not
    // fired.
    u32 last_time;
    // 0 marks a free slot. Lists have holes as far as the code is concerned, so loops run over
    // capacity and test this flag.
    u8 valid;
    u8 hour;
    u8 min;
    u8 loop;
    // May be NULL for a task loaded from a stored entry without an id; such a task cannot be
    // matched during a refresh.
    char *id;
    u32 mask;  // weekly task
    u16 year;  // single-date task
    u8 month;
    u8 day;
    // The DP values as JSON text, parsed anew at each firing.
    char *dps;
};

// A growable array of task slots.
struct TaskList {
    Task *items = nullptr;
    u32 capacity = 0;
    // Slots added by each growth. It outlives free_list, so an emptied list can grow again.
    u32 step = 0;
    u32 valid = 0;
};

struct Manager {
    mutex_handle mu = nullptr;  // everything below but the atomics
    bool inited = false;
    TaskList list;
    // The cloud's version of the list held here. It goes out with the count query, and a different
    // version in the answer triggers the download; 0 after a reset.
    u32 last_fetch = 0;
    u32 generation = 0;  // resets so far: a refresh begun before one is dropped
    tm_msg_s *tick = nullptr;
};

Manager g_mgr;
std::atomic<bool> g_started{false};
// 1 asks for a refresh on the next tick with the cloud connected, whatever the counter says.
std::atomic<u32> g_need_update{0};
// Counts ticks towards the next periodic refresh. Other code sets it ahead to bring that refresh
// nearer, or to 0 once the list is current.
std::atomic<u32> g_counter{0};
std::atomic<u32> g_ticks_done{0};
// Ticks queued or running. stop() waits for 0 before it frees the list.
std::atomic<u32> g_ticks_pending{0};
std::atomic<u32> g_init_calls{0};
std::atomic<u32> g_reset_calls{0};

void error_item(u8 item, i32 value)
{
    (void)log_seq_insert_error_log(kSeq, item, LOG_SEQ_TYPE_INT, log_seq_int(value));
}

// Copies len bytes and adds the terminator, so the source need not be terminated. The caller owns
// the result and releases it with Free; NULL when memory is short.
char *dup_text(const char *text, size_t len)
{
    char *out = static_cast<char *>(Malloc(static_cast<u32>(len) + 1));
    if (out != nullptr) {
        std::memcpy(out, text, len);
        out[len] = '\0';
    }
    return out;
}

void free_task(Task &t)
{
    Free(t.id);
    Free(t.dps);
    t = Task{};
}

// Frees the texts of used slots and then the array. The step stays, so the same list can be filled
// again.
void free_list(TaskList &list)
{
    for (u32 i = 0; i < list.capacity; ++i) {
        if (list.items[i].valid != 0) {
            free_task(list.items[i]);
        }
    }
    Free(list.items);
    list.items = nullptr;
    list.capacity = 0;
    list.valid = 0;
}

// Moves the slots into an array larger by step. The slots are copied bytewise, so the texts change
// owner with them and only the old array is freed. On failure the list is untouched.
i32 grow(TaskList &list)
{
    const u32 want = list.capacity + list.step;
    auto *bigger = static_cast<Task *>(Malloc(want * static_cast<u32>(sizeof(Task))));
    if (bigger == nullptr) {
        error_item(33, static_cast<i32>(want));
        PR_ERR("malloc fail %d %d", list.step, list.capacity);
        return OPRT_MALLOC_FAILED;
    }
    // add_task finds free slots by valid == 0, so the new tail must start zeroed.
    std::memset(bigger, 0, want * sizeof(Task));
    PR_DEBUG("Increase Timer Arr %d %d", list.step, list.capacity);
    if (list.items != nullptr) {
        std::memcpy(bigger, list.items, list.capacity * sizeof(Task));
        Free(list.items);
    }
    list.items = bigger;
    list.capacity = want;
    return 0;
}

// Takes over the task's texts on success only.
i32 add_task(TaskList &list, const Task &task)
{
    // Growing first means the scan below finds a free slot as long as the valid count agrees with
    // the flags; the error after the loop reports a disagreement.
    if (list.valid == list.capacity) {
        const i32 rc = grow(list);
        if (rc != 0) {
            return rc;
        }
    }
    for (u32 i = 0; i < list.capacity; ++i) {
        if (list.items[i].valid == 0) {
            list.items[i] = task;
            list.items[i].valid = 1;
            PR_DEBUG("add timer to idx:%d", i);
            ++list.valid;
            return 0;
        }
    }
    error_item(34, static_cast<i32>(list.capacity));
    PR_ERR("some error occur %d %d ", list.capacity, list.valid);
    return -1;
}

void log_task(const char *what, u32 slot, const Task &t)
{
    if (t.loop != 0) {
        PR_NOTICE("[%d]loop timer %s |weekday 0x%x| %d:%d| %s | last_time:%d", slot, what, t.mask, t.hour, t.min,
                  t.dps != nullptr ? t.dps : "", t.last_time);
    } else {
        PR_NOTICE("[%d]single timer %s |%d-%d-%d %d:%d| %s | last_time:%d", slot, what, t.year, t.month, t.day,
                  t.hour, t.min, t.dps != nullptr ? t.dps : "", t.last_time);
    }
}

// The stored list's text (cJSON_free), NULL on failure. Manager mutex held.
char *stored_form_locked()
{
    const TaskList &list = g_mgr.list;
    cJSON *root = cJSON_CreateObject();
    if (root == nullptr) {
        error_item(20, OPRT_MALLOC_FAILED);
        PR_ERR("create cjson fail");
        return nullptr;
    }
    cJSON_AddNumberToObject(root, "lastFetchTime", g_mgr.last_fetch);
    cJSON_AddNumberToObject(root, "cnt", list.valid);
    // An empty list is stored without "arr"; the loader takes "cnt" 0 and does not look for it.
    if (list.valid != 0) {
        cJSON *arr = cJSON_AddArrayToObject(root, "arr");
        for (u32 i = 0; i < list.capacity; ++i) {
            const Task &t = list.items[i];
            if (t.valid == 0) {
                continue;
            }
            log_task("save", i, t);
            cJSON *o = cJSON_CreateObject();
            cJSON_AddNumberToObject(o, "last_time", t.last_time);
            cJSON_AddNumberToObject(o, "hour", t.hour);
            cJSON_AddNumberToObject(o, "min", t.min);
            cJSON_AddNumberToObject(o, "loop", t.loop);
            // A weekly task's mask split most significant part first.
            cJSON_AddNumberToObject(o, "y", t.loop != 0 ? t.mask >> 16 : t.year);
            // Mask 0x12345 is stored as y 1, m 35 (0x23) and d 69 (0x45); stored_task shifts the
            // three parts back together.
            cJSON_AddNumberToObject(o, "m", t.loop != 0 ? (t.mask >> 8) & 0xffu : t.month);
            cJSON_AddNumberToObject(o, "d", t.loop != 0 ? t.mask & 0xffu : t.day);
            cJSON_AddStringToObject(o, "dps", t.dps != nullptr ? t.dps : "");
            // The id is left out rather than written empty, so a reload gives NULL again.
            if (t.id != nullptr) {
                cJSON_AddStringToObject(o, "id", t.id);
            }
            cJSON_AddItemToArray(arr, o);
        }
    }
    char *text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    return text;
}

// Builds and writes the stored list. Manager mutex held.
void save_locked()
{
    char *text = stored_form_locked();
    if (text == nullptr) {
        PR_ERR("save TIMER Err");
        return;
    }
    PR_DEBUG("save TIMER:%s", text);
    // The terminating zero is stored too. A failed write is logged only: the list in memory stays
    // in force and the next save writes it whole.
    const i32 rc = wd_common_write(kKey, reinterpret_cast<const u8 *>(text), static_cast<i32>(std::strlen(text) + 1));
    cJSON_free(text);
    if (rc != 0) {
        error_item(20, rc);
        PR_ERR("wd_common_write err:%d", rc);
    }
}

// Empties the list and forgets its version together, so the next refresh does not take the empty
// list for the current one. Manager mutex held.
void reset_locked(bool write)
{
    PR_DEBUG("reset local timer task. write_disk:%d", write ? 1 : 0);
    free_list(g_mgr.list);
    g_mgr.last_fetch = 0;
    if (write) {
        save_locked();
    }
}

// A JSON number as u32: anything outside 0 .. 2^32-1 (or not a number) is 0.
u32 u32_of(double d)
{
    // The range is tested before the cast because converting an out-of-range double to an integer
    // is undefined. -1 and 4294967296 give 0, 7.9 gives 7, and NaN fails both comparisons and
    // gives 0.
    return d >= 0 && d < 4294967296.0 ? static_cast<u32>(d) : 0;
}

// On false *out keeps its value, so callers can preset a default.
bool number_of(const cJSON *obj, const char *key, double *out)
{
    const cJSON *item = cJSON_GetObjectItem(obj, key);
    if (!cJSON_IsNumber(item)) {
        return false;
    }
    *out = item->valuedouble;
    return true;
}

// Reads count decimal characters starting at from, without checking that they are digits. The
// caller must have checked the text's length: for "07:30", from 3 with count 2 gives 30.
u8 digits(const char *text, size_t from, size_t count)
{
    u32 v = 0;
    for (size_t i = from; i < from + count; ++i) {
        v = v * 10 + static_cast<u32>(text[i] - '0');
    }
    return static_cast<u8>(v);
}

// One stored entry into a task (texts owned by the task). False when a
// member is missing: the entry is skipped.
bool stored_task(const cJSON *o, Task *out)
{
    double hour = 0;
    double min = 0;
    double loop = 0;
    double y = 0;
    double m = 0;
    double d = 0;
    const cJSON *dps = cJSON_GetObjectItem(o, "dps");
    // All of these members are required; "last_time" and "id" are optional.
    if (!number_of(o, "hour", &hour) || !number_of(o, "min", &min) || !number_of(o, "loop", &loop) ||
        !number_of(o, "y", &y) || !number_of(o, "m", &m) || !number_of(o, "d", &d) || !cJSON_IsString(dps)) {
        return false;
    }
    // Without a stored firing time the task counts as not fired yet.
    double last = 0;
    (void)number_of(o, "last_time", &last);
    Task t{};
    t.last_time = u32_of(last);
    t.hour = static_cast<u8>(u32_of(hour));
    t.min = static_cast<u8>(u32_of(min));
    t.loop = loop != 0 ? 1 : 0;
    const u32 yy = u32_of(y);
    const u32 mm = u32_of(m);
    const u32 dd = u32_of(d);
    if (t.loop != 0) {
        // Reverses the split made by stored_form_locked: y 1, m 35, d 69 give 0x10000 | 0x2300 |
        // 0x45 = 0x12345.
        t.mask = (yy << 16) | ((mm & 0xffu) << 8) | (dd & 0xffu);
    } else {
        t.year = static_cast<u16>(yy);
        t.month = static_cast<u8>(mm);
        t.day = static_cast<u8>(dd);
    }
    const size_t dps_len = std::strlen(dps->valuestring);
    t.dps = dup_text(dps->valuestring, dps_len);
    if (t.dps == nullptr) {
        error_item(11, static_cast<i32>(dps_len + 1));
        PR_ERR("Malloc %d Fails", static_cast<i32>(dps_len + 1));
        return false;
    }
    const cJSON *id = cJSON_GetObjectItem(o, "id");
    if (cJSON_IsString(id)) {
        const size_t id_len = std::strlen(id->valuestring);
        t.id = dup_text(id->valuestring, id_len);
        if (t.id == nullptr) {
            PR_ERR("Malloc %d Fails", static_cast<i32>(id_len + 1));
            error_item(12, static_cast<i32>(id_len + 1));
            // The dps copy already belongs to t, so it has to go as well; the caller gets no task
            // on false.
            free_task(t);
            return false;
        }
    }
    *out = t;
    return true;
}


// A cloud timer item into a task (texts owned by the task). False when a
// member is missing or a text is shorter than its format.
bool cloud_task(const cJSON *item, Task *out)
{
    const cJSON *time = cJSON_GetObjectItem(item, "time");
    const cJSON *loops = cJSON_GetObjectItem(item, "loops");
    const cJSON *dps = cJSON_GetObjectItem(item, "dps");
    const cJSON *id = cJSON_GetObjectItem(item, "id");
    // The type test comes before strlen, since valuestring is a text only for a string item. Five
    // characters cover "07:30", the furthest position read below. The dps may be any JSON value.
    if (!cJSON_IsString(time) || std::strlen(time->valuestring) < 5 || !cJSON_IsNumber(loops) || dps == nullptr ||
        !cJSON_IsString(id)) {
        return false;
    }
    Task t{};
    t.hour = digits(time->valuestring, 0, 2);
    t.min = digits(time->valuestring, 3, 2);
    // A mask of 0, which u32_of also gives for a number out of range, makes this a single-date
    // task that then needs "date".
    const u32 mask = u32_of(loops->valuedouble);
    if (mask != 0) {
        t.loop = 1;
        t.mask = mask;
    } else {
        const cJSON *date = cJSON_GetObjectItem(item, "date");
        if (!cJSON_IsString(date) || std::strlen(date->valuestring) < 8) {
            return false;
        }
        const char *s = date->valuestring;
        // The first four characters are the year: "2030" gives 2000 + 0 + 30 + 0. Month and day
        // follow as two characters each, without separators, hence the minimum length of 8.
        t.year = static_cast<u16>((s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0'));
        t.month = digits(s, 4, 2);
        t.day = digits(s, 6, 2);
    }
    t.dps = cJSON_PrintUnformatted(dps);
    t.id = dup_text(id->valuestring, std::strlen(id->valuestring));
    // Either allocation may have failed alone, so both are released, each with the function that
    // matches its allocator.
    if (t.dps == nullptr || t.id == nullptr) {
        PR_ERR("no memory for a cloud timer");
        cJSON_free(t.dps);
        Free(t.id);
        return false;
    }
    // The list frees its texts with Free.
    char *copy = dup_text(t.dps, std::strlen(t.dps));
    cJSON_free(t.dps);
    t.dps = copy;
    if (copy == nullptr) {
        Free(t.id);
        return false;
    }
    *out = t;
    return true;
}

// Adds the entries of a stored text to the list, which the caller has emptied. Manager mutex held.
// An incomplete entry is skipped and the rest still load.
void load_text(const char *text, size_t len)
{
    cJSON *root = cJSON_ParseWithLength(text, len);
    if (root == nullptr) {
        error_item(10, -4096);
        PR_DEBUG("json parse fail.%s", text);
        return;
    }
    PR_DEBUG("read timer:%s", text);
    double fetch = 0;
    if (number_of(root, "lastFetchTime", &fetch)) {
        g_mgr.last_fetch = u32_of(fetch);
    }
    double cnt = 0;
    if (!number_of(root, "cnt", &cnt)) {
        error_item(10, -4097);
        PR_ERR("get cnt info error");
        cJSON_Delete(root);
        return;
    }
    const cJSON *arr = cJSON_GetObjectItem(root, "arr");
    // Limits the count before the cast to i32; a negative or huge "cnt" loads nothing.
    const i32 n = cnt > 0 && cnt < 1e6 ? static_cast<i32>(cnt) : 0;
    for (i32 i = 0; i < n; ++i) {
        // The array may be shorter than "cnt" or absent; cJSON then returns NULL and the loop ends
        // with what was loaded.
        const cJSON *o = cJSON_GetArrayItem(arr, i);
        if (o == nullptr) {
            PR_ERR("stored timer %d of %d missing", i, n);
            break;
        }
        Task t{};
        if (!stored_task(o, &t)) {
            PR_ERR("stored timer %d incomplete, skipped", i);
            continue;
        }
        log_task("load", static_cast<u32>(i), t);
        if (add_task(g_mgr.list, t) != 0) {
            // add_task takes the texts only on success, so here they still belong to t.
            free_task(t);
        }
    }
    cJSON_Delete(root);
}

void load_locked()
{
    u8 *data = nullptr;
    u32 len = 0;
    if (wd_common_read(kKey, &data, &len) != 0 || data == nullptr) {
        PR_DEBUG("no timer task in local db");
        return;
    }
    // The stored bytes normally end in a zero, but the length is bounded by what was read and the
    // copy gets its own terminator, so the parser and the log lines see a proper text.
    const size_t text_len = strnlen(reinterpret_cast<const char *>(data), len);
    char *text = dup_text(reinterpret_cast<const char *>(data), text_len);
    wd_common_free_data(data);
    if (text != nullptr) {
        load_text(text, text_len);
        Free(text);
    }
}

// Work-queue job that owns its text: execute hands it over once queued, and it is freed here
// whatever the upload returns.
void upload_log(void *data)
{
    char *text = static_cast<char *>(data);
    PR_DEBUG("upload timer log:%s", text);
    (void)vexo_svc_online_log_upload_runstat(text);
    cJSON_free(text);
}

// Sends one task as {"dps":…,"id":…,"time":now} with source DP_CMD_TIMER and queues the same text
// as a run log. Called with the manager mutex held, which keeps the task's texts alive meanwhile.
void execute(const Task &t, u32 now)
{
    if (t.dps == nullptr) {
        PR_ERR("pTimer->dps_info is NULL");
        return;
    }
    PR_DEBUG("execute timer task: %s", t.dps);
    cJSON *root = cJSON_CreateObject();
    if (root == nullptr) {
        PR_ERR("create cjson fail");
        return;
    }
    cJSON *dps = cJSON_Parse(t.dps);
    if (dps == nullptr) {
        cJSON_Delete(root);
        PR_ERR("parse dps_info fail");
        return;
    }
    // From here dps belongs to root and goes with it, so no later path deletes it separately.
    cJSON_AddItemToObject(root, "dps", dps);
    // A stored task without an id fires with an empty one.
    cJSON_AddStringToObject(root, "id", t.id != nullptr ? t.id : "");
    cJSON_AddNumberToObject(root, "time", now);
    // Printed before the command is sent, while root still belongs to this function. A failure to
    // log does not stop the firing.
    char *text = cJSON_PrintUnformatted(root);
    if (text != nullptr) {
        const i32 rc = vx_work_queue_add(upload_log, text);
        if (rc != 0) {
            PR_ERR("__upload_timer_log fails %d", rc);
            cJSON_free(text);
        }
    }
    const sf_gw_dev_cmd_s cmd{DP_CMD_TIMER, root};
    const i32 rc = sf_send_gw_dev_cmd(&cmd);
    // Root is deleted here only when the command was refused; an accepted one is left to the
    // receiver.
    if (rc != 0) {
        cJSON_Delete(root);
        PR_ERR("execute timer fails %d", rc);
    }
}

// Drops the immediate request and sets the counter ahead, so a failing cloud is asked again after
// 600 s instead of on each tick.
void fail_refresh()
{
    g_need_update.store(0);
    g_counter.store(kAfterFailure);
}

// Reads one content page into the list; false on any failure (logged).
bool read_page(i32 offset, TaskList &fresh)
{
    PR_DEBUG("update timer content: %d - %d", offset, kPageSize);
    cJSON *page = nullptr;
    const i32 rc = http_gw_get_timer_content(offset, kPageSize, &page);
    if (rc != 0) {
        error_item(31, rc);
        PR_ERR("get timer content fail %d", rc);
        // The page pointer starts as NULL, which cJSON_Delete accepts, so this holds whether or
        // not the failed call left an answer.
        cJSON_Delete(page);
        return false;
    }
    const cJSON *timers = cJSON_GetObjectItem(page, "timers");
    if (!cJSON_IsArray(timers)) {
        // A page without its list would leave the new list short.
        error_item(31, 0);
        PR_ERR("Get Timer Item Fails %d %d \r\n", 0, 0);
        cJSON_Delete(page);
        return false;
    }
    const i32 size = cJSON_GetArraySize(timers);
    for (i32 i = 0; i < size; ++i) {
        const cJSON *item = cJSON_GetArrayItem(timers, i);
        if (item == nullptr) {
            error_item(31, i);
            PR_ERR("Get Timer Item Fails %d %d \r\n", i, size);
            cJSON_Delete(page);
            return false;
        }
        Task t{};
        if (!cloud_task(item, &t)) {
            PR_ERR("cloud timer %d of page %d incomplete, skipped", i, offset);
            // An unusable item costs only itself, whereas a missing page or lack of memory gives
            // up the whole refresh. Tasks already added stay in fresh, and the caller frees them.
            continue;
        }
        if (add_task(fresh, t) != 0) {
            free_task(t);
            cJSON_Delete(page);
            return false;
        }
    }
    cJSON_Delete(page);
    return true;
}

// Asks for the list's version and count, downloads the pages into a separate list, then swaps that
// in under the mutex. Runs on the work-queue worker. Until the swap the old list stays in use, and
// a failure leaves it unchanged.
void refresh()
{
    const u8 stat = gw_cntl_get_wsm_stat();
    // Neither the request flag nor the counter is touched, so a pending refresh is tried on each
    // following tick until the gateway is activated.
    if (stat < GW_WSM_ACTIVATED) {
        PR_TRACE("not registered. skip:%d", stat);
        return;
    }
    u32 old_fetch = 0;
    u32 gen = 0;
    u32 step = 0;
    {
        // Takes a snapshot and lets the mutex go before the cloud calls. The generation is
        // compared again before the swap.
        vexo::MutexGuard guard(g_mgr.mu);
        old_fetch = g_mgr.last_fetch;
        gen = g_mgr.generation;
        step = g_mgr.list.step;
    }
    cJSON *answer = nullptr;
    i32 rc = http_gw_get_timer_cnt(static_cast<i32>(old_fetch), &answer);
    if (rc != 0) {
        cJSON_Delete(answer);
        error_item(30, rc);
        PR_DEBUG("get timer cnt fail");
        fail_refresh();
        return;
    }
    double fetch_d = 0;
    double count_d = 0;
    const bool has_fetch = number_of(answer, "lastFetchTime", &fetch_d);
    const bool has_count = number_of(answer, "count", &count_d);
    cJSON_Delete(answer);
    if (!has_fetch) {
        error_item(30, -4098);
        PR_ERR("get timer cnt NO lastFetchTime ");
        fail_refresh();
        return;
    }
    const u32 fetch = u32_of(fetch_d);
    // Same version: no pages are read, and the periodic count starts over.
    if (fetch == old_fetch) {
        PR_DEBUG("timer query time equal. skip:%d", fetch);
        g_need_update.store(0);
        g_counter.store(0);
        return;
    }
    PR_DEBUG("timer query time NOT equal %d %d begin update", old_fetch, fetch);
    if (!has_count) {
        error_item(30, -4099);
        PR_ERR("get timer cnt NO count ");
        fail_refresh();
        return;
    }
    // Limits the value before the cast, as a u32 may not fit an i32. A negative count becomes 0,
    // which skips the page loop and replaces the old list with an empty one.
    const i32 count = count_d > 1e6 ? 1000000 : static_cast<i32>(u32_of(count_d));
    PR_DEBUG("get timer cnt:%d", count);
    if (count > static_cast<i32>(kMaxCloudTasks)) {
        error_item(30, -4100);
        PR_ERR("timer cnt %d > MAX %d", count, kMaxCloudTasks);
        fail_refresh();
        return;
    }
    TaskList fresh;
    fresh.step = step;
    // A count of 14 reads offsets 0, 6 and 12. The first failing page discards the whole new list.
    for (i32 offset = 0; offset < count; offset += kPageSize) {
        if (!read_page(offset, fresh)) {
            free_list(fresh);
            fail_refresh();
            return;
        }
    }
    // Held to the end of the function, so the comparison, the swap and the save form one step for
    // a reset or another reader.
    vexo::MutexGuard guard(g_mgr.mu);
    if (gen != g_mgr.generation || !g_mgr.inited) {
        // A reset came while the pages were read: the list it emptied is
        // downloaded again at the next tick.
        PR_NOTICE("timer list reset during the refresh, downloaded list dropped");
        free_list(fresh);
        g_need_update.store(1);
        return;
    }
    // Tasks that stay keep their last firing, so a refresh in the minute a
    // task fired does not fire it again.
    const TaskList &old = g_mgr.list;
    for (u32 i = 0; i < fresh.capacity; ++i) {
        Task &t = fresh.items[i];
        if (t.valid == 0 || t.id == nullptr) {
            continue;
        }
        for (u32 j = 0; j < old.capacity; ++j) {
            const Task &o = old.items[j];
            if (o.valid != 0 && o.id != nullptr && std::strcmp(o.id, t.id) == 0) {
                // Matching is by id alone, so a task edited in the cloud keeps its firing time
                // too. A new id keeps the 0 it started with.
                t.last_time = o.last_time;
                PR_DEBUG("restore local timer_id:%s last_time:%d", t.id, t.last_time);
                break;
            }
        }
    }
    // Only now may the old list go, because the loop above reads its ids and times.
    free_list(g_mgr.list);
    // A shallow copy that hands the array and texts to the manager; fresh must not be freed after
    // this.
    g_mgr.list = fresh;
    g_mgr.last_fetch = fetch;
    save_locked();
    g_need_update.store(0);
    g_counter.store(0);
}

bool due(const Task &t, const posix_tm_s &tm)
{
    // Compares hour and minute exactly, so a task is due only during its own minute and is not
    // caught up later.
    if (t.hour != tm.tm_hour || t.min != tm.tm_min) {
        return false;
    }
    if (t.loop != 0) {
        // The range test guards the table index. A mask of 0x41 matches weekday 0 (0x40) and
        // weekday 6 (0x01).
        return tm.tm_wday >= 0 && tm.tm_wday < 7 && (t.mask & kWeekdayBit[tm.tm_wday]) != 0;
    }
    // tm_year counts from 1900 and tm_mon from 0, so 130 and 0 match year 2030, month 1. A fired
    // single-date task stays in the list, but its date no longer matches on later days.
    return t.year == tm.tm_year + 1900 && t.month == tm.tm_mon + 1 && t.day == tm.tm_mday;
}

void fire_due()
{
    vexo::MutexGuard guard(g_mgr.mu);
    TaskList &list = g_mgr.list;
    if (list.valid == 0) {
        return;
    }
    posix_tm_s tm{};
    // Without a synchronised clock nothing fires, as a wrong time could match the wrong tasks.
    if (uni_sum_time_get(&tm) != 0 || uni_time_check_time_sync() != 0) {
        PR_ERR("get timer err or time not sync");
        return;
    }
    // UTC plus the summer hour, without the zone offset: the cloud sets the
    // tasks' hours on that scale.
    const u32 now = uni_sum_time_get_posix();
    bool fired = false;
    for (u32 i = 0; i < list.capacity; ++i) {
        Task &t = list.items[i];
        // A task fired at 1000 is passed over at 1015, 1030 and 1045, since 1060 is not below any
        // of them. The firing time is saved, so the guard also holds after a restart within the
        // minute.
        if (t.valid == 0 || !due(t, tm) || t.last_time + kRepeatGuardS >= now) {
            continue;
        }
        if (t.loop != 0) {
            PR_NOTICE("loop timer trigger |weekday 0x%x| %d:%d| %s | last_time:%d", t.mask, t.hour, t.min,
                      t.dps != nullptr ? t.dps : "", now);
        } else {
            PR_NOTICE("single timer trigger |%d-%d-%d %d:%d| %s | last_time:%d", t.year, t.month, t.day, t.hour,
                      t.min, t.dps != nullptr ? t.dps : "", now);
        }
        execute(t, now);
        // Set whatever became of the command, so a refused one is not repeated on the next tick of
        // the same minute.
        t.last_time = now;
        fired = true;
    }
    // One save covers all tasks fired in this tick, and ticks without a firing write nothing.
    if (fired) {
        save_locked();
    }
}

// One tick on the worker: the refresh comes first, so tasks that have just arrived can fire in the
// same tick.
void query_work(void *)
{
    const u32 cnt = g_counter.fetch_add(1);
    PR_TRACE("timer task query, update cnt:%d", cnt);
    // fetch_add returned the old value, so cnt + 1 is the current count. It keeps rising while the
    // cloud is away, so an overdue refresh runs on the first tick after the connection returns.
    if (get_gw_nw_status() == GW_NW_CLOUD && (cnt + 1 > kPeriodicTicks || g_need_update.load() == 1)) {
        refresh();
    }
    fire_due();
    g_ticks_done.fetch_add(1);
    // Lowered last, so when stop() sees 0 the tick is finished with the list and already counted.
    g_ticks_pending.fetch_sub(1);
}

// Timer callback. It only queues the work, which keeps the blocking cloud calls off the timer's
// thread.
void query_func(tm_msg_s *)
{
    // Raised before queuing: the worker may finish the job at once, and its decrement would
    // otherwise wrap the unsigned count below 0.
    g_ticks_pending.fetch_add(1);
    if (vx_work_queue_add(query_work, nullptr) != 0) {
        g_ticks_pending.fetch_sub(1);
        PR_ERR("timer task tick not queued");
    }
}

}  // namespace

void load_stored(const char *text, size_t len)
{
    vexo::MutexGuard guard(g_mgr.mu);
    free_list(g_mgr.list);
    g_mgr.last_fetch = 0;
    // Gives the list a growth step when none has been set, since add_task cannot make room with a
    // step of 0.
    if (g_mgr.list.step == 0) {
        g_mgr.list.step = 10;
    }
    load_text(text, len);
}

char *stored_form()
{
    vexo::MutexGuard guard(g_mgr.mu);
    return stored_form_locked();
}

// Runs a content answer through cloud_task into a scratch list and leaves the manager alone.
// Incomplete items are not counted, and text that does not parse gives 0, as the cJSON calls
// accept NULL.
i32 page_tasks(const char *text, size_t len)
{
    cJSON *page = cJSON_ParseWithLength(text, len);
    const cJSON *timers = cJSON_GetObjectItem(page, "timers");
    TaskList scratch;
    scratch.step = 6;
    const i32 size = cJSON_GetArraySize(timers);
    for (i32 i = 0; i < size; ++i) {
        Task t{};
        if (cloud_task(cJSON_GetArrayItem(timers, i), &t) && add_task(scratch, t) != 0) {
            free_task(t);
        }
    }
    const i32 n = static_cast<i32>(scratch.valid);
    free_list(scratch);
    cJSON_Delete(page);
    return n;
}

i32 mqtt_notice(cJSON *)
{
    g_need_update.store(0);
    u32 cur = g_counter.load();
    // Only raises the counter: 12 becomes 98, while 99 stays and refreshes on the next tick. The
    // compare-exchange reloads cur when a tick changes the counter in between, so that tick's
    // increment is not overwritten unseen.
    while (cur < kAfterNotice && !g_counter.compare_exchange_weak(cur, kAfterNotice)) {
    }
    return 0;
}

u32 init_calls()
{
    return g_init_calls.load();
}

u32 reset_calls()
{
    return g_reset_calls.load();
}

bool started()
{
    return g_started.load();
}

u32 tick_count()
{
    return g_ticks_done.load();
}

u32 capacity()
{
    vexo::MutexGuard guard(g_mgr.mu);
    return g_mgr.list.capacity;
}

u32 valid_count()
{
    vexo::MutexGuard guard(g_mgr.mu);
    return g_mgr.list.valid;
}

u32 last_fetch_time()
{
    vexo::MutexGuard guard(g_mgr.mu);
    return g_mgr.last_fetch;
}

u32 query_counter()
{
    return g_counter.load();
}

// The order matters: end the timer, let queued ticks drain, then free the list. It must not run on
// the work-queue worker, where it would wait for a tick that cannot start.
void stop()
{
    if (!g_started.load()) {
        return;
    }
    tm_msg_s *tick = nullptr;
    {
        vexo::MutexGuard guard(g_mgr.mu);
        tick = g_mgr.tick;
        g_mgr.tick = nullptr;
    }
    if (tick != nullptr) {
        (void)cmmod_stop_tm_msg(tick);
        (void)cmmod_release_tm_msg(tick);
    }
    // Waits without the mutex, because a running tick needs it to finish.
    while (g_ticks_pending.load() != 0) {
        vexo_hal_system_sleep(1);
    }
    {
        vexo::MutexGuard guard(g_mgr.mu);
        free_list(g_mgr.list);
        g_mgr.last_fetch = 0;
        g_mgr.inited = false;
        // Counts as a reset, so a list downloaded for the earlier run cannot be swapped in.
        ++g_mgr.generation;
    }
    g_need_update.store(0);
    g_counter.store(0);
    g_started.store(false);
}

}  // namespace timer_task

using timer_task::g_mgr;

// Sets up the list, starts the tick, then loads the stored tasks. g_started is set last, so a
// failed call leaves it false and a later call starts from the beginning.
VEXO_API i32 vexo_svc_timer_task_init(u32 capacity)
{
    using namespace timer_task;
    g_init_calls.fetch_add(1);
    if (g_started.load()) {
        return 0;
    }
    if (g_mgr.mu == nullptr) {
        // Kept for the life of the process: a reset may come from any thread.
        const i32 rc = vexo_hal_mutex_create_init(&g_mgr.mu);
        if (rc != 0) {
            PR_ERR("timer task mutex fail %d", rc);
            return rc;
        }
    }
    vexo::MutexGuard guard(g_mgr.mu);
    // Tested again under the mutex, as another caller may have finished the start while this one
    // waited.
    if (g_started.load()) {
        return 0;
    }
    free_list(g_mgr.list);
    g_mgr.list.step = capacity;
    if (capacity != 0) {
        g_mgr.list.items = static_cast<Task *>(Malloc(capacity * static_cast<u32>(sizeof(Task))));
        if (g_mgr.list.items == nullptr) {
            PR_ERR("malloc fails %d", capacity);
            return OPRT_MALLOC_FAILED;
        }
        std::memset(g_mgr.list.items, 0, capacity * sizeof(Task));
        g_mgr.list.capacity = capacity;
    }
    i32 rc = cmmod_cr_tm_msg_hand(query_func, nullptr, &g_mgr.tick);
    if (rc != 0) {
        PR_ERR("cmmod_cr_tm_msg_hand fail.%d", rc);
        free_list(g_mgr.list);
        g_mgr.tick = nullptr;
        return -1;
    }
    rc = cmmod_start_tm_msg(g_mgr.tick, kTickMs, TIMER_CYCLE);
    if (rc != 0) {
        // The message id is read before the release, after which the tick must not be used.
        PR_ERR("tm_msg start TIMEID[%d] err %d", static_cast<i32>(g_mgr.tick->msgID), rc);
        (void)cmmod_release_tm_msg(g_mgr.tick);
        g_mgr.tick = nullptr;
        free_list(g_mgr.list);
        return -1;
    }
    g_mgr.last_fetch = 0;
    // Asks for a refresh on the first connected tick; the stored list loaded below serves until
    // then.
    g_need_update.store(1);
    g_counter.store(0);
    g_mgr.inited = true;
    load_locked();
    (void)mqc_app_register_cb(kMqttProtocol, mqtt_notice);
    g_started.store(true);
    return 0;
}

VEXO_API i32 vexo_svc_timer_task_reset(void)
{
    using namespace timer_task;
    g_reset_calls.fetch_add(1);
    // Before the start, or after stop(), nothing is changed, in memory or in the store.
    if (!g_started.load()) {
        return 0;
    }
    vexo::MutexGuard guard(g_mgr.mu);
    // Raised under the same lock that empties the list: a refresh that noted generation 3 finds 4
    // at its swap and drops its download.
    ++g_mgr.generation;
    reset_locked(true);
    return 0;
}

// Touches the store only. The tasks in memory keep firing, and the next save writes the key again.
VEXO_API i32 vexo_svc_timer_task_clear_db(void)
{
    const i32 rc = wd_common_delete(timer_task::kKey);
    if (rc != 0) {
        PR_ERR("vexo_svc_timer_task_clear_db err:%d", rc);
    }
    return rc;
}
