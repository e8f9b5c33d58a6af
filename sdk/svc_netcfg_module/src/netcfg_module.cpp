// The pairing registry. Its users run on "cmmod" (the gateway core's
// callbacks and the start messages), so the method list has no lock.
#include "netcfg_module.h"

#include <atomic>

#include "ap_netcfg.h"
#include "mem_pool.h"
#include "wf_nw_cfg.h"
#include "uni_log.h"
#include "uni_module.h"
#include "user_netcfg.h"
#include "wifi_netcfg_frame_sniffer.h"
#include "wifi_netcfg_frame_transporter.h"

namespace
{

// The head is a sentinel inside the session: an empty list links to itself, so inserting and
// unlinking need no null checks, and every walk ends on reaching &head rather than nullptr.
struct Session {
    netcfg_method_s head;  // circular list; head.next is the newest method
    // Left registered when the registry goes: a request still queued is
    // then delivered, and dropped, rather than leaked.
    msg_id start_msg;
};

// Stored with release only after the head is linked, and read with acquire in session(), so a
// caller that sees the pointer also sees a usable list.
std::atomic<Session *> p_netcfg_module_session{nullptr};
// The radio is prepared once per process, on the first start request.
std::atomic<bool> mode_handlers_ran{false};

// A queued start names its method by type only: the registry may have been
// torn down (and its entries freed) before "cmmod" runs it.
struct StartRequest {
    u32 type;
    netcfg_finish_cb finish;
    // For the two smart types this is owned memory that travels with the request: the method takes
    // it over, or release_args frees it when the method is gone.
    void *args;
};

// A row applies to a method when every bit of the method's type is also in the mask.
struct ModeHandler {
    u32 mask;
    int (*handler)();
};

// Rows run from top to bottom. Type 0x10001 lies within 0x900d1 and 0x10001, so it runs the first
// and last rows; 0x10002 lies only within 0x10022, so it runs just the AP row; 0x10100 matches
// none.
constexpr ModeHandler kModeHandlers[] = {
    {0x900d1, wifiNetcfgFrameTransporterChannelInitAndStart},
    {0x10022, wifi_netcfg_start_ap_mode},
    {0x900d0, WifiNetcfgFrameSnifferCallbackSet},
    {0x10001, WifiNetcfgFrameSnifferEnable},
};

Session *session()
{
    return p_netcfg_module_session.load(std::memory_order_acquire);
}

// Needs a non-null session. The first match is the only one, because netcfg_module_register
// refuses a type that is already present.
netcfg_method_s *find(Session *s, u32 type)
{
    for (netcfg_method_s *m = s->head.next; m != &s->head; m = m->next) {
        if (m->type == type) {
            return m;
        }
    }
    return nullptr;
}

// Takes the entry out of the list without freeing it; its own links keep their old values, so the
// caller must not walk on from it.
void unlink(netcfg_method_s *m)
{
    m->prev->next = m->next;
    m->next->prev = m->prev;
}

// The smart-pairing argument belongs to the method once passed; a start
// that never reaches the method releases it here.
void release_args(u32 type, void *args)
{
    if (args == nullptr || (type != NETCFG_SMART && type != NETCFG_SMART_BESIDE_AP)) {
        return;
    }
    auto *a = static_cast<netcfg_ap_args_s *>(args);
    // The inner block goes first, as its pointer is read from the outer one.
    Free(a->ap_cfg);
    Free(a);
}

// Each handler runs at most once however many methods match its row, since the inner loop breaks
// at the first match. A failing handler is only logged and the later rows still run.
void run_mode_handlers()
{
    Session *s = session();
    if (s == nullptr) {
        return;
    }
    for (const ModeHandler &row : kModeHandlers) {
        for (netcfg_method_s *m = s->head.next; m != &s->head; m = m->next) {
            const bool is_set = (m->type & row.mask) == m->type;
            PR_DEBUG("type:0x%x,is_set:%d", m->type, is_set ? 1 : 0);
            if (is_set) {
                const int rc = row.handler();
                if (rc != 0) {
                    PR_ERR("ret:%d", rc);
                }
                break;
            }
        }
    }
}

// Looks the method up again by type, because it may have been unregistered between the request and
// this call. A missing session counts as a missing method.
void start_msg_cb(msg_entry_s *msg)
{
    auto *req = static_cast<StartRequest *>(msg->pMsgData);
    if (req == nullptr) {
        return;
    }
    Session *s = session();
    netcfg_method_s *m = s == nullptr ? nullptr : find(s, req->type);
    if (m == nullptr) {
        PR_ERR("netcfg type 0x%x is gone, start dropped", req->type);
        release_args(req->type, req->args);
    } else {
        const int rc = m->start(req->finish, req->args, req->type);
        // Only a start that returned 0 sets the flag, so netcfg_stop does not call the stop of a
        // method whose start failed.
        if (rc == 0) {
            m->started = 1;
        }
        PR_DEBUG("start 0x%x ret:%d", req->type, rc);
    }
    // Frees just the request block; args has by now gone to the method or been released.
    Free(req);
}

// Stops every started method except keep (0: none kept).
void stop_started(Session *s, u32 keep, bool skip_keep)
{
    // With skip_keep false the value of keep is ignored and every started method is stopped. An
    // entry must still be registered when its own stop returns, as m->next is read from it
    // afterwards.
    for (netcfg_method_s *m = s->head.next; m != &s->head;) {
        netcfg_method_s *next = m->next;
        if (m->started != 0 && !(skip_keep && m->type == keep)) {
            // Cleared before the call, so a nested netcfg_stop made from inside this stop finds
            // the method already stopped and does not enter it again.
            m->started = 0;
            PR_DEBUG("netcfg module stop type:0x%x", m->type);
            if (m->stop(m->type) != 0) {
                PR_ERR("netcfg module stop type:0x%x fail", m->type);
            }
            // A stop may stop others from inside (clearing their flags):
            // the walk goes on from the next entry as it now stands.
            next = m->next;
        }
        m = next;
    }
}

}  // namespace

