// The gateway's cloud commands: reset and unactivation, sub-device unbind
// and reset, permit-join, cached commands for sleeping devices, summer-time
// table, configuration changes, local groups and scenes, linkage rules and
// the three small queries of the SDK extension.
//
// Every handler runs on the MQTT session thread, one message at a time;
// work that belongs to the gateway's message thread is posted there.
#include <cjson/cJSON.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "group_scene.h"
#include "gw_cloud_cfg.h"
#include "gw_dev_cntl.h"
#include "gw_cntl_priv.h"
#include "gw_intf.h"
#include "iot_httpc.h"
#include "mem_pool.h"
#include "mqc_app.h"
#include "scene_linkage_exec.h"
#include "smart_frame.h"
#include "svc_upgrade.h"
#include "uni_log.h"
#include "ws_db_gw.h"

// The gateway core's reset requests (origin 1: the cloud).
extern "C" i32 gw_unregister(u8 by_cloud);
extern "C" i32 gw_unactive(u8 by_cloud);

namespace
{

constexpr u8 kByCloud = 1;
constexpr i32 kProtoReset = 11;
constexpr i32 kProtoSummerTable = 41;
constexpr i32 kProtoCommon = 100;
constexpr i32 kProtoCfgUpdate = 27;
constexpr i32 kProtoUnbind = 8;
constexpr i32 kProtoWakeup = 102;
constexpr i32 kProtoAddDev = 200;
constexpr i32 kProtoAddDevAnswer = 201;
constexpr i32 kProtoSceneOper = 204;
constexpr i32 kProtoSceneExec = 206;
constexpr i32 kProtoGroupOper = 202;
constexpr i32 kProtoLinkageUpdate = 49;
constexpr i32 kProtoLinkageExec = 403;
constexpr i32 kProtoSdkExtAnswer = 23;
constexpr i32 kCommonParaNull = -9;
constexpr i32 kRateRuleCfg = 2;
// Size of an answer buffer, terminator included. The longest signal answer, with -128, takes 43
// characters.
constexpr u32 kAnswerLen = 64;

// Returns nullptr if the member is missing. cJSON lookups accept a null object, so handlers can
// chain them and test just the last result.
const cJSON *data_of(const cJSON *root)
{
    return cJSON_GetObjectItem(root, "data");
}

// A text member, or nullptr when it is missing or not a JSON string.
const char *text_of(const cJSON *obj, const char *name)
{
    const cJSON *m = cJSON_GetObjectItem(obj, name);
    return cJSON_IsString(m) ? m->valuestring : nullptr;
}

// Anything that is not a number, a missing member included, reads as 0.
i32 i32_of(const cJSON *m)
{
    return cJSON_IsNumber(m) ? m->valueint : 0;
}

// Clamps instead of wrapping: -5 gives 0, 59.9 gives 59 and 5000000000 gives 4294967295. The
// negated comparison also turns NaN into 0.
u32 u32_of(const cJSON *m)
{
    if (!cJSON_IsNumber(m) || !(m->valuedouble > 0)) {
        return 0;
    }
    return m->valuedouble >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<u32>(m->valuedouble);
}

// Looks at the top level of the message, not inside "data". A missing or non-text type counts as
// no factory reset.
bool asks_factory_reset(const cJSON *root)
{
    const char *type = text_of(root, "type");
    return type != nullptr && strcasecmp(type, "reset_factory") == 0;
}

i32 publish(i32 protocol, const char *json)
{
    return mqc_prot_data_rept_seq(protocol, json, 0, 0, nullptr, nullptr);
}

// Hands out a copy, so that the callback a handler tests for null is the same one it then calls.
gw_cbs_intf_s host_gw_cbs()
{
    gw_cbs_intf_s cbs;
    gw_cntl_copy_gw_cbs(&cbs);
    return cbs;
}

// The cloud session is closed before the request is posted. Only the type "reset_factory" leads to
// an unregister; any other type, or none, leads to an unactivation. Success means that the request
// was accepted.
i32 __mqc_proto_cb_RESET_11(cJSON *root)
{
    (void)mqc_app_disconnect();
    i32 rc = 0;
    if (asks_factory_reset(root)) {
        PR_NOTICE("reset factory, ungister");
        rc = gw_unregister(kByCloud);
    } else {
        PR_NOTICE("unactive");
        rc = gw_unactive(kByCloud);
    }
    if (rc != 0) {
        PR_ERR("gw reset err:%d", rc);
        return OPRT_COM_ERROR;
    }
    return 0;
}

// The table is stored first and becomes the gateway's (and the clock's)
// only once the store took it; readers of the activation record on other
// threads see the text change under the record's lock.
i32 __mqc_proto_cb_SUMMER_TABLE_41(cJSON *root)
{
    PR_NOTICE("Rev Set Summer Cmd");
    const cJSON *dst = cJSON_GetObjectItem(data_of(root), "dstIntervals");
    if (dst == nullptr) {
        PR_ERR("not found dstIntervals");
        return OPRT_COM_ERROR;
    }
    // The text belongs to cJSON's allocator, so each path below gives it back with cJSON_free, not
    // Free. No text ends the command without an error.
    char *text = gw_summer_table_text(dst);
    if (text == nullptr) {
        return 0;
    }
    auto *ai = static_cast<gw_actv_if_s *>(Malloc(sizeof(gw_actv_if_s)));
    if (ai == nullptr) {
        cJSON_free(text);
        return OPRT_MALLOC_FAILED;
    }
    // Edits a private copy of the whole record, because the store takes complete records and the
    // live one must stay unchanged if the write fails.
    gw_cntl_copy_actv_if(ai);
    // Clearing the field first supplies the terminator, as the memcpy below copies the text
    // without its own.
    memset(ai->s_time_z, 0, sizeof(ai->s_time_z));
    memcpy(ai->s_time_z, text, strlen(text));
    cJSON_free(text);
    const i32 rc = wd_gw_actv_if_write(ai);
    if (rc == 0) {
        gw_cntl_lock();
        memcpy(get_gw_cntl()->gw_ai.s_time_z, ai->s_time_z, sizeof(ai->s_time_z));
        gw_cntl_unlock();
    }
    if (rc != 0) {
        PR_ERR("actv write err:%d", rc);
    } else {
        (void)gw_load_sum_time_zone_tbl(ai->s_time_z);
    }
    memset(ai, 0, sizeof(*ai));
    Free(ai);
    return rc;
}

// Checks that the three members exist and logs two of them; nothing is carried out. The members
// may be of any JSON type, and one that is not text is logged as empty.
i32 __mqc_proto_cb_COMMON_100(cJSON *root)
{
    const cJSON *data = data_of(root);
    const cJSON *qelm = cJSON_GetObjectItem(data, "qelm");
    const cJSON *ver = cJSON_GetObjectItem(data, "ver");
    const cJSON *params = cJSON_GetObjectItem(data, "params");
    if (qelm == nullptr || ver == nullptr || params == nullptr) {
        PR_ERR("para null");
        return kCommonParaNull;
    }
    PR_DEBUG("qelm:%s", cJSON_IsString(qelm) ? qelm->valuestring : "");
    PR_DEBUG("ver:%s", cJSON_IsString(ver) ? ver->valuestring : "");
    return 0;
}

// Handles "rateRule" by fetching and acknowledging the new settings and "schema" by a notice to
// the upgrade service. Other types are accepted and ignored.
i32 __mqc_proto_cb_CFG_UPD_27(cJSON *root)
{
    const char *type = text_of(data_of(root), "cfgType");
    if (type == nullptr) {
        PR_ERR("no find cfg type");
        return OPRT_COM_ERROR;
    }
    if (strcasecmp(type, "rateRule") == 0) {
        cJSON *cfg = nullptr;
        const i32 rc = http_dynamic_cfg_get(kRateRuleCfg, &cfg);
        if (rc != 0) {
            PR_ERR("dynamic_cfg_get err:%d", rc);
            // Deleting is right even if the fetch left cfg null, since cJSON_Delete accepts that.
            cJSON_Delete(cfg);
            return rc;
        }
        // ack points into cfg, so the acknowledgement must be sent before cfg is deleted.
        const char *ack = __gw_dp_flow_ctrl_cfg_proc(cfg);
        if (ack != nullptr) {
            (void)http_dynamic_cfg_ack_v20(nullptr, ack);
        }
        cJSON_Delete(cfg);
    } else if (strcasecmp(type, "schema") == 0) {
        (void)vexo_svc_upgrade_schema_notify();
    }
    return 0;
}

}  // namespace

