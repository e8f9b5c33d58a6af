// The transporter's session: transportees under one mutex, the hop list
// from the station scan, and the hop and dwell-end ticks on "sys_timer".
#include "wifi_netcfg_frame_transporter.h"

#include <atomic>
#include <string.h>

#include "logged_lock.h"
#include "mem_pool.h"
#include "sys_timer.h"
#include "time_queue_internal.h"
#include "uni_log.h"
#include "vexo_hal.h"
#include "wf_basic_intf.h"

namespace
{

// The dwell end comes 60 ms after arriving on a channel, which leaves about 50 ms before the next
// 110 ms hop tick.
constexpr u32 kHopMs = 110;
constexpr u32 kDwellEndMs = 60;
constexpr u8 kStarted = 1;
constexpr u8 kStopped = 2;
// Returned by the start, lock and stop calls when there is no session or the hop timer is not
// running.
constexpr i32 kNotHopping = -23;

// One registered transportee, with its callbacks held by value. The state is kStopped from
// registration until t_start, and one stopped entry is enough to hold back the hop tick for all.
struct Entry {
    Entry *next;
    u32 type;
    u8 state;
    transportee_s t;
};

// The mutex guards the list, the hop list and the channel lock. Of hops, the first hop_count
// places are in use, at most 14, and index is the current one. The session owns aps until a new
// scan or the uninit releases it. After init, locked changes only through t_lock_channel.
struct Session {
    Entry *head;  // newest first
    mutex_handle mu;
    timer_id hop_timer;
    timer_id dwell_timer;
    u8 index;
    u8 hops[15];
    u8 hop_count;
    u8 locked;
    wifi_ap_info_s *aps;
    u32 ap_count;
    netcfg_transporter_intf_s intf;
};

std::atomic<Session *> g_session{nullptr};

class Locked : public vexo::netcfg::LoggedLock
{
public:
    explicit Locked(Session *s) : LoggedLock(s->mu) {}
};

// The hop timer's running state serves as the sign that
// wifiNetcfgFrameTransporterChannelInitAndStart has succeeded, so that call has to come before
// t_start, t_lock_channel and t_stop_transporter.
bool hopping(Session *s)
{
    if (IsThisSysTimerRun(s->hop_timer) == 0) {
        PR_ERR("timer is not run,wait");
        return false;
    }
    return true;
}

Entry *find(Session *s, u32 type)
{
    for (Entry *e = s->head; e != nullptr; e = e->next) {
        if (e->type == type) {
            return e;
        }
    }
    return nullptr;
}

// A missing callback is skipped and a failing one is only logged, so one transportee's error does
// not keep the others from being called.
void call(transportee_cb cb, void *user_data, u8 channel)
{
    if (cb == nullptr) {
        return;
    }
    const int rc = cb(user_data, channel);
    if (rc != 0) {
        PR_ERR("ret:%d", rc);
    }
}

// A null t is accepted and gives an entry without callbacks. The new entry is stopped, so
// registering while the transporter hops pauses the hop ticks until t_start is called for this
// type as well.
int t_register(u32 type, const transportee_s *t)
{
    PR_DEBUG("----netcfgType:0x%x", type);
    Session *s = g_session.load(std::memory_order_acquire);
    if (s == nullptr) {
        return OPRT_COM_ERROR;
    }
    Locked lock(s);
    if (lock.rc() != 0) {
        return lock.rc();
    }
    if (find(s, type) != nullptr) {
        return OPRT_INVALID_PARM;
    }
    auto *e = static_cast<Entry *>(Malloc(sizeof(Entry)));
    if (e == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    *e = Entry{s->head, type, kStopped, t == nullptr ? transportee_s{} : *t};
    s->head = e;
    return OPRT_OK;
}

int t_start(u32 type)
{
    Session *s = g_session.load(std::memory_order_acquire);
    if (s == nullptr || !hopping(s)) {
        return kNotHopping;
    }
    PR_DEBUG("----start netcfgType:0x%x", type);
    Locked lock(s);
    if (lock.rc() != 0) {
        return lock.rc();
    }
    Entry *e = find(s, type);
    if (e == nullptr) {
        return OPRT_INVALID_PARM;
    }
    e->state = kStarted;
    return OPRT_OK;
}

int t_is_run(u32 type)
{
    Session *s = g_session.load(std::memory_order_acquire);
    if (s == nullptr || IsThisSysTimerRun(s->hop_timer) == 0) {
        return 0;
    }
    Locked lock(s);
    Entry *e = find(s, type);
    return e != nullptr && e->state == kStarted ? 1 : 0;
}

// Works whether or not the hop timer runs, but reports an unknown type as OPRT_INVALID_PARM.
// Removing the only stopped entry lets the hop ticks resume for the rest.
int t_unregister(u32 type)
{
    Session *s = g_session.load(std::memory_order_acquire);
    if (s == nullptr) {
        return OPRT_INVALID_PARM;
    }
    Locked lock(s);
    if (lock.rc() != 0) {
        return lock.rc();
    }
    for (Entry **link = &s->head; *link != nullptr; link = &(*link)->next) {
        if ((*link)->type == type) {
            Entry *gone = *link;
            *link = gone->next;
            Free(gone);
            return OPRT_OK;
        }
    }
    return OPRT_INVALID_PARM;
}

// A nonzero lock_on keeps the radio on its present channel while the hop timer goes on ticking; 0
// lets the next tick hop again. The dwell timer is stopped in both cases, and the next successful
// hop arms it anew.
int t_lock_channel(u8 lock_on)
{
    PR_DEBUG("----lock channel");
    Session *s = g_session.load(std::memory_order_acquire);
    if (s == nullptr || !hopping(s)) {
        return kNotHopping;
    }
    {
        Locked lock(s);
        if (lock.rc() != 0) {
            return lock.rc();
        }
        s->locked = lock_on;
    }
    const i32 rc = sys_stop_timer(s->dwell_timer);
    if (rc != 0) {
        PR_ERR("ret:%d", rc);
    }
    return OPRT_OK;
}

// Marks the entries stopped before stopping the timer, so a hop tick or dwell end that fires in
// between finds nobody to call. Afterwards t_start returns kNotHopping until the channels are set
// up and started again.
int t_stop_transporter()
{
    Session *s = g_session.load(std::memory_order_acquire);
    if (s == nullptr || !hopping(s)) {
        return kNotHopping;
    }
    PR_DEBUG("----stop netcfgType");
    {
        Locked lock(s);
        if (lock.rc() != 0) {
            return lock.rc();
        }
        for (Entry *e = s->head; e != nullptr; e = e->next) {
            e->state = kStopped;
        }
    }
    const i32 rc = sys_stop_timer(s->hop_timer);
    if (rc != 0) {
        PR_ERR("ret:%d", rc);
    }
    return OPRT_OK;
}

// Lends the session's own scan list. The caller must not release it, and the pointer goes stale at
// the next channel setup or at the uninit. Without a scan result it gives null and 0.
int t_get_ap_info(wifi_ap_info_s **list_out, u32 *count_out)
{
    Session *s = g_session.load(std::memory_order_acquire);
    if (s == nullptr || list_out == nullptr || count_out == nullptr) {
        return OPRT_INVALID_PARM;
    }
    *list_out = s->aps;
    *count_out = s->ap_count;
    return OPRT_OK;
}

void transporter_timer_callback(timer_id, void *arg)
{
    auto *s = static_cast<Session *>(arg);
    // This check takes the session mutex itself, so it has to come before the lock below. It lets
    // the tick through only when at least one transportee exists and none is stopped.
    if (!wifiNetcfgFrameTransporterHasTransportee()) {
        return;
    }
    {
        Locked lock(s);
        if (lock.rc() != 0) {
            return;
        }
        // Stays 0 while the channel is locked, so the callbacks still run on each tick but are
        // told 0 instead of a channel number.
        u8 channel = 0;
        if (s->locked == 0) {
            // Steps to the next place and wraps around: with 14 hops, index 13 gives 14 % 14 = 0,
            // back to the first channel. The inner test avoids a division by zero on an empty
            // list.
            s->index = static_cast<u8>((s->index + 1) % (s->hop_count == 0 ? 1 : s->hop_count));
            channel = s->hops[s->index];
            const i32 rc = wf_set_cur_channel(channel);
            // A failed channel change ends the tick without telling anyone. The index has already
            // moved on, so the next tick tries the following channel.
            if (rc != 0) {
                PR_ERR("wf_set_chan[%d] err:%d", channel, rc);
                return;
            }
            // The dwell counts from the arrival, and is armed before anyone
            // hears of it. The queue runs callbacks without its own lock, so
            // taking it under the session's is safe.
            const i32 trc = sys_start_timer(s->dwell_timer, kDwellEndMs, TIMER_ONCE);
            if (trc != 0) {
                PR_ERR("ret:%d", trc);
            }
        }
        // Runs with the mutex held, so callbacks must not call back into functions that lock the
        // session. Each started transportee gets hop_cb first and then channel_cb, both with the
        // same channel.
        for (Entry *e = s->head; e != nullptr; e = e->next) {
            if (e->state == kStarted) {
                call(e->t.hop_cb, e->t.user_data, channel);
                call(e->t.channel_cb, e->t.user_data, channel);
            }
        }
    }
}

void transporter_once_timer_callback(timer_id, void *arg)
{
    auto *s = static_cast<Session *>(arg);
    Locked lock(s);
    if (lock.rc() != 0) {
        return;
    }
    for (Entry *e = s->head; e != nullptr; e = e->next) {
        // The lock test matters for a dwell end that had already fired when t_lock_channel stopped
        // the timer: it waits for the mutex and then finds the channel locked. The 0 passed on is
        // not a channel.
        if (s->locked == 0 && e->state == kStarted) {
            call(e->t.dwell_end_cb, e->t.user_data, 0);
        }
    }
}

bool zero_bssid(const u8 *b)
{
    static constexpr u8 kZero[6] = {};
    return memcmp(b, kZero, sizeof(kZero)) == 0;
}

}  // namespace

extern "C" {

// Creates both timers, then the mutex, and publishes the session last. Each failure undoes the
// steps before it. Neither timer is started here, so no tick can run before the mutex exists.
VEXO_API int WifiNetcfgFrameTransporterSessionInit(void)
{
    if (g_session.load(std::memory_order_acquire) != nullptr) {
        return OPRT_OK;
    }
    auto *s = static_cast<Session *>(Malloc(sizeof(Session)));
    if (s == nullptr) {
        PR_ERR("malloc fail");
        return OPRT_MALLOC_FAILED;
    }
    *s = Session{};
    // Filled by position. t_start, t_is_run and t_unregister share one signature, so a wrong order
    // among them would compile unnoticed.
    s->intf = netcfg_transporter_intf_s{t_register,       t_start,           t_is_run,     t_unregister,
                                        t_lock_channel, t_stop_transporter, t_get_ap_info};
    i32 rc = sys_add_timer(transporter_timer_callback, s, &s->hop_timer);
    if (rc != 0) {
        Free(s);
        PR_ERR("add timer for WifiNetcfgFrameTransporterSession failed,ret:%d", rc);
        return rc;
    }
    rc = sys_add_timer(transporter_once_timer_callback, s, &s->dwell_timer);
    if (rc != 0) {
        (void)sys_delete_timer(s->hop_timer);
        Free(s);
        return rc;
    }
    rc = vexo_hal_mutex_create_init(&s->mu);
    if (rc != 0) {
        (void)sys_delete_timer(s->hop_timer);
        (void)sys_delete_timer(s->dwell_timer);
        Free(s);
        return rc;
    }
    g_session.store(s, std::memory_order_release);
    return OPRT_OK;
}

VEXO_API int WifiNetcfgFrameTransporterSessionUninit(void)
{
    Session *s = g_session.load(std::memory_order_acquire);
    if (s == nullptr) {
        return OPRT_OK;
    }
    // The timers go first, and a tick already running ends before they are
    // gone: no tick reaches the session once it is freed. (A tick calls the
    // transportees under the session's mutex, so none of them can tear the
    // transporter down from inside it.)
    vexo::sys_delete_timer_and_wait(s->hop_timer);
    vexo::sys_delete_timer_and_wait(s->dwell_timer);
    i32 rc = vexo_hal_mutex_lock(s->mu);
    if (rc != 0) {
        PR_ERR("ret:%d", rc);
        return rc;
    }
    // The scan list came from the Wi-Fi layer, so it goes back through wf_release_ap and not
    // through Free.
    if (s->aps != nullptr) {
        (void)wf_release_ap(s->aps);
        s->aps = nullptr;
        s->ap_count = 0;
    }
    vexo::netcfg::free_all(s->head);
    g_session.store(nullptr, std::memory_order_release);
    rc = vexo::netcfg::unlock_and_release(s->mu);
    Free(s);
    return OPRT_OK;
}

VEXO_API int destroyWifiNetcfgFrameTransporter(void)
{
    Session *s = g_session.load(std::memory_order_acquire);
    PR_DEBUG("----destroy Transporter,session:%p", static_cast<void *>(s));
    return WifiNetcfgFrameTransporterSessionUninit();
}

VEXO_API netcfg_transporter_intf_s *getWifiNetcfgFrameTransporter(void)
{
    Session *s = g_session.load(std::memory_order_acquire);
    return s == nullptr ? nullptr : &s->intf;
}

// Builds the hop list, tunes to its first channel and starts the cyclic timer. It can be called
// again: the old scan and hop list are dropped first. The mutex is held through the scan, so other
// session calls and ticks wait until the new list is complete.
VEXO_API int wifiNetcfgFrameTransporterChannelInitAndStart(void)
{
    Session *s = g_session.load(std::memory_order_acquire);
    if (s == nullptr) {
        return OPRT_COM_ERROR;
    }
    i32 rc = wf_wk_mode_set(WWM_STATION);
    if (rc != 0) {
        PR_ERR("ret:%d", rc);
        return rc;
    }
    {
        Locked lock(s);
        if (lock.rc() != 0) {
            return lock.rc();
        }
        memset(s->hops, 0, sizeof(s->hops));
        s->hop_count = 0;
        if (s->aps != nullptr) {
            (void)wf_release_ap(s->aps);
            s->aps = nullptr;
            s->ap_count = 0;
        }
        wifi_ap_info_s *aps = nullptr;
        u32 n = 0;
        // A failed or empty scan is not an error; the hop list then falls back to channels 1 to
        // 14.
        if (wf_all_ap_scan(&aps, &n) == 0 && aps != nullptr) {
            s->aps = aps;
            s->ap_count = n;
        }
        if (s->aps == nullptr || s->ap_count == 0) {
            for (u8 ch = 1; ch <= 14; ++ch) {
                s->hops[s->hop_count++] = ch;
            }
        } else {
            PR_DEBUG("sta search all ap and num: %d", s->ap_count);
            for (u32 i = 0; i < s->ap_count; ++i) {
                const wifi_ap_info_s &ap = s->aps[i];
                const u8 *b = ap.bssid;
                // Only channels 1 to 14 with a nonzero bssid are usable. Other entries are skipped
                // here but stay in the list that t_get_ap_info returns.
                if (ap.channel == 0 || ap.channel >= 15 || zero_bssid(b)) {
                    PR_DEBUG("index:%d invaild param, channel:%d, bssid:%02x-%02x-%02x-%02x-%02x-%02x", i,
                             ap.channel, b[0], b[1], b[2], b[3], b[4], b[5]);
                    continue;
                }
                PR_DEBUG("channel:%02d bssid:%02x-%02x-%02x-%02x-%02x-%02x rssi:%3d ssid:%s", ap.channel, b[0], b[1],
                         b[2], b[3], b[4], b[5], ap.rssi, ap.ssid);
                // Adds each channel once, in scan order: access points on 6, 1, 6, 11 give the
                // hops 6, 1, 11. The search covers only the places in use, so the zeroed rest of
                // the array is not examined.
                if (memchr(s->hops, ap.channel, s->hop_count) == nullptr && s->hop_count < 14) {
                    s->hops[s->hop_count++] = ap.channel;
                }
            }
            // Only unusable access points: hop over every channel.
            if (s->hop_count == 0) {
                for (u8 ch = 1; ch <= 14; ++ch) {
                    s->hops[s->hop_count++] = ch;
                }
            }
        }
        // The first channel is tuned here without telling the transportees. The first tick, 110 ms
        // later, moves to hops[1], or back to hops[0] when there is only one channel.
        s->index = 0;
        rc = wf_set_cur_channel(s->hops[0]);
        if (rc != 0) {
            PR_ERR("ret:%d", rc);
            return rc;
        }
    }
    rc = sys_start_timer(s->hop_timer, kHopMs, TIMER_CYCLE);
    if (rc != 0) {
        PR_ERR("ret:%d", rc);
    }
    return rc;
}

// True only when the hop timer runs, the list is not empty and no entry is stopped. With two
// registered and one started it returns false, which holds the hop tick back for both. It takes
// the mutex, so it must not be called with the session locked.
VEXO_API bool wifiNetcfgFrameTransporterHasTransportee(void)
{
    Session *s = g_session.load(std::memory_order_acquire);
    if (s == nullptr) {
        return false;
    }
    if (IsThisSysTimerRun(s->hop_timer) == 0) {
        PR_ERR("timer is not run,wait");
        return false;
    }
    Locked lock(s);
    if (lock.rc() != 0 || s->head == nullptr) {
        return false;
    }
    for (Entry *e = s->head; e != nullptr; e = e->next) {
        if (e->state == kStopped) {
            PR_DEBUG("netcfg[0x%x] NOT started", e->type);
            return false;
        }
    }
    return true;
}

// Counts the registered transportees, started or not, and gives 0 without a session.
VEXO_API int getListCount(void)
{
    Session *s = g_session.load(std::memory_order_acquire);
    if (s == nullptr) {
        return 0;
    }
    Locked lock(s);
    int n = 0;
    for (Entry *e = s->head; e != nullptr; e = e->next) {
        ++n;
    }
    return n;
}

}  // extern "C"
