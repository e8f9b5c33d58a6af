// The read side: DP texts from typed values, answers from the cache,
// queries handed to the host, and the value reads.
#include <stdio.h>
#include <string.h>

#include <string>

#include "lan_dp_report.h"
#include "mem_pool.h"
#include "sf_priv.h"
#include "uni_log.h"
#include "vexo_guard.h"

using namespace vexo::sf;

// Answers a DP query from the cache, without asking the device. The values are gathered under the
// device mutex, printed, wrapped as a "query" text for dev, then given to the LAN push and to the
// message layer. Ids that can't be answered are left out without an error, so the answer may hold
// fewer DPs than asked for. Returns 0, or the code of the step that failed.
i32 __sf_response_query_obj_dp(dev_cntl_s *dev, const u8 *dpids, u8 cnt)
{
    if (dev == nullptr || dpids == nullptr || cnt == 0) {
        PR_ERR("para null");
        return -2;
    }
    cJSON *out = cJSON_CreateObject();
    if (out == nullptr) {
        PR_ERR("json err");
        return -7;
    }
    {
        // Held only while the cache is read. The scope ends before the text is composed and sent,
        // so the device mutex is not kept through printing or publishing.
        RegLock lock;
        for (u32 i = 0; i < cnt; ++i) {
            dp_cntl_s *dp = __locate_dp_ctl_by_dpid(dev, dpids[i]);
            if (dp == nullptr) {
                PR_ERR("dp id Invalid %d", dpids[i]);
                continue;
            }
            // Leaves out write-only DPs, DPs that aren't object DPs and those whose cached value
            // is not valid. The passive flag counts only when both sides carry it: a passive DP of
            // a device whose own flag is 0 is still answered.
            if (dp->desc.mode == DP_MODE_WR || dp->desc.type != DP_TYPE_OBJ ||
                dp->pv_stat == PV_STAT_INVALID || (dev->passive == 1 && dp->desc.passive == 1)) {
                PR_DEBUG("dp id %d Skip", dpids[i]);
                continue;
            }
            const std::string key = std::to_string(dpids[i]);
            const dp_prop_value_s &p = dp->prop;
            switch (dp->desc.prop_tp) {
                case PROP_BOOL:
                    cJSON_AddBoolToObject(out, key.c_str(), p.prop_bool.value != 0);
                    break;
                case PROP_VALUE:
                    cJSON_AddNumberToObject(out, key.c_str(), p.prop_value.value);
                    break;
                case PROP_STR: {
                    // The string has its own mutex, taken inside the device mutex.
                    // sf_dp_data_is_equl nests the two in the same order, and other code must keep
                    // to it or risk a deadlock.
                    vexo::MutexGuard text(p.prop_str.mutex);
                    if (p.prop_str.value == nullptr) {
                        PR_WARN("DP:%d dp_cntl null", dpids[i]);
                    } else {
                        cJSON_AddStringToObject(out, key.c_str(), p.prop_str.value);
                    }
                    break;
                }
                case PROP_ENUM:
                    // The cached index is checked before it picks a name from pp_enum. With cnt 3,
                    // indexes 0 to 2 give a name, and -1 or 3 leaves the DP out of the answer.
                    if (p.prop_enum.value >= 0 && p.prop_enum.value < p.prop_enum.cnt) {
                        cJSON_AddStringToObject(out, key.c_str(), p.prop_enum.pp_enum[p.prop_enum.value]);
                    }
                    break;
                case PROP_BITMAP:
                    cJSON_AddNumberToObject(out, key.c_str(), p.prop_bitmap.value);
                    break;
                default:
                    break;
            }
        }
    }
    char *dps = print_json(out);
    cJSON_Delete(out);
    if (dps == nullptr) {
        PR_ERR("json err");
        return -3;
    }
    char *text = nullptr;
    i32 rc = __sf_add_devid_time_to_dpstr(dev, dps, nullptr, "query", &text);
    Free(dps);
    if (rc != 0) {
        PR_ERR("add_devid_time_to_dpstr fail:%d", rc);
        return rc;
    }
    rfc_data_s *msg = nullptr;
    rc = __sf_mk_rfc_msg_data(text, static_cast<i32>(strlen(text)), &msg);
    Free(text);
    if (rc != 0) {
        PR_ERR("mk_rfc_msg_data fail:%d", rc);
        return rc;
    }
    // Gives back this function's own reference on every return below. The LAN push gets a separate
    // one first, so a failed publish doesn't take the message away from it.
    const MsgRef own(msg);
    lan_push_ref(msg);
    rc = mqc_query(msg);
    if (rc != 0) {
        PR_ERR("mqc_obj_dp_query err:%d", rc);
    }
    return rc;
}