// Has two paths: a factory reset is passed on as a request, and a plain unbind is carried out here
// on the session thread. It stands outside the unnamed namespace, which gives it external linkage.
i32 __mqc_proto_cb_UNBIND_8(cJSON *root)
{
    PR_NOTICE("Rev Device Unbind Cmd");
    const char *cid = text_of(data_of(root), "cid");
    if (cid == nullptr) {
        PR_ERR("cid null");
        return OPRT_COM_ERROR;
    }
    // A cid the reset request cannot hold whole would name another device.
    if (strnlen(cid, GW_DEV_RESET_REQ_LEN - 1) > GW_DEV_RESET_REQ_LEN - 2) {
        PR_ERR("cid too long");
        return OPRT_COM_ERROR;
    }
    if (asks_factory_reset(root)) {
        PR_NOTICE("sub_dev[%s] reset", cid);
        // Byte 0 is the origin, then follows the id, and the zero fill ends it. With a length of
        // 10, for instance, the id may have 8 characters, which is why the check above allows
        // length minus 2.
        u8 req[GW_DEV_RESET_REQ_LEN] = {};
        req[0] = kByCloud;
        strncpy(reinterpret_cast<char *>(req + 1), cid, GW_DEV_RESET_REQ_LEN - 2);
        const i32 rc = dev_unregister(req);
        if (rc != 0) {
            PR_ERR("gw_unregister err:%d", rc);
            return OPRT_COM_ERROR;
        }
        return 0;
    }
    // A device found here must be given back with put_dev_cntl, so the steps below log their
    // errors and go on instead of returning.
    dev_cntl_s *dev = get_dev_cntl(cid);
    if (dev == nullptr) {
        PR_ERR("no found dev:%s", cid);
        return OPRT_COM_ERROR;
    }
    const gw_cbs_intf_s cbs = host_gw_cbs();
    if (cbs.gw_dev_del_cb != nullptr) {
        PR_NOTICE("Tell User To Del Dev:%s", cid);
        // The host hears of the removal while the device still exists; its group and scene data
        // and its own record go afterwards.
        cbs.gw_dev_del_cb(cid);
    }
    i32 rc = group_scene_del_store_by_dev(cid);
    if (rc != 0) {
        PR_ERR("group_scene_del_store_by_dev err:%d", rc);
    }
    // Runs even if the group clean-up failed. A failure is logged, and the command still reports
    // success.
    rc = gw_unbind_device_inner(dev);
    if (rc != 0) {
        PR_ERR("unbind dev err:%d", rc);
    }
    put_dev_cntl(dev);
    return 0;
}

