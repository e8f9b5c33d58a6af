// The report pipeline: verification by type and range, rate rules, change
// detection and caching, the report text, report messages with their
// serial numbers, publish states, and the report entry points.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <new>
#include <string>

#include "lan_dp_report.h"
#include "lan_pro_cntl.h"
#include "lazy_mutex.h"
#include "mem_pool.h"
#include "settings.h"
#include "sf_priv.h"
#include "uni_log.h"
#include "uni_module.h"
#include "uni_time.h"
#include "vexo_base64.h"
#include "vexo_guard.h"
#include "vexo_hal.h"

using namespace vexo::sf;

namespace
{

constexpr i32 kFilterObj = 0;
constexpr i32 kFilterRaw = 1;
constexpr i32 kFilterStat = 2;
constexpr i32 kPubackMissing = -2318;
constexpr u32 kMqttDefaultTimeoutS = 3;
// The message layer's answer to a publish it has no room for.
constexpr i32 kNoSendRoom = -1;
constexpr i32 kNoRecord = -6;

dp_rept_flow_ctrl_s g_dp_rept_flow_ctrl_all{};

// The serial of each DP's latest report, per device id (device mutex), so
// that the result of an older publish never overrides a newer report's
// state. Bit 32 marks a slot in use.
std::map<std::string, std::array<u64, 256>> last_serial;
constexpr u64 kStamped = 1ull << 32;
// A value held back by a rate rule: no report carries it yet, so the
// result of every earlier one is stale.
constexpr u64 kHeld = 1ull << 33;

void stamp(const dev_cntl_s *dev, u8 dpid, u32 serial)
{
    last_serial[dev->dev_if.id][dpid] = kStamped | serial;
}

void stamp_held(const dev_cntl_s *dev, u8 dpid)
{
    last_serial[dev->dev_if.id][dpid] = kStamped | kHeld;
}

bool is_stale(const dev_cntl_s *dev, u8 dpid, u32 serial)
{
    auto it = last_serial.find(dev->dev_if.id);
    if (it == last_serial.end()) {
        return false;
    }
    const u64 s = it->second[dpid];
    return (s & kStamped) != 0 && ((s & kHeld) != 0 || static_cast<u32>(s) != serial);
}

// The earliest POSIX second at which a rate window that holds a value back
// reopens (0: none waits), under its own mutex together with the timer that
// fires then.
u32 reopen_at = 0;
std::atomic<mutex_handle> reopen_lock{nullptr};

}  // namespace

VEXO_API dp_rept_flow_ctrl_s *get_all_dp_flow_ctrl_rule(void)
{
    return &g_dp_rept_flow_ctrl_all;
}

dp_cntl_s *__locate_dp_ctl_by_dpid(dev_cntl_s *dev, i32 dpid)
{
    if (dev == nullptr) {
        return nullptr;
    }
    for (u32 i = 0; i < dev->dp_num; ++i) {
        if (dev->dps[i].desc.dp_id == dpid) {
            return &dev->dps[i];
        }
    }
    return nullptr;
}

void free_exchange_mem(exchange_mem_s *mem)
{
    if (mem != nullptr && mem->data != nullptr) {
        if (mem->free_fn != nullptr) {
            mem->free_fn(mem->data);
        }
        mem->data = nullptr;
    }
}

// ---- verification ----

namespace
{

i32 json_type(const cJSON *v)
{
    return v != nullptr ? v->type : 0;
}

}  // namespace

bool vexo::sf::value_fits_schema(const dp_cntl_s &dp, const cJSON *value)
{
    switch (dp.desc.prop_tp) {
        case PROP_BOOL:
            if (!cJSON_IsBool(value)) {
                PR_ERR("bool check fail %d", json_type(value));
                return false;
            }
            return true;
        case PROP_VALUE: {
            // Compared as a double first: a huge number must not wrap into
            // the range.
            const auto &p = dp.prop.prop_value;
            i32 v = 0;
            if (!num_to_i32(value, &v) || v < p.min || v > p.max) {
                PR_ERR("value check fail %d %d %d %d", json_type(value), num_trunc_i32(value), p.min, p.max);
                return false;
            }
            return true;
        }
        case PROP_STR:
            if (!cJSON_IsString(value)) {
                PR_ERR("str check fail %d", json_type(value));
                return false;
            }
            if (static_cast<i64>(strlen(value->valuestring)) > dp.prop.prop_str.max_len) {
                PR_ERR("str check fail %d %s %d", json_type(value), value->valuestring,
                       static_cast<i32>(strlen(value->valuestring)));
                return false;
            }
            return true;
        case PROP_ENUM:
            if (!cJSON_IsString(value)) {
                PR_ERR("enum check fail %d", json_type(value));
                return false;
            }
            if (enum_index(dp.prop, value->valuestring) < 0) {
                PR_ERR("enum check fail %s", value->valuestring);
                return false;
            }
            return true;
        case PROP_BITMAP: {
            u32 v = 0;
            if (!num_to_u32(value, &v)) {
                PR_ERR("bitmap check fail %d %d %u", json_type(value), num_trunc_i32(value),
                       dp.prop.prop_bitmap.max_len);
                return false;
            }
            return true;
        }
        default:
            PR_ERR("prop_tp err:%d", dp.desc.prop_tp);
            return false;
    }
}

