// The clock. The current time is the time of the last set plus the ticks
// since then, so reads never accumulate error. A 32-bit tick counter wraps
// every 2^32 ticks; any decrease of the count is taken as such a wrap. The
// clock lock is taken inside the log manager's lock for every log line, so
// nothing here logs or calls out while holding it.
#include "uni_time.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include "lazy_mutex.h"
#include "uni_calendar.h"
#include "uni_log.h"
#include "vexo_guard.h"
#include "vexo_hal.h"

u32 cur_posix_time = 0;

namespace
{

constexpr u64 kWrap = 1ull << 32;
constexpr u32 kSummerShift = 3600;

struct clock_state_s {
    u64 ref_tick;  // tick count at the last set
    u32 sum_cnt;
    sum_zone_s sum[SUM_ZONE_TAB_LMT];
    u64 up_prev_tick;  // uptime: tick count at the previous call
    u64 up_sec_offset;
    u64 up_ms_offset;
};

clock_state_s g_clock{};
std::atomic<bool> g_synced{false};
std::atomic<bool> g_zone_synced{false};  // set by uni_set_time_zone only
std::atomic<bool> g_zone_known{false};   // set by either zone setter
std::atomic<i32> g_zone_offset{TIME_ZONE_UNSET};

std::atomic<bool> g_clock_ready{false};
std::atomic<mutex_handle> g_clock_lock{nullptr};

// Made on first use: timer threads read the uptime, and callers may read the
// clock, before (or while) the base start-up sets the clock up; everything
// they touch is then under this one lock.
mutex_handle clock_lock() { return vexo::lazy_mutex(g_clock_lock); }

u32 base_time()
{
    return __atomic_load_n(&cur_posix_time, __ATOMIC_RELAXED);
}
void set_base_time(u32 t)
{
    __atomic_store_n(&cur_posix_time, t, __ATOMIC_RELAXED);
}

// Milliseconds since the last set; carries a wrap of the tick counter into
// the base time. The caller holds the clock lock.
u64 elapsed_ms_locked()
{
    const u64 now = vexo_hal_get_systemtickcount();
    const u64 ms_per_tick = vexo_hal_get_tickratems();
    if (now < g_clock.ref_tick) {
        if (g_clock.ref_tick <= kWrap) {
            set_base_time(base_time() + static_cast<u32>((kWrap - g_clock.ref_tick) * ms_per_tick / 1000));
            g_clock.ref_tick = 0;
        } else {
            // A 64-bit counter does not wrap; restart from here rather than jump.
            g_clock.ref_tick = now;
        }
    }
    return (now - g_clock.ref_tick) * ms_per_tick;
}

bool in_summer_locked(u32 t)
{
    for (u32 i = 0; i < g_clock.sum_cnt; ++i) {
        if (g_clock.sum[i].start <= t && t <= g_clock.sum[i].end) {
            return true;
        }
    }
    return false;
}

i32 __is_in_sum_zone()
{
    const u32 now = uni_time_get_posix();
    vexo::MutexGuard lock(clock_lock());
    return in_summer_locked(now) ? 1 : 0;
}

// The offset local time adds: none while no zone is known.
i32 zone_offset_for_local_time()
{
    return g_zone_known.load() ? g_zone_offset.load() : 0;
}

}  // namespace