namespace
{

// Marks each listed device that the gateway knows as having cached commands waiting. Entries that
// are not text and unknown ids are skipped, and nothing is marked if the host has no wakeup
// callback.
i32 __mqc_proto_cb_DEV_WAKEUP_102(cJSON *root)
{
    PR_NOTICE("Rev Device Wakeup Cmd");
    const cJSON *devs = cJSON_GetObjectItem(data_of(root), "cacheDevs");
    if (!cJSON_IsArray(devs)) {
        PR_ERR("para null");
        return OPRT_COM_ERROR;
    }
    if (host_gw_cbs().gw_dev_wakeup_cb == nullptr) {
        return 0;
    }
    const cJSON *id = nullptr;
    cJSON_ArrayForEach(id, devs)
    {
        if (!cJSON_IsString(id)) {
            continue;
        }
        // Lookup and mark share one hold of the lock, because the pointer is not kept by a
        // reference and may be used only while the lock is held. It is taken anew for each entry.
        gw_dev_lock();
        dev_cntl_s *dev = get_dev_cntl_unlock(id->valuestring);
        if (dev != nullptr) {
            dev->wakeup = 1;
        }
        gw_dev_unlock();
    }
    return 0;
}

// Opens or closes joining through the host's callback and tells the cloud the outcome. Without a
// callback the command is dropped quietly.
i32 __mqc_proto_cb_ADD_DEV_200(cJSON *root)
{
    PR_NOTICE("Rev Device Add Cmd");
    const cJSON *data = data_of(root);
    const cJSON *type = cJSON_GetObjectItem(data, "type");
    const cJSON *time = cJSON_GetObjectItem(data, "time");
    if (type == nullptr || time == nullptr) {
        PR_ERR("para null");
        return OPRT_COM_ERROR;
    }
    const gw_cbs_intf_s cbs = host_gw_cbs();
    if (cbs.gw_permit_join_cb == nullptr) {
        return 0;
    }
    const i32 asked = i32_of(type);
    u8 tp = 0;
    // The cloud's type number is translated before the host sees it; a number without a
    // translation ends the command. A type that is not a JSON number is looked up as 0.
    const i32 mapped = gw_get_gpd_type(asked, &tp);
    if (mapped != 0) {
        PR_ERR("unknown type %d %d", asked, mapped);
        return OPRT_COM_ERROR;
    }
    const u32 seconds = u32_of(time);
    // A time of 0 closes joining. The limit on sub-devices is checked only when opening, so a full
    // gateway can still be closed.
    const bool permit = seconds != 0;
    if (permit && gw_is_subdev_cnt_over_max() != 0) {
        PR_ERR("sub-devive cnt over max, cur:%d", gw_get_subdev_cnt());
        return publish(kProtoAddDevAnswer, "{\"type\":0,\"errorCode\":1}");
    }
    PR_NOTICE("Tell User To Add Device Type:%d Permit:%d Time:%u", tp, permit ? 1 : 0, seconds);
    // Only a return of 1 is reported to the cloud as success; any other value ends the command
    // with no answer.
    if (cbs.gw_permit_join_cb(tp, permit, seconds) != 1) {
        return 0;
    }
    const i32 rc = publish(kProtoAddDevAnswer, "{\"type\":\"0\"}");
    if (rc != 0) {
        PR_ERR("mqc_prot_data_rept err:%d", rc);
        return OPRT_COM_ERROR;
    }
    return 0;
}

// The operation owns the detached "data" from the moment it is queued.
i32 hand_over(cJSON *root, i32 (*send)(const sf_gw_dev_cmd_s *), const char *fail_fmt)
{
    // Detaching takes "data" out of the message, so the later deletion of the message does not
    // free what the queue still uses.
    cJSON *data = cJSON_DetachItemFromObject(root, "data");
    if (data == nullptr) {
        return OPRT_COM_ERROR;
    }
    const sf_gw_dev_cmd_s cmd = {DP_CMD_MQ, data};
    const i32 rc = send(&cmd);
    if (rc != 0) {
        PR_ERR(fail_fmt, rc);
        // The send failed and nobody took the data over, so it is freed here; it is no longer part
        // of root.
        cJSON_Delete(data);
    }
    return rc;
}

i32 __mqc_proto_cb_PRT_DEV_LC_GROUP_OPER_202(cJSON *root)
{
    return hand_over(root, sf_send_grp_oper_cmd, "send_grp_oper_cmd err:%d");
}

i32 __mqc_proto_cb_DEV_LC_SENCE_OPER_204(cJSON *root)
{
    return hand_over(root, sf_send_scene_oper_cmd, "send_scene_oper_cmd err:%d");
}

// Both ids must be present as text. Without a scene callback of the host there is nothing to run,
// and the command ends as a success.
i32 __mqc_proto_cb_DEV_LC_SENCE_EXEC_206(cJSON *root)
{
    PR_NOTICE("PRT_DEV_LC_SENCE_EXEC");
    const cJSON *data = data_of(root);
    const char *sid = text_of(data, "sid");
    const char *gid = text_of(data, "gid");
    if (sid == nullptr || gid == nullptr) {
        PR_ERR("para null");
        return OPRT_COM_ERROR;
    }
    if (host_gw_cbs().gw_dev_scene_cb == nullptr) {
        return 0;
    }
    return sf_gw_scene_exce(gid, sid);
}

// The result of running the scene is dropped, so an error return means only that the message was
// malformed.
i32 __mqc_proto_cb_PRO_GW_COM_SENCE_EXE_403(cJSON *root)
{
    PR_NOTICE("gw com sence exec");
    const cJSON *data = data_of(root);
    if (data == nullptr) {
        PR_ERR("json null");
        return OPRT_COM_ERROR;
    }
    const char *scene = text_of(data, "sceneId");
    if (scene == nullptr) {
        PR_ERR("param null");
        return OPRT_COM_ERROR;
    }
    (void)scene_linkage_scene_exe(scene);
    return 0;
}

// Unlike the group and scene operations, "data" stays part of root here, so the rule update works
// on memory that the message owns.
i32 __mqc_proto_cb_GW_LINKAGE_UPDATE_49(cJSON *root)
{
    cJSON *data = cJSON_GetObjectItem(root, "data");
    if (data == nullptr) {
        PR_ERR("para null");
        return OPRT_COM_ERROR;
    }
    char *text = cJSON_PrintUnformatted(data);
    PR_NOTICE("rev linkage update:%s", text != nullptr ? text : "");
    // The text exists only for the log. It may be null if printing ran out of memory, which both
    // the log line and this call allow.
    cJSON_free(text);
    (void)scene_linkage_rule_update(data);
    return 0;
}

// Formats one answer of the SDK extension into a 64-byte buffer and
// publishes it as protocol 23.
template <typename... Args>
i32 answer_ext(const char *fmt, Args... args)
{
    auto *buf = static_cast<char *>(Malloc(kAnswerLen));
    if (buf == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    // snprintf cuts an answer that exceeds the buffer, which would publish broken JSON; a new
    // answer must stay within 63 characters or kAnswerLen must grow.
    snprintf(buf, kAnswerLen, fmt, args...);
    const i32 rc = publish(kProtoSdkExtAnswer, buf);
    // Freed right after the publish, whatever its result, so the buffer is not available to
    // anything that runs later.
    Free(buf);
    return rc;
}

i32 __mqc_obj_handle_sigQry_req(cJSON *)
{
    PR_NOTICE("Rev sigQry Req");
    s8 rssi = 0;
    // An unreadable signal is answered as 0 instead of being left unanswered. The reset covers a
    // read that wrote a value before it failed.
    if (gw_get_rssi(&rssi) != 0) {
        rssi = 0;
    }
    return answer_ext("{\"reqType\":\"sigQry\",\"data\":{\"signal\":%d}}", static_cast<int>(rssi));
}

i32 __mqc_obj_handle_netMode_req(cJSON *)
{
    PR_NOTICE("Rev netMode Req");
    return answer_ext("{\"reqType\":\"netMode\",\"data\":{\"netMode\":\"%s\"}}", "");
}

i32 __mqc_obj_handle_logQry_req(cJSON *)
{
    return 0;
}

}  // namespace

extern "C" {

// Ties each protocol number, and each request name of the SDK extension, to its handler. A new
// command needs an entry here to be reached.
VEXO_API i32 gw_register_mqc_cb(void)
{
    (void)mqc_app_register_cb(kProtoReset, __mqc_proto_cb_RESET_11);
    (void)mqc_app_register_cb(kProtoSummerTable, __mqc_proto_cb_SUMMER_TABLE_41);
    (void)mqc_app_register_cb(kProtoCommon, __mqc_proto_cb_COMMON_100);
    (void)mqc_app_register_cb(kProtoCfgUpdate, __mqc_proto_cb_CFG_UPD_27);
    (void)mqc_sdk_reg_ext_proto("sigQry", __mqc_obj_handle_sigQry_req);
    (void)mqc_sdk_reg_ext_proto("netMode", __mqc_obj_handle_netMode_req);
    (void)mqc_sdk_reg_ext_proto("logQry", __mqc_obj_handle_logQry_req);
    (void)mqc_app_register_cb(kProtoUnbind, __mqc_proto_cb_UNBIND_8);
    (void)mqc_app_register_cb(kProtoWakeup, __mqc_proto_cb_DEV_WAKEUP_102);
    (void)mqc_app_register_cb(kProtoAddDev, __mqc_proto_cb_ADD_DEV_200);
    (void)mqc_app_register_cb(kProtoSceneOper, __mqc_proto_cb_DEV_LC_SENCE_OPER_204);
    (void)mqc_app_register_cb(kProtoSceneExec, __mqc_proto_cb_DEV_LC_SENCE_EXEC_206);
    (void)mqc_app_register_cb(kProtoGroupOper, __mqc_proto_cb_PRT_DEV_LC_GROUP_OPER_202);
    (void)mqc_app_register_cb(kProtoLinkageUpdate, __mqc_proto_cb_GW_LINKAGE_UPDATE_49);
    // The result of this last registration is the one the caller gets; those above are not passed
    // on.
    return mqc_app_register_cb(kProtoLinkageExec, __mqc_proto_cb_PRO_GW_COM_SENCE_EXE_403);
}

}  // extern "C"