namespace
{

i32 __check_dp_type(dp_cntl_s *dp, cJSON *value, dev_cntl_s *, i32 filter_type)
{
    const dp_desc_if_s &d = dp->desc;
    auto fail = [&]() {
        PR_ERR("DP ID:%d Verify Fail:%d %d %d %d", d.dp_id, d.mode, d.stat, filter_type, d.type);
        return 0;
    };
    if (d.mode == DP_MODE_WR) {
        return fail();
    }
    if ((filter_type == kFilterObj && d.type != DP_TYPE_OBJ) ||
        (filter_type == kFilterRaw && d.type != DP_TYPE_RAW)) {
        return fail();
    }
    if (d.type == DP_TYPE_RAW) {
        if (filter_type == kFilterRaw) {
            return 1;
        }
        PR_ERR("raw filter invalid %d", filter_type);
        return 0;
    }
    if (d.type == DP_TYPE_FILE) {
        PR_ERR("file not support");
        return 0;
    }
    if (d.type != DP_TYPE_OBJ) {
        PR_ERR("type err:%d", d.type);
        return 0;
    }
    if (filter_type != kFilterObj && filter_type != kFilterStat) {
        PR_ERR("obj filter type err:%d", filter_type);
        return 0;
    }
    return value_fits_schema(*dp, value) ? 1 : 0;
}

i32 __check_dp_filtered(u8 id, const dp_rept_flow_ctrl_s &rule, u32 now)
{
    if (rule.period == 0 || now - rule.first_t >= rule.period || rule.rept_cnt < rule.limit) {
        return 0;
    }
    PR_NOTICE("Flow Ctrl filterd. DP ID:%d, curr_t:%u, first_t:%u, period:%u, send:%u lmt:%u ", id, now,
              rule.first_t, rule.period, rule.rept_cnt, rule.limit);
    return 1;
}

// Seconds until the rule lets the DP through again; 0 when it does now.
u32 reopens_in(const dp_rept_flow_ctrl_s &rule, u32 now)
{
    if (rule.period == 0 || now - rule.first_t >= rule.period || rule.rept_cnt < rule.limit) {
        return 0;
    }
    return rule.period - (now - rule.first_t);
}

u32 flow_wait_s(const dp_cntl_s *dp, u32 now)
{
    u32 wait = reopens_in(dp->flow_ctrl_s, now);
    wait = std::max(wait, reopens_in(dp->flow_ctrl_l, now));
    return std::max(wait, reopens_in(g_dp_rept_flow_ctrl_all, now));
}

i32 __check_dp_flow_ctl(dp_cntl_s *dp, u32 now)
{
    return __check_dp_filtered(dp->desc.dp_id, dp->flow_ctrl_s, now) ||
           __check_dp_filtered(dp->desc.dp_id, dp->flow_ctrl_l, now) ||
           __check_dp_filtered(dp->desc.dp_id, g_dp_rept_flow_ctrl_all, now);
}

void __set_dp_flow_ctl_unit(dp_rept_flow_ctrl_s &rule, u32 now, const char *which, u8 id)
{
    if (rule.period == 0) {
        return;
    }
    if (now - rule.first_t < rule.period) {
        ++rule.rept_cnt;
    } else {
        rule.first_t = now;
        rule.rept_cnt = 1;
    }
    PR_DEBUG("set %s dp rate rule, dpID:%d, curr_t:%u, rept_cnt:%u.", which, id, now, rule.rept_cnt);
}

void __set_dp_flow_ctl(dp_cntl_s *dp, u32 now)
{
    __set_dp_flow_ctl_unit(dp->flow_ctrl_s, now, "short", dp->desc.dp_id);
    __set_dp_flow_ctl_unit(dp->flow_ctrl_l, now, "long", dp->desc.dp_id);
    __set_dp_flow_ctl_unit(g_dp_rept_flow_ctrl_all, now, "all", dp->desc.dp_id);
}

bool held_back(const dev_cntl_s *dev, const dp_cntl_s *dp)
{
    return dev->passive == 1 && dp->desc.passive == 1;
}

// Adds the DP's cached value to out under key (string texts under their
// mutex); false when there is nothing to add.
bool add_cached(cJSON *out, const char *key, dp_cntl_s *dp)
{
    const dp_prop_value_s &p = dp->prop;
    switch (dp->desc.prop_tp) {
        case PROP_BOOL:
            return cJSON_AddBoolToObject(out, key, p.prop_bool.value != 0) != nullptr;
        case PROP_VALUE:
            return cJSON_AddNumberToObject(out, key, p.prop_value.value) != nullptr;
        case PROP_STR: {
            vexo::MutexGuard text(p.prop_str.mutex);
            return p.prop_str.value != nullptr &&
                   cJSON_AddStringToObject(out, key, p.prop_str.value) != nullptr;
        }
        case PROP_ENUM:
            return p.prop_enum.value >= 0 && p.prop_enum.value < p.prop_enum.cnt &&
                   cJSON_AddStringToObject(out, key, p.prop_enum.pp_enum[p.prop_enum.value]) != nullptr;
        case PROP_BITMAP:
            return cJSON_AddNumberToObject(out, key, p.prop_bitmap.value) != nullptr;
        default:
            PR_ERR("dp type err:%d", dp->desc.prop_tp);
            return false;
    }
}

i32 __append_send_json(cJSON *out, dp_cntl_s *dp, cJSON *value, dev_cntl_s *dev, i32 filter_type,
                       i32 force_send)
{
    const bool hold = held_back(dev, dp);
    if (hold) {
        PR_DEBUG("dp passive is true.");
    }
    dp->upd_time_ms = static_cast<u32>(sys_ms());
    if (dp->desc.type == DP_TYPE_RAW) {
        dp->pv_stat = PV_STAT_LAN;
        cJSON_AddItemToObject(out, value->string, cJSON_Duplicate(value, 1));
        return 1;
    }
    if (dp->desc.type == DP_TYPE_FILE) {
        PR_ERR("file not support");
        return 0;
    }
    if (dp->desc.type != DP_TYPE_OBJ) {
        PR_ERR("prop_tp err:%d", dp->desc.type);
        return 0;
    }
    const bool need_update = dp->pv_stat == PV_STAT_INVALID || dp->pv_stat == PV_STAT_LOCAL ||
                             dp->desc.trig_t == TRIG_DIRECT || filter_type == kFilterStat || force_send == 1;
    PR_DEBUG("dp<%d> check. need_update:%d pv_stat:%d trig_t:%d filter_type:%d force_send:%d", dp->desc.dp_id,
             need_update, dp->pv_stat, dp->desc.trig_t, filter_type, force_send);
    dp_prop_value_s &p = dp->prop;
    bool changed = false;
    switch (dp->desc.prop_tp) {
        case PROP_BOOL: {
            const i32 v = cJSON_IsTrue(value) ? 1 : 0;
            changed = p.prop_bool.value != v;
            if (changed || need_update) {
                p.prop_bool.value = v;
            }
            break;
        }
        case PROP_VALUE: {
            const i32 v = num_trunc_i32(value);
            changed = p.prop_value.value != v;
            if (changed || need_update) {
                p.prop_value.value = v;
            }
            break;
        }
        case PROP_STR: {
            vexo::MutexGuard text(p.prop_str.mutex);
            changed = !same_text(p.prop_str.value, value->valuestring);
            if (changed || need_update) {
                if (!store_text(p, value->valuestring)) {
                    PR_ERR("Malloc error.");
                    dp->pv_stat = PV_STAT_INVALID;
                    cJSON_AddStringToObject(out, value->string, value->valuestring);
                    return hold ? 0 : 1;
                }
            }
            break;
        }
        case PROP_ENUM: {
            const i32 idx = enum_index(p, value->valuestring);
            changed = p.prop_enum.value != idx;
            if (changed || need_update) {
                p.prop_enum.value = idx;
            }
            break;
        }
        case PROP_BITMAP: {
            const u32 v = num_trunc_u32(value);
            changed = p.prop_bitmap.value != v;
            if (changed || need_update) {
                p.prop_bitmap.value = v;
            }
            break;
        }
        default:
            return 0;
    }
    if (!changed && !need_update) {
        return 0;
    }
    dp->pv_stat = PV_STAT_LAN;
    if (hold) {
        return 0;
    }
    return add_cached(out, value->string, dp) ? 1 : 0;
}

// A value that a rate rule holds back is not lost: it is cached as not yet
// sent (state 1, which the resynchronisation packs) and the pass at the
// window's reopening publishes the latest one. Only object DPs of plain
// reports have a cache to keep it in. Device mutex held; true when held.
bool hold_for_window(dev_cntl_s *dev, dp_cntl_s *dp, cJSON *value, i32 filter_type, i32 force_send)
{
    if (filter_type != kFilterObj || dp->desc.type != DP_TYPE_OBJ || dp->desc.stat != DP_STAT_NONE) {
        return false;
    }
    cJSON *unsent = cJSON_CreateObject();
    if (unsent == nullptr) {
        return false;
    }
    const bool held = __append_send_json(unsent, dp, value, dev, filter_type, force_send) == 1;
    cJSON_Delete(unsent);
    if (held) {
        dp->pv_stat = PV_STAT_LOCAL;
        stamp_held(dev, dp->desc.dp_id);
    }
    return held;
}

// Verifies, filters and caches the DPs of one report (device mutex held);
// on something to send, *out is the DP text and *serial the report's
// serial number, drawn here so that the stamps follow the cache order.
// *reopen_s: seconds until the first rate window that holds a value of
// this report back reopens, 0 when none does.
i32 __dp_verify_flowctl_update(dev_cntl_s *dev, i32 filter_type, exchange_mem_s *dps, i32 force_send,
                               char **out, u32 *serial, u32 *reopen_s)
{
    *out = nullptr;
    *reopen_s = 0;
    cJSON *in = cJSON_Parse(dps->data);
    free_exchange_mem(dps);
    cJSON *send = cJSON_CreateObject();
    if (in == nullptr || send == nullptr || !cJSON_IsObject(in)) {
        PR_ERR("Json Fail");
        cJSON_Delete(in);
        cJSON_Delete(send);
        return -7;
    }
    const u32 now = uni_time_get_posix();
    i32 added = 0;
    i32 offered = 0;
    i32 passed = 0;
    for (cJSON *item = in->child; item != nullptr; item = item->next) {
        const i32 id = item->string != nullptr ? atoi(item->string) : 0;
        dp_cntl_s *dp = __locate_dp_ctl_by_dpid(dev, id);
        ++offered;
        if (dp == nullptr) {
            PR_ERR("DP ID:%d Not Find", id);
            continue;
        }
        if (!__check_dp_type(dp, item, dev, filter_type)) {
            continue;
        }
        ++passed;
        if (!__check_dp_flow_ctl(dp, now)) {
            added += __append_send_json(send, dp, item, dev, filter_type, force_send);
        } else if (hold_for_window(dev, dp, item, filter_type, force_send)) {
            const u32 wait = flow_wait_s(dp, now);
            *reopen_s = *reopen_s == 0 ? wait : std::min(*reopen_s, wait);
        }
    }
    cJSON_Delete(in);
    if (offered != 0 && passed == 0) {
        // A report whose every value was refused is not a success.
        cJSON_Delete(send);
        PR_ERR("no vaild dp");
        return OPRT_SF_NO_VALID_DP;
    }
    if (added == 0) {
        cJSON_Delete(send);
        PR_DEBUG("Need NOT Send");
        return 0;
    }
    *serial = sf_get_serial_no();
    for (cJSON *item = send->child; item != nullptr; item = item->next) {
        stamp(dev, static_cast<u8>(atoi(item->string)), *serial);
    }
    *out = print_json(send);
    cJSON_Delete(send);
    if (*out == nullptr) {
        PR_ERR("Json fail");
        return -1;
    }
    PR_DEBUG("Need Send %s", *out);
    return 0;
}

}  // namespace

