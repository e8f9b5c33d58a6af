// The LAN command dispatcher: every app frame other than the heartbeat,
// decrypted, acted on through the DP engine and the gateway core, and
// answered on the same connection.
#include <cjson/cJSON.h>
#include <stdlib.h>
#include <string.h>

#include "com_protocol.h"
#include "gw_cloud_cfg.h"
#include "gw_dev_cntl.h"
#include "gw_intf.h"
#include "lan_frame.h"
#include "lan_replay.h"
#include "lan_server.h"
#include "mem_pool.h"
#include "mqc_pending.h"
#include "scene_linkage_exec.h"
#include "smart_frame.h"
#include "uni_log.h"
#include "vexo_aes.h"
#include "vexo_json_number.h"

using namespace vexo::lan;

namespace
{

// The fixed error texts, sent without their NUL.
constexpr char kParseErr[] = "parse data error";
constexpr char kFormatErr[] = "data format error";
constexpr char kUpgrading[] = "device is upgrading...";
constexpr char kNoDev[] = "devid not found";
constexpr char kNoData[] = "json obj data unvalid";
constexpr char kUnknownType[] = "unknown type";
constexpr char kPermitErr[] = "permit join set error";
constexpr char kInnerErr[] = "inner process failed";
constexpr char kSceneErr[] = "scene execute error";
constexpr char kQueryErr[] = "query dp failed";

// Sends an error text with return code 1. N is deduced from the array and counts the NUL, hence N
// - 1: "unknown type" has N = 13 and sends 12 bytes. A pointer would not match the parameter, so
// the texts must stay arrays. A failed send is only logged.
template <size_t N>
void reply_err(i32 fd, u32 fr_num, u32 fr_type, const char (&text)[N])
{
    const i32 rc = __mlp_gw_tcp_send(fd, fr_num, fr_type, 1, reinterpret_cast<const u8 *>(text), N - 1, true);
    if (rc != OPRT_OK) {
        PR_ERR("tcp_send op_ret:%d", rc);
    }
}

// The plain success answer: return code 0 and no payload.
void reply_ok(i32 fd, u32 fr_num, u32 fr_type)
{
    const i32 rc = __mlp_gw_tcp_send(fd, fr_num, fr_type, 0, nullptr, 0, false);
    if (rc != OPRT_OK) {
        PR_ERR("tcp_send op_ret:%d", rc);
    }
}

// Deletes the tree when the scope ends, on whichever path. A NULL tree is fine.
struct JsonGuard {
    cJSON *tree;
    ~JsonGuard() { cJSON_Delete(tree); }
};

// NULL when the key is missing or its value is not a string. The result points into the tree and
// is valid only as long as the tree is.
const char *json_str(const cJSON *root, const char *key)
{
    const cJSON *item = cJSON_GetObjectItem(root, key);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

bool activated()
{
    return gw_cntl_get_wsm_stat() == GW_WSM_ACTIVATED;
}

// A command text runs once: never one the gateway produced (a push or a
// reply sent back), never one already run, and only while its "t" may be
// valid. The clear sequence and source are no part of this: anyone can
// rewrite them.
bool fresh_command(const u8 *data, u32 len, const cJSON *tree)
{
    // The time is checked first, so a command outside the window never reaches admit_command. A
    // "t" sent as a string fails like a missing one.
    const cJSON *t = cJSON_GetObjectItem(tree, "t");
    if (!cJSON_IsNumber(t) || !command_time_valid(t->valuedouble)) {
        PR_ERR("lan cmd time missing or outside the window");
        return false;
    }
    const u8 *part = nullptr;
    u32 part_len = 0;
    // The digest is taken over the cipher part of the received bytes, not over the decrypted text.
    // admit_command is not called unless sealed_part finds that part.
    if (!sealed_part(data, len, &part, &part_len) || !admit_command(cipher_digest(part, part_len))) {
        PR_ERR("lan cmd replayed");
        return false;
    }
    return true;
}

// Tells `shown` once the command decrypted, parsed and passed the replay
// check: its sender holds the key.
void dp_control(i32 fd, u32 fr_num, u32 fr_type, const u8 *data, u32 len, const LanKeyShown &shown)
{
    PR_TRACE("Rev TP CMD %d", fr_type);
    // Checked before any decryption, so a command refused during an upgrade is not recorded as run
    // and the same bytes can be sent again later.
    if (get_gw_ext_stat() == GW_EXT_STAT_GW_UPGRADING && devos_get_udf_ignore_upgrade() == 0) {
        PR_ERR("gw is upgrade %d.Cannot handle", get_gw_ext_stat());
        reply_err(fd, fr_num, fr_type, kUpgrading);
        PR_ERR("recv cmd and process error");
        return;
    }
    char *text = nullptr;
    const i32 rc = parse_data_with_cmd(COM_PROTOCOL_CMD_LAN, reinterpret_cast<const char *>(data), len, &text);
    if (rc != OPRT_OK) {
        PR_ERR("Cmd Parse Fail:%d.Cannot handle", rc);
        reply_err(fd, fr_num, fr_type, kParseErr);
        PR_ERR("recv cmd and process error");
        return;
    }
    cJSON *tree = cJSON_Parse(text);
    // A text that is not JSON and one without "dps" get the same format error. The log tells them
    // apart.
    if (tree == nullptr || cJSON_GetObjectItem(tree, "dps") == nullptr) {
        if (tree == nullptr) {
            PR_ERR("json err:%s", text);
        } else {
            PR_ERR("Json Cmd Lack devId or dps %s", text);
        }
        cJSON_Delete(tree);
        Free(text);
        reply_err(fd, fr_num, fr_type, kFormatErr);
        PR_ERR("recv cmd and process error");
        return;
    }
    // The tree holds its own copies of the strings, so the text can go before the tree is used.
    Free(text);
    // Must come before the command is posted. A replay gets the same answer as a text that does
    // not decrypt, and only the log shows the difference.
    if (!fresh_command(data, len, tree)) {
        cJSON_Delete(tree);
        reply_err(fd, fr_num, fr_type, kParseErr);
        return;
    }
    shown.note();
    PR_TRACE("Rev TP CMD. Send to User");
    // A successful post hands the tree to the engine, so it must not be touched or deleted here
    // afterwards. Only the failure path still owns it.
    const sf_gw_dev_cmd_s cmd{DP_CMD_LAN, tree};
    const i32 posted = sf_send_gw_dev_cmd(&cmd);
    if (posted != OPRT_OK) {
        // The engine did not take the tree; the app must not wait in vain.
        cJSON_Delete(tree);
        PR_ERR("send_gw_dev_cmd err:%d", posted);
        reply_err(fd, fr_num, fr_type, kInnerErr);
        PR_ERR("recv cmd and process error");
        return;
    }
    // Confirms that the command was posted. The result of carrying it out is not part of this
    // reply.
    reply_ok(fd, fr_num, fr_type);
}

// Answers with the packed data points of the device named by "cid", or of the gateway itself when
// "cid" is missing or not a string. An unknown cid and a device with nothing to pack each get an
// error text of their own.
void dp_query(i32 fd, u32 fr_num, u32 fr_type, const cJSON *root)
{
    const char *cid = json_str(root, "cid");
    dev_cntl_s *dev = cid != nullptr ? get_dev_cntl(cid) : get_gw_dev_cntl();
    if (dev == nullptr) {
        PR_ERR("devId Not Find");
        reply_err(fd, fr_num, fr_type, kNoDev);
        return;
    }
    char *packed = sf_pack_local_obj_dp_data(dev, 0xFFFFFFFFu, 1, nullptr, 0, 1);
    // Pairs with the lookup above, and has to run before the NULL check so that both outcomes
    // release the device.
    put_dev_cntl(dev);
    if (packed == nullptr) {
        PR_DEBUG("nothing to report app query");
        reply_err(fd, fr_num, fr_type, kNoData);
        return;
    }
    PR_DEBUG("Send Query To App:%s", packed);
    const i32 rc =
        __mlp_gw_tcp_send(fd, fr_num, fr_type, 0, reinterpret_cast<const u8 *>(packed), strlen(packed), true);
    if (rc != OPRT_OK) {
        PR_ERR("tcp_send op_ret:%d", rc);
    }
    Free(packed);
}

// Token bind, permit join and Wi-Fi change.
void gw_command(i32 fd, u32 fr_num, u32 fr_type, const cJSON *root)
{
    i32 status = OPRT_OK;
    if (fr_type == FRM_TP_BIND_TOKEN) {
        const char *token = json_str(root, "token");
        if (token == nullptr) {
            PR_ERR("op_ret:%d frame_type:%d cjson format data error", -9, fr_type);
            reply_err(fd, fr_num, fr_type, kFormatErr);
            return;
        }
        status = gw_user_token_bind(token);
    } else if (fr_type == FRM_CFG_WIFI_INFO) {
        const char *ssid = json_str(root, "ssid");
        if (ssid == nullptr) {
            PR_ERR("op_ret:%d frame_type:%d cjson format data error", -9, fr_type);
            reply_err(fd, fr_num, fr_type, kFormatErr);
            return;
        }
        // Only "ssid" is required. A missing or non-string "passwd" is passed on as NULL.
        status = gw_wifi_modify_and_conn(ssid, json_str(root, "passwd"));
    } else {
        const cJSON *type = cJSON_GetObjectItem(root, "type");
        u32 seconds = 0;
        // Both fields are checked before the callback is looked up, so a malformed request is
        // refused whether or not a callback is set.
        if (!cJSON_IsNumber(type) || !vexo::num_to_u32(cJSON_GetObjectItem(root, "time"), &seconds)) {
            PR_ERR("op_ret:%d frame_type:%d cjson format data error", -9, fr_type);
            reply_err(fd, fr_num, fr_type, kFormatErr);
            return;
        }
        gw_cbs_intf_s cbs;
        gw_cntl_copy_gw_cbs(&cbs);
        // With no callback registered nothing is opened, the type is not checked, and the request
        // is answered with success.
        if (cbs.gw_permit_join_cb != nullptr) {
            u8 tp = 0;
            if (gw_get_gpd_type(type->valueint, &tp) != OPRT_OK) {
                PR_ERR("gw_get_gpd_type: unknown type %d", type->valueint);
                reply_err(fd, fr_num, fr_type, kUnknownType);
                return;
            }
            // The callback reports success as 1, unlike the OPRT_OK results around it. A time of
            // 60 passes true and 60, a time of 0 passes false and 0.
            if (cbs.gw_permit_join_cb(tp, seconds != 0, seconds) != 1) {
                reply_err(fd, fr_num, fr_type, kPermitErr);
                return;
            }
        }
    }
    if (status != OPRT_OK) {
        PR_ERR("frame type %d op_ret:%d", fr_type, status);
        reply_err(fd, fr_num, fr_type, kInnerErr);
        return;
    }
    reply_ok(fd, fr_num, fr_type);
}

// Runs the scene "sid" of group "gid"; both must be strings.
void group_scene(i32 fd, u32 fr_num, u32 fr_type, const cJSON *root)
{
    const char *gid = json_str(root, "gid");
    const char *sid = json_str(root, "sid");
    if (gid == nullptr || sid == nullptr) {
        reply_err(fd, fr_num, fr_type, kFormatErr);
        PR_ERR("recv scene exec error");
        return;
    }
    gw_cbs_intf_s cbs;
    gw_cntl_copy_gw_cbs(&cbs);
    // The scene is executed only while a scene callback is registered. Without one the request is
    // answered with success and nothing runs.
    if (cbs.gw_dev_scene_cb != nullptr && sf_gw_scene_exce(gid, sid) != OPRT_OK) {
        PR_ERR("scene execute fails");
        reply_err(fd, fr_num, fr_type, kSceneErr);
        PR_ERR("recv scene exec error");
        return;
    }
    reply_ok(fd, fr_num, fr_type);
}

// A success reply means that the engine accepted the query; the reply itself carries no data
// points. A missing "cid" or "dpId" reaches the engine as NULL.
void app_dp_query(i32 fd, u32 fr_num, u32 fr_type, const cJSON *root)
{
    // The engine's query takes the items as they are; it does not change them.
    cJSON *tree = const_cast<cJSON *>(root);
    const i32 rc = sf_respone_obj_dp_query(cJSON_GetObjectItem(tree, "cid"), cJSON_GetObjectItem(tree, "dpId"));
    if (rc != OPRT_OK) {
        PR_ERR("sf_respone_obj_dp_query error:%d", rc);
        reply_err(fd, fr_num, fr_type, kQueryErr);
        PR_ERR("recv query dp error");
        return;
    }
    reply_ok(fd, fr_num, fr_type);
}

// True when the cipher text decrypts under the key to exactly one JSON
// object with its padding: what a sender without the key does not make
// by chance (a text merely holding a "}" is common).
bool whole_object(const u8 *cipher, u32 len)
{
    u8 *plain = nullptr;
    i32 plain_len = 0;
    const i32 rc = with_command_key(
        [&](const u8 *key) { return decrpt_lan_msg(cipher, static_cast<i32>(len), &plain, &plain_len, key); });
    if (rc != OPRT_OK) {
        return false;
    }
    bool ok = false;
    // The length without the padding. A result of 0 or less means that there is no usable text.
    const i32 n = aes_get_actual_length(plain, plain_len);
    if (n > 0) {
        plain[n] = 0;
        const char *end = nullptr;
        // The last argument makes cJSON demand the NUL right after the value, so {"a":1} passes
        // while {"a":1}x does not. A failed parse gives NULL, which cJSON_IsObject reports as
        // false.
        cJSON *tree = cJSON_ParseWithOpts(reinterpret_cast<const char *>(plain), &end, 1);
        ok = cJSON_IsObject(tree);
        cJSON_Delete(tree);
    }
    // The text may hold a token or a password, so it is wiped before the memory is given back.
    memset(plain, 0, static_cast<size_t>(plain_len));
    Free(plain);
    return ok;
}

// The request as each command logs it; token bind, permit join and Wi-Fi
// change may carry a token or a password, so their text is not logged.
void log_request(u32 fr_type, const char *text)
{
    switch (fr_type) {
    case FRM_QUERY_STAT:
    case FRM_QUERY_STAT_NEW:
        PR_DEBUG("Rev Query Cmd %s", text);
        break;
    case FRM_SCENE_EXEC:
        PR_DEBUG("Rev SCENE CMD. Data:%s", text);
        break;
    case FRM_LAN_QUERY_DP:
        PR_DEBUG("Rev Query Dp Data:%s", text);
        break;
    case FRM_COM_SCENE_EXEC:
        PR_DEBUG("Rev Encry FRM_COM_SCENE_EXEC Cmd %s", text);
        break;
    default:
        PR_DEBUG("Rev Data");
        break;
    }
}

}  // namespace

// "sceneId" must be a string. The reply confirms that the id was handed over; no result of the run
// goes into it.
void __lan_protocol_FRM_COM_SCENE_EXEC(i32 fd, u32 fr_num, u32 fr_type, const cJSON *root)
{
    const char *scene = json_str(root, "sceneId");
    if (scene == nullptr) {
        PR_ERR("sceneId null");
        reply_err(fd, fr_num, fr_type, kFormatErr);
        return;
    }
    scene_linkage_scene_exe(scene);
    reply_ok(fd, fr_num, fr_type);
}

// Decrypts the payload of every command except the two DP control types, which keep *out NULL
// because dp_control decrypts them itself. On success the caller frees *out. On failure the error
// reply has already been sent, so the caller must not send another.
i32 __lan_encryption_pre_handle(i32 fd, u32 fr_num, u32 fr_type, const u8 *data, u32 len, char **out)
{
    *out = nullptr;
    PR_DEBUG("lan version over 3.3");
    if (fr_type == FRM_TP_CMD || fr_type == FRM_TP_NEW_CMD) {
        return OPRT_OK;
    }
    i32 rc = OPRT_INVALID_PARM;
    // The bound is checked before the cast to i32, so a huge length cannot turn negative.
    if (len > 0 && len <= LAN_FRAME_MAX) {
        rc = with_command_key([&](const u8 *key) { return __lan_parse_data(data, static_cast<i32>(len), key, out); });
    }
    if (rc != OPRT_OK) {
        PR_ERR("Cmd Parse Fails %d.Cannot handle", rc);
        reply_err(fd, fr_num, fr_type, kParseErr);
    }
    return rc;
}

// Takes one request through four steps: the activation gate, decryption, the note that the sender
// holds the key, and the handler for its type. DP control leaves after the second step, since it
// has its own decryption and replay check.
void __lan_protocol_process(i32 fd, u32 fr_num, u32 fr_type, const u8 *data, u32 len, const LanKeyShown &shown)
{
    PR_TRACE("Process Data. Num:%d Type:%d Len:%d", fr_num, fr_type, len);
    if (!activated()) {
        // Every app knows the pre-activation key: before activation only
        // the heartbeat, the token bind and the DP query are served.
        switch (fr_type) {
        case FRM_TP_CMD:
        case FRM_TP_NEW_CMD:
            reply_err(fd, fr_num, fr_type, kParseErr);
            return;
        case FRM_ADD_SUB_DEV_CMD:
        case FRM_CFG_WIFI_INFO:
        case FRM_SCENE_EXEC:
        case FRM_LAN_QUERY_DP:
        case FRM_COM_SCENE_EXEC:
            reply_err(fd, fr_num, fr_type, kInnerErr);
            return;
        // Bind, query and unknown types go on. An unknown one is still decrypted and then ends in
        // the second switch, where it is logged without a reply.
        default:
            break;
        }
    }
    char *text = nullptr;
    if (__lan_encryption_pre_handle(fd, fr_num, fr_type, data, len, &text) != OPRT_OK) {
        return;
    }
    // Must come before text is used: it is still NULL for these two types.
    if (fr_type == FRM_TP_CMD || fr_type == FRM_TP_NEW_CMD) {
        dp_control(fd, fr_num, fr_type, data, len, shown);
        return;
    }
    // Decides only whether the key counts as shown. A text that fails this test is still handled
    // below, in the form cut at its last "}".
    if (whole_object(data, len)) {
        shown.note();
    }
    log_request(fr_type, text);
    using Handler = void (*)(i32, u32, u32, const cJSON *);
    Handler handler = nullptr;
    switch (fr_type) {
    case FRM_QUERY_STAT:
    case FRM_QUERY_STAT_NEW:
        handler = dp_query;
        break;
    case FRM_TP_BIND_TOKEN:
    case FRM_ADD_SUB_DEV_CMD:
    case FRM_CFG_WIFI_INFO:
        handler = gw_command;
        break;
    case FRM_SCENE_EXEC:
        handler = group_scene;
        break;
    case FRM_LAN_QUERY_DP:
        handler = app_dp_query;
        break;
    case FRM_COM_SCENE_EXEC:
        handler = __lan_protocol_FRM_COM_SCENE_EXEC;
        break;
    default:
        PR_ERR("unsupport frame type:%d", fr_type);
        break;
    }
    // The guard lives in this block, so the tree is deleted as soon as the handler returns.
    // Handlers only borrow it and must not keep pointers into it.
    if (handler != nullptr) {
        JsonGuard root{cJSON_Parse(text)};
        if (root.tree == nullptr) {
            PR_ERR("Json err");
            reply_err(fd, fr_num, fr_type, kFormatErr);
        } else {
            handler(fd, fr_num, fr_type, root.tree);
        }
    }
    Free(text);
}
