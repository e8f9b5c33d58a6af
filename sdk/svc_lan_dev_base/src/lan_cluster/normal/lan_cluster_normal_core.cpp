// A node's side of the cluster: the confirm window filled on the LAN
// control server's thread, the 5 s tick on "sys_timer" that decides on it,
// and the status changes that reach the state callbacks.
#include <atomic>
#include <cstring>
#include <new>

#include "lan_cluster.h"
#include "lan_cluster_inner.h"
#include "lan_rpc.h"
#include "mem_pool.h"
#include "sys_timer.h"
#include "uni_log.h"
#include "uni_time.h"
#include "vexo_guard.h"
#include "vexo_hal.h"

namespace
{

constexpr u32 kTickMs = 5000;
constexpr u32 kAdoptCount = 4;
constexpr u32 kGapS = 15;

// The window between two ticks. record holds the latest confirm, count how many in a row carried
// its id, and conflict turns 1 once a second id shows up in the window.
struct last_mst_cfm_s {
    mutex_handle mutex;
    lan_cluster_node_s record;
    u8 count;
    u32 conflict;
};

// master is the adopted one, candidate the one still collecting confirms. self is set at the start
// and not changed later. timer is 0 as long as no timer has been made.
struct lan_cluster_normal_s {
    lan_cluster_node_s self;
    u8 state;
    // Set once by the LAN control server's thread; read by it only.
    u32 timer_started;
    lan_cluster_state_cb inner_cb;
    lan_cluster_node_s master;
    lan_cluster_node_s candidate;
    u8 candidate_count;
    // Written by the tick, read by any thread through the keep-alive call.
    std::atomic<u32> last_confirm_s;
    timer_id timer;
};

last_mst_cfm_s *last_mst_cfm = nullptr;
lan_cluster_normal_s *lan_cluster_normal = nullptr;
std::atomic<bool> s_started{false};
// Every step of the start done, LAN RPC included. A start that failed on a
// port another program holds goes on at the next call from the step that
// failed, so the confirm listener is hooked once.
std::atomic<bool> s_complete{false};
std::atomic<u32> s_heard{0};
std::atomic<u32> s_ticks{0};
u32 s_tick_counter = 0;

u32 uptime_s()
{
    u32 s = 0;
    uni_get_system_time(&s, nullptr);
    return s;
}

// Stores the new state and passes it in its public form to the callback set through
// lan_cluster_init_node_state. n->master must be up to date before the call, as it is read here.
// Calling it with an unchanged state is valid and is how a new master address gets published.
void __change_status(u8 state)
{
    lan_cluster_normal_s *n = lan_cluster_normal;
    PR_DEBUG("cluster change status from %d to %d \n", int(n->state), int(state));
    n->state = state;
    if (n->inner_cb == nullptr) {
        return;
    }
    u8 out = 0;
    lan_cluster_node_s master = {};
    lan_cluster_status_change_inner2out(state, &n->master, &out, &master);
    PR_NOTICE("cluster change status cb new out st %d master [%s] ip[%x]\n", int(out), master.id, unsigned(master.ip));
    n->inner_cb(out, &master);
}

void __reset_node_status()
{
    lan_cluster_normal_s *n = lan_cluster_normal;
    memset(&n->candidate, 0, sizeof(n->candidate));
    n->candidate_count = 0;
    memset(&n->master, 0, sizeof(n->master));
    __change_status(LAN_CLUSTER_INNER_WAITING);
}

// Judges one tick's window. For the current master, a changed seq drops the node back to waiting
// and a changed address is only republished. Confirms from another id build up a candidate, even
// while a master is confirmed, and that candidate takes over once it has collected kAdoptCount
// confirms.
void __recv_master_confirm(const lan_cluster_node_s &rec, u8 count, u32 conflict)
{
    lan_cluster_normal_s *n = lan_cluster_normal;
    n->last_confirm_s.store(uptime_s());
    if (n->state == LAN_CLUSTER_INNER_CONFIRMED && strcmp(rec.id, n->master.id) == 0) {
        n->candidate_count = 0;
        // The reset forgets the master too, so it is adopted again only after more confirms, and
        // the state callbacks then see a fresh join.
        if (rec.seq != n->master.seq) {
            PR_INFO("master seqno change from [%d] to [%d]", int(n->master.seq), int(rec.seq));
            __reset_node_status();
        } else if (rec.ip != n->master.ip) {
            PR_INFO("master ip change from [%x] to [%x]", unsigned(n->master.ip), unsigned(rec.ip));
            n->master.ip = rec.ip;
            __change_status(LAN_CLUSTER_INNER_CONFIRMED);
        }
        return;
    }
    PR_INFO("recv master confirm in status[%d]. cnt[%d] confict[%d] new master node[%s][%x][%d][%d]", int(n->state),
            int(count), int(conflict), rec.id, unsigned(rec.ip), int(rec.cap), int(rec.seq));
    // Two ids in one window mean that masters compete, so what was counted before is void and
    // counting starts again from this window.
    if (conflict != 0) {
        n->candidate_count = 0;
    }
    // A first window never adopts by itself, whatever its count. With windows of 3 and 2 confirms
    // from one id, the first stores 3 and the second reaches 5, which is at least 4, so the
    // adoption happens on the second tick.
    if (n->candidate_count == 0 || strcmp(n->candidate.id, rec.id) != 0) {
        n->candidate = rec;
        n->candidate_count = count;
        return;
    }
    n->candidate = rec;
    n->candidate_count = u8(n->candidate_count + count);
    if (n->candidate_count >= kAdoptCount) {
        PR_INFO("cluster master change to [%s] \n", rec.id);
        memset(&n->candidate, 0, sizeof(n->candidate));
        n->candidate_count = 0;
        n->master = rec;
        __change_status(LAN_CLUSTER_INNER_CONFIRMED);
    }
}

void __tmm_check_master(timer_id, void *)
{
    lan_cluster_normal_s *n = lan_cluster_normal;
    // True once an hour: 720 ticks times 5 s is 3600, and the counter then starts over.
    if (++s_tick_counter * (kTickMs / 1000) % 3600 == 0) {
        PR_NOTICE("cluster status [%d] master is [%s][%x][%u]", int(n->state), n->master.id, unsigned(n->master.ip),
                  unsigned(n->master.cap));
        s_tick_counter = 0;
    }
    lan_cluster_node_s rec = {};
    u8 count = 0;
    u32 conflict = 0;
    {
        // The window is copied and emptied under the lock but judged after it, so the LAN control
        // server's thread is not held up, and a confirm arriving meanwhile falls into the next
        // window.
        vexo::MutexGuard g(last_mst_cfm->mutex);
        rec = last_mst_cfm->record;
        count = last_mst_cfm->count;
        conflict = last_mst_cfm->conflict;
        memset(&last_mst_cfm->record, 0, sizeof(last_mst_cfm->record));
        last_mst_cfm->count = 0;
        last_mst_cfm->conflict = 0;
    }
    if (count != 0) {
        __recv_master_confirm(rec, count, conflict);
    }
    // Silence forgets only the candidate: users judge a confirmed master's
    // liveness from the keep-alive time.
    if (u32(uptime_s() - n->last_confirm_s.load()) >= kGapS) {
        memset(&n->candidate, 0, sizeof(n->candidate));
        n->candidate_count = 0;
    }
    s_ticks.fetch_add(1);
}

// The address comes from the datagram, not from the text. The window is filled before the timer is
// ensured, so the first tick finds a confirm in it.
void __recv_master_confirm_cb(u32 sender, const char *text)
{
    lan_cluster_node_s rec = {};
    if (lan_cluster_master_confirm_msg_json2st(text, &rec) != OPRT_OK) {
        PR_WARN("parse master confirm mag error [%s]", text != nullptr ? text : "");
        return;
    }
    rec.ip = sender;
    lan_cluster_window_put(rec);
    lan_cluster_check_timer_ensure();
    // Counted once the tick it starts is armed: whoever waits for the count
    // may move the clock at once.
    s_heard.fetch_add(1);
}

// A node keeps no peer table of its own.
void rpc_node_event(i32, const lan_rpc_node_s *) {}

}  // namespace