// ---- windows that reopen ----

void sf_flow_reopen_after(u32 seconds)
{
    const u32 at = uni_time_get_posix() + seconds;
    vexo::MutexGuard guard(vexo::lazy_mutex(reopen_lock));
    if (reopen_at != 0 && static_cast<i32>(reopen_at - at) <= 0) {
        return;
    }
    tm_msg_s *tm = sf_cntl_ref().tm_flow_reopen;
    if (tm != nullptr && cmmod_start_tm_msg(tm, seconds * 1000u, TIMER_ONCE) == 0) {
        reopen_at = at;
    }
}

void sf_flow_reopened()
{
    vexo::MutexGuard guard(vexo::lazy_mutex(reopen_lock));
    reopen_at = 0;
}

// ---- publish states ----

namespace
{

// Sets the state of every DP from first along its siblings; serial names
// the report whose result this is, and DPs reported again since are left
// alone. Takes the device mutex.
i32 __dev_obj_dp_set_pv_stat(const char *dev_id, cJSON *first, u8 state, i32 count, u32 serial)
{
    const u32 now = uni_time_get_posix();
    const RecordId rid(dev_id);
    RegLock lock;
    dev_cntl_s *dev = rid.locked();
    if (dev == nullptr) {
        return -1;
    }
    for (cJSON *item = first; item != nullptr; item = item->next) {
        const i32 id = item->string != nullptr ? atoi(item->string) : 0;
        dp_cntl_s *dp = __locate_dp_ctl_by_dpid(dev, id);
        if (dp == nullptr) {
            PR_ERR("dp_cntl null");
            break;
        }
        if (dp->desc.mode == DP_MODE_WR) {
            PR_DEBUG("DP ID %d Skip", id);
            continue;
        }
        if (is_stale(dev, dp->desc.dp_id, serial)) {
            continue;
        }
        dp->pv_stat = state;
        PR_DEBUG("DP ID %d Set To %d", id, state);
        if (state == PV_STAT_CLOUD) {
            if (count != 0) {
                __set_dp_flow_ctl(dp, now);
            }
            if (dev->passive == 1 && dp->desc.passive == 2) {
                dp->desc.passive = 1;
            }
        }
    }
    return 0;
}

// Takes a whole report text {"dps":{..}[,"cid":..]}.
i32 __sf_set_obj_dp_pv_stat(const char *report, u8 state, i32 count, u32 serial)
{
    if (report == nullptr) {
        PR_ERR("data null");
        return -2;
    }
    cJSON *root = cJSON_Parse(report);
    if (root == nullptr) {
        PR_ERR("json err:%s", report);
        return -8;
    }
    cJSON *dps = cJSON_GetObjectItemCaseSensitive(root, "dps");
    if (!cJSON_IsObject(dps)) {
        PR_ERR("json fail %s", report);
        cJSON_Delete(root);
        return -1;
    }
    const cJSON *cid = cJSON_GetObjectItemCaseSensitive(root, "cid");
    const i32 rc = __dev_obj_dp_set_pv_stat(cJSON_IsString(cid) ? cid->valuestring : nullptr, dps->child,
                                            state, count, serial);
    cJSON_Delete(root);
    return rc;
}

void __sf_set_lc_valid(const char *dev_id, i32 filter_type, const char *dps, bool ok, i32 retrans, u32 serial)
{
    if (filter_type < kFilterObj || filter_type > kFilterStat || dps == nullptr) {
        return;
    }
    cJSON *root = cJSON_Parse(dps);
    if (root == nullptr) {
        return;
    }
    if (ok) {
        __dev_obj_dp_set_pv_stat(dev_id, root->child, PV_STAT_CLOUD, 1, serial);
    } else {
        __dev_obj_dp_set_pv_stat(dev_id, root->child, retrans != 0 ? PV_STAT_LOCAL : PV_STAT_INVALID, 0,
                                 serial);
        if (filter_type != kFilterRaw) {
            sf_start_sync_obj_dp();
        }
    }
    cJSON_Delete(root);
}

const sf_rfc_msg_data_s *msg_of(rfc_data_s *msg)
{
    return static_cast<const sf_rfc_msg_data_s *>(msg->data);
}

}  // namespace

