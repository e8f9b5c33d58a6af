// The cluster's shared records: the published state behind its mutex, the
// state callbacks, the master lookup for LAN RPC, the confirm text codec and
// the capability thresholds.
#include <cjson/cJSON.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "lan_cluster.h"
#include "lan_cluster_inner.h"
#include "uni_log.h"
#include "vexo_guard.h"
#include "vexo_hal.h"

namespace
{

// mutex guards state and master as a pair, so readers never see a new state with the old master.
// lan_cluster_init_node_state must make it before the other functions lock it.
struct node_master_status_s {
    u8 state;
    lan_cluster_node_s master;
    mutex_handle mutex;
};

node_master_status_s node_master_status = {};

struct state_cb_table_s {
    lan_cluster_state_cb cbs[LAN_CLUSTER_STATE_CB_MAX];
    // Published after the slot is written: a tick may read it while a late
    // registration runs.
    std::atomic<u8> count;
};

state_cb_table_s st_ch_cb = {};

// Handed to the cluster core through the reg argument of lan_cluster_init_node_state. The new pair
// is stored first, so a callback that asks lan_cluster_get_state finds the change already made. A
// null master is published as an all-zero record.
void __node_master_status_change_cb(u8 state, const lan_cluster_node_s *master)
{
    lan_cluster_node_s copy = {};
    if (master != nullptr) {
        copy = *master;
    }
    {
        vexo::MutexGuard g(node_master_status.mutex);
        node_master_status.state = state;
        node_master_status.master = copy;
    }
    // The callbacks run after the mutex is released, since they may call lan_cluster_get_state,
    // which takes it. They get the local copy, which a later change cannot alter under them.
    const u8 n = st_ch_cb.count.load(std::memory_order_acquire);
    for (u8 i = 0; i < n; ++i) {
        if (st_ch_cb.cbs[i] != nullptr) {
            st_ch_cb.cbs[i](state, &copy);
        }
    }
}

void copy_id(char dst[LAN_CLUSTER_ID_LEN + 1], const char *src)
{
    const size_t n = strnlen(src, LAN_CLUSTER_ID_LEN);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

}  // namespace

VEXO_API i32 lan_cluster_has_master_cap(u16 cap) { return cap >= LAN_CLUSTER_MASTER_CAP ? 1 : 0; }

VEXO_API i32 lan_cluster_has_node_cap(u16 cap) { return cap >= LAN_CLUSTER_NODE_CAP ? 1 : 0; }

// Can be called again: the mutex is made once, while the published state goes back to no master
// each time. A null reg resets the state and hooks up nothing.
VEXO_API i32 lan_cluster_init_node_state(lan_cluster_inner_reg_cb reg)
{
    if (node_master_status.mutex == nullptr) {
        const i32 rc = vexo_hal_mutex_create_init(&node_master_status.mutex);
        if (rc != OPRT_OK) {
            PR_ERR("vexo_hal_mutex_create_init error %d", rc);
            return OPRT_MALLOC_FAILED;
        }
    }
    {
        vexo::MutexGuard g(node_master_status.mutex);
        node_master_status.state = LAN_CLUSTER_NO_MASTER;
        memset(&node_master_status.master, 0, sizeof(node_master_status.master));
    }
    return reg != nullptr ? reg(__node_master_status_change_cb) : OPRT_OK;
}

VEXO_API i32 lan_cluster_get_state(u8 *state, lan_cluster_node_s *master)
{
    vexo::MutexGuard g(node_master_status.mutex);
    if (state != nullptr) {
        *state = node_master_status.state;
    }
    if (master != nullptr) {
        *master = node_master_status.master;
    }
    return OPRT_OK;
}

VEXO_API i32 lan_cluster_reg_state_cb(lan_cluster_state_cb cb)
{
    const u8 n = st_ch_cb.count.load(std::memory_order_acquire);
    if (n >= LAN_CLUSTER_STATE_CB_MAX) {
        PR_ERR("state cb num is full");
        return OPRT_COM_ERROR;
    }
    st_ch_cb.cbs[n] = cb;
    st_ch_cb.count.store(u8(n + 1), std::memory_order_release);
    return OPRT_OK;
}

VEXO_API i32 lan_cluster_lan_rpc_master_get_cb(lan_rpc_master_info_s *out)
{
    if (out == nullptr) {
        return OPRT_OK;
    }
    vexo::MutexGuard g(node_master_status.mutex);
    memset(out, 0, sizeof(*out));
    out->is_master = node_master_status.state == LAN_CLUSTER_IS_MASTER ? 1 : 0;
    // An address alone is enough to count as known, so a master whose address was published under
    // the no-master state is still reported. Otherwise out stays zeroed and master_known is 0.
    if (node_master_status.state != LAN_CLUSTER_NO_MASTER || node_master_status.master.ip != 0) {
        out->master_known = 1;
        out->master.addr = node_master_status.master.ip;
        memcpy(out->master.id, node_master_status.master.id, LAN_CLUSTER_ID_LEN);
        out->master.id[LAN_CLUSTER_ID_LEN] = '\0';
    }
    return OPRT_OK;
}

// Maps the core's master state to LAN_CLUSTER_IS_MASTER, confirmed to LAN_CLUSTER_JOINED and
// anything else to LAN_CLUSTER_NO_MASTER. In that last case the master record is passed on only if
// it has an address, and is zeroed otherwise.
VEXO_API void lan_cluster_status_change_inner2out(u8 inner, const lan_cluster_node_s *master, u8 *out_state,
                                                  lan_cluster_node_s *out_master)
{
    u8 st = LAN_CLUSTER_NO_MASTER;
    if (inner == LAN_CLUSTER_INNER_MASTER) {
        st = LAN_CLUSTER_IS_MASTER;
    } else if (inner == LAN_CLUSTER_INNER_CONFIRMED) {
        st = LAN_CLUSTER_JOINED;
    }
    if (out_state != nullptr) {
        *out_state = st;
    }
    if (out_master == nullptr) {
        return;
    }
    if (master != nullptr &&
        (inner == LAN_CLUSTER_INNER_MASTER || inner == LAN_CLUSTER_INNER_CONFIRMED || master->ip != 0)) {
        *out_master = *master;
    } else {
        memset(out_master, 0, sizeof(*out_master));
    }
}

// The address is left out of the text, as the receiver takes it from the datagram's sender. The id
// is written unescaped, so it must hold no quotes or backslashes.
VEXO_API void lan_cluster_master_confirm_msg_st2json(const lan_cluster_node_s *node, char buf[128])
{
    if (node == nullptr || buf == nullptr) {
        return;
    }
    snprintf(buf, 128, "{\"id\":\"%s\",\"cap\":%d,\"seq\":%d}", node->id, int(node->cap), int(node->seq));
}

// id and cap are required; seq is optional and reads as 0 when absent. out is written only once
// these checks pass, and its ip is left 0 for the caller to fill.
VEXO_API i32 lan_cluster_master_confirm_msg_json2st(const char *text, lan_cluster_node_s *out)
{
    if (text == nullptr || out == nullptr) {
        PR_ERR("param is NULL");
        return OPRT_INVALID_PARM;
    }
    cJSON *root = cJSON_Parse(text);
    if (root == nullptr) {
        PR_WARN("vx_cJSON_Parse error:%s", text);
        return -8;
    }
    const cJSON *id = cJSON_GetObjectItemCaseSensitive(root, "id");
    const cJSON *cap = cJSON_GetObjectItemCaseSensitive(root, "cap");
    if (!cJSON_IsString(id) || id->valuestring == nullptr || !cJSON_IsNumber(cap)) {
        PR_WARN("data format error:%s", text);
        cJSON_Delete(root);
        return -9;
    }
    const cJSON *seq = cJSON_GetObjectItemCaseSensitive(root, "seq");
    memset(out, 0, sizeof(*out));
    copy_id(out->id, id->valuestring);
    // Read as an integer of the wire's width, then cut; a double outside
    // the integer range is undefined to convert, so it is clamped first.
    auto as_int = [](const cJSON *n) -> i64 {
        const double d = n->valuedouble;
        // Written as a negated comparison so that NaN, which fails every ordered comparison, also
        // lands on INT32_MIN.
        if (!(d > -2147483648.0)) {
            return INT32_MIN;
        }
        if (d > 2147483647.0) {
            return INT32_MAX;
        }
        return i64(d);
    };
    // Keeps the low 16 bits: a cap of 65537 becomes 1 and -1 becomes 65535. A seq of -1 becomes
    // 4294967295.
    out->cap = u16(as_int(cap) & 0xFFFF);
    out->seq = cJSON_IsNumber(seq) ? u32(as_int(seq)) : 0;
    cJSON_Delete(root);
    return OPRT_OK;
}