// The newest id wins. Confirms A, B, B leave record B with count 2 and conflict 1; A, B, A leave
// record A with count 1 and conflict 1. The conflict flag stays until the tick empties the window.
void lan_cluster_window_put(const lan_cluster_node_s &rec)
{
    {
        vexo::MutexGuard g(last_mst_cfm->mutex);
        if (last_mst_cfm->count == 0) {
            last_mst_cfm->record = rec;
            last_mst_cfm->count = 1;
            last_mst_cfm->conflict = 0;
        } else if (strcmp(last_mst_cfm->record.id, rec.id) != 0) {
            PR_INFO("recv_master_confirm confict old[%s] new[%s]", last_mst_cfm->record.id, rec.id);
            last_mst_cfm->record = rec;
            last_mst_cfm->count = 1;
            last_mst_cfm->conflict = 1;
        } else {
            // Address and seq follow the latest confirm, while cap stays as first heard in this
            // run of confirms.
            last_mst_cfm->count = u8(last_mst_cfm->count + 1);
            last_mst_cfm->record.ip = rec.ip;
            last_mst_cfm->record.seq = rec.seq;
        }
    }
}

// timer_started is set only when the start has succeeded, so after a failure the next confirm
// tries again, reusing a timer that was already made.
void lan_cluster_check_timer_ensure()
{
    lan_cluster_normal_s *n = lan_cluster_normal;
    if (n->timer_started != 0) {
        return;
    }
    if (n->timer == 0) {
        const i32 rc = sys_add_timer(__tmm_check_master, nullptr, &n->timer);
        if (rc != OPRT_OK) {
            PR_ERR("sys_add_timer error %d", rc);
            n->timer = 0;
            return;
        }
    }
    const i32 rc = sys_start_timer(n->timer, kTickMs, TIMER_CYCLE);
    if (rc != OPRT_OK) {
        PR_ERR("sys_start_timer error %d", rc);
        return;
    }
    n->timer_started = 1;
    PR_NOTICE("cluster start work");
}