// ---- report messages and texts ----

i32 __sf_mk_rfc_msg_data_by_serno(const char *text, i32 len, rfc_data_s **out, u32 serial_no)
{
    const u32 size = static_cast<u32>(sizeof(sf_rfc_msg_data_s) + len + 1);
    auto *body = static_cast<sf_rfc_msg_data_s *>(Malloc(size));
    if (body == nullptr) {
        PR_ERR("malloc fail:%d", len);
        return -3;
    }
    body->serial_no = serial_no;
    body->len = static_cast<u32>(len);
    memcpy(body->data, text, static_cast<size_t>(len));
    body->data[len] = '\0';
    *out = cr_rfc_data(body, size, 0, 1);
    if (*out == nullptr) {
        PR_ERR("cr_rfc_data fail:%d", len);
        Free(body);
        return -3;
    }
    return 0;
}

i32 __sf_mk_rfc_msg_data(const char *text, i32 len, rfc_data_s **out)
{
    return __sf_mk_rfc_msg_data_by_serno(text, len, out, sf_get_serial_no());
}

namespace
{

// The report text of a record: "cid" for a sub-device only.
i32 report_text(const char *id, bool is_gw, const char *dps, const char *time, const char *type, char **out)
{
    std::string text = "{\"dps\":";
    text += dps;
    if (!is_gw) {
        text += ",\"cid\":" + json_quote(id);
    }
    if (time != nullptr) {
        text += ",\"t\":";
        text += time;
    }
    if (type != nullptr) {
        text += ",\"type\":" + json_quote(type);
    }
    text += "}";
    *out = dup_text(text);
    if (*out == nullptr) {
        PR_ERR("Malloc Fail:%zu", text.size());
        return -3;
    }
    return 0;
}

}  // namespace

