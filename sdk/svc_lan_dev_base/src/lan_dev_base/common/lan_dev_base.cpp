// The LAN device base: one start for the LAN device network, the cluster
// sequence number kept across starts, the session keys handed to LAN RPC
// and the key-exchange watchdog after every join.
#include "lan_dev_base.h"
#include "lan_dev_base_inner.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base_resource_ref.h"
#include "lan_cluster.h"
#include "lan_key_exch.h"
#include "lan_msg_reliable_trans.h"
#include "lan_pro_cntl.h"
#include "lan_pub_sub_mq.h"
#include "lan_rpc.h"
#include "lan_simple_mq.h"
#include "sys_timer.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "uni_time.h"
#include "vexo_guard.h"
#include "vexo_hal.h"
#include "vexo_ws_db.h"

namespace
{

constexpr u32 kSeqStep = 10;
constexpr u32 kCheckFirstMs = 60000;
constexpr u32 kCheckStepMs = 20000;
constexpr u16 kCheckSteps = 6;
constexpr u32 kCheckHourlyMs = 3600000;
constexpr u32 kRecentExchS = 20;
constexpr u32 kMasterSilentS = 60;
constexpr i32 kSeqValueLen = 16;

constexpr u16 kMasterPrm[4] = {16, 5, 10, 2};
constexpr u16 kNodePrm[4] = {1, 5, 10, 5};

// exch_ok is 1 only after a complete key exchange, and exch_time is the uptime of the last such
// success. exch_peer_ip is also set by a failure. check_count counts watchdog runs since the last
// join or success and sets the delay before the next run.
struct lan_dev_base_mag_s {
    lan_cluster_node_s node;
    timer_id check_timer;
    u16 check_count;
    u32 exch_peer_ip;
    u32 exch_time;
    u32 exch_ok;
    // The state callback and the watchdog ("sys_timer") and the exchange
    // callback ("lpc_task") all change the fields above.
    mutex_handle mutex;
};

std::atomic<u16> lan_cap{LAN_DEV_BASE_DEFAULT_CAP};
std::atomic<lan_dev_base_mag_s *> lan_dev_base_mag{nullptr};
// Set once every step of the start has succeeded. The manager is stored
// earlier, as the cluster's callbacks may run before the start ends; a
// start that failed half way goes on from there at the next call.
std::atomic<bool> s_started{false};

u32 uptime_s()
{
    u32 s = 0;
    uni_get_system_time(&s, nullptr);
    return s;
}

}  // namespace

// Returns the stored number and writes its successor modulo 256 back, so the next start begins
// with another one: a stored 255 is returned and "0" is written. An entry that cannot be read
// counts as 0. A failed write is only logged, and the next start then reads the old number again.
u32 lan_dev_base_load_seqno(void)
{
    PR_DEBUG("__try_load_lan_cluster_seqno");
    u32 v = 0;
    u8 *data = nullptr;
    u32 len = 0;
    if (wd_common_read(LAN_DEV_BASE_SEQ_KEY, &data, &len) == 0 && data != nullptr) {
        char text[kSeqValueLen + 1] = {};
        // Copies at most 16 bytes into a zeroed buffer of 17, since the stored text may fill its
        // field without a NUL and strtoul needs one.
        memcpy(text, data, len < u32(kSeqValueLen) ? len : u32(kSeqValueLen));
        v = u32(strtoul(text, nullptr, 10));
        wd_common_free_data(data);
    }
    // The stored form stays a 16-byte decimal text padded with NULs.
    char next[kSeqValueLen] = {};
    snprintf(next, sizeof(next), "%u", (v + 1) % 256);
    const i32 rc = wd_common_write(LAN_DEV_BASE_SEQ_KEY, reinterpret_cast<const u8 *>(next), kSeqValueLen);
    if (rc != 0) {
        PR_ERR("write wd_common_write err. key:%s ret:%d", LAN_DEV_BASE_SEQ_KEY, rc);
    }
    return v;
}