// Hands a query to the host's dev_query_cb, once for each text in cids, or once for the gateway
// when cids is NULL. An empty cids list calls nobody and still returns 0, as does a host without
// the callback. Both trees are only read and stay with the caller.
VEXO_API i32 sf_respone_obj_dp_query(cJSON *cids, cJSON *dpids)
{
    if (dpids == nullptr) {
        PR_ERR("para NULL");
        return -2;
    }
    const i32 n = cJSON_GetArraySize(dpids);
    // The ids follow the struct in the same block, one byte each, so 5 ids need sizeof(dp_query_s)
    // + 5. This one block serves every call below and is freed at the end, so a host that wants
    // the query later must copy it.
    auto *query = static_cast<dp_query_s *>(Malloc(static_cast<u32>(sizeof(dp_query_s) + (n > 0 ? n : 0))));
    if (query == nullptr) {
        PR_ERR("Malloc err");
        return -1;
    }
    query->cid = nullptr;
    query->cnt = static_cast<u32>(n > 0 ? n : 0);
    PR_DEBUG("dpid cnt:%u", query->cnt);
    i32 i = 0;
    // Bounded by n as well as by the list, since n set the size of the block.
    for (const cJSON *id = dpids->child; id != nullptr && i < n; id = id->next, ++i) {
        query->dpid[i] = static_cast<u8>(num_trunc_i32(id));
    }
    iot_cbs_intf_s cbs{};
    gw_cntl_copy_cbs(&cbs);
    i32 rc = 0;
    if (cids != nullptr) {
        for (cJSON *cid = cids->child; cid != nullptr; cid = cid->next) {
            if (!cJSON_IsString(cid)) {
                PR_ERR("query cid not a text, skipped");
                // A cid that is not a text costs only its own query; the rest still go out and the
                // result stays 0.
                continue;
            }
            query->cid = cid->valuestring;
            PR_DEBUG("query cid:%s", query->cid != nullptr ? query->cid : "");
            if (cbs.dev_query_cb != nullptr) {
                cbs.dev_query_cb(query);
            }
        }
    } else {
        DevRef gw(nullptr);
        if (!gw) {
            PR_ERR("dev_cntl null");
            rc = -1;
        } else {
            // Points into the gateway's record, which is why the reference gw is held until the
            // callback has returned.
            query->cid = gw->dev_if.id;
            PR_DEBUG("query cid:%s", query->cid);
            if (cbs.dev_query_cb != nullptr) {
                cbs.dev_query_cb(query);
            }
        }
    }
    Free(query);
    return rc;
}