i32 __sf_add_devid_time_to_dpstr(dev_cntl_s *dev, const char *dps, const char *time, const char *type,
                                 char **out)
{
    if (dev == nullptr || dps == nullptr || out == nullptr) {
        PR_ERR("para null");
        return -2;
    }
    return report_text(dev->dev_if.id, is_gw_id(dev->dev_if.id), dps, time, type, out);
}

// Gives the LAN push a reference of its own; a push that takes no client
// gives it back at once.
void vexo::sf::lan_push_ref(rfc_data_s *msg)
{
    get_rfc_data(msg);
    const i32 rc = lan_dp_sata_report(msg, 4);
    if (rc != 0) {
        if (rc != OPRT_LAN_NO_CLIENT) {
            PR_ERR("lan_dp_sata_report err:%d", rc);
        }
        put_rfc_data(msg);
    }
}

namespace
{

// Publishes a report message; the caller keeps its own reference. With no
// context the message itself is the callback's context and the callback
// owns one reference, released there. The message layer either refuses a
// publish at once and never calls back, or accepts it and calls back
// exactly once: so the callback's reference is taken before the call (the
// result may come before the call returns) and, on a refusal, released
// here, where it was never handed over.
i32 publish(rfc_data_s *msg, u32 timeout_s, mqtt_pub_result_cb cb, void *context)
{
    if (context != nullptr) {
        return mqc_dp_report(msg, static_cast<i32>(timeout_s), cb, context);
    }
    get_rfc_data(msg);
    const i32 rc = mqc_dp_report(msg, static_cast<i32>(timeout_s), cb, msg);
    if (rc != 0) {
        put_rfc_data(msg);
    }
    return rc;
}

// LAN push of a report text with the given serial.
void lan_push_text(const char *id, bool is_gw, const char *dps, const char *type, u32 serial)
{
    // With no phone on the LAN the push would be built, encrypted and then
    // given back unsent: no send is enabled, and the host's report path
    // skips the work.
    if (lan_pro_cntl_get_valid_connect_cnt() == 0) {
        return;
    }
    PR_DEBUG("Enable Lan Send");
    char *text = nullptr;
    i32 rc = report_text(id, is_gw, dps, nullptr, type, &text);
    if (rc != 0) {
        PR_ERR("add devid fail:%d", rc);
        return;
    }
    rfc_data_s *msg = nullptr;
    rc = __sf_mk_rfc_msg_data_by_serno(text, static_cast<i32>(strlen(text)), &msg, serial);
    Free(text);
    if (rc != 0) {
        PR_ERR("md lan rfc fail:%d", rc);
        return;
    }
    const MsgRef own(msg);
    lan_push_ref(msg);
}

// The cloud's report message. A report that the message layer has no room
// for is refused first, as its publish would be, but before its text is
// built and encrypted for nothing.
i32 compose_report(const char *id, bool is_gw, const char *dps, const char *time, const char *type,
                   u32 serial, rfc_data_s **msg)
{
    if (!mqc_has_send_room()) {
        // Flow control, not a fault: the host is told (-1) and tries again,
        // so a burst would otherwise flood the log at error level.
        PR_TRACE("mqtt send queue full");
        return kNoSendRoom;
    }
    char *text = nullptr;
    i32 rc = report_text(id, is_gw, dps, time, type, &text);
    if (rc != 0) {
        PR_ERR("add devid time fail:%d", rc);
        return rc;
    }
    rc = __sf_mk_rfc_msg_data_by_serno(text, static_cast<i32>(strlen(text)), msg, serial);
    Free(text);
    if (rc != 0) {
        PR_ERR("md rfc fail %d", rc);
    }
    return rc;
}

}  // namespace

