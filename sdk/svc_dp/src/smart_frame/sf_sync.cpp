// Packing the cache, the resynchronisation of unconfirmed DPs and the
// online/offline report of sub-devices.
#include <string.h>

#include <string>
#include <vector>

#include "mem_pool.h"
#include "sf_priv.h"
#include "uni_log.h"
#include "uni_module.h"
#include "uni_time.h"
#include "uni_time_queue.h"
#include "vexo_guard.h"
#include "vexo_hal.h"

using namespace vexo::sf;

namespace
{

constexpr u32 kSyncDelayMs = 2000;
// A status change waits 300 ms before its pass, so changes that fall within that time can share
// one list. Passes that follow an answer, a failure or a missing network come after 1000 ms
// instead.
constexpr u32 kOlFirstMs = 300;
constexpr u32 kOlAgainMs = 1000;
constexpr u32 kSyncPackMax = 300;
constexpr u32 kOlListMax = 230;
constexpr i32 kOlTimeoutS = 10;
constexpr i32 kSyncTimeoutS = 10;
constexpr i32 kProtoOnline = 25;

i32 arm(tm_msg_s *tm, u32 ms)
{
    return tm != nullptr ? cmmod_start_tm_msg(tm, ms, TIMER_ONCE) : -2;
}

// Adds one DP under its decimal id. The estimate grows by a flat 10 for the key, its punctuation
// and a short scalar, plus the text length for strings and enum names. False means nothing was
// added and the estimate is unchanged: no text yet, an enum index outside its table, or an unknown
// type.
bool add_cached_dp(cJSON *out, dp_cntl_s *dp, u32 *estimate)
{
    const std::string key = std::to_string(dp->desc.dp_id);
    const dp_prop_value_s &p = dp->prop;
    switch (dp->desc.prop_tp) {
        case PROP_BOOL:
            cJSON_AddBoolToObject(out, key.c_str(), p.prop_bool.value != 0);
            *estimate += 10;
            return true;
        case PROP_VALUE:
            cJSON_AddNumberToObject(out, key.c_str(), p.prop_value.value);
            *estimate += 10;
            return true;
        case PROP_BITMAP:
            cJSON_AddNumberToObject(out, key.c_str(), p.prop_bitmap.value);
            *estimate += 10;
            return true;
        case PROP_STR: {
            // Storing a longer text frees the old buffer, so the null check, the copy into the
            // JSON and the strlen share one hold of the text mutex.
            vexo::MutexGuard text(p.prop_str.mutex);
            if (p.prop_str.value == nullptr) {
                return false;
            }
            cJSON_AddStringToObject(out, key.c_str(), p.prop_str.value);
            *estimate += static_cast<u32>(strlen(p.prop_str.value)) + 10;
            return true;
        }
        case PROP_ENUM: {
            if (p.prop_enum.value < 0 || p.prop_enum.value >= p.prop_enum.cnt) {
                return false;
            }
            const char *name = p.prop_enum.pp_enum[p.prop_enum.value];
            cJSON_AddStringToObject(out, key.c_str(), name);
            *estimate += static_cast<u32>(strlen(name)) + 10;
            return true;
        }
        default:
            PR_ERR("dp type err:%d", dp->desc.prop_tp);
            return false;
    }
}

// Call with the device mutex held. The returned text belongs to the caller, who releases it with
// Free. When no DP qualifies the result is nullptr and *all_packed stays unwritten, so the caller
// has to preset it.
char *__sf_pack_local_obj_data(dev_cntl_s *dev, u32 max_len, i32 add_dev_id, i32 *all_packed,
                               i32 reset_flow_ctl, i32 include_confirmed)
{
    cJSON *out = cJSON_CreateObject();
    if (out == nullptr) {
        PR_ERR("json err");
        return nullptr;
    }
    PR_DEBUG("Pack local dp, reset_flow_ctl:%d,dpnum:%d.", reset_flow_ctl, dev->dp_num);
    u32 estimate = 0;
    bool stopped = false;
    for (u32 i = 0; i < dev->dp_num; ++i) {
        dp_cntl_s *dp = &dev->dps[i];
        // A passive DP on a passive device stays out until a command moves it from 1 to 2 in
        // __sf_handle_recv_dp. Values at PV_STAT_CLOUD go in only when include_confirmed is 1, and
        // a DP without a valid publish state never does.
        if ((dev->passive == 1 && dp->desc.passive == 1) || dp->desc.mode == DP_MODE_WR ||
            dp->desc.type != DP_TYPE_OBJ || dp->desc.stat != DP_STAT_NONE || dp->pv_stat == PV_STAT_INVALID ||
            (dp->pv_stat == PV_STAT_CLOUD && include_confirmed != 1)) {
            PR_TRACE("Skip DP ID %d", dp->desc.dp_id);
            continue;
        }
        if (reset_flow_ctl == 1) {
            dp->flow_ctrl_s.rept_cnt = 0;
            dp->flow_ctrl_l.rept_cnt = 0;
        }
        add_cached_dp(out, dp, &estimate);
        // The limit is soft, because the DP that crosses it is already in the object. With max_len
        // 300, thirty booleans bring the estimate to 300 and the loop stops there, unless the
        // thirtieth is the last table entry, which counts as fully packed.
        if (estimate >= max_len && i + 1 < dev->dp_num) {
            PR_DEBUG("reach MaxLen %u %u", estimate, max_len);
            stopped = true;
            break;
        }
    }
    if (reset_flow_ctl == 1) {
        get_all_dp_flow_ctrl_rule()->rept_cnt = 0;
    }
    // A successful add contributes at least 10, so zero means that the object is empty. The rate
    // counters were already cleared by then if the caller asked for it.
    if (estimate == 0) {
        PR_DEBUG("Nothing To Pack");
        cJSON_Delete(out);
        return nullptr;
    }
    if (all_packed != nullptr) {
        *all_packed = stopped ? 0 : 1;
    }
    char *text = print_json(out);
    cJSON_Delete(out);
    if (text == nullptr) {
        PR_ERR("Json fail");
        return nullptr;
    }
    PR_DEBUG("addDevId:%d", add_dev_id);
    if (add_dev_id == 1) {
        char *wrapped = nullptr;
        // The plain text is released whether or not the wrapping worked. If wrapped stays null, so
        // does the function's result.
        __sf_add_devid_time_to_dpstr(dev, text, nullptr, nullptr, &wrapped);
        Free(text);
        text = wrapped;
    }
    PR_DEBUG("final pack:%s", text != nullptr ? text : "");
    return text;
}

void free_with_Free(void *p)
{
    Free(p);
}

// Ids of the registered devices, taken under the device mutex, so that the
// passes never walk a list that an unbind changes under them.
std::vector<std::string> device_ids()
{
    std::vector<std::string> ids;
    RegLock lock;
    for (dev_cntl_s *d = get_gw_cntl()->dev_list; d != nullptr; d = d->next) {
        ids.emplace_back(d->dev_if.id);
    }
    return ids;
}

}  // namespace

