// The frame sniffer's session: a list of users under one mutex, the
// platform callback that hands each frame to the started users, and the
// switch-off that runs at once or on "cmmod" when asked from inside a user.
#include "wifi_netcfg_frame_sniffer.h"

#include <atomic>

#include "mem_pool.h"
#include "uni_log.h"
#include "uni_module.h"
#include "logged_lock.h"
#include "vexo_hal.h"
#include "wf_basic_intf.h"

namespace
{

// One registered user, allocated in user_register and freed in user_unregister or with the
// session. The started flag is 0 at first, so registering alone brings no frames. The cb and
// user_data are copied from the caller's struct, which need not outlive the call.
struct UserEntry {
    UserEntry *next;
    u32 type;
    u8 started;
    sniffer_user_cb cb;
    void *user_data;
};

// The mutex guards the list and the started flags. The intf table sits inside the session, so a
// pointer to it dies with the session, and off_msg is the id under which the deferred switch-off
// is posted.
struct Session {
    UserEntry *head;  // newest first
    mutex_handle mu;
    msg_id off_msg;
    netcfg_sniffer_intf_s intf;
};

// Read by the platform's sniffer thread and the Wi-Fi layer without the
// session's mutex, so the pointer itself is atomic.
std::atomic<Session *> g_session{nullptr};


// The flag is a plain byte in the interface struct, so the builtins make its access atomic. This
// release store pairs with the acquire load in is_on, and neither needs the mutex.
void set_on(Session *s, u8 v)
{
    __atomic_store_n(&s->intf.sniffer_on, v, __ATOMIC_RELEASE);
}

u8 is_on(Session *s)
{
    return __atomic_load_n(&s->intf.sniffer_on, __ATOMIC_ACQUIRE);
}

// Locks the session mutex unless the caller already holds it (a user
// callback running under the fan-out).
class MaybeLock : public vexo::netcfg::LoggedLock
{
public:
    MaybeLock(Session *s, bool take) : LoggedLock(s->mu, take) {}
};

UserEntry *find(Session *s, u32 type)
{
    for (UserEntry *e = s->head; e != nullptr; e = e->next) {
        if (e->type == type) {
            return e;
        }
    }
    return nullptr;
}

// Runs without the session mutex, which snifferCb takes for each frame. The on flag makes a
// repeated switch-off harmless: a second call, or a queued message arriving after a direct stop,
// returns before it reaches the Wi-Fi layer.
void disable_sniffer()
{
    Session *s = g_session.load(std::memory_order_acquire);
    if (s == nullptr || is_on(s) == 0) {
        return;
    }
    const i32 rc = wf_sniffer_set(false, nullptr);
    set_on(s, 0);
    PR_DEBUG("++++sinffer ret:%d", rc);
}

void disableSnifferCb(msg_entry_s *)
{
    disable_sniffer();
}

int user_register(u32 type, const sniffer_user_s *user)
{
    PR_DEBUG("----register netcfgType:0x%x", type);
    Session *s = g_session.load(std::memory_order_acquire);
    if (s == nullptr || user == nullptr) {
        return OPRT_INVALID_PARM;
    }
    MaybeLock lock(s, true);
    if (lock.rc() != 0) {
        return lock.rc();
    }
    // A type can be registered once; a duplicate is refused and the first entry stays as it was.
    // Both find and user_unregister rely on this when they stop at the first match.
    if (find(s, type) != nullptr) {
        return OPRT_INVALID_PARM;
    }
    auto *e = static_cast<UserEntry *>(Malloc(sizeof(UserEntry)));
    if (e == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    *e = UserEntry{s->head, type, 0, user->cb, user->user_data};
    s->head = e;
    return OPRT_OK;
}

// An unknown type, or a missing session, still returns OPRT_OK, so success does not prove that a
// user was started.
int user_start(u32 type)
{
    PR_DEBUG("----start netcfgType:0x%x", type);
    Session *s = g_session.load(std::memory_order_acquire);
    if (s == nullptr) {
        return OPRT_OK;
    }
    MaybeLock lock(s, true);
    if (lock.rc() != 0) {
        return lock.rc();
    }
    if (UserEntry *e = find(s, type)) {
        e->started = 1;
    }
    return OPRT_OK;
}

int user_unregister(u32 type)
{
    PR_DEBUG("----unregister netcfgType:0x%x", type);
    Session *s = g_session.load(std::memory_order_acquire);
    if (s == nullptr) {
        return OPRT_OK;
    }
    MaybeLock lock(s, true);
    if (lock.rc() != 0) {
        return lock.rc();
    }
    // Walks the links rather than the entries, so removing the head needs no special case: link
    // first points at s->head, then at each next field. An unknown type leaves the list alone and
    // also returns OPRT_OK.
    for (UserEntry **link = &s->head; *link != nullptr; link = &(*link)->next) {
        if ((*link)->type == type) {
            UserEntry *gone = *link;
            *link = gone->next;
            Free(gone);
            break;
        }
    }
    return OPRT_OK;
}

// Leaves the named type's own flag untouched and sets the flag of the others. If that type is not
// registered, the whole list changes. A no_lock of 1 is for a user's frame callback, where
// snifferCb already holds the mutex.
int set_all_other(u32 type, u8 no_lock, u8 started)
{
    Session *s = g_session.load(std::memory_order_acquire);
    if (s == nullptr) {
        return OPRT_OK;
    }
    MaybeLock lock(s, no_lock != 1);
    if (lock.rc() != 0) {
        return lock.rc();
    }
    for (UserEntry *e = s->head; e != nullptr; e = e->next) {
        if (e->type != type) {
            e->started = started;
        }
    }
    return OPRT_OK;
}

int user_start_all_other(u32 type, u8 no_lock)
{
    PR_DEBUG("----start all netcfgType,except 0x%x", type);
    return set_all_other(type, no_lock, 1);
}

int user_stop_all_other(u32 type, u8 no_lock)
{
    PR_DEBUG("----stop all netcfgType,except 0x%x", type);
    return set_all_other(type, no_lock, 0);
}

// Stops each user first and then the sniffer itself. The lock's block ends before the switch-off,
// so the direct path calls the Wi-Fi layer with the mutex free.
int user_stop(u8 in_callback)
{
    PR_DEBUG("----stop netcfgType");
    Session *s = g_session.load(std::memory_order_acquire);
    if (s == nullptr) {
        return OPRT_OK;
    }
    {
        MaybeLock lock(s, in_callback != 1);
        if (lock.rc() != 0) {
            return lock.rc();
        }
        // When this runs inside a callback, the fan-out sees the cleared flags at once. With users
        // C, B, A in list order and B stopping, C has already had the frame and A no longer gets
        // it.
        for (UserEntry *e = s->head; e != nullptr; e = e->next) {
            e->started = 0;
        }
    }
    // A user inside its callback is still under snifferCb and its mutex, so the switch-off is left
    // to the message handler. Until that runs, wifi_netcfg_sniffer_is_on keeps returning 1.
    if (in_callback != 0) {
        (void)cmmod_post_msg(s->off_msg, nullptr, 0);
    } else {
        disable_sniffer();
    }
    return OPRT_OK;
}

}  // namespace

extern "C" {

VEXO_API int WifiNetcfgFrameSnifferSessionInit(void)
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
    // Filled by position, so the order must match the struct's fields. Some neighbours share a
    // signature, such as the two all-other calls, and swapping them would still compile.
    s->intf = netcfg_sniffer_intf_s{0,          user_register,        user_start,        user_stop,
                                    user_unregister, user_start_all_other, user_stop_all_other};
    const i32 rc = vexo_hal_mutex_create_init(&s->mu);
    if (rc != 0) {
        Free(s);
        return rc;
    }
    // Stays registered when the session goes: a switch-off still queued
    // then finds no session and does nothing.
    const i32 reg = cmmod_reg_msgcb(disableSnifferCb, &s->off_msg);
    Session *expected = nullptr;
    // Two threads can both pass the null check above, so the exchange decides which session is
    // published. The loser frees its own copy and reports success. Publishing last means others
    // see only a session whose mutex is created and whose table is filled.
    if (!g_session.compare_exchange_strong(expected, s, std::memory_order_acq_rel)) {
        vexo_hal_mutex_release(s->mu);
        Free(s);
        return OPRT_OK;
    }
    return reg;
}

// Frees the users and the session but does not touch the platform's sniffer; frames that arrive
// afterwards find no session in snifferCb and are dropped. If the lock fails, the session stays in
// place.
VEXO_API int WifiNetcfgFrameSnifferSessionUnInit(void)
{
    Session *s = g_session.load(std::memory_order_acquire);
    if (s == nullptr) {
        return OPRT_OK;
    }
    i32 rc = vexo_hal_mutex_lock(s->mu);
    if (rc != 0) {
        PR_ERR("ret:%d", rc);
        return rc;
    }
    vexo::netcfg::free_all(s->head);
    // Unpublished while locked: a fan-out that waited for the lock finds an
    // empty list, and later ones find no session.
    g_session.store(nullptr, std::memory_order_release);
    rc = vexo::netcfg::unlock_and_release(s->mu);
    Free(s);
    return rc;
}

VEXO_API int destroyWifiNetcfgFrameSniffer(void)
{
    return WifiNetcfgFrameSnifferSessionUnInit();
}

// Returns null before init. The table belongs to the session, so callers must not keep the pointer
// past the uninit.
VEXO_API netcfg_sniffer_intf_s *getWifiNetcfgFrameSniffer(void)
{
    Session *s = g_session.load(std::memory_order_acquire);
    return s == nullptr ? nullptr : &s->intf;
}

VEXO_API u8 wifi_netcfg_sniffer_is_on(void)
{
    Session *s = g_session.load(std::memory_order_acquire);
    return s == nullptr ? 0 : is_on(s);
}

// Holds the mutex for the whole fan-out, so no other thread can unlink an entry while its callback
// runs. Callbacks must therefore pass 1 as no_lock or in_callback. Each user gets the same frame
// pointer, and its return value is ignored.
VEXO_API void snifferCb(const u8 *frame, u16 len, s8 rssi)
{
    Session *s = g_session.load(std::memory_order_acquire);
    if (s == nullptr) {
        return;
    }
    MaybeLock lock(s, true);
    if (lock.rc() != 0) {
        return;
    }
    for (UserEntry *e = s->head; e != nullptr; e = e->next) {
        if (e->started != 0 && e->cb != nullptr) {
            (void)e->cb(e->user_data, frame, len, rssi);
        }
    }
}

// Sets sniffer mode before installing the callback, and raises the flag only when both steps
// succeed. It also works without a session, in which case snifferCb drops the frames.
VEXO_API int WifiNetcfgFrameSnifferEnable(void)
{
    Session *s = g_session.load(std::memory_order_acquire);
    i32 rc = wf_wk_mode_set(WWM_SNIFFER);
    if (rc != 0) {
        return rc;
    }
    rc = wf_sniffer_set(true, snifferCb);
    if (rc != 0) {
        return rc;
    }
    if (s != nullptr) {
        set_on(s, 1);
    }
    return OPRT_OK;
}

VEXO_API int WifiNetcfgFrameSnifferCallbackSet(void)
{
    if (Session *s = g_session.load(std::memory_order_acquire)) {
        set_on(s, 1);
    }
    (void)vexo_hal_wifi_set_cur_channel(6);
    bool soft_ap = false;
    for (int poll = 0; poll < 101 && !soft_ap; ++poll) {
        // Preset to a mode that is not soft-AP, so a read that leaves it unwritten counts as not
        // ready.
        wifi_work_mode_e mode = WWM_LOWPOWER;
        (void)vexo_hal_wifi_get_work_mode(&mode);
        PR_DEBUG("wf work mode:%d, set sniffer cb", mode);
        // Ends the loop as soon as a soft-AP mode is seen in polls 0 to 99. The read at poll 100
        // never counts, so a soft-AP first seen there is still logged as a timeout. The timeout is
        // only logged: the callback is installed either way.
        soft_ap = (mode == WWM_SOFTAP || mode == WWM_STATIONAP) && poll < 100;
    }
    if (!soft_ap) {
        PR_DEBUG("++++timeout");
    }
    const i32 rc = wf_sniffer_set(true, snifferCb);
    if (rc != 0) {
        PR_ERR("sniffer_set fail:%d", rc);
    }
    return rc;
}

}  // extern "C"
