// The monitor thread advances in 10 s steps paced by a cyclic system timer
// (so the cadence follows the platform tick, and a test tick), counting
// down to the next check and the next hourly report.
#include "devos_health.h"

#include <string.h>

#include <atomic>

#include <cjson/cJSON.h>

#include "base_event.h"
#include "gw_intf.h"
#include "health_priv.h"
#include "lazy_mutex.h"
#include "mem_pool.h"
#include "online_log.h"
#include "sys_timer.h"
#include "uni_log.h"
#include "uni_thread.h"
#include "uni_time.h"
#include "uni_time_queue.h"
#include "uni_work_queue.h"
#include "vexo_guard.h"
#include "vexo_hal.h"

namespace
{

constexpr char kDesc[] = "health_monitor";
constexpr char kHttpFailed[] = "http.failed";
constexpr char kRebootAck[] = "dev.reboot.ack";
constexpr char kRebootReq[] = "dev.reboot.req";
constexpr i32 kStepS = 10;
constexpr i32 kReportS = 3600;
constexpr u32 kHeapLow = 8192;
constexpr u32 kBlockLow = 5120;
constexpr u32 kHttpBadAbove = 5;

// The memory rules clear bad_count on a good reading, so there it counts consecutive low readings;
// the HTTP rules add up events and do not clear it.
struct devos_health_rule_s {
    u32 id;
    u32 value;
    u32 bad_count;
    u32 updated;
    u32 bad;
};

// mu guards the rules, status, reason and both countdowns.
struct devos_health_monitor_s {
    THRD_HANDLE thread;
    mutex_handle mu;
    u32 watchdog_s;
    u32 detect_s;
    u32 reason;
    u32 status;
    devos_health_rule_s *monitor_db;
    // Beyond the record of the rules: the pace and the two countdowns.
    sem_handle step;
    timer_id pacer;
    i32 detect_left;
    i32 report_left;
};

std::atomic<mutex_handle> g_start_mu{nullptr};
// Null until a start has fully succeeded. Once set it stays set and the record is not freed, so
// callbacks can go on using the pointer they loaded.
std::atomic<devos_health_monitor_s *> g_devos_health_monitor{nullptr};
std::atomic<u32> g_steps{0};

// The caller holds mu. The heap and block rules judge the latest value; the HTTP rules ignore
// value and count calls.
void rule_update(devos_health_monitor_s *m, u32 rule, u32 value)
{
    devos_health_rule_s &r = m->monitor_db[rule];
    r.id = rule;
    r.updated = uni_time_get_posix();
    if (rule == DEVOS_HEALTH_RULE_HEAP || rule == DEVOS_HEALTH_RULE_BLOCK) {
        r.value = value;
        const u32 low = rule == DEVOS_HEALTH_RULE_HEAP ? kHeapLow : kBlockLow;
        if (value < low) {
            r.bad = 1;
            ++r.bad_count;
        } else {
            r.bad = 0;
            r.bad_count = 0;
        }
        return;
    }
    // Nothing here lowers the count again, so the failures need not come close together: after
    // five events bad is still 0, and the sixth gives 6 > 5 and sets it.
    ++r.bad_count;
    r.bad = r.bad_count > kHttpBadAbove ? 1 : 0;
}

// The caller holds mu. Each bad rule becomes a bit in reason: a bad heap rule (0) and a bad HTTP
// rule (2) give 1 | 4 = 5. Bits add up over checks, so a rule that has recovered still shows.
void check(devos_health_monitor_s *m)
{
    for (u32 i = 0; i < DEVOS_HEALTH_RULE_NUM; ++i) {
        if (m->monitor_db[i].bad != 0 && m->monitor_db[i].bad_count != 0) {
            m->status = DEVOS_HEALTH_REBOOT_REQ;
            m->reason |= 1u << i;
        }
    }
    PR_NOTICE("vexo device health check finish, status is %d, reason is %d", m->status, m->reason);
    PR_NOTICE("cur free heap: %d", static_cast<i32>(m->monitor_db[DEVOS_HEALTH_RULE_HEAP].value));
    PR_NOTICE("cur work queue depth: %d, time queue depth: %d", vx_work_queue_depth(), sys_get_timer_num());
    // The request status is kept even if the rules have recovered, so each later check publishes
    // the request again until the device resets.
    if (m->status == DEVOS_HEALTH_REBOOT_REQ) {
        PR_WARN("health check found reset req!");
        (void)vx_publish_event(kRebootReq, nullptr);
    } else {
        m->status = DEVOS_HEALTH_HEALTHY;
    }
}

void runtime_report()
{
    cJSON *root = cJSON_CreateObject();
    if (root == nullptr) {
        return;
    }
    s8 rssi = 0;
    if (gw_get_rssi(&rssi) != OPRT_OK) {
        rssi = 0;
    }
    cJSON_AddNumberToObject(root, "time", uni_time_get_posix());
    cJSON_AddNumberToObject(root, "sum-t", uni_sum_time_get_posix());
    cJSON_AddNumberToObject(root, "mem", vexo_hal_system_getheapsize());
    cJSON_AddNumberToObject(root, "rssi", rssi);
    char *text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    if (text == nullptr) {
        return;
    }
    (void)online_log_upload_runstat(text);
    PR_DEBUG("health runtime report:%s", text);
    cJSON_free(text);
}

// Each step takes 10 from both countdowns. A detect interval that is no multiple of 10 rounds up:
// 25 goes 15, 5, -5 and checks on the third step, then restarts at 25, so checks come every 30 s.
// An interval of 0 checks on every step.
void step(devos_health_monitor_s *m)
{
    bool report = false;
    {
        vexo::MutexGuard lock(m->mu);
        m->detect_left -= kStepS;
        if (m->detect_left <= 0) {
            PR_DEBUG("checking device health, prev stat:%d, reason:%d", m->status, m->reason);
            rule_update(m, DEVOS_HEALTH_RULE_HEAP, static_cast<u32>(vexo_hal_system_getheapsize()));
            // The platform has no largest-block query: rule 1 stays clear.
            check(m);
            m->detect_left = static_cast<i32>(m->detect_s);
        }
        m->report_left -= kStepS;
        // Decided under the mutex but acted on after its release, so building and uploading the
        // report does not hold up http_failed_cb.
        report = m->report_left <= 0;
        if (report) {
            m->report_left = kReportS;
        }
    }
    // The report itself runs without the monitor mutex.
    if (report) {
        runtime_report();
    }
}

void monitor_thread(void *arg)
{
    auto *m = static_cast<devos_health_monitor_s *>(arg);
    // The first step comes at once, so the first check is one step short
    // of the detect interval after the start.
    for (;;) {
        step(m);
        // Counted after the step, so a test that sees the number rise can rely on that step's
        // results.
        g_steps.fetch_add(1);
        (void)vexo_hal_semaphore_wait(m->step);
    }
}

// Runs as the timer callback and only wakes the thread, which keeps the check and the upload out
// of the timer's context.
void pace(timer_id, void *arg)
{
    (void)vexo_hal_semaphore_post(static_cast<devos_health_monitor_s *>(arg)->step);
}

i32 http_failed_cb(void *data)
{
    devos_health_monitor_s *m = g_devos_health_monitor.load();
    // The subscriptions are made before the monitor is published, so an event in between finds
    // null and is not counted.
    if (m == nullptr) {
        return OPRT_OK;
    }
    const u32 rule = (data != nullptr && *static_cast<const u32 *>(data) == DEVOS_HEALTH_RULE_HTTP_ALT)
                         ? DEVOS_HEALTH_RULE_HTTP_ALT
                         : DEVOS_HEALTH_RULE_HTTP;
    vexo::MutexGuard lock(m->mu);
    rule_update(m, rule, 0);
    return OPRT_OK;
}

i32 reboot_ack_cb(void *)
{
    PR_NOTICE("recive reboot req ack! device will reboot!");
    vexo_hal_system_reset();
    return OPRT_OK;
}

// Undoes a partly finished start. It relies on the record having been zeroed, so that a zero
// handle means not created. The timer goes before the semaphore its callback posts. No thread
// needs stopping, because creating it is the last step that can fail.
void release(devos_health_monitor_s *m)
{
    (void)vx_unsubscribe_event(kHttpFailed, kDesc, http_failed_cb);
    (void)vx_unsubscribe_event(kRebootAck, kDesc, reboot_ack_cb);
    if (m->pacer != 0) {
        (void)sys_delete_timer(m->pacer);
    }
    if (m->step != nullptr) {
        (void)vexo_hal_semaphore_release(m->step);
    }
    if (m->mu != nullptr) {
        (void)vexo_hal_mutex_release(m->mu);
    }
    if (m->monitor_db != nullptr) {
        Free(m->monitor_db);
    }
    Free(m);
}

}  // namespace

