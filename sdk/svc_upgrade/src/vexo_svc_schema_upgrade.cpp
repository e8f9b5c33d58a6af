// The DP schema refresh: two table-driven loops of cloud actions on the
// work queue, paced by timer messages on "cmmod".
#include "vexo_svc_schema_upgrade.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <initializer_list>
#include <string>
#include <vector>

#include "gw_dev_cntl.h"
#include "gw_intf.h"
#include "mem_pool.h"
#include "svc_upgrade_priv.h"
#include "uni_base.h"
#include "base_event.h"
#include "uni_log.h"
#include "uni_module.h"
#include "uni_work_queue.h"
#include "vexo_guard.h"
#include "vexo_hal.h"
#include "vexo_svc_upgrade_http.h"
#include "ws_db_dev.h"

namespace vexo::schema_upgrade
{
namespace
{

// Every visited device counts, bound or not, and the list mutex is released between two batches.
// With 120 devices phase A takes three steps: 50, 50, then the last 20 and the end of the list.
constexpr u32 kDevStepCount = 50;
constexpr u32 kNoticeDelayMs = 5000;
constexpr size_t kSchemaIdMax = 15;
constexpr size_t kVersionMax = 16;
constexpr size_t kDevIdMax = 24;

// kRunAgain leaves the loop's index alone, so the same action runs again at the next timer tick;
// kNext moves on to the next table entry.
enum Step : i32 { kRunAgain = 0, kNext = 1 };

using Action = i32 (*)(bool *got_new);

// Read by the schema notice on the caller's thread.
std::atomic<tm_msg_s *> tmm_schema_update{nullptr};
// Both handles come from vx_schema_upgrade_init(). The update handle goes back to null when the
// update loop ends, and by that null vx_schema_upgrade_active() and vx_schema_upgrade_notify()
// know that the get loop has taken over.
std::atomic<tm_msg_s *> tmm_schema_get{nullptr};
// Set by the notice and consumed by schema_get_work(), so the notice does not have to touch
// s_get_index from its own thread.
std::atomic<bool> s_restart_get_loop{false};

// Loop state: the work-queue worker only.
u32 s_update_index = 0;
u32 s_get_index = 0;
// Collects over the steps of one get pass, so that the event goes out once at its end and not once
// per stored schema.
bool s_any_new = false;
// True from the first sub-device step of a pass until no device is left to ask. The step that sets
// it also clears the schema_polled flags.
bool s_get_pass = false;
dev_cntl_s *s_get_cursor = nullptr;
dev_cntl_s *s_update_cursor = nullptr;
u32 s_update_count = 0;
// Stays true while groups are left, so the version records are not read again between two groups.
bool s_update_phase_b = false;

// Owns a cJSON tree until the end of the scope. The tree may be null, which cJSON_Delete()
// accepts, so a failed parse needs no path of its own.
struct Json {
    cJSON *j;
    explicit Json(cJSON *tree) : j(tree) {}
    ~Json() { cJSON_Delete(j); }
    Json(const Json &) = delete;
    Json &operator=(const Json &) = delete;
};

// Owns a text handed out by the database reads; it goes back through Free(), unlike printed JSON,
// which goes through cJSON_free().
struct Text {
    char *t;
    explicit Text(char *text) : t(text) {}
    ~Text() { Free(t); }
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;
};

// A draw of 3 gives (3 + 5) * 1000 = 8000 ms.
u32 step_delay_ms()
{
    return (vexo_hal_get_random_data(5) + 5) * 1000u;
}

// While this is false the loops keep ticking but skip their action and keep their index, so no
// step is lost during an outage or an upgrade.
bool gates_open()
{
    return vexo::upgrade::ops().nw_status() == GW_NW_CLOUD && get_gw_ext_stat() == GW_EXT_STAT_NORMAL;
}

// The timers fire once: a loop goes on only because each work function arms its successor through
// here.
void start(tm_msg_s *tm, u32 ms)
{
    const i32 rc = cmmod_start_tm_msg(tm, ms, TIMER_ONCE);
    if (rc != OPRT_OK) {
        PR_ERR("ret:%d", rc);
    }
}

std::string gw_schema_id()
{
    gw_desc_if_s di;
    gw_cntl_copy_desc_if(&di);
    return std::string(di.s_id, strnlen(di.s_id, sizeof(di.s_id)));
}

// Reads at most max characters, so a field that fills its array without a terminator is still read
// within its bounds.
std::string cut(const char *text, size_t max)
{
    return std::string(text, strnlen(text, max));
}

// The stored version of a schema from its version record; "" when none.
bool stored_version(const std::string &schema_id, std::string *version)
{
    char *raw = nullptr;
    // Without a record the result is false and *version stays untouched; the get actions then pass
    // a NULL version to the cloud call.
    if (wd_dev_schema_read_ver(schema_id.c_str(), &raw) != OPRT_OK || raw == nullptr) {
        return false;
    }
    Text text(raw);
    Json rec(cJSON_Parse(raw));
    // A text that does not parse leaves rec.j null; the lookup then yields null and
    // cJSON_IsString() is false, so this one test covers both cases.
    const cJSON *ver = cJSON_GetObjectItemCaseSensitive(rec.j, "version");
    if (!cJSON_IsString(ver)) {
        PR_ERR("json err:%s, %s", schema_id.c_str(), raw);
        return false;
    }
    *version = ver->valuestring;
    return true;
}

// The version record {"version": v, "update": update}.
i32 write_version(const std::string &schema_id, const char *version, bool update)
{
    Json rec(cJSON_CreateObject());
    // Nothing is written unless the whole record could be built, so a lack of memory leaves the
    // old record in place.
    if (rec.j == nullptr || cJSON_AddStringToObject(rec.j, "version", version) == nullptr ||
        cJSON_AddBoolToObject(rec.j, "update", update) == nullptr) {
        PR_ERR("json err");
        return OPRT_MALLOC_FAILED;
    }
    char *printed = cJSON_PrintUnformatted(rec.j);
    if (printed == nullptr) {
        PR_ERR("json err");
        return OPRT_MALLOC_FAILED;
    }
    const i32 rc = wd_dev_schema_write_ver(schema_id.c_str(), printed);
    cJSON_free(printed);
    return rc;
}

// The stored schema and its version record, marked for confirmation.
bool store_new(const std::string &schema_id, const char *schema, const char *version)
{
    // The schema goes first. If the version were written first and the schema write then failed,
    // the record would name a version whose schema is not stored, and the next query would take it
    // for up to date.
    if (wd_dev_schema_write(schema_id.c_str(), schema) != OPRT_OK) {
        return false;
    }
    return write_version(schema_id, version, true) == OPRT_OK;
}

// ---- the update loop ---------------------------------------------------------

i32 schema_update_gw(bool *)
{
    const std::string sid = gw_schema_id();
    char *raw = nullptr;
    // No record means that no schema was stored since activation, so there is nothing to confirm
    // and the loop moves on.
    if (wd_dev_schema_read_ver(sid.c_str(), &raw) != OPRT_OK || raw == nullptr) {
        PR_DEBUG("schema[%s] not updated since activated", sid.c_str());
        return kNext;
    }
    Text text(raw);
    PR_DEBUG("schema[%s] ver[%s]", sid.c_str(), raw);
    Json rec(cJSON_Parse(raw));
    if (rec.j == nullptr) {
        PR_ERR("json err");
        return kNext;
    }
    const cJSON *update = cJSON_GetObjectItemCaseSensitive(rec.j, "update");
    const cJSON *ver = cJSON_GetObjectItemCaseSensitive(rec.j, "version");
    // An unusable record also moves on: repeating the step would read the same text again and hold
    // up the sub-devices.
    if (!cJSON_IsBool(update) || !cJSON_IsString(ver)) {
        PR_ERR("para null");
        return kNext;
    }
    if (!cJSON_IsTrue(update)) {
        PR_DEBUG("schema has updated yet");
        return kNext;
    }
    // The null node list makes this the gateway's own confirmation. On failure the stored mark
    // stays set and the same step runs again after the next delay.
    if (http_device_schema_version_update(sid.c_str(), ver->valuestring, nullptr, nullptr, nullptr) != OPRT_OK) {
        PR_ERR("update schema ver fail");
        return kRunAgain;
    }
    PR_DEBUG("update schema ver sucess");
    (void)write_version(sid, ver->valuestring, false);
    return kNext;
}

// Phase A: the marks of up to 50 devices from their version records.
bool update_marks_step()
{
    // Held for the whole batch, because the descriptions are changed in place and the cursor walks
    // the live list.
    vexo::upgrade::DevListLock lock;
    for (;;) {
        dev_desc_if_s *desc = gw_dev_traversal_unlock(0, &s_update_cursor);
        // End of the list: cursor and count start afresh for a later run, and true lets the caller
        // go on to phase B within the same step.
        if (desc == nullptr) {
            s_update_cursor = nullptr;
            s_update_count = 0;
            return true;
        }
        if (desc->bind == 1) {
            char *raw = nullptr;
            if (wd_dev_schema_read_ver(desc->s_id, &raw) != OPRT_OK || raw == nullptr) {
                PR_WARN("schema[%s] not updated since activated", desc->s_id);
            } else {
                Text text(raw);
                PR_DEBUG("schema[%s] ver[%s]", desc->s_id, raw);
                Json rec(cJSON_Parse(raw));
                const cJSON *update = cJSON_GetObjectItemCaseSensitive(rec.j, "update");
                const cJSON *ver = cJSON_GetObjectItemCaseSensitive(rec.j, "version");
                if (rec.j == nullptr) {
                    PR_ERR("json err");
                } else if (!cJSON_IsBool(update) || !cJSON_IsString(ver)) {
                    PR_ERR("para null");
                } else {
                    // The mark and the version are copied into the device list so that phase B can
                    // group devices without reading the database. A device without a usable record
                    // keeps the values it had.
                    desc->schema_sync = cJSON_IsTrue(update) ? 1 : 0;
                    snprintf(desc->schema_ver, sizeof(desc->schema_ver), "%s", ver->valuestring);
                    PR_DEBUG("dev:%s, schema_ver:%s, schema_sync:%d.", desc->id, desc->schema_ver,
                             desc->schema_sync);
                }
            }
        }
        // The cursor is kept, so the next step goes on behind this device. With exactly 50 devices
        // the first step returns false and the second finds the end at once.
        if (++s_update_count >= kDevStepCount) {
            s_update_count = 0;
            return false;
        }
    }
}

// Phase B: the next group of devices sharing a schema id and version.
bool collect_group(std::string *sid, std::string *ver, std::vector<std::string> *ids)
{
    vexo::upgrade::DevListLock lock;
    // The first marked device sets the key and later ones join only if both parts match. With A
    // (s1, 1.0), B (s2, 1.0) and C (s1, 1.0) the first call returns A and C; once their marks are
    // cleared, the next call returns B.
    for (const dev_cntl_s *dev = get_gw_cntl()->dev_list; dev != nullptr; dev = dev->next) {
        const dev_desc_if_s &d = dev->dev_if;
        if (d.tp == 0 || dev->deleted != 0 || d.bind != 1 || d.schema_sync != 1) {
            continue;
        }
        const std::string s = cut(d.s_id, kSchemaIdMax);
        const std::string v = cut(d.schema_ver, kVersionMax);
        if (ids->empty()) {
            *sid = s;
            *ver = v;
        } else if (s != *sid || v != *ver) {
            continue;
        }
        ids->emplace_back(d.id, strnlen(d.id, sizeof(d.id)));
    }
    return !ids->empty();
}

// Clears the marks of a confirmed group, first in the device list and then in the stored record.
// Without the first part collect_group() would return the same group forever.
void confirm_stored(const std::vector<std::string> &ids)
{
    for (const std::string &id : ids) {
        dev_cntl_s *dev = get_dev_cntl(id.c_str());
        if (dev == nullptr) {
            PR_ERR("Para null");
            continue;
        }
        std::string sid;
        {
            // The lock covers only the change and the copy of the schema id; the database is read
            // after it is released. The mark is cleared before that read, so an unreadable record
            // cannot bring the device back into a group.
            vexo::upgrade::DevListLock lock;
            dev->dev_if.schema_sync = 0;
            sid = cut(dev->dev_if.s_id, sizeof(dev->dev_if.s_id));
        }
        put_dev_cntl(dev);
        char *raw = nullptr;
        if (wd_dev_schema_read_ver(sid.c_str(), &raw) != OPRT_OK || raw == nullptr) {
            PR_WARN("schema[%s] not updated since activated", sid.c_str());
            continue;
        }
        Text text(raw);
        Json rec(cJSON_Parse(raw));
        if (rec.j == nullptr) {
            PR_ERR("schema ver parse fail");
            continue;
        }
        const cJSON *ver = cJSON_GetObjectItemCaseSensitive(rec.j, "version");
        if (!cJSON_IsString(ver)) {
            PR_ERR("para null");
            continue;
        }
        (void)write_version(sid, ver->valuestring, false);
    }
}

// Works through phase A over as many steps as it needs, then confirms one group per step. Three
// groups take three confirming steps, and a fourth that finds none left and returns kNext.
i32 schema_update_subdev(bool *)
{
    PR_DEBUG("start schema update subdev.");
    i32 result = kRunAgain;
    if (!s_update_phase_b) {
        s_update_phase_b = update_marks_step();
    }
    if (s_update_phase_b) {
        PR_DEBUG("schema update dev get.");
        std::string sid;
        std::string ver;
        std::vector<std::string> ids;
        // No marked device is left. Phase B is switched off so that a later run reads the records
        // again.
        if (!collect_group(&sid, &ver, &ids)) {
            s_update_phase_b = false;
            result = kNext;
        } else {
            // The array stays owned here, since the cloud call leaves it to its caller; the
            // strings added to it are freed along with it.
            Json array(cJSON_CreateArray());
            for (const std::string &id : ids) {
                cJSON_AddItemToArray(array.j, cJSON_CreateString(id.c_str()));
            }
            char *printed = cJSON_PrintUnformatted(array.j);
            if (printed != nullptr) {
                PR_DEBUG("schema status sync to cloud:dev_list:%s.", printed);
                cJSON_free(printed);
            } else {
                PR_DEBUG("schema status sync to cloud:dev_list:NULL.");
            }
            // A failure clears nothing, so the next step collects the group again and repeats the
            // call.
            if (http_device_schema_version_update(sid.c_str(), ver.c_str(), array.j, nullptr, nullptr) != OPRT_OK) {
                PR_ERR("failed to update schema ver");
            } else {
                PR_DEBUG("schema update sync to db.");
                confirm_stored(ids);
            }
        }
    }
    PR_DEBUG("end schema update subdev:%d.", result);
    return result;
}

constexpr Action s_schema_update_actions[] = {schema_update_gw, schema_update_subdev, nullptr};

void schema_update_work(void *)
{
    const Action action = s_schema_update_actions[s_update_index];
    if (action != nullptr) {
        bool unused = false;
        // The gates are tested first, so a closed gate neither runs the action nor moves the
        // index.
        if (gates_open() && action(&unused) == kNext) {
            ++s_update_index;
        }
        start(tmm_schema_update, step_delay_ms());
        return;
    }
    s_update_index = 0;
    // The handle is taken out of the shared variable before it is released, so other threads see
    // null and not a released timer.
    const i32 rc = cmmod_release_tm_msg(tmm_schema_update.exchange(nullptr));
    if (rc != OPRT_OK) {
        PR_ERR("ret:%d", rc);
    }
    // The get loop begins only here, after the stored versions have been confirmed.
    start(tmm_schema_get, step_delay_ms());
}

// ---- the get loop ----------------------------------------------------------------

i32 schema_get_gw(bool *got_new)
{
    const std::string sid = gw_schema_id();
    std::string stored;
    const bool have = stored_version(sid, &stored);
    cJSON *answer = nullptr;
    if (http_device_schema_newest_get(sid.c_str(), have ? stored.c_str() : nullptr, nullptr, &answer) != OPRT_OK) {
        cJSON_Delete(answer);
        PR_ERR("get schema ver fail:%s", sid.c_str());
        return kRunAgain;
    }
    // schema and version point into this tree, so it has to live until both are written.
    Json owner(answer);
    const char *schema = nullptr;
    const char *version = nullptr;
    if (!answer_usable(answer, &schema, &version)) {
        PR_DEBUG("schema[%s] ver not update", sid.c_str());
        return kNext;
    }
    PR_NOTICE("********schema[%s] ver update. new ver[%s]", sid.c_str(), version);
    if (have && strcasecmp(stored.c_str(), version) == 0) {
        PR_DEBUG("schema vers same:%s", version);
        return kNext;
    }
    // Either write failing returns kRunAgain: the version record still holds the old version, so
    // the next step asks again and finds the same news.
    if (wd_dev_schema_write(sid.c_str(), schema) != OPRT_OK) {
        return kRunAgain;
    }
    if (write_version(sid, version, true) != OPRT_OK) {
        PR_ERR("write schema fail");
        return kRunAgain;
    }
    *got_new = true;
    return kNext;
}

// Devices sharing the schema id are not asked again in this pass.
void mark_siblings(const std::string &sid)
{
    PR_DEBUG("start the same schema dev update flag,schema:%s.", sid.c_str());
    {
        // The device that was asked shares the id too and is marked along with the others. With
        // ten devices on one schema, a single query serves all ten.
        vexo::upgrade::DevListLock lock;
        for (dev_cntl_s *dev = get_gw_cntl()->dev_list; dev != nullptr; dev = dev->next) {
            dev_desc_if_s &d = dev->dev_if;
            if (d.tp != 0 && dev->deleted == 0 && d.bind == 1 && d.schema_polled == 0 &&
                cut(d.s_id, sizeof(d.s_id)) == sid) {
                d.schema_polled = 1;
            }
        }
    }
    PR_DEBUG("end schema dev update flag.");
}

// Returns no status on purpose of the loop: whatever happens here, the cursor has already moved
// past this device and the pass goes on with the next one.
void schema_dev_update(const std::string &dev_id, const std::string &sid, bool *got_new)
{
    PR_DEBUG("start dev update, schema:%s.", sid.c_str());
    std::string stored;
    const bool have = stored_version(sid, &stored);
    cJSON *answer = nullptr;
    const i32 rc =
        http_device_schema_newest_get(sid.c_str(), have ? stored.c_str() : nullptr, dev_id.c_str(), &answer);
    Json owner(answer);
    const char *schema = nullptr;
    const char *version = nullptr;
    if (rc != OPRT_OK) {
        PR_ERR("get schema ver fail:%s", sid.c_str());
    } else if (!answer_usable(answer, &schema, &version)) {
        PR_DEBUG("schema[%s] ver not update", sid.c_str());
        mark_siblings(sid);
    } else {
        PR_NOTICE("*******schema[%s] ver update. new ver[%s]", sid.c_str(), version);
        if (have && strcasecmp(stored.c_str(), version) == 0) {
            PR_DEBUG("schema ver same:%s", version);
        } else if (!store_new(sid, schema, version)) {
            PR_ERR("write schema err");
        } else {
            *got_new = true;
            mark_siblings(sid);
        }
    }
    PR_DEBUG("end dev update, eAction:%d.", kRunAgain);
}

i32 schema_get_subdev(bool *got_new)
{
    PR_DEBUG("start schema get subdev.");
    std::string dev_id;
    std::string sid;
    {
        vexo::upgrade::DevListLock lock;
        // First step of a pass: the devices become askable again and the walk starts at the head
        // of the list.
        if (!s_get_pass) {
            for (dev_cntl_s *dev = get_gw_cntl()->dev_list; dev != nullptr; dev = dev->next) {
                if (dev->dev_if.tp != 0 && dev->deleted == 0 && dev->dev_if.bind == 1) {
                    dev->dev_if.schema_polled = 0;
                }
            }
            s_get_pass = true;
            s_get_cursor = nullptr;
        }
        for (;;) {
            dev_desc_if_s *desc = gw_dev_traversal_unlock(0, &s_get_cursor);
            if (desc == nullptr) {
                break;
            }
            // Both ids are copied out while the lock is held; the cloud query that follows runs
            // without it, so a slow answer does not block other users of the list.
            if (desc->bind == 1 && desc->schema_polled == 0) {
                PR_DEBUG("dev id:%s check schema update.", desc->id);
                dev_id = cut(desc->id, kDevIdMax);
                sid = cut(desc->s_id, kSchemaIdMax);
                break;
            }
        }
    }
    i32 result = kRunAgain;
    // No device was picked, so the pass is over; clearing s_get_pass makes the next one reset the
    // flags.
    if (dev_id.empty()) {
        s_get_pass = false;
        result = kNext;
    } else {
        schema_dev_update(dev_id, sid, got_new);
    }
    PR_DEBUG("end schema get subdev, eAction:%d, is_got_new:%d.", result, *got_new ? 1 : 0);
    return result;
}

constexpr Action s_schema_get_actions[] = {schema_get_gw, schema_get_subdev, nullptr};

void schema_get_work(void *)
{
    // Taking the flag and clearing it are one step, so a notice that arrives during this work is
    // kept for the next run.
    if (s_restart_get_loop.exchange(false)) {
        s_get_index = 0;
        PR_DEBUG("restart schema get loop now.");
    }
    const Action action = s_schema_get_actions[s_get_index];
    if (action != nullptr) {
        if (gates_open()) {
            bool got_new = false;
            if (action(&got_new) == kNext) {
                ++s_get_index;
            }
            s_any_new = s_any_new || got_new;
        }
        start(tmm_schema_get, step_delay_ms());
        return;
    }
    s_get_index = 0;
    // A draw of 10000 gives 53200 s, a little under 15 hours. The longest pause, 86399 s, is
    // 86399000 ms and fits the u32 used below.
    const u32 pause_s = vexo_hal_get_random_data(43200) + 43200;
    PR_DEBUG("next schema get slot %d.", static_cast<i32>(pause_s));
    if (s_any_new) {
        s_any_new = false;
        (void)vx_publish_event(SCHEMA_UPDATE_EVENT, nullptr);
    }
    start(tmm_schema_get, pause_s * 1000u);
}

// Moves the step from the timer thread to the worker, where the loop state lives and where a
// blocking cloud call does not hold up other timers.
void queue(work_cb work)
{
    const i32 rc = vx_work_queue_add(work, nullptr);
    if (rc != OPRT_OK) {
        PR_ERR("ret:%d", rc);
    }
}

void schema_update_cb(tm_msg_s *)
{
    queue(schema_update_work);
}

void schema_get_cb(tm_msg_s *)
{
    queue(schema_get_work);
}

}  // namespace

void update_step()
{
    schema_update_work(nullptr);
}

void get_step()
{
    schema_get_work(nullptr);
}

void reset_for_test(bool update_pending)
{
    // The update loop's timer is parked, never released here: a test
    // switches between a finished and an unfinished update loop.
    static tm_msg_s *parked = nullptr;
    if (update_pending && tmm_schema_update.load() == nullptr) {
        if (parked == nullptr) {
            (void)cmmod_cr_tm_msg_hand(schema_update_cb, nullptr, &parked);
        }
        tmm_schema_update.store(parked);
        parked = nullptr;
    } else if (!update_pending && tmm_schema_update.load() != nullptr) {
        // Taking the handle out makes the update loop count as finished; the stopped timer is kept
        // for the next switch back.
        parked = tmm_schema_update.exchange(nullptr);
        (void)cmmod_stop_tm_msg(parked);
    }
    s_update_index = 0;
    s_get_index = 0;
    s_any_new = false;
    s_restart_get_loop.store(false);
    s_get_pass = false;
    s_get_cursor = nullptr;
    s_update_cursor = nullptr;
    s_update_count = 0;
    s_update_phase_b = false;
}

// A usable answer: a schema longer than "{}" and a version.
bool answer_usable(const cJSON *answer, const char **schema, const char **version)
{
    const cJSON *s = cJSON_GetObjectItemCaseSensitive(answer, "schema");
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(answer, "version");
    // The type tests come first because valuestring is null for anything but a string. A schema of
    // "{}" has length 2 and is refused.
    if (!cJSON_IsString(s) || !cJSON_IsString(v) || strlen(s->valuestring) <= 2 || v->valuestring[0] == '\0') {
        return false;
    }
    *schema = s->valuestring;
    *version = v->valuestring;
    return true;
}

}  // namespace vexo::schema_upgrade