// Turns typed values into a JSON object text keyed by DP id, for 1 to 256 entries. An unknown DP
// is skipped, but a wrong type or a bad enum index fails the whole call. On 0 the caller owns
// *dps_text and must Free it. *time_text is written only when an entry carried a time stamp, so
// the caller should set it to nullptr beforehand.
VEXO_API i32 sf_dp_data_composition(const char *dev_id, const obj_dp_s *dps, u32 cnt, char **dps_text,
                                    char **time_text)
{
    if (dps == nullptr || dps_text == nullptr || cnt == 0 || cnt > 256) {
        PR_ERR("para null");
        return -2;
    }
    DevRef dev(dev_id);
    cJSON *out = cJSON_CreateObject();
    cJSON *times = cJSON_CreateObject();
    if (out == nullptr || times == nullptr) {
        // cJSON_Delete accepts NULL, so whichever of the two trees was made is released.
        cJSON_Delete(out);
        cJSON_Delete(times);
        PR_ERR("malloc fail:%u", cnt);
        return -3;
    }
    i32 rc = 0;
    u32 kept = 0;
    {
        RegLock lock;
        for (u32 i = 0; i < cnt && rc == 0; ++i) {
            const obj_dp_s &e = dps[i];
            dp_cntl_s *dp = __locate_dp_ctl_by_dpid(dev.get(), e.dpid);
            if (dp == nullptr) {
                PR_ERR("devid:%s dparr[%u]:%d not find", dev_id != nullptr ? dev_id : "", i, e.dpid);
                continue;
            }
            if (e.type != dp->desc.prop_tp) {
                PR_ERR("dparr[%u] type not match:%d %d", i, e.type, dp->desc.prop_tp);
                rc = OPRT_SF_DP_TYPE_MISMATCH;
                break;
            }
            const std::string key = std::to_string(e.dpid);
            switch (e.type) {
                case PROP_BOOL:
                    cJSON_AddBoolToObject(out, key.c_str(), e.value.dp_bool == 1);
                    break;
                case PROP_VALUE:
                    cJSON_AddNumberToObject(out, key.c_str(), e.value.dp_value);
                    break;
                case PROP_BITMAP:
                    // Unsigned: a bitmap with its top bit set is no negative number.
                    cJSON_AddNumberToObject(out, key.c_str(), e.value.dp_bitmap);
                    break;
                case PROP_STR:
                    cJSON_AddStringToObject(out, key.c_str(),
                                            e.value.dp_str != nullptr ? e.value.dp_str : "");
                    break;
                case PROP_ENUM:
                    // Compared as unsigned, so one test covers every index outside the name table.
                    if (e.value.dp_enum >= static_cast<u32>(dp->prop.prop_enum.cnt)) {
                        PR_ERR("dparr[%u] enum not match:%u %d", i, e.value.dp_enum, dp->prop.prop_enum.cnt);
                        rc = OPRT_SF_ENUM_MISMATCH;
                        // With rc set, this continue ends the loop through its rc == 0 condition.
                        // The entry gets no time stamp and isn't counted.
                        continue;
                    }
                    cJSON_AddStringToObject(out, key.c_str(), dp->prop.prop_enum.pp_enum[e.value.dp_enum]);
                    break;
                default:
                    PR_ERR("dparr[%u] type invalid %d", i, e.type);
                    rc = -1;
                    continue;
            }
            // A stamp of 0 means none was given. Others go under the same key as the value: DP 5
            // stamped 1000 adds "5":1000 to the times.
            if (e.time_stamp != 0) {
                cJSON_AddNumberToObject(times, key.c_str(), e.time_stamp);
            }
            ++kept;
        }
    }
    // Every entry was skipped as unknown, which is reported as an error rather than as an empty
    // object.
    if (rc == 0 && kept == 0) {
        PR_ERR("no vaild dp");
        rc = OPRT_SF_NO_VALID_DP;
    }
    if (rc == 0) {
        *dps_text = print_json(out);
        if (*dps_text == nullptr) {
            rc = -3;
        } else if (time_text != nullptr && times->child != nullptr) {
            *time_text = print_json(times);
            if (*time_text == nullptr) {
                // Both texts or neither: the finished DP text is dropped too, so a failing call
                // leaves the caller nothing to free.
                Free(*dps_text);
                *dps_text = nullptr;
                rc = -3;
            }
        }
    }
    if (rc == 0) {
        PR_DEBUG("dp compo:%s", *dps_text);
    }
    cJSON_Delete(out);
    cJSON_Delete(times);
    return rc;
}