namespace vexo::devos
{

u32 health_steps()
{
    return g_steps.load();
}

// A field of the monitor read under its mutex; 0 without a monitor.
template <typename Field>
u32 read_monitor(Field field)
{
    devos_health_monitor_s *m = g_devos_health_monitor.load();
    if (m == nullptr) {
        return 0;
    }
    vexo::MutexGuard lock(m->mu);
    return m->*field;
}

// 0 is none of the status values, so it means no monitor exists.
u32 health_status()
{
    return read_monitor(&devos_health_monitor_s::status);
}

u32 health_reason()
{
    return read_monitor(&devos_health_monitor_s::reason);
}

void health_reset_for_test()
{
    devos_health_monitor_s *m = g_devos_health_monitor.load();
    if (m == nullptr) {
        return;
    }
    vexo::MutexGuard lock(m->mu);
    m->status = DEVOS_HEALTH_STARTED;
    m->reason = 0;
    memset(m->monitor_db, 0, sizeof(devos_health_rule_s) * DEVOS_HEALTH_RULE_NUM);
    // As just after the start's first step.
    m->detect_left = static_cast<i32>(m->detect_s) - kStepS;
    m->report_left = kReportS - kStepS;
}

}  // namespace vexo::devos

extern "C" {

VEXO_API i32 vexo_devos_health_init_and_start(u32 watchdog_s, u32 detect_s)
{
    // Held from the existence check to the final store, so two callers at once cannot both build a
    // monitor. A later call keeps the first intervals.
    vexo::MutexGuard start(vexo::lazy_mutex(g_start_mu));
    if (g_devos_health_monitor.load() != nullptr) {
        return OPRT_OK;
    }
    auto *m = static_cast<devos_health_monitor_s *>(Malloc(sizeof(devos_health_monitor_s)));
    if (m == nullptr) {
        PR_ERR("%s null", "g_devos_health_monitor");
        PR_ERR("watch_dog_interval:%d, monitor_detect_interval:%d, ret:%d", watchdog_s, detect_s, OPRT_MALLOC_FAILED);
        // The global pointer stays null, so a later call tries again.
        return OPRT_OK;
    }
    memset(m, 0, sizeof(*m));
    m->monitor_db = static_cast<devos_health_rule_s *>(Malloc(sizeof(devos_health_rule_s) * DEVOS_HEALTH_RULE_NUM));
    if (m->monitor_db == nullptr) {
        PR_ERR("%s null", "g_devos_health_monitor->monitor_db");
        PR_ERR("watch_dog_interval:%d, monitor_detect_interval:%d, ret:%d", watchdog_s, detect_s, OPRT_MALLOC_FAILED);
        Free(m);
        return OPRT_OK;
    }
    memset(m->monitor_db, 0, sizeof(devos_health_rule_s) * DEVOS_HEALTH_RULE_NUM);
    m->watchdog_s = watchdog_s;
    m->detect_s = detect_s;
    m->detect_left = static_cast<i32>(detect_s);
    m->report_left = kReportS;
    m->status = DEVOS_HEALTH_STARTED;
    // From here each stage runs only while rc is OPRT_OK, so the first error skips the rest and is
    // the one returned.
    i32 rc = vexo_hal_mutex_create_init(&m->mu);
    if (rc == OPRT_OK) {
        rc = vexo_hal_semaphore_create_init(&m->step, 0, 1);
    }
    if (rc == OPRT_OK) {
        rc = sys_add_timer(pace, m, &m->pacer);
    }
    if (rc == OPRT_OK) {
        rc = vx_subscribe_event(kHttpFailed, kDesc, http_failed_cb, 0);
    }
    if (rc == OPRT_OK) {
        rc = vx_subscribe_event(kRebootAck, kDesc, reboot_ack_cb, 0);
    }
    if (rc == OPRT_OK) {
        rc = sys_start_timer(m->pacer, kStepS * 1000, TIMER_CYCLE);
    }
    // The thread comes last, so that every failure can undo everything.
    if (rc == OPRT_OK) {
        const thrd_param_s param{1536, 5, "health_monitor"};
        rc = CreateAndStart(&m->thread, nullptr, nullptr, monitor_thread, m, &param);
    }
    if (rc != OPRT_OK) {
        PR_ERR("ret:%d", rc);
        PR_ERR("watch_dog_interval:%d, monitor_detect_interval:%d, ret:%d", watchdog_s, detect_s, rc);
        release(m);
        return rc;
    }
    // The thread got m as its argument and may already be in its first step; the callbacks and
    // test readers reach the record only from this store on.
    g_devos_health_monitor.store(m);
    PR_NOTICE("watch_dog_interval:%d, monitor_detect_interval:%d", watchdog_s, detect_s);
    return OPRT_OK;
}

}  // extern "C"
