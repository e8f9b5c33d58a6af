// The direct cloud connection: a temporary MQTT session before activation
// that waits for the cloud's protocol-46 answer and then ends itself on
// "cmmod", where the host's callback receives the answer text.
//
// The answer is decoded with the caller's key, held only by this session:
// the gateway's own local key is never borrowed, so an activated gateway's
// cloud and LAN decoding are untouched while this session runs.
#include "direct_connect_vexo.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "com_protocol.h"
#include "direct_connect_priv.h"
#include "gw_intf.h"
#include "mem_pool.h"
#include "mqc_app_priv.h"
#include "mqtt_client.h"
#include "uni_log.h"
#include "uni_module.h"

namespace
{

// Runs one temporary MQTT session that fetches a single answer. The entry function claims the only
// attempt, copies the parameters, registers a quit message and then builds and starts the client.
// The receive callback decodes each payload, composes the answer text in the shared state and
// posts the quit message for the first valid one. The quit handler then takes the client handle
// out of the shared state, ends the session and calls the host.
constexpr i32 kAnswerProtocol = 46;
constexpr u32 kRegionLen = 2;
constexpr u32 kTokenLen = 8;
constexpr u32 kEnvLen = 4;

// The connection's state: the parameter copy and quit message id are
// written once by the starting thread before the client thread exists.
struct direct_ctx_s {
    // Set by the first start and not cleared afterwards, not even when that start fails.
    std::atomic<u32> inited{0};
    direct_connect_param_s param{};
    msg_id quit_msg = INVALID_MSG_ID;
    std::atomic<mqtt_hand_s *> mqtt{nullptr};
    // Written once, by the receive callback before it posts the quit message, and read by the quit
    // handler.
    char result[DIRECT_CONNECT_RESULT_LEN + 1] = {};
    std::atomic<u8> connected{0};
    // Lets only the first valid answer through, so the result is not rewritten while the host
    // reads it and the quit message is posted once.
    std::atomic<bool> answered{false};
};

direct_ctx_s s_ctx;

void __direct_connect_mqtt_conn_cb(void)
{
    PR_DEBUG("mqtt connected");
    s_ctx.connected.store(1);
}

void __direct_connect_mqtt_disconn_cb(void)
{
    PR_DEBUG("mqtt disconnected");
    s_ctx.connected.store(0);
}

void __direct_connect_mqtt_conn_deny_cb(u8 count)
{
    PR_ERR("mqtt connect deny:%d", count);
}

i32 __direct_connect_mqtt_permit_cb(void)
{
    return 1;
}

const char *text_member(const cJSON *obj, const char *name)
{
    const cJSON *item = cJSON_GetObjectItem(obj, name);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

void __direct_connect_mqtt_recv(char *payload, i32 len)
{
    char *text = nullptr;
    // A negative length is treated as 0, as the cast to unsigned would make it huge.
    const i32 rc = parse_data_with_cmd_key(COM_PROTOCOL_CMD_MQ, payload, static_cast<u32>(len < 0 ? 0 : len),
                                           s_ctx.param.key, &text);
    if (rc != OPRT_OK) {
        PR_ERR("parse_data_with_cmd error:%d", rc);
        return;
    }
    cJSON *root = cJSON_Parse(text);
    // Measured before the wipe, because the error line below still needs the length. cJSON keeps
    // its own copies of the strings, so the decoded text can go before the tree is read.
    const u32 text_len = static_cast<u32>(std::strlen(text));
    vexo::mqc::wipe(text, text_len);
    Free(text);
    if (root == nullptr) {
        // Decrypted cloud data: its length only.
        PR_ERR("parse error data len:%u", text_len);
        return;
    }
    const cJSON *data = cJSON_GetObjectItem(root, "data");
    const cJSON *protocol = cJSON_GetObjectItem(root, "protocol");
    if (data == nullptr || !cJSON_IsNumber(protocol)) {
        PR_ERR("param is no correct");
    } else if (protocol->valueint != kAnswerProtocol) {
        PR_ERR("mqtt protocol is not 46. %d", protocol->valueint);
    } else {
        // Composed in a local first, so that a rejected or repeated answer leaves the shared
        // result alone.
        char result[DIRECT_CONNECT_RESULT_LEN + 1];
        if (!direct_connect_compose(text_member(data, "region"), text_member(data, "token"),
                                    text_member(data, "env"), s_ctx.param.env, result)) {
            PR_ERR("param is no correct");
        } else if (!s_ctx.answered.exchange(true)) {
            std::memcpy(s_ctx.result, result, sizeof result);
            // The session is ended by the message handler, not from within the client's own
            // receive callback. The message carries no data; the text waits in s_ctx.result.
            cmmod_post_msg(s_ctx.quit_msg, nullptr, 0);
        }
    }
    cJSON_Delete(root);
}

void __quit_mqtt_msg_cb(msg_entry_s *)
{
    // Taking the handle out in one step ensures that it is passed to mqtt_client_quit at most
    // once.
    mqtt_hand_s *hand = s_ctx.mqtt.exchange(nullptr);
    if (hand != nullptr) {
        mqtt_client_quit(hand);
    }
    s_ctx.connected.store(0);
    s_ctx.param.result_cb(s_ctx.result);
}

// Picks address, port and TLS flag by the activation record's TLS mode; an unknown mode or an
// empty address gives false. The url in out points into ai, so it is usable only while ai keeps
// its contents.
bool direct_broker(const gw_actv_if_s &ai, vexo::mqc::broker_s *out)
{
    switch (ai.dy_tls_m) {
        case 1:
            *out = {ai.mq_url.addr, 1883, 0};
            break;
        case 2:
        case 3:
            *out = {ai.mq_psk.addr, 8886, 1};
            break;
        case 4:
            *out = {ai.mqs_url.addr, 8883, 1};
            break;
        default:
            return false;
    }
    return out->url[0] != '\0';
}

i32 __direct_connect_mqtt_init(void)
{
    s_ctx.connected.store(0);
    gw_actv_if_s ai{};
    gw_cntl_copy_actv_if(&ai);
    vexo::mqc::broker_s broker{};
    const bool known = direct_broker(ai, &broker);
    char url[sizeof ai.mq_url.addr] = {};
    if (known) {
        // Copied now because broker.url points into ai, which is wiped just below; the mode is
        // saved for the same reason.
        snprintf(url, sizeof url, "%s", broker.url);
    }
    const u8 mode = ai.dy_tls_m;
    vexo::mqc::wipe(&ai, sizeof ai);
    if (!known) {
        PR_ERR("no mqtt broker for dynamic_tls_mode:%d", mode);
        return OPRT_COM_ERROR;
    }
    char topic[64] = {};
    snprintf(topic, sizeof topic, "d/ai/%s", s_ctx.param.id);
    PR_NOTICE("dynamic_tls_mode:%d direct connect MQTT URL:%s Port:%d Sub:%s", mode, url, broker.port, topic);
    char passwd[17];
    vexo::mqc::md5_mid_hex(s_ctx.param.key, passwd);
    // The prefix "acon_" and the NUL take 6 of the 10 extra bytes: an id of 20 characters gets 30
    // bytes and uses 26.
    const u32 id_len = static_cast<u32>(std::strlen(s_ctx.param.id)) + 10;
    char *client_id = static_cast<char *>(Malloc(id_len));
    if (client_id == nullptr) {
        PR_ERR("malloc fail:%u", id_len);
        vexo::mqc::wipe(passwd, sizeof passwd);
        return OPRT_MALLOC_FAILED;
    }
    snprintf(client_id, id_len, "acon_%s", s_ctx.param.id);
    const mqtt_login_s login{topic, client_id, client_id, passwd};
    const char *hosts[1] = {url};
    mqtt_hand_s *hand = nullptr;
    i32 rc = create_mqtt_hand(hosts, 1, broker.port, broker.tls, &login, 0, __direct_connect_mqtt_recv, nullptr, 0,
                              0, &hand);
    Free(client_id);
    vexo::mqc::wipe(passwd, sizeof passwd);
    if (rc != OPRT_OK) {
        PR_ERR("create_mqtt_hand error:%d", rc);
        return rc;
    }
    mqtt_register_cb(hand, __direct_connect_mqtt_conn_cb, __direct_connect_mqtt_disconn_cb,
                     __direct_connect_mqtt_conn_deny_cb, __direct_connect_mqtt_permit_cb, nullptr);
    // Stored before the start, since an answer may arrive as soon as the client runs; the quit
    // handler would otherwise find no handle and leave the session open.
    s_ctx.mqtt.store(hand);
    rc = mqtt_client_start(hand, "dir_con_mq_task");
    if (rc != OPRT_OK) {
        // Cleared before the release, so that the shared state does not point to a freed client.
        s_ctx.mqtt.store(nullptr);
        release_mqtt_hand(hand);
        PR_ERR("mqtt client start fail. %d", rc);
        return rc;
    }
    PR_NOTICE("direct mqtt client start success");
    return OPRT_OK;
}

// Copies at most n characters of src into dst (which is zeroed beforehand).
void put_field(char *dst, const char *src, u32 n)
{
    // Stops at the NUL of a shorter text and writes no terminator; the zeroed destination supplies
    // it.
    std::memcpy(dst, src, strnlen(src, n));
}

}  // namespace

// Region "eu", token "abcd1234" and env "pr" give "euabcd1234pr" followed by zero bytes; an env of
// more than 4 characters is cut to 4. The fallback is used only when env is NULL.
bool direct_connect_compose(const char *region, const char *token, const char *env, const char *fallback_env,
                            char out[DIRECT_CONNECT_RESULT_LEN + 1])
{
    // Shorter texts would shift the fields that the host cuts at fixed
    // places.
    if (region == nullptr || token == nullptr || std::strlen(region) != kRegionLen ||
        std::strlen(token) != kTokenLen) {
        return false;
    }
    std::memset(out, 0, DIRECT_CONNECT_RESULT_LEN + 1);
    put_field(out, region, kRegionLen);
    put_field(out + kRegionLen, token, kTokenLen);
    const char *e = env != nullptr ? env : fallback_env;
    if (e != nullptr) {
        put_field(out + kRegionLen + kTokenLen, e, kEnvLen);
    }
    return true;
}

extern "C" {

VEXO_API i32 direct_connect_vexo_cloud(const direct_connect_param_s *param)
{
    // Checked before the attempt is claimed, so a call with a missing member does not use it up.
    if (param == nullptr || param->id == nullptr || param->key == nullptr || param->env == nullptr ||
        param->result_cb == nullptr) {
        PR_ERR("input is invalid");
        return OPRT_INVALID_PARM;
    }
    // The exchange lets one caller through even if several start at once, and the parameters are
    // copied only after it, so a later call cannot replace them.
    if (s_ctx.inited.exchange(1) != 0) {
        PR_NOTICE("direct is inited already");
        return OPRT_OK;
    }
    s_ctx.param = *param;
    PR_NOTICE("dir connect vexo_cloud begin..");
    PR_NOTICE("id:%s", param->id);
    // Must come before the client starts: the receive callback posts to this id as soon as an
    // answer arrives.
    const i32 rc = cmmod_reg_msgcb(__quit_mqtt_msg_cb, &s_ctx.quit_msg);
    if (rc != OPRT_OK) {
        PR_ERR("cmmod_reg_msgcb fail %d ", rc);
        return rc;
    }
    return __direct_connect_mqtt_init();
}

// Reads the flag that the connect and disconnect callbacks maintain; the quit handler also clears
// it.
VEXO_API i32 mqtt_direct_connected(void)
{
    return s_ctx.connected.load();
}

}  // extern "C"