extern "C" {

VEXO_API i32 netcfg_module_init(u8 wf_start_md, const char *ap_ssid, const char *ap_passwd, i32 enable_ap)
{
    // A second call leaves the registered methods as they are and ignores its arguments.
    if (session() != nullptr) {
        return OPRT_OK;
    }
    auto *s = static_cast<Session *>(Malloc(sizeof(Session)));
    if (s == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    *s = Session{};
    s->head.next = &s->head;
    s->head.prev = &s->head;
    (void)cmmod_reg_msgcb(start_msg_cb, &s->start_msg);
    // Published before the method inits below, which register through netcfg_module_register and
    // would get -1 without a session.
    p_netcfg_module_session.store(s, std::memory_order_release);
    (void)WifiNetcfgFrameTransporterSessionInit();
    (void)WifiNetcfgFrameSnifferSessionInit();
    // Mode 2 with enable_ap 0, for example, calls smart_netcfg_init(2), which registers 0x10001,
    // while mode 4 registers smart pairing as 0x10010. Results of these inits are dropped, so a
    // return of 0 says the registry exists, not that each method was registered.
    switch (wf_start_md) {
    case 0:
        (void)ap_netcfg_init(0, ap_ssid, ap_passwd);
        break;
    case 1:
        (void)smart_netcfg_init(1);
        break;
    case 2:
    case 3:
        if (enable_ap != 0) {
            (void)ap_netcfg_init(wf_start_md, ap_ssid, ap_passwd);
        } else {
            (void)smart_netcfg_init(wf_start_md);
        }
        break;
    case 4:
        (void)smart_netcfg_init(4);
        (void)ap_netcfg_init(4, ap_ssid, ap_passwd);
        (void)user_netcfg_init();
        break;
    default:
        break;
    }
    return OPRT_OK;
}

VEXO_API i32 netcfg_module_register(u32 type, netcfg_start_fn start, netcfg_stop_fn stop)
{
    Session *s = session();
    if (s == nullptr) {
        return OPRT_COM_ERROR;
    }
    // A null start or stop is refused here with the same code as a duplicate, so the callers of
    // m->start and m->stop need no check.
    if (find(s, type) != nullptr || start == nullptr || stop == nullptr) {
        return OPRT_INVALID_PARM;
    }
    auto *m = static_cast<netcfg_method_s *>(Malloc(sizeof(netcfg_method_s)));
    if (m == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    *m = netcfg_method_s{s->head.next, &s->head, type, start, stop, 0};
    // The old first entry must be linked back to m before head.next is overwritten, or it could no
    // longer be reached through the head.
    s->head.next->prev = m;
    s->head.next = m;
    return OPRT_OK;
}

// Does not call the method's stop, even if it is started. A pointer got earlier from
// netcfg_module_get_handler is invalid afterwards.
VEXO_API i32 netcfg_module_unregister(u32 type)
{
    Session *s = session();
    if (s == nullptr) {
        return OPRT_COM_ERROR;
    }
    netcfg_method_s *m = find(s, type);
    if (m == nullptr) {
        return OPRT_INVALID_PARM;
    }
    unlink(m);
    Free(m);
    return OPRT_OK;
}

VEXO_API netcfg_method_s *netcfg_module_get_handler(u32 type)
{
    Session *s = session();
    return s == nullptr ? nullptr : find(s, type);
}

VEXO_API i32 netcfg_start(u32 type, netcfg_finish_cb cb, void *arg)
{
    // The exchange lets exactly one caller through. The table is matched against the list at this
    // moment only, so methods that need the radio prepared must be registered before the first
    // start.
    if (!mode_handlers_ran.exchange(true)) {
        run_mode_handlers();
    }
    PR_DEBUG("netcfg module start type:0x%x", type);
    Session *s = session();
    if (s == nullptr) {
        return OPRT_COM_ERROR;
    }
    // Tells the caller at once about an unknown type; start_msg_cb repeats the lookup when the
    // request runs. The error returns do not release arg, so it stays with the caller.
    if (find(s, type) == nullptr) {
        PR_ERR("netcfg type 0x%x is not regist", type);
        return OPRT_INVALID_PARM;
    }
    const StartRequest req{type, cb, arg};
    const i32 rc = cmmod_post_msg_malloc(s->start_msg, &req, sizeof(req));
    if (rc == OPRT_MALLOC_FAILED) {
        PR_ERR("Malloc fail");
        return rc;
    }
    return OPRT_OK;
}

VEXO_API i32 netcfg_stop(u32 type)
{
    Session *s = session();
    if (s == nullptr) {
        return OPRT_COM_ERROR;
    }
    if (type == 0) {
        stop_started(s, 0, false);
        return OPRT_OK;
    }
    netcfg_method_s *m = find(s, type);
    if (m == nullptr) {
        return OPRT_INVALID_PARM;
    }
    PR_DEBUG("netcfg module stop type:0x%x", type);
    // Stopping a registered method that is not running counts as success, and its stop function is
    // not called.
    if (m->started == 0) {
        return OPRT_OK;
    }
    // Cleared before the stop and left cleared if that fails, so a repeated call returns 0 without
    // trying again.
    m->started = 0;
    const i32 rc = m->stop(type);
    if (rc != 0) {
        PR_ERR("netcfg module stop type:%d failed", type);
    }
    return rc;
}

VEXO_API i32 netcfg_stop_other_all(u32 type)
{
    Session *s = session();
    if (s == nullptr) {
        return OPRT_COM_ERROR;
    }
    // The type is not looked up: one that is not registered keeps nothing, and all started methods
    // are stopped.
    stop_started(s, type, true);
    return OPRT_OK;
}

VEXO_API i32 get_netcfg_register_count(void)
{
    Session *s = session();
    i32 n = 0;
    // Testing s before &s->head lets a missing registry end the loop at once with a count of 0.
    for (netcfg_method_s *m = s == nullptr ? nullptr : s->head.next; s != nullptr && m != &s->head; m = m->next) {
        ++n;
    }
    return n;
}

VEXO_API i32 get_netcfg_register_started_count(void)
{
    Session *s = session();
    i32 n = 0;
    for (netcfg_method_s *m = s == nullptr ? nullptr : s->head.next; s != nullptr && m != &s->head; m = m->next) {
        n += m->started != 0 ? 1 : 0;
    }
    return n;
}

VEXO_API i32 netcfg_module_uninit(void)
{
    Session *s = session();
    if (s == nullptr) {
        return OPRT_OK;
    }
    (void)destroyWifiNetcfgFrameSniffer();
    (void)destroyWifiNetcfgFrameTransporter();
    // Cleared before the entries are freed, so a start request delivered later finds no session
    // and takes the drop path in start_msg_cb.
    p_netcfg_module_session.store(nullptr, std::memory_order_release);
    while (s->head.next != &s->head) {
        netcfg_method_s *m = s->head.next;
        unlink(m);
        Free(m);
    }
    Free(s);
    return OPRT_OK;
}

}  // extern "C"