VEXO_API char *sf_pack_local_obj_dp_data(dev_cntl_s *dev, u32 max_len, i32 add_dev_id, i32 *all_packed,
                                         i32 reset_flow_ctl, i32 include_confirmed)
{
    if (dev == nullptr) {
        return nullptr;
    }
    RegLock lock;
    return __sf_pack_local_obj_data(dev, max_len, add_dev_id, all_packed, reset_flow_ctl, include_confirmed);
}

// Stays 1 from the moment a list has been gathered until a pass finds nothing left to report or
// runs out of memory while building one. The acquire load pairs with the release stores in
// __tmm_dev_ol_sync_cb.
u32 sf_ol_rept_busy()
{
    return __atomic_load_n(&sf_cntl_ref().ol_rept_busy, __ATOMIC_ACQUIRE);
}

VEXO_API i32 sf_start_sync_obj_dp(void)
{
    // Returns 1 without arming the timer while the message layer is down, so nothing is pending
    // afterwards and the sync has to be started again once a connection stands. A missing timer
    // gives -2.
    if (mqc_conn_stat() != 1) {
        return 1;
    }
    return arm(sf_cntl_ref().tm_dp_sync, kSyncDelayMs);
}

namespace
{

// Reports every device's unsent DPs; reset_flow 1 starts the rate counters
// afresh (the resynchronisation), 0 keeps the rules in force (the pass at a
// window's reopening).
void sync_pass(i32 reset_flow)
{
    const u8 nw = gw_nw_status();
    if (nw != 2) {
        PR_NOTICE("NetWork Unavailable:%d", nw);
        sf_start_sync_obj_dp();
        return;
    }
    for (const std::string &id : device_ids()) {
        // The ids were copied before the device mutex was released, so a device may have gone in
        // the meantime. It is looked up afresh and skipped if it no longer exists.
        DevRef dev(id.c_str());
        if (!dev) {
            continue;
        }
        PR_DEBUG("Start To Sync Dev:%s", id.c_str());
        i32 all_packed = 1;
        char *pack = sf_pack_local_obj_dp_data(dev.get(), kSyncPackMax, 0, &all_packed, reset_flow, 0);
        // Checked before the null test, because the flag tells whether DPs were left behind, not
        // whether there is text. What did not fit is left to another pass 2000 ms later.
        if (all_packed == 0) {
            PR_DEBUG("DP Msg Too Long");
            sf_start_sync_obj_dp();
        }
        if (pack == nullptr) {
            PR_DEBUG("OUT IS NULL");
            continue;
        }
        // The text came from Malloc through print_json, so the release function that travels with
        // it must be the matching Free.
        exchange_mem_s mem{pack, free_with_Free};
        const i32 rc = __sf_dp_report(id.c_str(), 0, 0, 0, &mem, nullptr, 0, kSyncTimeoutS,
                                      __sf_obj_dp_report_async_cb, nullptr, nullptr, 1);
        // A lost connection is only logged here. Other failures arm another pass, and the loop
        // goes on to the next device in either case.
        if (rc != 0 && rc != OPRT_MQC_NOT_CONNECTED) {
            PR_ERR("dp_report fail:%d", rc);
            sf_start_sync_obj_dp();
        } else {
            PR_DEBUG("sync rslt:%d", rc);
        }
    }
    PR_DEBUG("Sync Finish");
}

}  // namespace