using namespace vexo::schema_upgrade;

VEXO_API i32 vx_schema_upgrade_init(void)
{
    tm_msg_s *get = nullptr;
    tm_msg_s *update = nullptr;
    i32 rc = cmmod_cr_tm_msg_hand(schema_get_cb, nullptr, &get);
    if (rc == OPRT_OK) {
        rc = cmmod_cr_tm_msg_hand(schema_update_cb, nullptr, &update);
    }
    // Both timers are created into locals and published only when both exist, so a failed start
    // leaves the shared handles null; the one already created is released.
    if (rc != OPRT_OK) {
        PR_ERR("ret:%d", rc);
        PR_ERR("schema upgrade init fail");
        for (tm_msg_s *tm : {get, update}) {
            if (tm != nullptr) {
                (void)cmmod_release_tm_msg(tm);
            }
        }
        return rc;
    }
    tmm_schema_get.store(get);
    tmm_schema_update.store(update);
    return OPRT_OK;
}

VEXO_API i32 vx_schema_upgrade_active(void)
{
    if (tmm_schema_update.load() == nullptr && tmm_schema_get.load() != nullptr) {
        // A later activation: the update loop has run, the get loop goes on.
        return OPRT_OK;
    }
    const i32 rc = cmmod_start_tm_msg(tmm_schema_update, step_delay_ms(), TIMER_ONCE);
    if (rc != OPRT_OK) {
        PR_ERR("ret:%d", rc);
    }
    return rc;
}

VEXO_API i32 vx_schema_upgrade_notify(void)
{
    PR_NOTICE("Rev Schema Upgrade Cmd");
    // While the update loop is still at work the notice can be dropped, because that loop starts
    // the get loop itself when it ends.
    if (tmm_schema_get == nullptr || tmm_schema_update != nullptr) {
        PR_DEBUG("Can't start schema get timer");
        return OPRT_OK;
    }
    // Set before the timer is armed, so the run that the timer triggers is sure to see it.
    s_restart_get_loop.store(true);
    return cmmod_start_tm_msg(tmm_schema_get.load(), kNoticeDelayMs, TIMER_ONCE);
}
