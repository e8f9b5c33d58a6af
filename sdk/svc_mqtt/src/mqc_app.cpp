// The cloud message layer: session start and end, the receive path with its
// checks and dispatch, the extension dispatcher and the publishing calls.
//
// The session handle is freed by the client thread when mqc_app_quit ends
// it, so every use of it goes through HandleUse: quit first closes the gate,
// then waits for the last user before it ends the client.
#include "mqc_app.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "com_protocol.h"
#include "mem_pool.h"
#include "mqc_app_priv.h"
#include "mqc_pending.h"
#include "mqc_replay.h"
#include "iot_httpc.h"
#include "smart_frame.h"
#include "uni_log.h"
#include "uni_time.h"
#include "uni_work_queue.h"
#include "vexo_crc.h"
#include "vexo_guard.h"
#include "vexo_hal.h"
#include "vexo_md5.h"

namespace
{

// Runs one MQTT session between the gateway and its broker and routes messages both ways.
// mqc_app_init builds the locks and empties the tables, mqc_app_start picks a broker, creates the
// client and starts its thread, and mqc_app_quit ends it. An incoming payload goes through
// __mqc_app_recv, which decodes, checks and acknowledges it, to dispatch and, for the two
// extension protocols, on to __mqc_ext_proto_handler. Publishing calls hand their message to the
// client under a HandleUse. Session events are passed to the work queue. s_mgr holds the state
// these paths share.
constexpr char kInTopic[] = "smart/device/in/";
constexpr char kOutTopic[] = "smart/device/out/";
constexpr char kMediaTopic[] = "d/m/o/";
constexpr char kWakeupTopic[] = "d/w/";
// The prefix has 16 characters and the id at most 25, so the longest topic, 41, fits.
constexpr u32 kInTopicLen = 42;
constexpr i32 kProtoAck = 26;
constexpr i32 kProtoAppExt = 64;
constexpr i32 kProtoSdkExt = 22;
constexpr i32 kProtoAppExtRept = 65;
constexpr i32 kProtoSdkExtRept = 23;
constexpr i32 kProtoDp = 4;
constexpr i32 kProtoUpgrade = 16;
constexpr u8 kDenyCheckFrom = 3;

struct proto_entry_s {
    i32 protocol;
    mqc_proto_handler_cb handler;
};

struct ext_proto_s {
    char name[MQC_EXT_NAME_LEN + 1];
    u8 type;
    mqc_ext_proto_handler_cb handler;
    ext_proto_s *next;
};

// The layer's state. Handle, gate and counts are atomics read by publishers
// on any thread; the dispatch entries below handler_cnt are never changed
// once published; the extension list belongs to ext_mutex.
struct mqc_mgr_s {
    std::atomic<mqtt_hand_s *> mqtt{nullptr};
    // Number of living HandleUse objects, those without a handle included; mqc_app_quit waits for
    // 0.
    std::atomic<u32> users{0};
    // Once true, HandleUse gives out no handle although mqtt stays set; clear_state opens the gate
    // again.
    std::atomic<bool> quit{false};
    // 17 characters of prefix, 25 of id and the terminator make exactly 43; media_topic fits as
    // exactly, with 6 + 25 + 1 = 32. A longer prefix would cut the id.
    char out_topic[43];
    char media_topic[32];
    std::atomic<i32> media_result{0};
    sem_handle media_sem = nullptr;
    mutex_handle media_mutex = nullptr;
    // A flag of its own, because 0 is a possible window and must differ from "not fetched yet".
    std::atomic<u32> valid_time_fetched{0};
    std::atomic<u32> valid_time{0};
    proto_entry_s table[MQC_HANDLER_CNT_MAX];
    std::atomic<u32> handler_cnt{0};
    mutex_handle reg_mutex = nullptr;
    mutex_handle ext_mutex = nullptr;
    ext_proto_s *ext_list = nullptr;
};

mqc_mgr_s s_mgr;

// Needs the layer to itself: it releases the locks and then walks the extension list without one.
// What is released is set to null, so it also works on a partly built layer and can run again
// after a failed mqc_app_init.
void release_resources()
{
    if (s_mgr.media_sem != nullptr) {
        vexo_hal_semaphore_release(s_mgr.media_sem);
        s_mgr.media_sem = nullptr;
    }
    for (mutex_handle *m : {&s_mgr.media_mutex, &s_mgr.reg_mutex, &s_mgr.ext_mutex}) {
        if (*m != nullptr) {
            vexo_hal_mutex_release(*m);
            *m = nullptr;
        }
    }
    while (s_mgr.ext_list != nullptr) {
        ext_proto_s *next = s_mgr.ext_list->next;
        Free(s_mgr.ext_list);
        s_mgr.ext_list = next;
    }
}

// The handle is cleared before the gate opens; the other way round a new HandleUse could pick up
// the ended session. users is left alone: a HandleUse still alive subtracts its 1 later, and from
// a count reset to 0 that would wrap to 4294967295 and keep the next quit waiting.
void clear_state()
{
    s_mgr.mqtt.store(nullptr);
    s_mgr.quit.store(false);
    std::memset(s_mgr.out_topic, 0, sizeof s_mgr.out_topic);
    std::memset(s_mgr.media_topic, 0, sizeof s_mgr.media_topic);
    s_mgr.media_result.store(0);
    s_mgr.valid_time_fetched.store(0);
    s_mgr.valid_time.store(0);
    std::memset(s_mgr.table, 0, sizeof s_mgr.table);
    s_mgr.handler_cnt.store(0);
}

// ---- publishing -------------------------------------------------------------

i32 __mqc_prot_data_rept(i32 protocol, i32 sequence, const char *json, u8 qos, i32 timeout_s,
                         mqtt_pub_result_cb cb, void *context)
{
    // Lives to the end of the function, so mqc_app_quit cannot end the client between the check
    // and the publish. A missing session is reported before a NULL json.
    vexo::mqc::HandleUse use;
    mqtt_hand_s *h = use.connected();
    if (h == nullptr) {
        return OPRT_MQC_NOT_CONNECTED;
    }
    if (json == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // A message the client would refuse is refused before it is encrypted.
    if (qos == 1 && cb != nullptr && mqtt_publish_can_accept(h) == 0) {
        PR_ERR("mqtt send queue full, message refused");
        return -1;
    }
    PR_DEBUG("Send MQTT Msg.P:%d N:%d Q:%d Data:%s", protocol, sequence, qos, json);
    u8 *packed = nullptr;
    i32 packed_len = 0;
    i32 rc = pack_data_with_cmd(COM_PROTOCOL_CMD_MQ, json, protocol, sequence, &packed, &packed_len);
    if (rc != OPRT_OK) {
        PR_ERR("pack_data_with_cmd err:%d", rc);
        return rc;
    }
    rc = mqtt_publish_async(h, s_mgr.out_topic, qos, packed, static_cast<u32>(packed_len),
                            static_cast<u32>(timeout_s < 0 ? 0 : timeout_s), cb, context);
    Free(packed);
    if (rc != OPRT_OK && rc != -1) {  // a refusal (-1) is logged by the client
        PR_ERR("mqc_pub_async err:%d", rc);
    }
    return rc;
}

// The serial number and text of a DP report message.
i32 dp_report(rfc_data_s *report, i32 timeout_s, mqtt_pub_result_cb cb, void *context)
{
    // The length is checked because the buffer is then read as an sf_rfc_msg_data_s.
    if (report == nullptr || report->data == nullptr || report->len < sizeof(sf_rfc_msg_data_s)) {
        return OPRT_INVALID_PARM;
    }
    const auto *msg = static_cast<const sf_rfc_msg_data_s *>(report->data);
    // The report keeps the serial number it was built with, so it goes past
    // mqc_prot_data_rept_seq, which would take a new one.
    return __mqc_prot_data_rept(kProtoDp, static_cast<i32>(msg->serial_no), msg->data, 1, timeout_s, cb, context);
}

// Does nothing, but being non-null it makes __mqc_prot_data_rept ask the client for room before a
// query is encrypted.
void mq_pub_qos1_cb(i32, void *) {}

void __mqtt_upgrade_publish_cb(i32 op_ret, void *)
{
    if (op_ret != OPRT_OK) {
        PR_DEBUG("report upgrade status through mqtt timeout:%d", op_ret);
    }
}

// ---- receiving --------------------------------------------------------------

// 0 inside the validity window (a difference equal to it passes).
i32 __mqc_very_prcmd_pr(u32 t)
{
    const u32 now = uni_time_get_posix();
    const u32 limit = s_mgr.valid_time.load();
    // The smaller is taken from the larger, since an unsigned difference would wrap. With limit 60
    // and now 1000, times 940 and 1060 pass and 1061 is refused.
    const u32 diff = t > now ? t - now : now - t;
    if (diff > limit) {
        PR_ERR("cmd_time:0x%x cur_time:0x%x set_lmt:0x%x", t, now, limit);
        return OPRT_MQC_TIME_OUT_OF_WINDOW;
    }
    return OPRT_OK;
}

// The receipt echoes the id as a JSON string; an id that is no text or too
// long gets none, so no receipt ever names another id.
void send_receipt(const cJSON *ack)
{
    if (!cJSON_IsString(ack) || ack->valuestring == nullptr ||
        std::strlen(ack->valuestring) > MQC_ACK_ID_LEN_MAX) {
        PR_ERR("ackId invalid, no receipt");
        return;
    }
    cJSON *receipt = cJSON_CreateObject();
    // cJSON_Delete accepts null, so one branch serves both failures.
    if (receipt == nullptr || cJSON_AddStringToObject(receipt, "ackId", ack->valuestring) == nullptr) {
        cJSON_Delete(receipt);
        return;
    }
    char *text = cJSON_PrintUnformatted(receipt);
    cJSON_Delete(receipt);
    if (text != nullptr) {
        // QoS 0 and no callback: a receipt that gets lost is not sent again from here.
        mqc_prot_data_rept_seq(kProtoAck, text, 0, 0, nullptr, nullptr);
        cJSON_free(text);
    }
}

// Takes no lock, so a handler may itself register others. The acquire load pairs with the release
// store in mqc_app_register_cb and makes the first cnt entries visible in full. The search goes in
// order of registration and stops at the first match.
void dispatch(cJSON *root, i32 protocol)
{
    const u32 cnt = s_mgr.handler_cnt.load(std::memory_order_acquire);
    i32 ret = 0;
    bool found = false;
    for (u32 i = 0; i < cnt; ++i) {
        PR_TRACE("index:%u mq_pro:%d", i, s_mgr.table[i].protocol);
        if (s_mgr.table[i].protocol == protocol) {
            ret = s_mgr.table[i].handler(root);
            found = true;
            break;
        }
    }
    // A handler's error ends here, in the same log line as an unknown protocol; ret tells them
    // apart, being 0 when nothing was found.
    if (!found || ret != 0) {
        PR_ERR("MQ Not Find %d, Handler cnt:%u, ret:%d", protocol, cnt, ret);
    }
}

// The order matters: decoding, then the checks of form and time, then the receipt, and the handler
// last. A refused message therefore gets no receipt, and a receipt says that the message arrived,
// not that it was carried out.
void __mqc_app_recv(char *payload, i32 len)
{
    // While the gateway upgrades, payloads are dropped before decoding, unless the ignore setting
    // is on.
    if (get_gw_ext_stat() == GW_EXT_STAT_GW_UPGRADING && devos_get_udf_ignore_upgrade() == 0) {
        PR_NOTICE("gw at upgrade stat");
        return;
    }
    char *text = nullptr;
    const i32 rc = parse_data_with_cmd(COM_PROTOCOL_CMD_MQ, payload, static_cast<u32>(len < 0 ? 0 : len), &text);
    if (rc != OPRT_OK) {
        PR_ERR("parse_data_with_cmd err:%d", rc);
        return;
    }
    cJSON *root = cJSON_Parse(text);
    if (root == nullptr) {
        // The text is decrypted cloud data: its length only.
        PR_ERR("json err, len:%u", static_cast<u32>(std::strlen(text)));
        Free(text);
        return;
    }
    // Cloud messages may carry keys and passwords: trace level only.
    PR_TRACE("Rev MQTT:%s", text);
    Free(text);
    const cJSON *protocol = cJSON_GetObjectItem(root, "protocol");
    const cJSON *t = cJSON_GetObjectItem(root, "t");
    // "data" need only be present; its type is left to the handler to check.
    if (!cJSON_IsNumber(protocol) || !cJSON_IsNumber(t) || cJSON_GetObjectItem(root, "data") == nullptr) {
        PR_ERR("para null");
        cJSON_Delete(root);
        return;
    }
    if (mqc_get_time_check() != 0) {
        // A time that no u32 holds lies outside every window.
        const double tv = t->valuedouble;
        // Clamped first, because converting a double outside the range of u32 is undefined: -5
        // becomes 0 and 5000000000 becomes 4294967295.
        const u32 t32 = tv < 0 ? 0 : (tv > 4294967295.0 ? 0xFFFFFFFFu : static_cast<u32>(tv));
        if (__mqc_very_prcmd_pr(t32) != OPRT_OK) {
            cJSON_Delete(root);
            return;
        }
    }
    const cJSON *ack = cJSON_GetObjectItem(root, "ackId");
    if (ack != nullptr) {
        send_receipt(ack);
    }
    // root lives until the handler returns; a handler that needs part of it later has to copy that
    // part.
    dispatch(root, protocol->valueint);
    cJSON_Delete(root);
}

// ---- extensions -------------------------------------------------------------

ext_proto_s *__mqc_ext_proto_get(u8 type, const char *name)
{
    // The caller holds ext_mutex. Type and name together are the key, so an app and an SDK
    // extension may share a name.
    for (ext_proto_s *e = s_mgr.ext_list; e != nullptr; e = e->next) {
        if (e->type == type && std::strcmp(e->name, name) == 0) {
            return e;
        }
    }
    return nullptr;
}

i32 __mqc_ext_proto_reg(u8 type, const char *name, mqc_ext_proto_handler_cb handler)
{
    if (name == nullptr) {
        PR_ERR("%s null", "ext_mq_pro");
        return OPRT_INVALID_PARM;
    }
    if (handler == nullptr) {
        PR_ERR("%s null", "handler");
        return OPRT_INVALID_PARM;
    }
    // A cut name would match another request type.
    if (std::strlen(name) > MQC_EXT_NAME_LEN) {
        PR_ERR("ext_mq_pro too long");
        return OPRT_INVALID_PARM;
    }
    // Lookup and append share one lock, so two threads cannot both add the same pair.
    vexo::MutexGuard lock(s_mgr.ext_mutex);
    if (__mqc_ext_proto_get(type, name) != nullptr) {
        return -4;
    }
    auto *entry = static_cast<ext_proto_s *>(Malloc(sizeof(ext_proto_s)));
    if (entry == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    // The zeroed entry supplies the terminator that the memcpy below leaves out.
    std::memset(entry, 0, sizeof *entry);
    std::memcpy(entry->name, name, std::strlen(name));
    entry->type = type;
    entry->handler = handler;
    // tail is the link to fill, which is the list head when the list is empty, so that case needs
    // no branch.
    ext_proto_s **tail = &s_mgr.ext_list;
    while (*tail != nullptr) {
        tail = &(*tail)->next;
    }
    *tail = entry;
    return OPRT_OK;
}

i32 __mqc_ext_proto_unreg(u8 type, const char *name)
{
    if (name == nullptr) {
        PR_ERR("%s null", "ext_mq_pro");
        return OPRT_INVALID_PARM;
    }
    vexo::MutexGuard lock(s_mgr.ext_mutex);
    // link is the pointer that leads to the entry, so the head and later entries are unlinked the
    // same way. One removal is enough, as registration keeps each pair unique.
    for (ext_proto_s **link = &s_mgr.ext_list; *link != nullptr; link = &(*link)->next) {
        if ((*link)->type == type && std::strcmp((*link)->name, name) == 0) {
            ext_proto_s *gone = *link;
            *link = gone->next;
            Free(gone);
            break;
        }
    }
    return OPRT_OK;
}

// mqc_app_start registers this one function for 64 and 22; the protocol number in the message
// decides which set of names is searched. The result goes back to dispatch, which logs anything
// but 0.
i32 __mqc_ext_proto_handler(cJSON *root)
{
    if (root == nullptr) {
        PR_ERR("%s null", "root_json");
        return OPRT_INVALID_PARM;
    }
    const cJSON *protocol = cJSON_GetObjectItem(root, "protocol");
    cJSON *data = cJSON_GetObjectItem(root, "data");
    if (!cJSON_IsObject(data)) {
        PR_ERR("%s null", "data_json");
        return OPRT_INVALID_PARM;
    }
    const cJSON *req = cJSON_GetObjectItem(data, "reqType");
    if (!cJSON_IsString(req) || req->valuestring == nullptr) {
        PR_ERR("%s null", "reqType");
        return OPRT_INVALID_PARM;
    }
    const i32 proto = cJSON_IsNumber(protocol) ? protocol->valueint : -1;
    const u8 type = proto == kProtoAppExt ? MQC_EXT_TYPE_APP : (proto == kProtoSdkExt ? MQC_EXT_TYPE_SDK : 0);
    // Held through the handler call, so an unregister on another thread waits and cannot free the
    // entry in use. A slow handler thus also holds up registrations.
    vexo::MutexGuard lock(s_mgr.ext_mutex);
    ext_proto_s *entry = type == 0 ? nullptr : __mqc_ext_proto_get(type, req->valuestring);
    if (entry == nullptr) {
        PR_DEBUG("undefined app mqtt protocol:%u, name:%s", static_cast<u32>(proto), req->valuestring);
        return -6;
    }
    return entry->handler(data);
}

// ---- session events -----------------------------------------------------------

void __mqc_conn_work(void *)
{
    PR_DEBUG("mqtt connect success");
    sf_start_sync_obj_dp();
    gw_cloud_connect();
}

void __mqc_disconn_work(void *)
{
    PR_DEBUG("mqtt disconnected");
}

void __mqc_conn_deny_work(void *data)
{
    // The count travels in the pointer value itself (3 becomes the pointer 3 and then 3 again), so
    // there is nothing to allocate or free.
    const u32 count = static_cast<u32>(reinterpret_cast<uintptr_t>(data));
    PR_DEBUG("mqtt connect deny times:%u", count);
    // The first two refusals are just logged; from the third on, each one runs the status check.
    if (count >= kDenyCheckFrom) {
        mqc_dev_sync_proc();
    }
}

// The client's callback only queues the work, so the DP sync and gw_cloud_connect do not run
// inside it. The two callbacks below do the same.
void __mqc_conn_cb(void)
{
    vx_work_queue_add(__mqc_conn_work, nullptr);
}

void __mqc_disconn_cb(void)
{
    vx_work_queue_add(__mqc_disconn_work, nullptr);
}

void __mqc_conn_deny_cb(u8 count)
{
    vx_work_queue_add(__mqc_conn_deny_work, reinterpret_cast<void *>(static_cast<uintptr_t>(count)));
}

// 0 once the validity window is known.
i32 __mqc_get_pr_mcd(void)
{
    // One successful fetch lasts until the next mqc_app_init; later connections use the stored
    // window.
    if (s_mgr.valid_time_fetched.load() != 0) {
        return OPRT_OK;
    }
    cJSON *result = nullptr;
    const i32 rc = mqc_dynamic_cfg_get(1, &result);
    if (rc != OPRT_OK) {
        PR_ERR("dynamic_cfg_get err:%d", rc);
        cJSON_Delete(result);
        // The status check's own result is returned and may be 0 with the window still unknown,
        // which is why __mqc_permit_cb looks at valid_time_fetched again.
        return mqc_dev_sync_proc();
    }
    // Expects a shape like {"timezone":{"validTime":60}}. A missing or negative number, or one too
    // large for u32, gives -9 and stores nothing, so the next attempt fetches again.
    const cJSON *tz = cJSON_GetObjectItem(result, "timezone");
    const cJSON *valid = tz == nullptr ? nullptr : cJSON_GetObjectItem(tz, "validTime");
    i32 ret = OPRT_OK;
    if (tz == nullptr) {
        PR_ERR("timezone null");
        ret = -9;
    } else if (!cJSON_IsNumber(valid) || valid->valuedouble < 0 || valid->valuedouble > 4294967295.0) {
        PR_ERR("validTime null");
        ret = -9;
    } else {
        // The value is stored before the flag, so a reader that sees the flag also finds the
        // window.
        s_mgr.valid_time.store(static_cast<u32>(valid->valuedouble));
        s_mgr.valid_time_fetched.store(1);
        PR_DEBUG("get pr_mcd lmt:%u", s_mgr.valid_time.load());
    }
    cJSON_Delete(result);
    return ret;
}

// While the time check is on, no connection is made before the validity
// window is known: with the window still 0 nearly every command would be
// refused. The refusal backs off like any other.
i32 __mqc_permit_cb(void)
{
    // The answers are -1 while offline, 0 while the window is missing and 1 to go ahead. A
    // LAN-only status passes, as just 0 is stopped here.
    if (get_gw_nw_status() == 0) {
        return -1;
    }
    if (mqc_get_time_check() != 0) {
        if (__mqc_get_pr_mcd() != OPRT_OK || s_mgr.valid_time_fetched.load() == 0) {
            return 0;
        }
    }
    return 1;
}

void __mqc_update_auth_cb(void)
{
    vexo::mqc::HandleUse use;
    if (use.get() == nullptr) {
        return;
    }
    char id[26] = {};
    // The id is read again from the gateway core, so a change since mqc_app_start is picked up.
    gw_cntl_copy_dev_id(id);
    mqtt_update_auth(use.get(), id, nullptr);
}

}  // namespace

namespace vexo::mqc
{

// Counts itself first and looks at the gate second. mqc_app_quit closes the gate first and reads
// the count second, so either quit sees this user and waits, or this user sees the gate closed.
// With either order swapped, a handle could be ended while in use.
HandleUse::HandleUse()
{
    s_mgr.users.fetch_add(1);
    hand_ = s_mgr.quit.load() ? nullptr : s_mgr.mqtt.load();
}

// Subtracts in either case, because the constructor counts itself even when it gets no handle.
HandleUse::~HandleUse()
{
    s_mgr.users.fetch_sub(1);
}

// The answer holds for the moment: the connection may drop right afterwards, but the handle
// remains usable while this object lives.
mqtt_hand_s *HandleUse::connected() const
{
    return hand_ != nullptr && get_mqtt_conn_stat(hand_) == 1 ? hand_ : nullptr;
}

void recv_payload(char *payload, i32 len)
{
    __mqc_app_recv(payload, len);
}

const char *media_topic()
{
    return s_mgr.media_topic;
}

mutex_handle media_mutex()
{
    return s_mgr.media_mutex;
}

sem_handle media_sem()
{
    return s_mgr.media_sem;
}

i32 media_result()
{
    return s_mgr.media_result.load();
}

void media_init_state(i32 result)
{
    s_mgr.media_result.store(result);
}

// The volatile writes stay in the program, whereas a plain memset of memory that is not read again
// may be optimised away.
void wipe(void *p, size_t n)
{
    volatile u8 *b = static_cast<volatile u8 *>(p);
    while (n-- != 0) {
        *b++ = 0;
    }
}

// Uses digest bytes 4 to 11, which are characters 9 to 24 of the usual 32-character form; a byte
// 0x3f becomes "3f". Digest and context are wiped because they derive from the text, a key in
// mqc_app_start.
void md5_mid_hex(const char *text, char out[17])
{
    uni_md5_ctx_s ctx;
    uni_md5_init(&ctx);
    uni_md5_update(&ctx, text, static_cast<u32>(std::strlen(text)));
    u8 digest[16];
    uni_md5_final(&ctx, digest);
    static constexpr char kHex[] = "0123456789abcdef";
    for (u32 i = 0; i < 8; ++i) {
        out[2 * i] = kHex[digest[4 + i] >> 4];
        out[2 * i + 1] = kHex[digest[4 + i] & 0x0F];
    }
    out[16] = '\0';
    wipe(digest, sizeof digest);
    wipe(&ctx, sizeof ctx);
}

// Compares pointers, not text: url must be the one choose_broker took from this same ai. A copy of
// the string would yield "".
const char *stored_ip_of(const gw_actv_if_s &ai, const char *url)
{
    for (const cloud_url_s *u : {&ai.mq_url, &ai.mqs_url, &ai.mq_psk}) {
        if (url == u->addr) {
            return u->ip;
        }
    }
    return "";
}

// Lists the candidates by preference and takes the first with a non-empty address: mode 2 with an
// empty mq_psk falls back to mqs_url on port 8883. The url in *out points into ai, so ai must
// outlive it.
bool choose_broker(const gw_actv_if_s &ai, broker_s *out)
{
    const broker_s plain{ai.mq_url.addr, 1883, 0};
    const broker_s tls{ai.mqs_url.addr, 8883, 1};
    const broker_s psk{ai.mq_psk.addr, 8886, 1};
    // The order for modes other than 1, 2 and 3. The empty third place is passed over by the null
    // test below.
    broker_s order[3] = {tls, plain, {nullptr, 0, 0}};
    if (ai.dy_tls_m == 1) {
        order[0] = plain;
        order[1] = tls;
    } else if (ai.dy_tls_m == 2 || ai.dy_tls_m == 3) {
        order[0] = psk;
        order[1] = tls;
        order[2] = plain;
    }
    for (const broker_s &b : order) {
        if (b.url != nullptr && b.url[0] != '\0') {
            *out = b;
            return true;
        }
    }
    return false;
}

}  // namespace vexo::mqc

extern "C" {

VEXO_API i32 mqc_app_init(void)
{
    // A session still running would keep using what is cleared here.
    if (s_mgr.mqtt.load() != nullptr && !s_mgr.quit.load()) {
        mqc_app_quit();
    }
    // Drops the handlers and extensions registered so far, so callers have to register after this
    // function, not before it.
    release_resources();
    clear_state();
    // Also turns the time check off. Each later step runs only if those before it succeeded, and
    // the block at the end releases whatever had been made by then.
    i32 rc = mqc_replay_init();
    if (rc == OPRT_OK) {
        rc = vexo_hal_semaphore_create_init(&s_mgr.media_sem, 0, 10);
    }
    if (rc == OPRT_OK) {
        rc = vexo_hal_mutex_create_init(&s_mgr.media_mutex);
    }
    if (rc == OPRT_OK) {
        rc = vexo_hal_mutex_create_init(&s_mgr.reg_mutex);
    }
    if (rc == OPRT_OK) {
        rc = vexo_hal_mutex_create_init(&s_mgr.ext_mutex);
    }
    if (rc != OPRT_OK) {
        PR_ERR("ret:%d", rc);
        release_resources();
        clear_state();
    }
    return rc;
}

VEXO_API i32 mqc_app_start(i32 flag)
{
    (void)flag;
    PR_INFO("mqc app start ...");
    const u8 stat = gw_cntl_get_wsm_stat();
    if (stat < GW_WSM_ACTIVATED) {
        PR_ERR("mqtt start fail, stat:%d", stat);
        return OPRT_COM_ERROR;
    }
    // Also true after mqc_app_quit, which leaves the handle in place: the call then returns 0 and
    // starts nothing.
    if (s_mgr.mqtt.load() != nullptr) {
        return OPRT_OK;
    }
    // Holds key material, so each way out from here on wipes it.
    gw_actv_if_s ai{};
    gw_cntl_copy_actv_if(&ai);
    vexo::mqc::broker_s broker{};
    if (!vexo::mqc::choose_broker(ai, &broker)) {
        PR_ERR("mqtt url null");
        vexo::mqc::wipe(&ai, sizeof ai);
        return OPRT_COM_ERROR;
    }
    PR_DEBUG("MQTT Protocol URL:%s Port:%d", broker.url, broker.port);
    char id[26] = {};
    gw_cntl_copy_dev_id(id);
    char *sub_topic = static_cast<char *>(Malloc(kInTopicLen + 1));
    if (sub_topic == nullptr) {
        PR_ERR("Malloc Fail %d", kInTopicLen);
        vexo::mqc::wipe(&ai, sizeof ai);
        return OPRT_MALLOC_FAILED;
    }
    snprintf(sub_topic, kInTopicLen + 1, "%s%s", kInTopic, id);
    PR_DEBUG("TLS disable");
    mqc_set_time_check(0);
    // Mode 1 is the one where choose_broker puts the plain port 1883 first. The check is set
    // before the client starts, because the permit callback and the receive path read it.
    if (ai.dy_tls_m == 1) {
        PR_NOTICE("enable mqtt time check");
        mqc_set_time_check(1);
    }
    PR_DEBUG("TLS Mode:%d", 4);
    char user[32] = {};
    snprintf(user, sizeof user, "%s", id);
    char passwd[17] = {};
    vexo::mqc::md5_mid_hex(ai.key, passwd);
    const mqtt_login_s login{sub_topic, id, user, passwd};
    const char *hosts[1] = {broker.url};
    // Copied out because ai is already wiped when mqtt_set_stored_addrs needs the address.
    char stored_ip[sizeof ai.mq_url.ip] = {};
    snprintf(stored_ip, sizeof stored_ip, "%s", vexo::mqc::stored_ip_of(ai, broker.url));
    const char *wakeup[1] = {ai.mq_url.addr};
    mqtt_hand_s *hand = nullptr;
    // The last call to read sub_topic, passwd and ai; they are freed or wiped right after it,
    // whatever it returned. The wake-up host is passed only when mq_url has an address.
    i32 rc = create_mqtt_hand(hosts, 1, broker.port, broker.tls, &login, 0, __mqc_app_recv, wakeup,
                              ai.mq_url.addr[0] != '\0' ? 1 : 0, 1883, &hand);
    Free(sub_topic);
    vexo::mqc::wipe(passwd, sizeof passwd);
    vexo::mqc::wipe(&ai, sizeof ai);
    if (rc != OPRT_OK) {
        PR_ERR("create_mqtt_hand err:%d", rc);
        return rc;
    }
    mqtt_register_cb(hand, __mqc_conn_cb, __mqc_disconn_cb, __mqc_conn_deny_cb, __mqc_permit_cb,
                     __mqc_update_auth_cb);
    // While names fail, the broker is reached at the address stored with it.
    const char *stored[1] = {stored_ip};
    mqtt_set_stored_addrs(hand, stored, 1);
    snprintf(s_mgr.out_topic, sizeof s_mgr.out_topic, "%s%s", kOutTopic, id);
    snprintf(s_mgr.media_topic, sizeof s_mgr.media_topic, "%s%s", kMediaTopic, id);
    PR_DEBUG("mqtt send topic:%s", s_mgr.out_topic);
    PR_DEBUG("mqtt-media send topic:%s", s_mgr.media_topic);
    // Published before the thread starts, so its callbacks find the handle.
    s_mgr.mqtt.store(hand);
    rc = mqtt_client_start(hand, "mq_cntl_task");
    if (rc != OPRT_OK) {
        // Withdrawn before it is released, so no later HandleUse picks it up and mqc_app_start can
        // be tried again.
        s_mgr.mqtt.store(nullptr);
        release_mqtt_hand(hand);
        return rc;
    }
    // These take two of the 30 places. A handler registered earlier for 64 or 22 stands before
    // them in the table, and dispatch would stop at that one.
    mqc_app_register_cb(kProtoAppExt, __mqc_ext_proto_handler);
    mqc_app_register_cb(kProtoSdkExt, __mqc_ext_proto_handler);
    return OPRT_OK;
}

VEXO_API i32 mqc_app_disconnect(void)
{
    vexo::mqc::HandleUse use;
    if (use.get() != nullptr) {
        mq_disconnect(use.get());
    }
    return OPRT_OK;
}

VEXO_API i32 mqc_app_close(void)
{
    vexo::mqc::HandleUse use;
    if (use.get() != nullptr) {
        mq_close(use.get());
    }
    return OPRT_OK;
}

// Must not be called by a thread that holds a HandleUse: the wait for 0 users would never end. For
// the same reason the handle is read directly here. The exchange lets just one of two simultaneous
// callers go on. The pointer stays in s_mgr.mqtt, but the closed gate keeps it from being handed
// out.
VEXO_API i32 mqc_app_quit(void)
{
    mqtt_hand_s *hand = s_mgr.mqtt.load();
    PR_NOTICE("mqc_app_quit:0X%p", static_cast<void *>(hand));
    if (hand == nullptr || s_mgr.quit.exchange(true)) {
        return OPRT_OK;
    }
    // No new user gets the handle now; those inside finish first.
    while (s_mgr.users.load() != 0) {
        vexo_hal_system_sleep(1);
    }
    mq_disconnect(hand);
    return mqtt_client_quit(hand);
}

VEXO_API i32 get_mqc_conn_stat(void)
{
    vexo::mqc::HandleUse use;
    return use.connected() != nullptr ? 1 : 0;
}

VEXO_API i32 vexo_mqtt_keep_alive(void)
{
    vexo::mqc::HandleUse use;
    if (use.get() == nullptr) {
        return OPRT_COM_ERROR;
    }
    return mqtt_keep_alive(use.get());
}

VEXO_API i32 mqc_restart(void)
{
    vexo::mqc::HandleUse use;
    if (use.get() != nullptr) {
        mqtt_restart(use.get());
    }
    return OPRT_OK;
}

VEXO_API i32 mqc_get_alive_time_s(void)
{
    vexo::mqc::HandleUse use;
    return use.get() != nullptr ? mqtt_get_alive_time_s(use.get()) : 0;
}

VEXO_API i32 mqc_get_mqtt_socket_fd(void)
{
    vexo::mqc::HandleUse use;
    // -1 stands for "no session", since 0 is a valid descriptor.
    return use.get() != nullptr ? mqtt_get_socket_fd(use.get()) : -1;
}

VEXO_API u32 mqc_get_mqtt_socket_ip(void)
{
    vexo::mqc::HandleUse use;
    return use.get() != nullptr ? mqtt_get_socket_ip(use.get()) : 0;
}

VEXO_API i32 mqc_book_additional_topic(const char *topic)
{
    vexo::mqc::HandleUse use;
    // A session is enough here, connected or not; mqc_book_wakeup_topic insists on a connected
    // one.
    if (use.get() == nullptr) {
        return OPRT_MQC_NOT_CONNECTED;
    }
    return mqtt_book_additional_topic(use.get(), topic);
}

VEXO_API i32 mqc_book_wakeup_topic(void)
{
    vexo::mqc::HandleUse use;
    if (use.connected() == nullptr) {
        return OPRT_MQC_NOT_CONNECTED;
    }
    char id[26] = {};
    gw_cntl_copy_dev_id(id);
    // Both sizes count a terminator: 5 + 26 = 31, one more than the longest topic needs.
    char topic[sizeof kWakeupTopic + sizeof id] = {};
    snprintf(topic, sizeof topic, "%s%s", kWakeupTopic, id);
    return mqtt_book_wakeup_topic(use.get(), topic);
}

VEXO_API i32 mqc_app_register_cb(i32 protocol, mqc_proto_handler_cb handler)
{
    if (handler == nullptr) {
        PR_ERR("handler null");
        return OPRT_INVALID_PARM;
    }
    // The lock keeps writers apart. dispatch reads without it, so entries may be added but must
    // not be changed or removed while the session runs.
    vexo::MutexGuard lock(s_mgr.reg_mutex);
    const u32 cnt = s_mgr.handler_cnt.load();
    // A start that runs again (after a failed one) registers the same
    // handlers again; they are kept once so the table does not fill up.
    for (u32 i = 0; i < cnt; ++i) {
        // Only the same pair counts as a repeat. Another handler for a known protocol is accepted
        // and takes a place, but dispatch stops at the earlier entry.
        if (s_mgr.table[i].protocol == protocol && s_mgr.table[i].handler == handler) {
            return OPRT_OK;
        }
    }
    if (cnt >= MQC_HANDLER_CNT_MAX) {
        PR_ERR("handler cnt exceed:%u", cnt);
        return OPRT_INVALID_PARM;
    }
    // The entry is whole before the count that makes it visible.
    s_mgr.table[cnt] = {protocol, handler};
    s_mgr.handler_cnt.store(cnt + 1, std::memory_order_release);
    PR_DEBUG("mq_pro:%d cnt:%u", protocol, cnt + 1);
    return OPRT_OK;
}

VEXO_API i32 mqc_app_reg_ext_proto(const char *name, mqc_ext_proto_handler_cb handler)
{
    return __mqc_ext_proto_reg(MQC_EXT_TYPE_APP, name, handler);
}

VEXO_API i32 mqc_sdk_reg_ext_proto(const char *name, mqc_ext_proto_handler_cb handler)
{
    return __mqc_ext_proto_reg(MQC_EXT_TYPE_SDK, name, handler);
}

VEXO_API i32 mqc_app_unreg_ext_proto(const char *name)
{
    return __mqc_ext_proto_unreg(MQC_EXT_TYPE_APP, name);
}

VEXO_API i32 mqc_sdk_unreg_ext_proto(const char *name)
{
    return __mqc_ext_proto_unreg(MQC_EXT_TYPE_SDK, name);
}

VEXO_API i32 mqc_publish_can_accept(void)
{
    vexo::mqc::HandleUse use;
    mqtt_hand_s *h = use.connected();
    // True for this moment only: another thread may take the last place, so the publish itself
    // asks again.
    return h != nullptr ? mqtt_publish_can_accept(h) : 0;
}

VEXO_API i32 mqc_prot_data_rept_seq(i32 protocol, const char *json, u8 qos, i32 timeout_s, mqtt_pub_result_cb cb,
                                    void *context)
{
    // Asked first so that no serial number is taken for a message that cannot go out;
    // __mqc_prot_data_rept asks again, as the connection may drop in between.
    if (get_mqc_conn_stat() != 1) {
        return OPRT_MQC_NOT_CONNECTED;
    }
    return __mqc_prot_data_rept(protocol, static_cast<i32>(sf_get_serial_no()), json, qos, timeout_s, cb,
                                context);
}

VEXO_API i32 mqc_dp_report_async(rfc_data_s *report, i32 timeout_s, mqtt_pub_result_cb cb, void *context)
{
    return dp_report(report, timeout_s, cb, context);
}

VEXO_API i32 mqc_obj_dp_query(rfc_data_s *report)
{
    return dp_report(report, 0, mq_pub_qos1_cb, nullptr);
}

VEXO_API i32 mqc_app_ext_proto_data_rept(const char *json, u8 qos)
{
    // App extension requests arrive as protocol 64 and reports leave as 65; for the SDK the pair
    // is 22 and 23.
    return mqc_prot_data_rept_seq(kProtoAppExtRept, json, qos, 0, nullptr, nullptr);
}

VEXO_API i32 mqc_sdk_ext_proto_data_rept(const char *json, u8 qos)
{
    return mqc_prot_data_rept_seq(kProtoSdkExtRept, json, qos, 0, nullptr, nullptr);
}

VEXO_API i32 mqc_send_custom_mqtt_msg(i32 protocol, const char *json)
{
    return mqc_prot_data_rept_seq(protocol, json, 0, 0, nullptr, nullptr);
}

VEXO_API i32 mqc_send_mqtt_msg_with_topic(const char *topic, i32 protocol, const char *json)
{
    // The arguments are checked before the session, so NULL gives -2 even without one, the reverse
    // of __mqc_prot_data_rept.
    if (topic == nullptr || json == nullptr) {
        return OPRT_INVALID_PARM;
    }
    vexo::mqc::HandleUse use;
    if (use.get() == nullptr) {
        return OPRT_MQC_NOT_CONNECTED;
    }
    u8 *packed = nullptr;
    i32 packed_len = 0;
    i32 rc = pack_data_with_cmd(COM_PROTOCOL_CMD_MQ, json, protocol, static_cast<i32>(sf_get_serial_no()),
                                &packed, &packed_len);
    if (rc != OPRT_OK) {
        PR_ERR("pack_data_with_cmd err:%d", rc);
        return rc;
    }
    // There is no callback, so the caller learns whether the client took the message, not whether
    // it was acknowledged.
    rc = mqtt_publish_async(use.get(), topic, 1, packed, static_cast<u32>(packed_len), 0, nullptr, nullptr);
    Free(packed);
    if (rc != OPRT_OK && rc != -1) {  // a refusal (-1) is logged by the client
        PR_ERR("mqc_pub_async err:%d", rc);
    }
    return rc;
}

VEXO_API i32 mqc_upgd_progress_rept_v41(u32 progress, const char *cid, u8 firmware_type)
{
    if (progress > 100) {
        PR_ERR("input invalid:%u", progress);
        return OPRT_INVALID_PARM;
    }
    vexo::mqc::HandleUse use;
    mqtt_hand_s *h = use.connected();
    if (h == nullptr) {
        return OPRT_MQC_NOT_CONNECTED;
    }
    // Built as JSON, so whatever a sub-device id holds stays a string.
    char progress_text[4];
    // The limit of 100 above keeps this to three digits and the terminator.
    snprintf(progress_text, sizeof progress_text, "%u", progress);
    cJSON *root = cJSON_CreateObject();
    // Builds, for example, {"protocol":16,"data":{"progress":"45","firmwareType":0}}: progress is
    // text, and "cid" appears only when one is given. The first failed step ends the chain and the
    // tree is deleted, so no partial message goes out.
    const auto fill = [&](cJSON *r) {
        if (cJSON_AddNumberToObject(r, "protocol", kProtoUpgrade) == nullptr) {
            return false;
        }
        cJSON *data = cJSON_AddObjectToObject(r, "data");
        return data != nullptr && cJSON_AddStringToObject(data, "progress", progress_text) != nullptr &&
               cJSON_AddNumberToObject(data, "firmwareType", firmware_type) != nullptr &&
               (cid == nullptr || cid[0] == '\0' || cJSON_AddStringToObject(data, "cid", cid) != nullptr);
    };
    const bool built = root != nullptr && fill(root);
    char *buf = built ? cJSON_PrintUnformatted(root) : nullptr;
    cJSON_Delete(root);
    if (buf == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    // The text keeps the bound it always had.
    constexpr size_t kLen = 128;
    // Measured after JSON escaping, so a quote in cid counts as two characters. 127 characters
    // pass, 128 are refused.
    const size_t n = strlen(buf);
    if (n >= kLen) {
        PR_ERR("cid too long");
        cJSON_free(buf);
        return OPRT_INVALID_PARM;
    }
    // Goes to the client directly, without pack_data_with_cmd, and so carries no serial number.
    const i32 rc = mqtt_publish_async(h, s_mgr.out_topic, 1, reinterpret_cast<const u8 *>(buf),
                                      static_cast<u32>(n), 0, __mqtt_upgrade_publish_cb, nullptr);
    cJSON_free(buf);
    return rc;
}

// *len is the room in buf on entry and the bytes written on return; an error leaves both
// untouched. mqc_get_heartbeat_data treats it the same way.
VEXO_API i32 mqc_get_wakeup_data(u8 *buf, u32 *len)
{
    if (buf == nullptr || len == nullptr) {
        PR_ERR("para null");
        return OPRT_INVALID_PARM;
    }
    if (*len < 9) {
        PR_ERR("arr size err:%u < 9", *len);
        return OPRT_INVALID_PARM;
    }
    gw_actv_if_s ai{};
    gw_cntl_copy_actv_if(&ai);
    // strnlen, because a key that fills its field may have no terminator.
    const u32 crc = hash_crc32i_total(ai.lckey, static_cast<u32>(strnlen(ai.lckey, sizeof ai.lckey)));
    vexo::mqc::wipe(&ai, sizeof ai);
    // 0x30 is a PUBLISH with QoS 0, which has no packet identifier. The 7 bytes that follow the
    // length are two for the topic length (1), one for "w" and four for the checksum.
    const u8 head[5] = {0x30, 0x07, 0x00, 0x01, 'w'};
    std::memcpy(buf, head, sizeof head);
    // Highest byte first: 0x12345678 is sent as 12 34 56 78.
    buf[5] = static_cast<u8>(crc >> 24);
    buf[6] = static_cast<u8>(crc >> 16);
    buf[7] = static_cast<u8>(crc >> 8);
    buf[8] = static_cast<u8>(crc);
    *len = 9;
    return OPRT_OK;
}

VEXO_API i32 mqc_get_heartbeat_data(u8 *buf, u32 *len)
{
    if (buf == nullptr || len == nullptr) {
        PR_ERR("para null");
        return OPRT_INVALID_PARM;
    }
    if (*len < 2) {
        PR_ERR("arr size err:%u < 2", *len);
        return OPRT_INVALID_PARM;
    }
    buf[0] = 0xF0;
    buf[1] = 0x00;
    *len = 2;
    return OPRT_OK;
}

}  // extern "C"
