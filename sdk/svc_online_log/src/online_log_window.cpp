// The cloud's remote log commands and the three windows they open: a log
// level, a LAN broadcast copy and a realtime MQTT copy of every log line.
//
// The sinks run inside the log call, on its thread, with the log manager's
// lock held. That lock is not recursive and any thread may hold the MQTT
// client's or a socket's locks while it logs, so a sink only does what can
// neither log nor wait: the LAN sink sends without blocking, the MQTT sink
// copies the line into a fixed ring that a "cmmod" timer publishes from.
// Whatever cannot be sent at once is dropped.
//
// Lock order: the service lock, then the log manager's (terms are added and
// removed under the service lock); the ring's lock is never held with any
// other.
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <initializer_list>

#include "lazy_mutex.h"
#include "mem_pool.h"
#include "online_log.h"
#include "online_log_priv.h"
#include "uni_log.h"
#include "uni_module.h"
#include "uni_time.h"
#include "uni_time_queue.h"
#include "vexo_guard.h"
#include "vexo_hal.h"

namespace vexo::online_log
{
namespace
{

constexpr char kLanTerm[] = "lanLog";
constexpr char kMqttTerm[] = "mqttRLog";
constexpr char kLocal[] = "localLog";

std::atomic<mutex_handle> g_lock_slot{nullptr};
mutex_handle service_lock()
{
    return vexo::lazy_mutex(g_lock_slot);
}

struct Window {
    tm_msg_s *tm = nullptr;
    u32 end = 0;  // POSIX end time of the open window; 0 closed
};

// Guarded by the service lock.
struct State {
    bool created = false;
    i32 saved_level = -1;
    Window level;
    Window lan;
    Window mqtt;
    tm_msg_s *flush = nullptr;
} g_state;

// Read by the LAN sink without the service lock.
std::atomic<i32> g_udp_fd{-1};
std::atomic<u16> g_udp_port{0};

// ---- the realtime ring ----

// The slots (32 KB) exist while a realtime window is open: most gateways
// never open one.
struct RingSlots {
    u32 len[kRingSlots];
    char line[kRingSlots][kRingSlotLen];
};

// head, count and slots are guarded by the ring lock; the sink, the flush
// timer and the window's open and close take it.
struct Ring {
    std::atomic<mutex_handle> slot{nullptr};
    u32 head = 0;  // next to publish
    u32 count = 0;
    RingSlots *slots = nullptr;
    std::atomic<u32> dropped{0};
} g_ring;

// Set on the thread that publishes from the ring while it does so, so that
// the lines the publish path logs are not copied back into the ring.
thread_local bool t_flushing = false;

mutex_handle ring_lock()
{
    return vexo::lazy_mutex(g_ring.slot);
}

// Empties the ring and gives its slots back.
void ring_clear()
{
    RingSlots *slots = nullptr;
    {
        vexo::MutexGuard lock(ring_lock());
        g_ring.head = 0;
        g_ring.count = 0;
        slots = g_ring.slots;
        g_ring.slots = nullptr;
    }
    Free(slots);
}

// Gives the ring its slots (kept when it has them). Allocated outside the
// ring lock: the allocator may log, and logging takes that lock in the sink.
bool ring_prepare()
{
    {
        vexo::MutexGuard lock(ring_lock());
        if (g_ring.slots != nullptr) {
            return true;
        }
    }
    auto *slots = static_cast<RingSlots *>(Malloc(sizeof(RingSlots)));
    if (slots == nullptr) {
        return false;
    }
    vexo::MutexGuard lock(ring_lock());
    if (g_ring.slots == nullptr) {
        g_ring.slots = slots;
        slots = nullptr;
    }
    Free(slots);
    return true;
}

// ---- sinks: no log call, no wait ----

void lan_sink(const char *str)
{
    const i32 fd = g_udp_fd.load(std::memory_order_acquire);
    if (fd < 0 || str == nullptr) {
        return;
    }
    // The socket is non-blocking: a full buffer drops the line.
    (void)vexo_hal_net_send_to(fd, str, static_cast<u32>(strlen(str)) + 1, 0xFFFFFFFFu,
                               g_udp_port.load(std::memory_order_acquire));
}

void mqtt_sink(const char *str)
{
    if (str == nullptr || t_flushing) {
        return;
    }
    size_t n = strlen(str);
    if (n == 0) {
        return;
    }
    if (n > kRingSlotLen) {
        n = kRingSlotLen;
    }
    // The lock exists once a window was prepared; making it here could log.
    const mutex_handle m = g_ring.slot.load(std::memory_order_acquire);
    if (m == nullptr) {
        return;
    }
    vexo::MutexGuard lock(m);
    if (g_ring.slots == nullptr) {
        return;
    }
    if (g_ring.count == kRingSlots) {
        g_ring.dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const u32 at = (g_ring.head + g_ring.count) % kRingSlots;
    memcpy(g_ring.slots->line[at], str, n);
    g_ring.slots->len[at] = static_cast<u32>(n);
    ++g_ring.count;
}

// Publishes what the ring holds, one line at a time outside its lock; with
// no connection the lines are dropped.
void flush_ring(tm_msg_s * /*tm*/)
{
    static char line[kRingSlotLen];  // only "cmmod" runs this
    t_flushing = true;
    for (;;) {
        u32 n = 0;
        {
            vexo::MutexGuard lock(ring_lock());
            if (g_ring.count == 0) {
                break;
            }
            n = g_ring.slots->len[g_ring.head];
            memcpy(line, g_ring.slots->line[g_ring.head], n);
            g_ring.head = (g_ring.head + 1) % kRingSlots;
            --g_ring.count;
        }
        if (ops().conn_stat() != 0) {
            (void)publish_realtime(line, n);
        }
    }
    t_flushing = false;
}

// ---- window ends ----

i32 arm(Window &w, u32 end, u32 now)
{
    w.end = end;
    return cmmod_start_tm_msg(w.tm, window_period_ms(end, now), TIMER_ONCE);
}

// True when the window's end is still ahead (its timer was re-armed for
// the rest): the timer runs at most about 49.7 days at a time.
bool still_open(Window &w)
{
    const u32 now = uni_time_get_posix();
    if (w.end != 0 && now < w.end) {
        (void)arm(w, w.end, now);
        return true;
    }
    w.end = 0;
    return false;
}

void close_lan_locked()
{
    DelOutputTerm(kLanTerm);  // no sink runs once this returns
    const i32 fd = g_udp_fd.exchange(-1, std::memory_order_acq_rel);
    if (fd >= 0) {
        PR_DEBUG("close udp log fd");
        vexo_hal_net_close(fd);
    }
}

void close_mqtt_locked()
{
    DelOutputTerm(kMqttTerm);
    (void)cmmod_stop_tm_msg(g_state.flush);
    ring_clear();
}

void level_end(tm_msg_s * /*tm*/)
{
    vexo::MutexGuard lock(service_lock());
    if (still_open(g_state.level)) {
        return;
    }
    (void)SetLogManageAttr(g_state.saved_level);
    PR_NOTICE("timeout. restore log level:%d", g_state.saved_level);
}

void lan_end(tm_msg_s * /*tm*/)
{
    vexo::MutexGuard lock(service_lock());
    if (still_open(g_state.lan)) {
        return;
    }
    PR_NOTICE("timeout. close udp log");
    close_lan_locked();
}

void mqtt_end(tm_msg_s * /*tm*/)
{
    vexo::MutexGuard lock(service_lock());
    if (still_open(g_state.mqtt)) {
        return;
    }
    close_mqtt_locked();
    PR_NOTICE("timeout. close mqtt log");
}

// ---- the command ----

void answer(const char *kind, bool ok)
{
    char text[64];
    snprintf(text, sizeof(text), "{\"reqType\":\"%s\",\"data\":{\"ret\":%s}}", kind, ok ? "true" : "false");
    (void)online_log_mqtt_response(text);
}

// A JSON number as an unsigned 32-bit time, without undefined conversions:
// below 0 (or not a number) is 0, above the range the largest value.
u32 as_u32(const cJSON *n)
{
    const double v = n->valuedouble;
    if (!(v > 0)) {
        return 0;
    }
    if (v >= 4294967295.0) {
        return 0xFFFFFFFFu;
    }
    return static_cast<u32>(v);
}

const cJSON *number(const cJSON *obj, const char *name)
{
    const cJSON *n = cJSON_GetObjectItemCaseSensitive(obj, name);
    return cJSON_IsNumber(n) ? n : nullptr;
}

// A command's members and end time. ok() only when every member named is a
// number and the end lies ahead; otherwise rc is the command's result
// (missing members: no answer; an end not ahead: refused).
struct Request {
    const cJSON *value = nullptr;  // "level" or "port", when asked for
    u32 end = 0;
    u32 now = 0;
    i32 rc = OPRT_OK;
    bool ok() const { return rc == OPRT_OK; }
};

Request request(const cJSON *inner, const char *kind, const char *member, const char *missing)
{
    Request r;
    const cJSON *ts = number(inner, "ts");
    r.value = member != nullptr ? number(inner, member) : nullptr;
    if (ts == nullptr || (member != nullptr && r.value == nullptr)) {
        PR_ERR("%s", missing);
        r.rc = kMissingMember;
        return r;
    }
    r.end = as_u32(ts);
    r.now = uni_time_get_posix();
    if (!(r.now < r.end)) {
        PR_ERR("eff:%u <= curr:%u . time invalid", r.end, r.now);
        answer(kind, false);
        r.rc = OPRT_COM_ERROR;
    }
    return r;
}

i32 local_log(const cJSON *inner)
{
    const Request r = request(inner, kLocal, "level", "level ts not in json");
    if (!r.ok()) {
        return r.rc;
    }
    const i32 want = r.value->valueint;
    if (want < LOG_LEVEL_ERR || want > LOG_LEVEL_TRACE) {
        PR_ERR("log level invalid:%d", want);
        answer(kLocal, false);
        return OPRT_INVALID_PARM;
    }
    vexo::MutexGuard lock(service_lock());
    if (g_state.saved_level == -1) {
        u32 current = 0;
        (void)GetLogManageAttr(&current);
        g_state.saved_level = static_cast<i32>(current);
        PR_NOTICE("get default log level:%d", g_state.saved_level);
    }
    (void)SetLogManageAttr(want);
    PR_NOTICE("set log level:%d eff:%u curr:%u", want, r.end, r.now);
    (void)arm(g_state.level, r.end, r.now);
    answer(kLocal, true);
    return OPRT_OK;
}

i32 open_udp_locked()
{
    i32 fd = g_udp_fd.load(std::memory_order_acquire);
    if (fd >= 0) {
        PR_DEBUG("udp log fd is opened. %d", fd);
        return fd;
    }
    fd = vexo_hal_net_socket_create(PROTOCOL_UDP);
    if (fd < 0) {
        PR_ERR("open udp log fd fail:%d", fd);
        return fd;
    }
    if (vexo_hal_net_set_boardcast(fd) != OPRT_OK || vexo_hal_net_set_block(fd, false) != OPRT_OK) {
        PR_ERR("udp log fd options fail");
        vexo_hal_net_close(fd);
        return -1;
    }
    (void)vexo_hal_net_set_cloexec(fd);
    PR_DEBUG("open udp log fd:%d", fd);
    g_udp_fd.store(fd, std::memory_order_release);
    return fd;
}

i32 lan_log(const cJSON *inner)
{
    const Request r = request(inner, kLanTerm, "port", "port ts not in json");
    if (!r.ok()) {
        return r.rc;
    }
    vexo::MutexGuard lock(service_lock());
    const u16 to = static_cast<u16>(static_cast<u32>(r.value->valueint));
    PR_NOTICE("udp log port:%d eff:%u curr:%u", to, r.end, r.now);
    g_udp_port.store(to, std::memory_order_release);
    // A failed socket leaves the term dropping every line until the end.
    (void)open_udp_locked();
    (void)AddOutputTerm(kLanTerm, lan_sink);
    (void)arm(g_state.lan, r.end, r.now);
    answer(kLanTerm, true);
    return OPRT_OK;
}

i32 mqtt_log(const cJSON *inner)
{
    const Request r = request(inner, kMqttTerm, nullptr, "ts not in json");
    if (!r.ok()) {
        return r.rc;
    }
    vexo::MutexGuard lock(service_lock());
    PR_NOTICE("mqtt log open eff:%u curr:%u", r.end, r.now);
    // Without its slots the window drops every line until its end.
    if (!ring_prepare()) {
        PR_ERR("no memory for the realtime log ring");
    }
    (void)cmmod_start_tm_msg(g_state.flush, kFlushPeriodMs, TIMER_CYCLE);
    (void)AddOutputTerm(kMqttTerm, mqtt_sink);
    (void)arm(g_state.mqtt, r.end, r.now);
    answer(kMqttTerm, true);
    return OPRT_OK;
}

bool created()
{
    vexo::MutexGuard lock(service_lock());
    return g_state.created;
}

}  // namespace

u32 window_period_ms(u32 end, u32 now)
{
    const u64 ms = (static_cast<u64>(end) - now) * 1000u;
    return static_cast<u32>(ms > kTimerMaxMs ? kTimerMaxMs : ms);
}

i32 windows_create()
{
    (void)ring_lock();
    vexo::MutexGuard lock(service_lock());
    if (g_state.created) {
        return OPRT_OK;
    }
    struct {
        tm_msg_s **tm;
        timer_msg_cb cb;
    } const timers[] = {{&g_state.level.tm, level_end},
                        {&g_state.lan.tm, lan_end},
                        {&g_state.mqtt.tm, mqtt_end},
                        {&g_state.flush, flush_ring}};
    for (const auto &t : timers) {
        const i32 rc = cmmod_cr_tm_msg_hand(t.cb, nullptr, t.tm);
        if (rc != OPRT_OK) {
            PR_ERR("ret:%d", rc);
            for (const auto &u : timers) {
                cmmod_release_tm_msg(*u.tm);
                *u.tm = nullptr;
            }
            return rc;
        }
    }
    g_state.saved_level = -1;
    g_state.created = true;
    return OPRT_OK;
}

void windows_release()
{
    State old;
    {
        vexo::MutexGuard lock(service_lock());
        if (!g_state.created) {
            return;
        }
        close_lan_locked();
        close_mqtt_locked();
        if (g_state.saved_level != -1) {
            (void)SetLogManageAttr(g_state.saved_level);
        }
        old = g_state;
        g_state = State{};
    }
    // Outside the lock: a release waits for a running expiry, which takes it.
    for (tm_msg_s *tm : {old.level.tm, old.lan.tm, old.mqtt.tm, old.flush}) {
        cmmod_release_tm_msg(tm);
    }
}

u32 ring_dropped_for_test()
{
    return g_ring.dropped.load();
}

bool ring_allocated_for_test()
{
    vexo::MutexGuard lock(ring_lock());
    return g_ring.slots != nullptr;
}

i32 udp_fd_for_test()
{
    return g_udp_fd.load();
}

}  // namespace vexo::online_log

using namespace vexo::online_log;

VEXO_API i32 online_log_proc_mqtt_log_config(cJSON *root)
{
    if (root == nullptr) {
        PR_ERR("input invalid");
        return OPRT_INVALID_PARM;
    }
    const cJSON *data = cJSON_GetObjectItemCaseSensitive(root, "data");
    const cJSON *type = cJSON_GetObjectItemCaseSensitive(data, "reqType");
    if (!cJSON_IsString(type) || type->valuestring == nullptr) {
        PR_ERR("reqType not in json");
        return kMissingMember;
    }
    const char *kind = type->valuestring;
    i32 (*handle)(const cJSON *) = nullptr;
    if (strcmp(kind, kLocal) == 0) {
        handle = local_log;
    } else if (strcmp(kind, kLanTerm) == 0) {
        handle = lan_log;
    } else if (strcmp(kind, kMqttTerm) == 0) {
        handle = mqtt_log;
    } else {
        (void)online_log_mqtt_response("not support");
        return OPRT_OK;
    }
    const cJSON *inner = cJSON_GetObjectItemCaseSensitive(data, "data");
    if (!cJSON_IsObject(inner)) {
        PR_ERR("data not in json");
        return kMissingMember;
    }
    if (!created()) {
        PR_ERR("online log not init");
        return OPRT_COM_ERROR;
    }
    return handle(inner);
}
