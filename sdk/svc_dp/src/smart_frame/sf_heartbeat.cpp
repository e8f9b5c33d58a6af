// The sub-device heartbeat: a thread that asks the host to poll one bound
// sub-device at a time, counts the polls that stay unanswered and hands
// lost devices to the online report; offline devices are polled with a
// growing back-off.
//
// The thread holds the device mutex while it walks the registry and lets go
// of it for every sleep and every host call; the cursor is only compared
// with the list's records after that, never read, so a device unbound
// meanwhile ends the pass instead of being touched. ol_mutex is taken
// inside the device mutex for the heartbeat fields.
#include <string.h>

#include <atomic>

#include "sf_priv.h"
#include "sys_timer.h"
#include "uni_log.h"
#include "uni_module.h"
#include "uni_time.h"
#include "vexo_guard.h"
#include "vexo_hal.h"

using namespace vexo::sf;

namespace
{

constexpr u32 kMinTimeoutS = 60;
constexpr i32 kNotRegistered = -6;
constexpr u32 kNoHeartbeat = 0xFFFFFFFFu;
constexpr u32 kInitedPollMs = 3000;
constexpr u32 kFirstQueryDelayMs = 30000;
constexpr u32 kPauseCheckMs = 3000;
constexpr u32 kIdleMs = 5000;
constexpr u32 kIntervalEveryMs = 6000;
constexpr u32 kOlReportMs = 300;
constexpr u32 kSpacingStepMs = 200;
constexpr u32 kSpacingSteps = 5;
constexpr u32 kBusyRecords = 10;
constexpr u32 kRecentS = 10;
constexpr u32 kOfflineFreeQueries = 3;
constexpr char kNeedInit[] = "sf_sys_mag_hb_init need init";

std::atomic<bool> thread_started{false};
std::atomic<u32> sleeping_ms{0};
std::atomic<u32> sleep_count{0};

template <typename T>
T load(const T &field)
{
    return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}
template <typename T>
void store(T &field, T value)
{
    __atomic_store_n(&field, value, __ATOMIC_RELEASE);
}

bool hb_ready()
{
    return load(sf_cntl_ref().hb_enable) == 1;
}

u32 random_below(u32 range)
{
    return vexo_hal_get_random_data(range);
}

// Seconds until the next query of an offline device, by its new count.
u32 offline_backoff_s(u32 off_cnt)
{
    if (off_cnt <= 5) {
        return 60 + random_below(30);
    }
    if (off_cnt <= 8) {
        return 180 + random_below(30);
    }
    const u32 base = off_cnt <= 14 ? 1800 : 3600;
    return base + 60 * random_below(10) + random_below(30);
}

// Sleeps on the system-timer clock, so that the heartbeat follows the same
// uptime as every other timer of the library.
class TickSleeper
{
   public:
    TickSleeper()
    {
        if (vexo_hal_semaphore_create_init(&sem_, 0, 1) != 0) {
            sem_ = nullptr;
        } else if (sys_add_timer(wake, sem_, &timer_) != 0) {
            timer_ = 0;
        }
    }
    ~TickSleeper()
    {
        if (timer_ != 0) {
            sys_delete_timer(timer_);
        }
        if (sem_ != nullptr) {
            vexo_hal_semaphore_release(sem_);
        }
    }
    TickSleeper(const TickSleeper &) = delete;
    TickSleeper &operator=(const TickSleeper &) = delete;

    void sleep(u32 ms)
    {
        if (timer_ == 0 || sys_start_timer(timer_, ms, TIMER_ONCE) != 0) {
            vexo_hal_system_sleep(ms);
            return;
        }
        sleeping_ms.store(ms);
        sleep_count.fetch_add(1);
        vexo_hal_semaphore_wait(sem_);
        sleeping_ms.store(0);
    }

   private:
    static void wake(timer_id, void *arg) { vexo_hal_semaphore_post(static_cast<sem_handle>(arg)); }