extern "C" {

VEXO_API i32 uni_time_init(void)
{
    const mutex_handle lock = clock_lock();
    if (lock == nullptr) {
        return OPRT_COM_ERROR;
    }
    vexo::MutexGuard guard(lock);
    if (!g_clock_ready.load()) {
        set_base_time(0);
        g_clock.ref_tick = vexo_hal_get_systemtickcount();
        g_clock.sum_cnt = 0;
        g_clock_ready.store(true);
    }
    return OPRT_OK;
}

VEXO_API i32 uni_time_set_posix(u32 seconds, i32 source)
{
    if (source == TIME_SOURCE_CLOUD) {
        g_synced.store(true);
    }
    vexo::MutexGuard lock(clock_lock());
    set_base_time(seconds);
    g_clock.ref_tick = vexo_hal_get_systemtickcount();
    return OPRT_OK;
}

VEXO_API i32 uni_time_set(const posix_tm_s *tm)
{
    if (tm == nullptr) {
        return OPRT_INVALID_PARM;
    }
    if (vexo::validate_date_time(tm) != 0) {
        return OPRT_COM_ERROR;
    }
    return uni_time_set_posix(uni_mktime(tm), TIME_SOURCE_DATE);
}

VEXO_API u32 uni_time_get_posix(void)
{
    vexo::MutexGuard lock(clock_lock());
    const u64 elapsed = elapsed_ms_locked();
    return base_time() + static_cast<u32>(elapsed / 1000);
}

VEXO_API u64 uni_time_get_posix_ms(void)
{
    vexo::MutexGuard lock(clock_lock());
    const u64 elapsed = elapsed_ms_locked();
    return static_cast<u64>(base_time()) * 1000 + elapsed;
}

VEXO_API u32 uni_time_get_posix_ms_remain_tick(void)
{
    vexo::MutexGuard lock(clock_lock());
    return static_cast<u32>(elapsed_ms_locked());
}

VEXO_API u32 uni_time_get_cur_posix(void)
{
    return base_time();
}

VEXO_API i32 uni_time_check_time_sync(void)
{
    return g_synced.load() ? 0 : -1;
}

VEXO_API i32 uni_time_check_time_zone_sync(void)
{
    return g_zone_synced.load() ? 0 : -1;
}

VEXO_API i32 uni_time_get(posix_tm_s *tm)
{
    if (tm == nullptr) {
        return OPRT_INVALID_PARM;
    }
    const u32 now = uni_time_get_posix();
    uni_gmtime_r(&now, tm);
    return OPRT_OK;
}

VEXO_API i32 uni_local_time_get(posix_tm_s *tm)
{
    return uni_local_time_get_custom(0, tm);
}

VEXO_API i32 uni_local_time_get_custom(u32 seconds, posix_tm_s *tm)
{
    if (tm == nullptr) {
        return OPRT_INVALID_PARM;
    }
    u32 local =
        (seconds == 0 ? uni_time_get_posix() : seconds) + static_cast<u32>(zone_offset_for_local_time());
    if (__is_in_sum_zone() != 0) {
        local += kSummerShift;
    }
    uni_gmtime_r(&local, tm);
    return OPRT_OK;
}

VEXO_API i32 uni_sum_time_get(posix_tm_s *tm)
{
    if (tm == nullptr) {
        return OPRT_INVALID_PARM;
    }
    const u32 now = uni_sum_time_get_posix();
    uni_gmtime_r(&now, tm);
    return OPRT_OK;
}

VEXO_API u32 uni_sum_time_get_posix(void)
{
    const u32 now = uni_time_get_posix();
    vexo::MutexGuard lock(clock_lock());
    return in_summer_locked(now) ? now + kSummerShift : now;
}

VEXO_API i32 uni_is_in_sum_zone(u32 seconds)
{
    vexo::MutexGuard lock(clock_lock());
    return in_summer_locked(seconds) ? 1 : 0;
}

VEXO_API void uni_set_sum_zone_tbl(const sum_zone_s *zones, u32 cnt)
{
    vexo::MutexGuard lock(clock_lock());
    if (zones == nullptr || cnt == 0) {
        g_clock.sum_cnt = 0;
        return;
    }
    g_clock.sum_cnt = cnt > SUM_ZONE_TAB_LMT ? SUM_ZONE_TAB_LMT : cnt;
    memcpy(g_clock.sum, zones, g_clock.sum_cnt * sizeof(sum_zone_s));
}

VEXO_API i32 uni_set_time_zone(const char *time_zone)
{
    if (time_zone == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // The sign is expected as the first character; with one the numbers
    // follow it, without one they start at once.
    const bool negative = strchr(time_zone, '+') == nullptr && strchr(time_zone, '-') != nullptr;
    const bool has_sign = strchr(time_zone, '+') != nullptr || negative;
    int hours = 0;
    int minutes = 0;
    const int num = sscanf(has_sign ? time_zone + 1 : time_zone, "%d:%d", &hours, &minutes);
    if (num != 2) {
        PR_ERR("sscanf err,num:%d", num);
        PR_ERR("get time zone err:%d", OPRT_INVALID_PARM);
        return OPRT_INVALID_PARM;
    }
    // Computed wide so that absurd numbers wrap instead of overflowing.
    const i64 offset = (static_cast<i64>(hours) * 60 + minutes) * 60;
    g_zone_offset.store(static_cast<i32>(negative ? -offset : offset));
    g_zone_known.store(true);
    g_zone_synced.store(true);
    return OPRT_OK;
}

VEXO_API i32 uni_get_time_zone_seconds(i32 *seconds)
{
    if (seconds == nullptr) {
        return OPRT_INVALID_PARM;
    }
    *seconds = g_zone_offset.load();
    return OPRT_OK;
}

VEXO_API i32 uni_set_time_zone_seconds(i32 seconds)
{
    g_zone_offset.store(seconds);
    g_zone_known.store(true);
    return OPRT_OK;
}

VEXO_API i32 uni_get_system_time(u32 *seconds, u32 *ms)
{
    const mutex_handle lock = clock_lock();
    if (lock != nullptr) {
        vexo_hal_mutex_lock(lock);
    }
    const u64 now = vexo_hal_get_systemtickcount();
    const u64 ms_per_tick = vexo_hal_get_tickratems();
    const u64 prev = g_clock.up_prev_tick;
    const bool wrapped = now < prev;
    if (wrapped) {
        g_clock.up_sec_offset += kWrap * ms_per_tick / 1000;
        g_clock.up_ms_offset += kWrap * ms_per_tick % 1000;
    }
    const u64 total_ms = now * ms_per_tick + g_clock.up_ms_offset;
    g_clock.up_prev_tick = now;
    const u64 sec = total_ms / 1000 + g_clock.up_sec_offset;
    const i32 rc = lock != nullptr ? vexo_hal_mutex_unlock(lock) : OPRT_OK;
    if (wrapped) {
        PR_NOTICE("recycle!! last_tick:0x%x curr_tick:0x%x", static_cast<u32>(prev), static_cast<u32>(now));
    }
    if (seconds != nullptr) {
        *seconds = static_cast<u32>(sec);
    }
    if (ms != nullptr) {
        *ms = static_cast<u32>(total_ms % 1000);
    }
    return rc;
}

}  // extern "C"