i32 __sf_dp_report(const char *dev_id, i32 lan_push, i32 is_query, i32 filter_type, exchange_mem_s *dps,
                   const char *time, i32 force_send, u32 timeout_s, mqtt_pub_result_cb cb, void *context,
                   i32 (*wait)(void *context), i32 retrans)
{
    if (dps == nullptr || dps->data == nullptr) {
        PR_ERR("para null");
        return -2;
    }
    // One hold of the device mutex finds the record, verifies and caches;
    // what the rest needs of the record is copied out under it.
    const RecordId rid(dev_id);
    char id[sizeof(dev_desc_if_s::id)];
    char *verified = nullptr;
    u32 serial = 0;
    u32 reopen_s = 0;
    i32 rc;
    {
        RegLock lock;
        dev_cntl_s *dev = rid.locked();
        if (dev == nullptr) {
            PR_ERR("dev_cntl null");
            rc = kNoRecord;
            free_exchange_mem(dps);
        } else if (dev->dev_if.bind == 0) {
            PR_ERR("devID:%s Not Bind", dev->dev_if.id);
            rc = OPRT_SF_DEV_NOT_BIND;
            free_exchange_mem(dps);
        } else {
            memcpy(id, dev->dev_if.id, sizeof(id));
            id[sizeof(id) - 1] = '\0';
            rc = __dp_verify_flowctl_update(dev, filter_type, dps, force_send, &verified, &serial, &reopen_s);
        }
    }
    if (reopen_s != 0) {
        sf_flow_reopen_after(reopen_s);
    }
    if (rc == OPRT_SF_DEV_NOT_BIND || rc == kNoRecord) {
        return rc;
    }
    if (rc != 0) {
        PR_ERR("dp verify fail:%d", rc);
        return rc;
    }
    if (verified == nullptr) {
        PR_DEBUG("nothing to send");
        return 0;
    }
    // From here every failure marks the DPs for a later resend.
    const char *type = is_query == 1 ? "query" : nullptr;
    rfc_data_s *msg = nullptr;
    const u8 nw = gw_nw_status();
    if (nw == 0) {
        PR_ERR("Net Invalid %d", nw);
        rc = OPRT_SF_NET_INVALID;
    } else {
        if (lan_push == 1) {
            lan_push_text(id, rid.is_gw(), verified, type, serial);
        }
        rc = compose_report(id, rid.is_gw(), verified, time, type, serial, &msg);
    }
    if (rc == 0) {
        const MsgRef own(msg);
        rc = publish(msg, timeout_s, cb, context);
        if (rc != 0) {
            PR_ERR("mqtt async send fail %d", rc);
        }
    }
    if (rc != 0) {
        __sf_set_lc_valid(id, filter_type, verified, false, retrans, serial);
        Free(verified);
        return rc;
    }
    if (wait != nullptr) {
        // A synchronous report answers with the publish result, so that a
        // missing acknowledgement is not reported as success.
        rc = wait(context);
        __sf_set_lc_valid(id, filter_type, verified, rc == 0, retrans, serial);
    }
    Free(verified);
    return rc;
}