    sem_handle sem_ = nullptr;
    timer_id timer_ = 0;
};

bool counts_for_heartbeat(const dev_cntl_s *d)
{
    return d->dev_if.tp != 0 && d->deleted == 0 && d->dev_if.bind == 1;
}

// Marks every bound sub-device for the first online report after start.
// Device mutex taken here.
void __first_fresh_all_dev_ol_stat()
{
    RegLock lock;
    for (dev_cntl_s *d = get_gw_cntl()->dev_list; d != nullptr; d = d->next) {
        if (!counts_for_heartbeat(d)) {
            continue;
        }
        {
            vexo::MutexGuard ol(sf_cntl_ref().ol_mutex);
            d->online_sync = 0;
        }
        __sf_dev_ol_stat_update(d, d->dev_if.tp == 1 && d->dev_if.sub_tp == 1 ? 0 : 1);
    }
}

// Counts the devices to query, times out silent no-query devices and sets
// the pause between two devices. Device mutex held.
void _heartbeat_check_update_heartbeat_interval(u32 *last_active_num)
{
    sf_cntl_s &sf = sf_cntl_ref();
    const u32 now = sf_uptime_s();
    u32 count = 0;
    for (dev_cntl_s *d = get_gw_cntl()->dev_list; d != nullptr; d = d->next) {
        if (!counts_for_heartbeat(d)) {
            continue;
        }
        bool timed_out = false;
        {
            vexo::MutexGuard ol(sf.ol_mutex);
            if (d->hb_timeout == kNoHeartbeat) {
                continue;
            }
            if (d->hb_no_query != 1) {
                ++count;
                continue;
            }
            timed_out = d->online == 1 && now - d->last_hb_time >= d->hb_timeout;
        }
        if (timed_out) {
            __sf_dev_ol_stat_update(d, 0);
        }
    }
    u32 interval = count < 10 ? 10000 / (count + 1) : 1000;
    const u32 min_interval = load(sf.hb_min_interval);
    if (interval < min_interval) {
        interval = min_interval;
    }
    store(sf.hb_interval, interval);
    if (count != *last_active_num) {
        PR_NOTICE("Heartbeat: dev num:%d, interval:%u, min_interval:%u, num:%u.", get_gw_cntl()->dev_num,
                  interval, min_interval, count);
        *last_active_num = count;
    }
}

// Keeps a query at least the minimum spacing after the last command or
// query handed to the host, waiting at most five steps.
void _hearbeat_send(TickSleeper &sleeper, sf_hb_send_cb cb, const char *dev_id)
{
    if (dev_id == nullptr) {
        PR_ERR("Para null");
        return;
    }
    const u32 min_interval = load(sf_cntl_ref().hb_min_interval);
    auto last_cmd = [] {
        gw_cntl_lock();
        const u32 t = get_gw_cntl()->app_cmd_time_ms;
        gw_cntl_unlock();
        return t;
    };
    u32 now = static_cast<u32>(sys_ms());
    for (u32 i = 0; i < kSpacingSteps && now - last_cmd() < min_interval; ++i) {
        sleeper.sleep(kSpacingStepMs);
        now = static_cast<u32>(sys_ms());
    }
    cb(dev_id);
    gw_cntl_lock();
    get_gw_cntl()->app_cmd_time_ms = now;
    gw_cntl_unlock();
}

// What a visit of one device decided.
struct Visit {
    bool skip = false;
    bool query = false;
    bool noted = false;
};

// Steps e to g of a visit: skip, count a miss, decide the query. Device
// mutex held; ol_mutex taken here.
Visit visit(dev_cntl_s *d, u32 now, LostDevices &lost)
{
    Visit v;
    const bool busy = static_cast<u32>(get_gw_cntl()->dev_num) >= kBusyRecords;
    vexo::MutexGuard ol(sf_cntl_ref().ol_mutex);
    if (d->dev_if.tp == 0 || d->hb_timeout == kNoHeartbeat || d->hb_no_query == 1 ||
        static_cast<i32>(now - d->last_hb_time) <= 0 || (busy && now - d->last_hb_time <= kRecentS)) {
        v.skip = true;
        return v;
    }
    ++d->hb_miss_cnt;
    if (d->hb_miss_cnt >= d->hb_miss_max && d->online == 1) {
        lost.note(now);
        v.noted = true;
        if (d->hb_miss_cnt == d->hb_miss_max) {
            d->hb_miss_t = now;
        }
    }
    if (d->online == 1) {
        v.query = true;
    } else if (d->hb_off_cnt < kOfflineFreeQueries) {
        v.query = true;
        ++d->hb_off_cnt;
        v.noted = true;
    } else if (static_cast<i32>(d->hb_off_next_t - now) < 0) {
        v.query = true;
        ++d->hb_off_cnt;
        d->hb_off_next_t = now + offline_backoff_s(d->hb_off_cnt);
        v.noted = true;
    }
    return v;
}

void heartbeat_qeury_process(void *)
{
    sf_cntl_s &sf = sf_cntl_ref();
    TickSleeper sleeper;
    while (gw_cntl_get_flag(GW_FLAG_INITED) != 1) {
        sleeper.sleep(kInitedPollMs);
    }
    __first_fresh_all_dev_ol_stat();
    sleeper.sleep(kFirstQueryDelayMs);
    if (load(sf.hb_send_cb) == nullptr) {
        PR_WARN("hb_send_cb null");
        return;
    }

    LostDevices lost;
    u32 last_active_num = 0;
    u64 last_interval_ms = 0;
    bool interval_done = false;
    bool pass_processed = true;
    u32 pause_checks = 0;
    dev_cntl_s *cursor = nullptr;
    gw_dev_lock();
    for (;;) {
        while (load(sf.hb_pause) == 1) {
            gw_dev_unlock();
            if (++pause_checks % 10 == 0) {
                PR_NOTICE("heart query stop");
            }
            sleeper.sleep(kPauseCheckMs);
            gw_dev_lock();
        }
        if (!interval_done || sys_ms() - last_interval_ms >= kIntervalEveryMs) {
            _heartbeat_check_update_heartbeat_interval(&last_active_num);
            last_interval_ms = sys_ms();
            interval_done = true;
        }
        if (lost.take(sf_uptime_s())) {
            cmmod_start_tm_msg(sf.tm_ol_sync, kOlReportMs, TIMER_ONCE);
        }
        if (cursor == nullptr) {
            // A new pass; one that queried nobody is followed by a pause,
            // so a registry of skipped devices is not spun through.
            if (!pass_processed) {
                gw_dev_unlock();
                sleeper.sleep(kIdleMs);
                gw_dev_lock();
                pass_processed = true;
                continue;
            }
            pass_processed = false;
            gw_dev_traversal_unlock(0, &cursor);
            if (cursor == nullptr) {
                gw_dev_unlock();
                sleeper.sleep(kIdleMs);
                gw_dev_lock();
                pass_processed = true;
                continue;
            }
        }
        const u32 now = sf_uptime_s();
        const Visit v = visit(cursor, now, lost);
        if (v.skip) {
            gw_dev_traversal_unlock(0, &cursor);
            continue;
        }
        char id[sizeof(cursor->dev_if.id)];
        memcpy(id, cursor->dev_if.id, sizeof(id));
        id[sizeof(id) - 1] = '\0';
        gw_dev_unlock();
        if (v.query) {
            sf_hb_send_cb cb = load(sf.hb_send_cb);
            if (cb != nullptr) {
                _hearbeat_send(sleeper, cb, id);
            }
            if (v.noted) {
                PR_NOTICE("Heartbeat query dev:%s.", id);
            }
        }
        sleeper.sleep(load(sf.hb_interval));
        gw_dev_lock();
        pass_processed = true;
        gw_dev_traversal_unlock(0, &cursor);
    }
}

bool timeout_args_ok(const char *dev_id, u32 hb_timeout_s)
{
    if (dev_id == nullptr || hb_timeout_s < kMinTimeoutS) {
        PR_ERR("dev_id null or hb_timeout[%d] must >%d", static_cast<i32>(hb_timeout_s), kMinTimeoutS);
        return false;
    }
    return true;
}

}  // namespace