namespace
{

// Raises the node's sequence number and announces it; called with the
// manager's mutex held.
void bump_seq_locked(lan_dev_base_mag_s *m)
{
    // Stays within 0 to 255: 250 becomes 4. The raised number is not written to the store.
    m->node.seq = (m->node.seq + kSeqStep) % 256;
    lan_linkage_set_seqno(i32(m->node.seq));
}

void start_check_timer(timer_id id, u32 ms)
{
    const i32 rc = sys_start_timer(id, ms, TIMER_ONCE);
    if (rc != OPRT_OK) {
        PR_ERR("sys_start_timer error %d", rc);
    }
}

// On a join the master becomes the only peer of the reliable sender, then the key-exchange
// watchdog is armed unless an exchange has just succeeded. Other states are ignored.
void __lan_cluster_state_cb(u8 state, const lan_cluster_node_s *master)
{
    lan_dev_base_mag_s *m = lan_dev_base_mag.load();
    if (m == nullptr || state != LAN_CLUSTER_JOINED || master == nullptr) {
        return;
    }
    lan_msg_del_all_peer_node(nullptr);
    lan_msg_add_peer_node(master->id);
    vexo::MutexGuard g(m->mutex);
    m->check_count = 0;
    // The exchange may finish before the join is reported, so one with this same master less than
    // 20 s ago still counts: after a success at 100 s, a join at 115 s needs no watchdog, while a
    // join at 120 s does.
    if (m->exch_ok != 0 && master->ip == m->exch_peer_ip && u32(uptime_s() - m->exch_time) < kRecentExchS) {
        PR_NOTICE("key exch is ok before join in cluster");
        return;
    }
    m->exch_ok = 0;
    PR_NOTICE("start timer check key exch");
    sys_stop_timer(m->check_timer);
    start_check_timer(m->check_timer, kCheckFirstMs);
}

// Takes the result of an exchange step and keeps LAN RPC's session key in line with it. exch_ok is
// cleared first and set again only by phase 2 with result 0, which also stops the watchdog. On an
// error the key handed in is used, if there is one.
void __key_exch_result_cb(const char *, u8 phase, i32 result, const u8 *key16, u32 peer)
{
    lan_dev_base_mag_s *m = lan_dev_base_mag.load();
    if (m == nullptr) {
        return;
    }
    {
        vexo::MutexGuard g(m->mutex);
        m->exch_ok = 0;
        if (phase == 2 && result == 0) {
            PR_NOTICE("key exch success \n");
            if (key16 != nullptr) {
                lan_rpc_session_key_set(key16);
            }
            m->exch_peer_ip = peer;
            m->exch_ok = 1;
            m->exch_time = uptime_s();
            m->check_count = 0;
            sys_stop_timer(m->check_timer);
        }
        if (phase == 0 && key16 != nullptr) {
            lan_rpc_session_key_set(key16);
        }
        if (result != 0) {
            PR_ERR("key exch error:%d. so use init key\n", result);
            if (key16 != nullptr) {
                lan_rpc_session_key_set(key16);
            }
            // The number is raised only when the failing peer is not the one recorded last.
            // Repeated failures with one address are left to the watchdog, so they do not change
            // the number each time.
            if (peer != m->exch_peer_ip) {
                m->exch_peer_ip = peer;
                bump_seq_locked(m);
                PR_NOTICE("lan_linkage_set_seqno notify master\n");
            }
        }
    }
    u8 st = 0;
    lan_cluster_node_s master = {};
    // Done after the manager's mutex is released, so that one is not held while the cluster's
    // state mutex is taken.
    lan_cluster_get_state(&st, &master);
    lan_msg_peer_node_clear_com_stat(master.id);
}

// Raises the sequence number and arms itself again until an exchange succeeds. After a success it
// returns without arming the one-shot timer, which then stays idle until a later join starts it.
void __tmm_check_key_exch(timer_id, void *)
{
    lan_dev_base_mag_s *m = lan_dev_base_mag.load();
    if (m == nullptr) {
        return;
    }
    u32 delay = 0;
    u16 cnt = 0;
    timer_id id = 0;
    {
        vexo::MutexGuard g(m->mutex);
        if (m->exch_ok != 0) {
            return;
        }
        cnt = ++m->check_count;
        bump_seq_locked(m);
        // The first run comes 60 s after the join. The next delays are 80, 100, 120, 140 and 160
        // s, which is 60 plus 20 times the count, and from the sixth run on one hour.
        delay = cnt < kCheckSteps ? kCheckFirstMs + kCheckStepMs * cnt : kCheckHourlyMs;
        id = m->check_timer;
    }
    PR_NOTICE("check key exch again, cnt:%d time:%d", int(cnt), int(delay));
    start_check_timer(id, delay);
}

// The 17 bytes hold up to 16 key characters and a NUL; out is left untouched on an error.
i32 read_local_key(u8 out[17])
{
    char lckey[17] = {};
    wd_utils_field_s field = {"lckey", WD_FT_TEXT, lckey, sizeof(lckey)};
    const i32 rc = wd_utils_serialize_restore("gw_ai", &field, 1);
    if (rc != 0) {
        return rc;
    }
    memcpy(out, lckey, 17);
    return OPRT_OK;
}

i32 __init_lan_dev_base_mag(const char *gw_id, lan_dev_base_mag_s **out)
{
    auto *m = static_cast<lan_dev_base_mag_s *>(Malloc(sizeof(lan_dev_base_mag_s)));
    if (m == nullptr) {
        PR_ERR("Malloc %d error", int(sizeof(lan_dev_base_mag_s)));
        return OPRT_MALLOC_FAILED;
    }
    memset(m, 0, sizeof(*m));
    const i32 rc = vexo_hal_mutex_create_init(&m->mutex);
    if (rc != OPRT_OK) {
        Free(m);
        return rc;
    }
    m->node.cap = lan_cap.load();
    const size_t n = strnlen(gw_id, LAN_CLUSTER_ID_LEN);
    memcpy(m->node.id, gw_id, n);
    m->node.id[n] = '\0';
    // Reduced here because the loader returns the stored number as it is, which may be 256 or
    // more.
    m->node.seq = lan_dev_base_load_seqno() % 256;
    *out = m;
    return OPRT_OK;
}

}  // namespace