void __sf_obj_dp_report_async_cb(i32 result, void *context)
{
    auto *msg = static_cast<rfc_data_s *>(context);
    const sf_rfc_msg_data_s *body = msg_of(msg);
    PR_DEBUG("mqtt async dp cb %d", result);
    i32 rc;
    if (result == 0) {
        PR_DEBUG("msg_data:%s, mqtt async dp cb:%d", body->data, result);
        rc = __sf_set_obj_dp_pv_stat(body->data, PV_STAT_CLOUD, 1, body->serial_no);
    } else {
        rc = __sf_set_obj_dp_pv_stat(body->data, PV_STAT_LOCAL, 0, body->serial_no);
    }
    put_rfc_data(msg);
    if (result != 0 && rc == 0) {
        sf_start_sync_obj_dp();
    }
}

// ---- synchronous reports ----

namespace
{

// Shared by the waiting caller and the result callback: the last one to
// let go frees it, so a result that comes after the wait gave up is safe.
struct SyncCtx {
    std::atomic<i32> refs{2};
    std::atomic<i32> result{kPubackMissing};
    sem_handle sem = nullptr;
    u32 wait_ms = 0;
    // The caller's own flag: once the wait let go of the context, the
    // result callback may have freed it.
    bool *waited = nullptr;
};

void put_ctx(SyncCtx *ctx)
{
    if (ctx->refs.fetch_sub(1) == 1) {
        vexo_hal_semaphore_release(ctx->sem);
        ctx->~SyncCtx();
        Free(ctx);
    }
}

void __sf_dp_report_sync_cb(i32 result, void *context)
{
    auto *ctx = static_cast<SyncCtx *>(context);
    ctx->result.store(result);
    vexo_hal_semaphore_post(ctx->sem);
    put_ctx(ctx);
}

i32 __sf_dp_report_sync_wait_cb(void *context)
{
    auto *ctx = static_cast<SyncCtx *>(context);
    *ctx->waited = true;
    const i32 rc = vexo_hal_semaphore_waittimeout(ctx->sem, ctx->wait_ms);
    const i32 result = rc == 0 ? ctx->result.load() : kPubackMissing;
    put_ctx(ctx);
    return result;
}

i32 __sf_dp_report_sync(const char *dev_id, i32 lan_push, i32 filter_type, exchange_mem_s *dps,
                        const char *time, i32 force_send, u32 timeout_s, i32 retrans)
{
    void *mem = Malloc(sizeof(SyncCtx));
    if (mem == nullptr) {
        PR_ERR("Malloc Fail");
        free_exchange_mem(dps);
        return -3;
    }
    auto *ctx = new (mem) SyncCtx;
    i32 rc = vexo_hal_semaphore_create_init(&ctx->sem, 0, 10);
    if (rc != 0) {
        PR_ERR("create seme fail: %d", rc);
        ctx->~SyncCtx();
        Free(mem);
        free_exchange_mem(dps);
        return rc;
    }
    bool waited = false;
    ctx->waited = &waited;
    const u64 extra = static_cast<u64>(vexo::settings::num(vexo::settings::Key::DpSyncWaitExtraMs));
    ctx->wait_ms = static_cast<u32>((timeout_s != 0 ? timeout_s : kMqttDefaultTimeoutS) * 1000ull + extra);
    rc = __sf_dp_report(dev_id, lan_push, 0, filter_type, dps, time, force_send, timeout_s,
                        __sf_dp_report_sync_cb, ctx, __sf_dp_report_sync_wait_cb, retrans);
    if (rc != 0) {
        PR_ERR("dp_report fail:%d", rc);
    }
    if (!waited) {
        // Nothing was published: no result will come.
        put_ctx(ctx);
        put_ctx(ctx);
    }
    return rc;
}

void free_with_Free(void *p)
{
    Free(p);
}

i32 raw_report(const char *dev_id, u8 dpid, const u8 *data, u32 len, u32 timeout_s, const char *time,
               i32 retrans)
{
    if (data == nullptr && len != 0) {
        return -2;
    }
    const u32 b64 = (len + 2) / 3 * 4;
    char *b64_text = static_cast<char *>(Malloc(b64 + 1));
    char *text = static_cast<char *>(Malloc(b64 + 21));
    if (b64_text == nullptr || text == nullptr) {
        PR_ERR("Malloc Fail:%u", b64 + 21);
        Free(b64_text);
        Free(text);
        return -3;
    }
    vexo_base64_encode(data, b64_text, static_cast<i32>(len));
    snprintf(text, b64 + 21, "{\"%u\":\"%s\"}", dpid, b64_text);
    Free(b64_text);
    if (time != nullptr) {
        PR_DEBUG("Send Raw:%s retrans:%d", text, retrans);
    } else {
        PR_DEBUG("Send DP: %u, Raw: %s retrans:%d", dpid, text, retrans);
    }
    exchange_mem_s mem{text, free_with_Free};
    return __sf_dp_report_sync(dev_id, 1, kFilterRaw, &mem, time, 1, timeout_s, retrans);
}

i32 obj_report(const char *dev_id, const char *dps, i32 force_send, i32 is_query)
{
    if (dps == nullptr) {
        PR_ERR("para null");
        return -2;
    }
    exchange_mem_s mem{const_cast<char *>(dps), nullptr};
    return __sf_dp_report(dev_id, 1, is_query, kFilterObj, &mem, nullptr, force_send, 6,
                          __sf_obj_dp_report_async_cb, nullptr, nullptr, 1);
}

void __sf_multi_dp_report_async(i32 result, void *context)
{
    auto *msg = static_cast<rfc_data_s *>(context);
    PR_DEBUG("msg_data:%s, cb ret:%d", msg_of(msg)->data, result);
    put_rfc_data(msg);
}

}  // namespace