u32 sf_uptime_s()
{
    u32 s = 0;
    uni_get_system_time(&s, nullptr);
    return s;
}

u32 sf_hb_sleeping_ms()
{
    return sleeping_ms.load();
}

u32 sf_hb_sleep_count()
{
    return sleep_count.load();
}

VEXO_API i32 heartbeat_init(void)
{
    sf_cntl_s &sf = sf_cntl_ref();
    if (load(sf.hb_enable) != 1) {
        return -1;
    }
    if (thread_started.exchange(true)) {
        return 0;
    }
    const thrd_param_s param{2048, 3, "heartbeat"};
    THRD_HANDLE thrd = nullptr;
    const i32 rc = CreateAndStart(&thrd, nullptr, nullptr, heartbeat_qeury_process, nullptr, &param);
    if (rc != 0) {
        PR_ERR("start thread fail:%d", rc);
        thread_started.store(false);
        return rc;
    }
    store(sf.hb_thrd, thrd);
    return 0;
}

VEXO_API i32 sf_sys_mag_hb_init(sf_hb_send_cb cb, u32 min_interval_ms)
{
    sf_cntl_s &sf = sf_cntl_ref();
    store(sf.hb_send_cb, cb);
    store(sf.hb_min_interval, min_interval_ms);
    store(sf.hb_pause, 0u);
    store(sf.hb_enable, 1u);
    heartbeat_init();
    return 0;
}