// After a failed start a further call resumes: the manager and the timer are kept, and the
// contents of gw_id are used only when the manager is made. Once a start has completed, calls
// return OPRT_OK without doing anything.
VEXO_API i32 lan_dev_base_init(const char *gw_id)
{
    if (s_started.load()) {
        return OPRT_OK;
    }
    if (gw_id == nullptr) {
        return OPRT_INVALID_PARM;
    }
    i32 rc = base_resource_ref_init();
    if (rc != OPRT_OK) {
        PR_ERR("base_resource_ref_init error:%d", rc);
        return rc;
    }
    lan_dev_base_mag_s *m = lan_dev_base_mag.load();
    if (m == nullptr) {
        rc = __init_lan_dev_base_mag(gw_id, &m);
        if (rc != OPRT_OK) {
            PR_ERR("__init_lan_dev_base_mag error:%d", rc);
            return rc;
        }
        lan_dev_base_mag.store(m);
    }
    rc = lan_cluster_init(&m->node);
    if (rc != OPRT_OK) {
        PR_ERR("lan_cluster_init error:%d", rc);
        return rc;
    }
    lan_cluster_reg_state_cb(__lan_cluster_state_cb);
    lan_linkage_set_seqno(i32(m->node.seq));
    lan_linkage_set_cap(m->node.cap);
    rc = lan_msg_reli_trans_init(lan_dev_master_cap() != 0 ? kMasterPrm : kNodePrm);
    if (rc != OPRT_OK) {
        PR_ERR("lan_msg_reli_trans_init error:%d", rc);
        return rc;
    }
    u8 key[17] = {};
    rc = read_local_key(key);
    if (rc == OPRT_OK) {
        rc = lan_key_exch_nodeB_init(__key_exch_result_cb, key);
        memset(key, 0, sizeof(key));
        if (rc != OPRT_OK) {
            PR_ERR("lan_key_exch_nodeB_init error:%d", rc);
            return rc;
        }
    } else {
        // A local key that cannot be read does not stop the start: the rest comes up without the
        // key exchange.
        PR_ERR("read localkey  fails %d", rc);
    }
    bool have_timer = false;
    {
        vexo::MutexGuard g(m->mutex);
        have_timer = m->check_timer != 0;
    }
    if (!have_timer) {
        timer_id check_timer = 0;
        rc = sys_add_timer(__tmm_check_key_exch, nullptr, &check_timer);
        if (rc != OPRT_OK) {
            PR_ERR("sys_add_timer error %d", rc);
            return rc;
        }
        // A join may already be handled on "sys_timer".
        vexo::MutexGuard g(m->mutex);
        m->check_timer = check_timer;
    }
    rc = lan_simple_mq_init();
    if (rc != OPRT_OK) {
        PR_ERR("lan_simple_mq_init error %d", rc);
        return rc;
    }
    rc = lan_pub_sub_mq_init();
    if (rc != OPRT_OK) {
        PR_ERR("lan_pub_sub_mq_init error %d", rc);
        return rc;
    }
    s_started.store(true);
    return OPRT_OK;
}

VEXO_API i32 lan_dev_base_module_init(const char *gw_id) { return lan_dev_base_init(gw_id); }

// Call this before lan_dev_base_init: the node's record copies the value once, when the manager is
// made, while lan_dev_master_cap reads the current one.
VEXO_API void lan_dev_base_set_cap(u16 cap) { lan_cap.store(cap); }

VEXO_API i32 lan_dev_master_cap(void) { return lan_cluster_has_master_cap(lan_cap.load()); }

// A joined node stays joined when its master falls silent, so the state alone is not enough: the
// last confirm must also be less than 60 s old.
VEXO_API i32 lan_scene_linkage_master_is_alive(void)
{
    if (lan_dev_base_mag.load() == nullptr) {
        return 0;
    }
    u8 st = 0;
    if (lan_cluster_get_state(&st, nullptr) != OPRT_OK) {
        return 0;
    }
    if (st != LAN_CLUSTER_IS_MASTER && st != LAN_CLUSTER_JOINED) {
        return 0;
    }
    u32 last = 0;
    lan_cluster_get_master_keepalive_time(&last);
    return u32(uptime_s() - last) < kMasterSilentS ? 1 : 0;
}

// Before the manager exists the result is 0, which cannot be told from a real sequence number of
// 0.
VEXO_API u32 lan_dev_base_get_seq(void)
{
    lan_dev_base_mag_s *m = lan_dev_base_mag.load();
    if (m == nullptr) {
        return 0;
    }
    vexo::MutexGuard g(m->mutex);
    return m->node.seq;
}