VEXO_API i32 sf_obj_dp_report_async(const char *dev_id, const char *dps, i32 force_send)
{
    return obj_report(dev_id, dps, force_send, 0);
}

VEXO_API i32 sf_obj_dp_query_response_async(const char *dev_id, const char *dps, i32 force_send)
{
    return obj_report(dev_id, dps, force_send, 1);
}

VEXO_API i32 sf_raw_dp_report_sync(const char *dev_id, u8 dpid, const u8 *data, u32 len, u32 timeout_s,
                                   i32 retrans)
{
    return raw_report(dev_id, dpid, data, len, timeout_s, nullptr, retrans);
}

VEXO_API i32 sf_raw_dp_report_sync_with_time(const char *dev_id, u8 dpid, const u8 *data, u32 len,
                                             u32 timeout_s, const char *time_str, i32 retrans)
{
    return raw_report(dev_id, dpid, data, len, timeout_s, time_str, retrans);
}

VEXO_API i32 sf_stat_dp_report_sync(const char *dev_id, const char *dps, const char *time_str, u32 timeout_s,
                                    i32 retrans)
{
    if (dps == nullptr) {
        PR_ERR("para null");
        return -2;
    }
    PR_DEBUG("Send Stat:%s Time:%s retrans:%d", dps, time_str != nullptr ? time_str : "", retrans);
    exchange_mem_s mem{const_cast<char *>(dps), nullptr};
    return __sf_dp_report_sync(dev_id, time_str == nullptr ? 1 : 0, kFilterStat, &mem, time_str, 1, timeout_s,
                               retrans);
}

VEXO_API i32 sf_multi_dp_report_async(const char *text, i32 len, u32 timeout_s, void *context)
{
    if (text == nullptr || len < 0) {
        return -2;
    }
    PR_DEBUG("multi reponse:%s len:%d", text, len);
    rfc_data_s *msg = nullptr;
    const i32 rc = __sf_mk_rfc_msg_data(text, len, &msg);
    if (rc != 0) {
        PR_ERR("md rfc fail %d", rc);
        return rc;
    }
    const MsgRef own(msg);
    lan_push_ref(msg);
    const i32 pub = publish(msg, timeout_s, __sf_multi_dp_report_async, context);
    if (pub != 0) {
        PR_ERR("mqtt async send fail %d", pub);
    }
    return pub;
}