VEXO_API i32 sf_set_dev_hb_timeout(const char *dev_id, u32 hb_timeout_s, u32 max_miss)
{
    if (!timeout_args_ok(dev_id, hb_timeout_s)) {
        return -2;
    }
    if (!hb_ready()) {
        PR_ERR("%s", kNeedInit);
        return -1;
    }
    if (is_gw_id(dev_id)) {
        return -1;
    }
    DevRef dev(dev_id);
    if (!dev) {
        return -1;
    }
    const u32 next = sf_uptime_s() + random_below(15);
    RegLock lock;
    vexo::MutexGuard ol(sf_cntl_ref().ol_mutex);
    dev->hb_timeout = hb_timeout_s;
    dev->hb_next_t = next;
    dev->hb_miss_max = max_miss;
    return 0;
}

VEXO_API i32 sf_set_dev_hb_cfg(const char *dev_id, u32 hb_timeout_s, u32 max_miss, i32 no_query)
{
    if (!timeout_args_ok(dev_id, hb_timeout_s)) {
        return -2;
    }
    if (is_gw_id(dev_id)) {
        return -1;
    }
    {
        DevRef dev(dev_id);
        if (!dev) {
            return -1;
        }
        RegLock lock;
        vexo::MutexGuard ol(sf_cntl_ref().ol_mutex);
        dev->hb_no_query = static_cast<u32>(no_query);
    }
    return sf_set_dev_hb_timeout(dev_id, hb_timeout_s, max_miss);
}

VEXO_API i32 sf_refresh_dev_hb(const char *dev_id)
{
    if (!hb_ready()) {
        PR_ERR("%s", kNeedInit);
        return -1;
    }
    if (is_gw_id(dev_id)) {
        return -1;
    }
    DevRef dev(dev_id);
    if (!dev) {
        return kNotRegistered;
    }
    sf_cntl_s &sf = sf_cntl_ref();
    const u32 now = sf_uptime_s();
    const u32 jitter = random_below(10);
    RegLock lock;
    if (dev->dev_if.bind == 0) {
        PR_ERR("device not bind");
        return OPRT_SF_DEV_NOT_BIND;
    }
    bool report = false;
    {
        vexo::MutexGuard ol(sf.ol_mutex);
        if (dev->online != 1) {
            dev->online = 1;
            dev->online_sync = 0;
        }
        // An answer clears the misses whatever the device's time-out: a
        // device never configured is polled all the same and must not be
        // counted lost while it answers.
        dev->hb_miss_cnt = 0;
        dev->hb_off_next_t = 0;
        dev->hb_off_cnt = 0;
        if (load(sf.hb_send_cb) != nullptr) {
            dev->last_hb_time = now;
            if (dev->hb_timeout != kNoHeartbeat && dev->hb_timeout != 0) {
                dev->hb_next_t = now + dev->hb_timeout - 20 - jitter;
            }
        }
        report = dev->online_sync == 0;
    }
    if (report) {
        __sf_dev_ol_stat_update(dev.get(), 1);
    }
    return 0;
}

VEXO_API i32 sf_set_hb_status(i32 pause)
{
    if (!hb_ready()) {
        PR_ERR("%s", kNeedInit);
        return -1;
    }
    PR_NOTICE("set_hb_stat:%d.", pause);
    vexo::MutexGuard ol(sf_cntl_ref().ol_mutex);
    store(sf_cntl_ref().hb_pause, static_cast<u32>(pause));
    return 0;
}