void __tmm_dp_sync_cb(tm_msg_s *)
{
    sync_pass(1);
}

void __tmm_dp_flow_reopen_cb(tm_msg_s *)
{
    sf_flow_reopened();
    sync_pass(0);
}

// ---- online / offline ----

namespace
{

void __mq_online_stat_async_ifm_cb(i32 result, void *)
{
    sf_cntl_s &sf = sf_cntl_ref();
    if (result == 0) {
        RegLock lock;
        vexo::MutexGuard ol(sf.ol_mutex);
        for (dev_cntl_s *d = get_gw_cntl()->dev_list; d != nullptr; d = d->next) {
            // online_sync is 0 for a state not yet sent, 1 for one in a sent list and 2 for a
            // confirmed one. Only 1 moves to 2: a device that changed while the list was under way
            // is back at 0 and goes into the next list.
            if (d->online_sync == 1) {
                d->online_sync = 2;
            }
        }
    } else {
        PR_ERR("err:%d", result);
    }
    // Armed after success as well as failure. The next pass picks up devices that did not fit or
    // have changed since, and it clears ol_rept_busy once none is left.
    arm(sf.tm_ol_sync, kOlAgainMs);
}

}  // namespace

void __sf_dev_ol_stat_update(dev_cntl_s *dev, u8 online)
{
    sf_cntl_s &sf = sf_cntl_ref();
    bool changed = false;
    {
        vexo::MutexGuard ol(sf.ol_mutex);
        if (dev->online_sync == 0 || dev->online != online) {
            dev->online = online;
            dev->online_sync = 0;
            changed = true;
        }
    }
    // While a report is under way no timer is armed here, because its callback or retry arms one.
    // Reading the flag after ol_mutex is released is enough, since the pass writes it under that
    // mutex together with its scan.
    if (changed && __atomic_load_n(&sf.ol_rept_busy, __ATOMIC_ACQUIRE) == 0) {
        arm(sf.tm_ol_sync, kOlFirstMs);
    }
}

VEXO_API i32 sf_dev_online_stat_update(const char *dev_id, u8 online, i32 force)
{
    // A null or empty id also counts as the gateway and is refused here.
    if (is_gw_id(dev_id)) {
        return -1;
    }
    DevRef dev(dev_id);
    if (!dev) {
        return -1;
    }
    RegLock lock;
    {
        vexo::MutexGuard ol(sf_cntl_ref().ol_mutex);
        if (force == 1) {
            // Setting 0 makes the update below treat the state as changed even when it is the
            // same, so a forced call reports it again. The scope closes first because the update
            // takes ol_mutex itself.
            dev->online_sync = 0;
            if (online == 1) {
                dev->hb_miss_cnt = 0;
                dev->hb_off_next_t = 0;
                dev->hb_off_cnt = 0;
            }
        }
    }
    __sf_dev_ol_stat_update(dev.get(), online);
    return 0;
}