VEXO_API dp_cntl_s *sf_dp_data_get(const char *dev_id, u8 dpid)
{
    // NULL is refused here, although DevRef would take it for the gateway; the caller has to name
    // the device.
    if (dev_id == nullptr || dpid == 0) {
        PR_ERR("para null");
        return nullptr;
    }
    DevRef dev(dev_id);
    if (!dev) {
        PR_ERR("no find dev:%s", dev_id);
        return nullptr;
    }
    RegLock lock;
    dp_cntl_s *dp = __locate_dp_ctl_by_dpid(dev.get(), dpid);
    if (dp == nullptr) {
        PR_ERR("no find dp:%d.", dpid);
    }
    return dp;
}

// Tells whether a command asks for a value the DP already has or was already told to take. 1 means
// equal; 0 means different, but also a malformed command or an unknown device or DP. The tree is
// only read.
VEXO_API i32 sf_dp_data_is_equl(cJSON *cmd)
{
    if (cmd == nullptr) {
        PR_ERR("Para null");
        return 0;
    }
    const cJSON *cid = cJSON_GetObjectItemCaseSensitive(cmd, "cid");
    if (!cJSON_IsString(cid)) {
        PR_ERR("cid null");
        return 0;
    }
    DevRef dev(cid->valuestring);
    if (!dev) {
        PR_ERR("no find dev:%s", cid->valuestring);
        return 0;
    }
    const cJSON *dps = cJSON_GetObjectItemCaseSensitive(cmd, "dps");
    if (dps == nullptr || dps->child == nullptr) {
        PR_ERR("dps null");
        return 0;
    }
    // Only the first DP of the command is compared; further ones have no effect on the answer.
    const cJSON *v = dps->child;
    RegLock lock;
    dp_cntl_s *dp = __locate_dp_ctl_by_dpid(dev.get(), atoi(v->string));
    if (dp == nullptr) {
        PR_ERR("no find dp:%s.", v->string);
        return 0;
    }
    // Without a valid reported value nothing counts as equal, not even a pending command for the
    // same value.
    if (dp->pv_stat == PV_STAT_INVALID) {
        return 0;
    }
    // While a command is unconfirmed, its value counts beside the cached one. With 20 cached and
    // 25 commanded, both 20 and 25 are equal and 22 is not; once is_set is cleared, only 20 is.
    const bool set = dp->is_set == 1;
    const dp_prop_value_s &p = dp->prop;
    const dp_prop_value_s &c = dp->cmd_prop;
    switch (dp->desc.prop_tp) {
        case PROP_BOOL: {
            if (!cJSON_IsBool(v)) {
                return 0;
            }
            const i32 b = cJSON_IsTrue(v) ? 1 : 0;
            return p.prop_bool.value == b || (set && c.prop_bool.value == b);
        }
        case PROP_VALUE: {
            i32 n = 0;
            // A number that doesn't fit the 32-bit type counts as different instead of being cut
            // to a value that might match.
            if (!num_to_i32(v, &n)) {
                return 0;
            }
            return p.prop_value.value == n || (set && c.prop_value.value == n);
        }
        case PROP_STR: {
            if (!cJSON_IsString(v)) {
                return 0;
            }
            vexo::MutexGuard text(p.prop_str.mutex);
            return same_text(p.prop_str.value, v->valuestring) ||
                   (set && same_text(c.prop_str.value, v->valuestring));
        }
        case PROP_ENUM: {
            if (!cJSON_IsString(v)) {
                return 0;
            }
            // Commands carry the enum's name while the cache holds its index, so the name is
            // looked up first. An unknown name must stop here, before -1 is compared with a stored
            // index.
            const i32 idx = enum_index(p, v->valuestring);
            if (idx < 0) {
                PR_ERR("dp enum value[%s] invalid", v->valuestring);
                return 0;
            }
            return p.prop_enum.value == idx || (set && c.prop_enum.value == idx);
        }
        case PROP_BITMAP: {
            u32 n = 0;
            if (!num_to_u32(v, &n)) {
                return 0;
            }
            return p.prop_bitmap.value == n || (set && c.prop_bitmap.value == n);
        }
        default:
            return 0;
    }
}
