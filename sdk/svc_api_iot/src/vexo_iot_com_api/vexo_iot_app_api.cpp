// The host's application functions: DP reports and queries, which also feed
// the local and LAN rule engines with what the gateway itself reported, and
// the thin forwarders and getters over the gateway core, the upgrade
// service and the message layer.
#include <cjson/cJSON.h>
#include <string.h>

#include "gw_cloud_cfg.h"
#include "gw_prod.h"
#include "iot_httpc_catalogue.h"
#include "lan_linkage_detect.h"
#include "mem_pool.h"
#include "mqc_pending.h"
#include "scene_linkage_detect.h"
#include "uni_base.h"
#include "uni_log.h"
#include "vexo_iot_com_api.h"
#include "vexo_json_tree.h"

namespace
{

// Result for a cloud call that itself succeeded but whose answer lacks the text asked for, so a
// caller can tell this from a failed call, whose own code is passed on.
constexpr i32 kJsonMemberMissing = -9;
constexpr u32 kU16Max = 0xFFFF;

using DevId = char[sizeof(dev_desc_if_s::id)];

// Copies the registered device's id (the gateway's for NULL); false when
// the device is not registered.
bool registered_id(const char *dev_id, DevId out)
{
    // Both lookups are paired with put_dev_cntl below; a new return placed after the null test
    // must also pass through that call.
    dev_cntl_s *dev = dev_id != nullptr ? get_dev_cntl(dev_id) : get_gw_dev_cntl();
    if (dev == nullptr) {
        return false;
    }
    // The id is copied out under the lock, so callers work on their own text and hold neither the
    // lock nor the device while the rules run.
    gw_dev_lock();
    memcpy(out, dev->dev_if.id, sizeof(DevId));
    gw_dev_unlock();
    put_dev_cntl(dev);
    // The copy takes the field as it is, terminated or not. Forcing the last byte to zero bounds
    // every later string use; an id filling the whole field would lose its last character.
    out[sizeof(DevId) - 1] = '\0';
    return true;
}

// Local rules react to the gateway's own reports as to anyone's; the LAN
// master hears them too.
void detect_linkage(const char *dev_id, const char *dps)
{
    // Filled only when the lookup succeeds, so nothing below may read it without testing found
    // first.
    DevId id;
    // A NULL dev_id is turned into the gateway's real id here, since the rules compare ids. For an
    // unregistered device the local detection is skipped, while the LAN detection still runs with
    // the caller's own pointer, which may be NULL.
    const bool found = registered_id(dev_id, id);
    if (found) {
        (void)dp_condition_detect(id, dps, 0, 0);
    } else {
        PR_ERR("devid:%s dp desc is null", dev_id != nullptr ? dev_id : "");
    }
    (void)lan_dp_condition_detect(found ? id : dev_id, dps);
}

// Composes one JSON text from the DPs, sends it as a report or as a query answer, then gives the
// same text to the rule engines. A composition failure returns before either happens. After that
// the send result no longer steers anything: it is kept, the rules run, the text is freed, and
// only then is the result logged and returned.
i32 report_obj(const char *dev_id, const obj_dp_s *dps, u32 cnt, bool query)
{
    char *text = nullptr;
    // The last argument would receive the time stamps; only the statistics report asks for them,
    // so here it is null.
    const i32 rc = sf_dp_data_composition(dev_id, dps, cnt, &text, nullptr);
    if (rc != 0) {
        PR_ERR("dp composition fail.ret:%d", rc);
        return rc;
    }
    const i32 sent = query ? sf_obj_dp_query_response_async(dev_id, text, 0) : sf_obj_dp_report_async(dev_id, text, 0);
    detect_linkage(dev_id, text);
    Free(text);
    if (sent != 0) {
        PR_ERR("dp report async fail.ret:%d", sent);
    }
    return sent;
}

// The type is unsigned, so the upper bound is the whole test: 0 to 19 pass, 20 and above are
// logged and refused.
bool fw_type_ok(u8 tp)
{
    if (tp >= VEXO_IOT_FW_TYPE_MAX) {
        PR_ERR("tp is invalid %d", tp);
        return false;
    }
    return true;
}

// Copies at most size - 1 characters and always terminates.
void copy_text(char *dst, size_t size, const char *src)
{
    // size must be at least 1, since 0 would wrap the limit to the largest size_t, and src must
    // not be null. With size 3 and the source "ABC", n is 2 and dst becomes "AB" plus the
    // terminator.
    const size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Shared by the map entry points below. They pass no arguments on, so even a null buffer yields
// this code and not OPRT_INVALID_PARM.
i32 map_upload_left_out()
{
    PR_ERR("ENABLE_CLOUD_OPERATION is not enabled when build");
    return OPRT_COM_ERROR;
}

}  // namespace

extern "C" {

/* ---- DP reports and queries ---- */

VEXO_API i32 dev_report_dp_json_async(const char *dev_id, const obj_dp_s *dps, u32 cnt)
{
    return report_obj(dev_id, dps, cnt, false);
}

VEXO_API i32 dev_query_dp_json_async(const char *dev_id, const obj_dp_s *dps, u32 cnt)
{
    return report_obj(dev_id, dps, cnt, true);
}

VEXO_API i32 dev_report_dp_stat_sync_extend(const char *dev_id, const obj_dp_s *dps, u32 cnt, u32 timeout_s,
                                            i32 retrans)
{
    char *text = nullptr;
    char *times = nullptr;
    i32 rc = sf_dp_data_composition(dev_id, dps, cnt, &text, &times);
    if (rc != 0) {
        return rc;
    }
    // The rules are fed before the send here, the reverse of report_obj: the send blocks for the
    // cloud's result, and local reactions would otherwise wait for up to timeout_s.
    detect_linkage(dev_id, text);
    rc = sf_stat_dp_report_sync(dev_id, text, times, timeout_s, retrans);
    // Both texts belong to this function and are used by the blocking send, so they are released
    // after it returns, whatever its result.
    Free(text);
    Free(times);
    return rc;
}

VEXO_API i32 dev_report_dp_raw_sync_extend(const char *dev_id, u8 dpid, const u8 *data, u32 len, u32 timeout_s,
                                           i32 retrans)
{
    return sf_raw_dp_report_sync(dev_id, dpid, data, len, timeout_s, retrans);
}

VEXO_API i32 dev_report_dp_raw_sync_extend_with_time(const char *dev_id, u8 dpid, const u8 *data, u32 len,
                                                     u32 timeout_s, i32 retrans, const char *time_text)
{
    // The DP engine takes the time text before retrans, the reverse of this function's own order.
    return sf_raw_dp_report_sync_with_time(dev_id, dpid, data, len, timeout_s, time_text, retrans);
}

VEXO_API i32 vexo_iot_dp_low_power_query(const u8 *dpids, u32 cnt, obj_dp_cmd_s **obj_out, raw_dp_cmd_s **raw_out)
{
    return sf_dp_low_power_query(dpids, cnt, obj_out, raw_out);
}

/* ---- settings ---- */

VEXO_API void vexo_iot_oem_set(i32 oem)
{
    gw_oem_set(oem);
}

VEXO_API i32 vexo_iot_set_udf_parameter(const char *json)
{
    return gw_set_udf(json);
}

VEXO_API void vexo_iot_upload_rst_log_set(i32 on)
{
    gw_upload_rst_log_set(on);
}

VEXO_API i32 vexo_iot_ignore_upgrade_set(i32 ignore)
{
    return devos_set_udf_ignore_upgrade(ignore);
}

VEXO_API i32 vexo_iot_set_log_attr(i32 level)
{
    return SetLogManageAttr(level);
}

VEXO_API i32 vexo_iot_set_log_bool_time(i32 on)
{
    return SetLogManagemtime(on);
}

VEXO_API void vexo_iot_app_cbs_init(const app_cbs_intf_s *cbs)
{
    gw_register_app_cbs(cbs);
}

/* ---- firmware ---- */

VEXO_API i32 vexo_iot_upgrade_gw_notify(const fw_ug_info_s *fw, get_file_data_cb data_cb, upgrd_notify_cb notify_cb,
                                        void *user, bool report_progress, u32 buf_size)
{
    // The null device id selects the gateway. Note that user goes before notify_cb in the service
    // call, while this API lists the callback first.
    return vexo_svc_upgrade_start(nullptr, fw, data_cb, user, notify_cb, report_progress ? 1 : 0, buf_size);
}

VEXO_API i32 vexo_iot_upgrade_dev_notify(const char *dev_id, const fw_ug_info_s *fw, get_file_data_cb data_cb,
                                         upgrd_notify_cb notify_cb, void *user, bool report_progress, u32 buf_size)
{
    // The same service call as for the gateway, differing only in the id; a NULL dev_id would
    // therefore start a gateway upgrade.
    return vexo_svc_upgrade_start(dev_id, fw, data_cb, user, notify_cb, report_progress ? 1 : 0, buf_size);
}

VEXO_API i32 vexo_iot_refuse_upgrade(const fw_ug_info_s *fw, const char *dev_id)
{
    return vexo_svc_upgrade_refuse(fw, dev_id);
}

VEXO_API i32 vexo_iot_reset_upgrade_detect_timer(u32 ms)
{
    return vexo_svc_upgrade_detect_reset(ms);
}

VEXO_API i32 iot_register_pre_gw_ug_cb(upgrade_pre_cb cb)
{
    return vexo_svc_upgrade_register_pre_cb(cb);
}

VEXO_API i32 vexo_iot_gw_version_update(u8 tp, const char *ver)
{
    // Only the exact result 1 counts as valid. The version is tested before the type and both
    // failures give the same code, so the log line is what tells them apart.
    if (is_valid_version(ver) != 1) {
        PR_ERR("ver is invalid");
        return OPRT_INVALID_PARM;
    }
    if (!fw_type_ok(tp)) {
        return OPRT_INVALID_PARM;
    }
    return gw_update_version(tp, ver);
}

VEXO_API i32 vexo_iot_dev_upgd_progress_rept(u32 percent, const char *dev_id, u8 tp)
{
    // The type is tested before anything is sent: a report for type 20 ends here with
    // OPRT_INVALID_PARM and never reaches the message layer.
    return fw_type_ok(tp) ? mqc_upgd_progress_rept_v41(percent, dev_id, tp) : OPRT_INVALID_PARM;
}

VEXO_API i32 vexo_iot_dev_upgd_result_report(const char *dev_id, u8 tp, u8 result)
{
    return fw_type_ok(tp) ? vexo_svc_upgrade_result_report(dev_id, tp, result) : OPRT_INVALID_PARM;
}

/* ---- devices and DPs ---- */

VEXO_API i32 vexo_iot_get_dev_online_status(const char *dev_id, i32 *online)
{
    if (dev_id == nullptr || online == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // One hold of the lock spans the lookup and the read of the online byte, so the device cannot
    // be unbound between them. After the unlock dev is only compared with null, never followed,
    // and the logging is done outside the lock. For an unknown device *online keeps its old value.
    gw_dev_lock();
    const dev_cntl_s *dev = get_dev_cntl_unlock(dev_id);
    if (dev != nullptr) {
        *online = dev->online;
    }
    gw_dev_unlock();
    if (dev == nullptr) {
        PR_ERR("device %s is not found", dev_id);
        return OPRT_COM_ERROR;
    }
    return OPRT_OK;
}

VEXO_API dev_desc_if_s *vexo_iot_get_dev_if(const char *dev_id)
{
    dev_cntl_s *dev = dev_id != nullptr ? get_dev_cntl(dev_id) : get_gw_dev_cntl();
    if (dev == nullptr) {
        return nullptr;
    }
    // The reference taken by the lookup is given back before the return, so it does not protect
    // the pointer the caller receives; only the device staying bound, or the caller's own hold of
    // gw_dev_lock, does.
    dev_desc_if_s *desc = &dev->dev_if;
    put_dev_cntl(dev);
    return desc;
}

VEXO_API dev_desc_if_s *vexo_iot_dev_traversal(dev_cntl_s **cursor)
{
    return gw_dev_traversal_unlock(0, cursor);
}

VEXO_API dp_cntl_s *vexo_iot_get_dp_desc(const char *dev_id, u8 dpid)
{
    // The lock covers the lookup alone and is already released when the caller gets the pointer. A
    // caller that reads several fields together needs its own hold.
    gw_dev_lock();
    dp_cntl_s *dp = get_dev_dp_cntl(dev_id, dpid);
    gw_dev_unlock();
    return dp;
}

VEXO_API dp_prop_value_s *vexo_iot_get_dp_prop_value(const char *dev_id, u8 dpid)
{
    dp_cntl_s *dp = vexo_iot_get_dp_desc(dev_id, dpid);
    // The address lies inside the DP record and is no copy, so it lives exactly as long as the
    // record. The null test is needed because a member address formed from a null record would not
    // itself be null.
    return dp != nullptr ? &dp->prop : nullptr;
}

/* ---- the MQTT channel ---- */

VEXO_API i32 vexo_iot_mqtt_disconnect(void)
{
    return mqc_app_disconnect();
}

VEXO_API i32 vexo_iot_mqtt_restart(void)
{
    return mqc_restart();
}

VEXO_API i32 vexo_iot_get_wakeup_data(u8 *buf, u32 *len)
{
    return mqc_get_wakeup_data(buf, len);
}

VEXO_API i32 vexo_iot_get_heartbeat_data(u8 *buf, u32 *len)
{
    return mqc_get_heartbeat_data(buf, len);
}

VEXO_API i32 vexo_iot_get_heartbeat_interval(void)
{
    return mqc_get_alive_time_s();
}

VEXO_API i32 vexo_iot_book_wakeup_topic(void)
{
    return mqc_book_wakeup_topic();
}

VEXO_API i32 vexo_iot_book_additional_topic(const char *topic)
{
    return mqc_book_additional_topic(topic);
}

VEXO_API i32 vexo_iot_get_mqtt_socket_fd(void)
{
    return mqc_get_mqtt_socket_fd();
}

VEXO_API i32 vexo_iot_send_custom_mqtt_msg(u32 protocol, const char *json)
{
    // The message layer numbers protocols with a signed type, so only values up to 2147483647
    // arrive unchanged.
    return mqc_send_custom_mqtt_msg(static_cast<i32>(protocol), json);
}

VEXO_API i32 vexo_iot_send_mqtt_msg_with_topic(const char *topic, u32 protocol, const char *json)
{
    return mqc_send_mqtt_msg_with_topic(topic, static_cast<i32>(protocol), json);
}

VEXO_API i32 vexo_iot_upload_incre_data(u32 id, u32 offset, const u8 *data, u32 len)
{
    // The frame carries both in 16 bits: a cut value would send another
    // block, or part of this one, as if it were all.
    if (id > kU16Max || len > kU16Max) {
        PR_ERR("para err");
        return OPRT_INVALID_PARM;
    }
    // Neither cast loses anything after the test above: 65535 passes as it is, while 65536 would
    // have become 0. The offset stays at 32 bits and is not limited here.
    return mqc_media_pub_data_sync(static_cast<u16>(id), offset, data, static_cast<u16>(len));
}

VEXO_API i32 vexo_iot_media_data_report(const media_dt_body_s *body, u32 timeout_s)
{
    return mqc_media_pub_sync(body, static_cast<i32>(timeout_s));
}

VEXO_API i32 vexo_iot_media_data_report_v2(const media_dt_body_v2_s *body, u32 timeout_s)
{
    return mqc_media_pub_sync_v2(body, static_cast<i32>(timeout_s));
}

VEXO_API i32 vexo_iot_custom_data_report_sync(const u8 *data, u32 len, const char *topic, u8 qos, u32 timeout_s)
{
    // Length and time-out become signed on the way down, so both must stay within the positive
    // range of i32.
    return mqc_custom_pub_sync(data, static_cast<i32>(len), topic, qos, static_cast<i32>(timeout_s));
}

VEXO_API i32 vexo_iot_custom_data_report_async(const u8 *data, u32 len, const char *topic, u8 qos, u32 timeout_s)
{
    // This signature has no callback, so the return value is all the host gets back from the call.
    return mqc_custom_pub_async(data, static_cast<i32>(len), topic, qos, static_cast<i32>(timeout_s), nullptr,
                                nullptr);
}

/* ---- gateway facts ---- */

VEXO_API const char *vexo_iot_get_gw_id(void)
{
    // One buffer per thread, so another thread's call cannot change the text under a reader.
    // Within a thread each call overwrites the last text: copy the id before calling again if both
    // are needed.
    static thread_local DevId id;
    gw_cntl_copy_dev_id(id);
    return id;
}

VEXO_API u8 vexo_iot_get_active_stat(void)
{
    return gw_cntl_get_wsm_stat();
}

VEXO_API i32 vexo_iot_get_region_info(gw_region_info_s *out)
{
    if (out == nullptr) {
        PR_ERR("input is invalid");
        return OPRT_INVALID_PARM;
    }
    // Region and time zone come from two separate copies, so a change between the two calls can
    // give an old region with a new zone. Working on copies keeps the gateway's live records out
    // of this function.
    gw_wsm_s wsm;
    gw_cntl_copy_wsm(&wsm);
    gw_actv_if_s ai;
    gw_cntl_copy_actv_if(&ai);
    // Clearing first gives the bytes after each terminator a defined value, so the whole record
    // can be compared or stored.
    memset(out, 0, sizeof(*out));
    // The output sizes set the limits: region keeps two characters and time_zone ten; longer text
    // is cut without an error.
    copy_text(out->region, sizeof(out->region), wsm.region);
    copy_text(out->time_zone, sizeof(out->time_zone), ai.time_z);
    memset(&ai, 0, sizeof(ai));  // it held the keys
    PR_DEBUG("Get Region:%s  TimeZone:%s", out->region, out->time_zone);
    return OPRT_OK;
}

VEXO_API i32 vexo_iot_get_custom_cfg(i32 type, char **cfg)
{
    if (cfg == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    vexo::JsonTree answer;
    i32 rc = http_gw_custom_cfg_get(type, answer.out());
    // cJSON_IsString is false for a null item too, so an empty answer and one of another type both
    // end here.
    if (rc == 0 && !cJSON_IsString(answer.get())) {
        rc = kJsonMemberMissing;  // success with no text is still no configuration
    }
    if (rc != 0) {
        PR_ERR("get custom cfg fail. type:%d ret:%d", type, rc);
        return rc;
    }
    const char *text = answer.get()->valuestring;
    const size_t len = strlen(text);
    // The text belongs to the answer's tree, so the host gets its own copy. The extra byte is for
    // the terminator: a text of 5 characters takes 6. *cfg is written only once the copy is
    // complete, so any failure leaves it alone.
    char *copy = static_cast<char *>(Malloc(static_cast<u32>(len + 1)));
    if (copy == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    memcpy(copy, text, len + 1);
    *cfg = copy;
    PR_DEBUG("get custom cfg. type:%d cfg:%s", type, copy);
    return OPRT_OK;
}

VEXO_API i32 vexo_iot_release_custom_cfg(char *cfg)
{
    if (cfg == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    // The counterpart of the Malloc in vexo_iot_get_custom_cfg; the text must go back through the
    // same allocator, and only once.
    Free(cfg);
    return OPRT_OK;
}

VEXO_API i32 vexo_iot_get_location_info(gw_location_info_s *out)
{
    if (out == nullptr) {
        PR_ERR("input is invalid");
        return OPRT_INVALID_PARM;
    }
    vexo::JsonTree answer;
    const i32 rc = http_gw_location_info_get(answer.out());
    if (rc != 0) {
        PR_ERR("get location info fail. ret:%d", rc);
        return rc;
    }
    const cJSON *country = cJSON_GetObjectItemCaseSensitive(answer.get(), "countryCode");
    const cJSON *ip = cJSON_GetObjectItemCaseSensitive(answer.get(), "ip");
    // Both members are tested before out is cleared, so a bad answer leaves the caller's earlier
    // record whole. An empty answer is caught here as well, because cJSON finds no member in a
    // null tree.
    if (!cJSON_IsString(country) || !cJSON_IsString(ip)) {
        PR_ERR("cjson get object fail.");
        return kJsonMemberMissing;
    }
    memset(out, 0, sizeof(*out));
    copy_text(out->country_code, sizeof(out->country_code), country->valuestring);
    // 16 bytes hold the longest dotted IPv4 text, 15 characters and the terminator; a longer IPv6
    // text would be cut.
    copy_text(out->ip, sizeof(out->ip), ip->valuestring);
    PR_DEBUG("Get Loc Info:%s %s", out->country_code, out->ip);
    return OPRT_OK;
}

/* ---- map uploads (left out of this build) ---- */

VEXO_API i32 vexo_iot_map_cleaner_upload_buffer(i32, const u8 *, u32)
{
    // The map functions stay exported, so a host that refers to them still links and learns at run
    // time that they do nothing.
    return map_upload_left_out();
}

VEXO_API i32 vexo_iot_map_cleaner_upload_file(i32, const char *)
{
    return map_upload_left_out();
}

VEXO_API i32 vexo_iot_map_record_upload_buffer(i32, const u8 *, u32, const char *)
{
    return map_upload_left_out();
}

VEXO_API i32 vexo_iot_map_record_upload_buffer_with_filename(i32, const u8 *, u32, const char *, const char *)
{
    return map_upload_left_out();
}

VEXO_API i32 vexo_iot_map_record_upload_file(i32, const char *, const char *)
{
    return map_upload_left_out();
}

}  // extern "C"