void __tmm_dev_ol_sync_cb(tm_msg_s *)
{
    sf_cntl_s &sf = sf_cntl_ref();
    const u8 nw = gw_nw_status();
    if (nw != 2) {
        PR_NOTICE("NetWork Unavailable:%d", nw);
        arm(sf.tm_ol_sync, kOlAgainMs);
        return;
    }
    cJSON *on = cJSON_CreateArray();
    cJSON *off = cJSON_CreateArray();
    cJSON *payload = cJSON_CreateObject();
    if (on == nullptr || off == nullptr || payload == nullptr) {
        // Out of memory now is no reason to stop reporting for good.
        PR_ERR("malloc fail");
        cJSON_Delete(on);
        cJSON_Delete(off);
        cJSON_Delete(payload);
        // With the flag back at 0, later status updates can arm the timer themselves again.
        __atomic_store_n(&sf.ol_rept_busy, 0, __ATOMIC_RELEASE);
        arm(sf.tm_ol_sync, kOlAgainMs);
        return;
    }
    const u32 now = sf_uptime_s();
    u32 on_len = 1;
    u32 off_len = 1;
    {
        RegLock lock;
        vexo::MutexGuard ol(sf.ol_mutex);
        // Each list length starts at 1 for the brackets, and the loop ends once either passes 230.
        // With 22-character ids an entry takes 25, so nine give 226, the tenth gives 251 and the
        // scan stops. The remaining devices wait for the next pass.
        for (dev_cntl_s *d = get_gw_cntl()->dev_list;
             d != nullptr && on_len <= kOlListMax && off_len <= kOlListMax; d = d->next) {
            if (d->dev_if.tp == 0 || d->deleted != 0 || d->dev_if.bind != 1) {
                continue;
            }
            // A device that has missed its limit of heartbeats is turned offline here, but not
            // until more than 2 seconds after the recorded miss. Its sync state returns to 0 so
            // that this same scan lists it.
            if (d->online == 1 && d->hb_miss_cnt >= d->hb_miss_max &&
                static_cast<i32>(now - d->hb_miss_t) > 2) {
                d->online = 0;
                d->online_sync = 0;
            }
            if (d->online_sync == 2) {
                continue;
            }
            const u32 entry = static_cast<u32>(json_quote(d->dev_if.id).size()) + 1;
            if (d->online == 1) {
                cJSON_AddItemToArray(on, cJSON_CreateString(d->dev_if.id));
                on_len += entry;
            } else {
                cJSON_AddItemToArray(off, cJSON_CreateString(d->dev_if.id));
                off_len += entry;
                // The random draw moves the time by tens of seconds, so devices reported together
                // need not share one: at now 1000 a draw of 3 gives 1030.
                d->hb_off_next_t = vexo_hal_get_random_data(10) * 10 + now;
                d->hb_off_cnt = 0;
            }
            d->online_sync = 1;
        }
        if (cJSON_GetArraySize(on) == 0 && cJSON_GetArraySize(off) == 0) {
            __atomic_store_n(&sf.ol_rept_busy, 0, __ATOMIC_RELEASE);
            cJSON_Delete(on);
            cJSON_Delete(off);
            cJSON_Delete(payload);
            return;
        }
        // Set before the mutexes are released. A status change made after the scan then sees the
        // flag at 1 and leaves the next pass to the report's callback.
        __atomic_store_n(&sf.ol_rept_busy, 1, __ATOMIC_RELEASE);
    }
    // A filled array now belongs to payload and goes with it. An empty one was never attached and
    // has to be deleted on its own.
    if (cJSON_GetArraySize(on) != 0) {
        cJSON_AddItemToObject(payload, "online", on);
    } else {
        cJSON_Delete(on);
    }
    if (cJSON_GetArraySize(off) != 0) {
        cJSON_AddItemToObject(payload, "offline", off);
    } else {
        cJSON_Delete(off);
    }
    char *text = print_json(payload);
    cJSON_Delete(payload);
    if (text == nullptr) {
        arm(sf.tm_ol_sync, kOlAgainMs);
        return;
    }
    PR_DEBUG("on/off:%s", text);
    const i32 rc = mqc_rept_seq(kProtoOnline, text, 1, kOlTimeoutS, __mq_online_stat_async_ifm_cb, nullptr);
    Free(text);
    // The listed devices remain at 1, which the next scan does not skip, so the same states are
    // gathered again.
    if (rc != 0) {
        PR_ERR("mqc_prot_data_rept_seq err:%d", rc);
        arm(sf.tm_ol_sync, kOlAgainMs);
    }
}