u32 lan_cluster_confirms_heard(void) { return s_heard.load(); }
u32 lan_cluster_ticks_run(void) { return s_ticks.load(); }

VEXO_API i32 lan_cluster_normal_reg_state_cb(lan_cluster_state_cb cb)
{
    if (lan_cluster_normal != nullptr) {
        lan_cluster_normal->inner_cb = cb;
    }
    return OPRT_OK;
}

VEXO_API i32 lan_cluster_normal_node_ack(void) { return -4; }
VEXO_API i32 lan_cluster_normal_reg_node_cb(void) { return -4; }

// Each step is guarded by what it leaves behind, so a call after a failed one skips the finished
// steps. The contents of self are kept only by the call that makes the node record, but every call
// must pass a record that qualifies.
VEXO_API i32 lan_cluster_init(const lan_cluster_node_s *self)
{
    if (self == nullptr) {
        PR_ERR("node is NULL");
        return OPRT_INVALID_PARM;
    }
    if (lan_cluster_has_node_cap(self->cap) == 0) {
        PR_ERR("cluster cap=%d, not allow to join", int(self->cap));
        return OPRT_INVALID_PARM;
    }
    if (s_complete.load()) {
        return OPRT_OK;
    }
    if (last_mst_cfm == nullptr) {
        auto *w = static_cast<last_mst_cfm_s *>(Malloc(sizeof(last_mst_cfm_s)));
        if (w == nullptr) {
            PR_ERR("Malloc  error %d", int(sizeof(last_mst_cfm_s)));
            return OPRT_MALLOC_FAILED;
        }
        memset(w, 0, sizeof(*w));
        const i32 rc = vexo_hal_mutex_create_init(&w->mutex);
        if (rc != OPRT_OK) {
            PR_ERR("vexo_hal_mutex_create_init error %d", rc);
            Free(w);
            return OPRT_MALLOC_FAILED;
        }
        last_mst_cfm = w;
    }
    if (lan_cluster_normal == nullptr) {
        void *mem = Malloc(sizeof(lan_cluster_normal_s));
        if (mem == nullptr) {
            PR_ERR("Malloc  error %d", int(sizeof(lan_cluster_normal_s)));
            // Undoes the window too, so a failed allocation leaves nothing behind and the next
            // call starts from scratch.
            vexo_hal_mutex_release(last_mst_cfm->mutex);
            Free(last_mst_cfm);
            last_mst_cfm = nullptr;
            return OPRT_MALLOC_FAILED;
        }
        memset(mem, 0, sizeof(lan_cluster_normal_s));
        // The block is raw memory and the struct holds a std::atomic, so it has to be constructed
        // in place before use.
        lan_cluster_normal = new (mem) lan_cluster_normal_s();
        lan_cluster_normal->self = *self;
        lan_cluster_normal->self.id[LAN_CLUSTER_ID_LEN] = '\0';
        lan_cluster_init_node_state(lan_cluster_normal_reg_state_cb);
    }
    i32 rc = lan_cluster_master_confirm_init();
    if (rc != OPRT_OK) {
        return rc;
    }
    if (!s_started.load()) {
        // The node waits for a master before the first confirm can reach
        // the tick, so the starter and "sys_timer" never share the node
        // record.
        __reset_node_status();
        s_started.store(true);
        lan_cluster_recv_master_confirm_msg_rsg(__recv_master_confirm_cb);
    }
    const lan_rpc_cfg_s cfg = {0, rpc_node_event, lan_cluster_lan_rpc_master_get_cb};
    rc = lan_rpc_init(&cfg);
    if (rc != OPRT_OK) {
        PR_ERR("lan_rpc_init error %d", rc);
        return rc;
    }
    s_complete.store(true);
    return OPRT_OK;
}

// Gives the copy taken at the start; later changes to the record that was passed to
// lan_cluster_init do not show here.
VEXO_API i32 lan_cluster_get_my_node(lan_cluster_node_s *out)
{
    if (out == nullptr || lan_cluster_normal == nullptr) {
        PR_ERR("param in invalid");
        return OPRT_INVALID_PARM;
    }
    *out = lan_cluster_normal->self;
    return OPRT_OK;
}

// Gives the uptime in seconds at the last tick that found confirms, from whichever master, or 0
// before the start. It returns out itself, so a null argument comes back as null.
VEXO_API u32 *lan_cluster_get_master_keepalive_time(u32 *out)
{
    if (out == nullptr) {
        return out;
    }
    *out = (s_started.load() && lan_cluster_normal != nullptr) ? lan_cluster_normal->last_confirm_s.load() : 0;
    return out;
}
