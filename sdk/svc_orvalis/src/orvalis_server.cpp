/* The server role: beacons every 100 ms, answers config requests, has the
 * cloud check each client, reports first-mode clients to the cloud
 * (protocol 63) and hands each the router's credentials under its session
 * key. Everything runs on "cmmod" (the tick, the timers, and the host's and
 * cloud's requests, which are posted there), except received client
 * messages, which arrive on the management-frame thread and take the list
 * mutex for their whole work. */
#include "orvalis_server.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "ct_equal.h"
#include "gw_intf.h"
#include "mem_pool.h"
#include "mqc_app.h"
#include "settings.h"
#include "uni_log.h"
#include "vexo_aes.h"
#include "vexo_guard.h"
#include "vexo_iot_dev_check.h"
#include "vx_wifi_mgnt.h"
#include "wf_basic_intf.h"
#include "vexo_text.h"

namespace
{

// Walks nearby devices through joining the router with two linked state machines, one for the
// server and one for each listed client. Received messages enter at orvalis_server_cmd_process,
// which lists a client, checks its answer and moves its state; beacon_timer_cb then steps the list
// through client_stat_handle, where the sends, retries and cloud calls happen. Start, stop, cancel
// and token requests from the cloud go through post_request, which returns once they have run. The
// current server is published in orvalis_ctx().server: start_run creates or reuses it, and
// stop_cb_run withdraws it before it is freed. The states and the client list change under
// client_list.mutex.
constexpr u32 kTickMs = 100;
// Time left to the clients already listed once discovery stops, before stop_timer_cb ends the
// server.
constexpr u32 kStopAfterDiscoveryMs = 100000;
// Counted in ticks, not sends: need_send counts from 600 down to 0, so a phase lasts 601 ticks,
// about 60 s, with 201 sends (600, 597, ... 0).
constexpr i32 kCheckBudget = 600;
// Also in ticks: cloud reports are tried when the count is 300, 250, ... 0, which makes up to
// seven tries five seconds apart before the client is dropped.
constexpr i32 kMqttBudget = 300;
constexpr i32 kMqttEvery = 50;
constexpr i32 kReportProtocol = 63;
constexpr u32 kWlanItemLen = 256;

// Set on "cmmod" by every callback of this role that runs there, so that a
// request made on "cmmod" runs at once instead of waiting for itself.
thread_local bool t_on_cmmod = false;

// ORVALIS_SERVER_STARTING has no name here, so a restart shows up in the log as a change to
// "Unknown" and back.
const char *server_stat_name(i32 s)
{
    switch (s) {
    case ORVALIS_SERVER_IDLE: return "ORVALIS_SERVER_IDLE";
    case ORVALIS_SERVER_SEND_BEACON: return "ORVALIS_SERVER_SEND_BEACON";
    case ORVALIS_SERVER_STOP_DISCOVERY: return "ORVALIS_SERVER_STOP_DISCOVERY";
    case ORVALIS_SERVER_GET_TOKEN: return "ORVALIS_SERVER_GET_TOKEN";
    default: return "Unknown";
    }
}

const char *peer_stat_name(i32 s)
{
    switch (s) {
    case ORVALIS_IDLE: return "ORVALIS_IDLE";
    case ORVALIS_RECV_REQ: return "ORVALIS_RECV_REQ";
    case ORVALIS_SEND_ACK: return "ORVALIS_SEND_ACK";
    case ORVALIS_CHECKING: return "ORVALIS_CHECKING";
    case ORVALIS_SEND_MQTT: return "ORVALIS_SEND_MQTT";
    case ORVALIS_RECV_MQTT: return "ORVALIS_RECV_MQTT";
    case ORVALIS_SEND_CHECK: return "ORVALIS_SEND_CHECK";
    case ORVALIS_SEND_CFG: return "ORVALIS_SEND_CFG";
    case ORVALIS_RECV_CFG: return "ORVALIS_RECV_CFG";
    default: return "Unknown";
    }
}

// The caller holds the list mutex, since received messages read this state from their own thread.
void server_stat_set(orvalis_server_t *s, i32 stat)
{
    PR_DEBUG("orvalis server %s -> %s", server_stat_name(s->stat), server_stat_name(stat));
    s->stat = stat;
}

// Changes the state alone. A caller that enters a state with a budget must set count as well, or
// the next tick goes on with whatever the last phase left there.
void peer_stat_set(orvalis_client_info_t *c, i32 stat)
{
    const u8 *m = c->mac;
    PR_DEBUG("|mac:%02x:%02x:%02x:%02x:%02x:%02x,uuid:%s|stat %s -> %s", m[0], m[1], m[2], m[3], m[4], m[5], c->uuid,
             peer_stat_name(c->stat), peer_stat_name(stat));
    c->stat = stat;
}

// True while server_start is between emptying the list and reloading the credentials. Entry points
// give up in that window instead of working on a half-reset server.
bool restarting(const orvalis_server_t *s)
{
    return s->stat == ORVALIS_SERVER_STARTING;
}

void store_token(orvalis_server_t *s, const char *token)
{
    // strncpy stops one byte short of the array, so this zeroed last byte is what ends a token
    // that fills it. Longer tokens are cut.
    memset(s->token, 0, sizeof(s->token));
    strncpy(s->token, token, sizeof(s->token) - 1);
}

// ---- client list (the caller holds the mutex unless said otherwise) ----------

orvalis_client_node_s *list_find(orvalis_list_s *l, const char *uuid)
{
    // Bounding the comparison by the array's size keeps it inside the stored field even when a
    // uuid fills it without a terminator.
    for (orvalis_client_node_s *n = l->head; n != nullptr; n = n->next) {
        if (strncmp(n->info.uuid, uuid, sizeof(n->info.uuid)) == 0) {
            return n;
        }
    }
    return nullptr;
}

// A uuid already listed counts as success and its record is left untouched, so a repeated request
// does not wipe the keys and progress the client has gained.
i32 list_add(orvalis_list_s *l, const orvalis_client_info_t *rec)
{
    if (list_find(l, rec->uuid) != nullptr) {
        return 0;
    }
    // Any radio peer can ask, and each costs blocking cloud calls.
    const i64 max = vexo::settings::num(vexo::settings::Key::OrvalisMaxClients);
    // A limit of zero or less refuses every new client, while clients already listed can still
    // carry on.
    if (l->count >= max) {
        PR_NOTICE("orvalis client list full (%d), ignore uuid:%s", l->count, rec->uuid);
        return kOrvalisRefused;
    }
    auto *n = static_cast<orvalis_client_node_s *>(Malloc(sizeof(orvalis_client_node_s)));
    if (n == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    n->info = *rec;
    // The record is copied whole from the caller, so the three fields that drive the tick are
    // reset here to make a new client start from the beginning.
    n->info.stat = ORVALIS_IDLE;
    n->info.count = 0;
    n->info.req_flag = 0;
    n->next = l->head;
    l->head = n;
    ++l->count;
    const u8 *m = rec->mac;
    PR_DEBUG("orvalis add client uuid:%s mac:%02x:%02x:%02x:%02x:%02x:%02x count:%d", rec->uuid, m[0], m[1], m[2],
             m[3], m[4], m[5], l->count);
    return 0;
}

i32 list_del(orvalis_list_s *l, const char *uuid)
{
    // Walks the links rather than the nodes, so unhooking the head needs no special case.
    for (orvalis_client_node_s **p = &l->head; *p != nullptr; p = &(*p)->next) {
        if (strncmp((*p)->info.uuid, uuid, sizeof((*p)->info.uuid)) == 0) {
            orvalis_client_node_s *n = *p;
            *p = n->next;
            --l->count;
            PR_DEBUG("orvalis del client uuid:%s count:%d", n->info.uuid, l->count);
            // uuid may point into this very node, as it does when callers pass c->uuid, so it must
            // not be read from here on.
            memset(n, 0, sizeof(*n));  // session key
            Free(n);
            return 0;
        }
    }
    return kOrvalisNotListed;
}

void list_free_nodes(orvalis_list_s *l)
{
    // The search in list_del starts at the head and matches it at once, so each round removes
    // exactly one node and the loop ends.
    while (l->head != nullptr) {
        list_del(l, l->head->info.uuid);
    }
}

// ---- senders ------------------------------------------------------------------

i32 send_to(orvalis_server_t *s, const orvalis_client_info_t *c, u8 cmd, const orvalis_tlv_s *extra, size_t n_extra)
{
    // Four entries are fixed, which leaves room for eight extras that end in a CRC entry, or seven
    // that do not, as one is then added. The largest caller, send_cfg_info, passes five and fills
    // nine.
    orvalis_tlv_s tlvs[12];
    size_t n = 0;
    tlvs[n++] = {ORVALIS_TLV_CMD, &cmd, 1};
    tlvs[n++] = {ORVALIS_TLV_PID, reinterpret_cast<const u8 *>(c->pid), static_cast<u8>(strlen(c->pid))};
    tlvs[n++] = {ORVALIS_TLV_UUID, reinterpret_cast<const u8 *>(c->uuid), static_cast<u8>(strlen(c->uuid))};
    tlvs[n++] = {ORVALIS_TLV_MAC, c->mac, 6};
    for (size_t i = 0; i < n_extra; ++i) {
        tlvs[n++] = extra[i];
    }
    // Closes the frame with a CRC entry unless the extras already end in one, so that
    // send_cfg_info does not get two in a row.
    if (n_extra == 0 || extra[n_extra - 1].type != ORVALIS_TLV_CRC) {
        tlvs[n++] = {ORVALIS_TLV_CRC, nullptr, 0};
    }
    return orvalis_frame_send(tlvs, n, false, s->ssid, s->mac, c->mac);
}

// Sends the message and nothing more: the client stays listed. cancel_and_delete and server_start
// remove it afterwards, cancel_client does not.
i32 send_cancel(orvalis_server_t *s, const orvalis_client_info_t *c)
{
    const u8 *m = c->mac;
    PR_DEBUG("cancel %s %s %02x%02x%02x%02x%02x%02x", c->uuid, c->pid, m[0], m[1], m[2], m[3], m[4], m[5]);
    return send_to(s, c, ORVALIS_CMD_CANCEL, nullptr, 0);
}

i32 send_recheck(orvalis_server_t *s, const orvalis_client_info_t *c)
{
    // Both values come from http_check_client, so this may run only after that check succeeded.
    // The matching hmac_random_b is not sent; the client has to return it in its recheck answer.
    const orvalis_tlv_s extra[] = {{ORVALIS_TLV_HMAC_RANDOM_A, c->hmac_random_a, 32},
                                   {ORVALIS_TLV_AES_RANDOM_B, c->aes_random_b, 32}};
    return send_to(s, c, ORVALIS_CMD_RECHECK, extra, 2);
}

// The plaintext TLV list {1 SSID, 3 password, 6 token when given} after a
// zero byte and its length.
u8 *cfg_data_set(const char *ssid, const char *passwd, const char *token)
{
    // The caller owns the buffer, which holds the router password in the clear, and must wipe it
    // before freeing it.
    auto *item = static_cast<u8 *>(Malloc(kWlanItemLen));
    if (item == nullptr) {
        PR_ERR("wlan_item malloc error");
        return nullptr;
    }
    memset(item, 0, kWlanItemLen);
    u32 pos = 2;
    // Does no bounds check: the texts, with two bytes each for type and length, must fit in the
    // 254 bytes that follow the header.
    auto put = [&](u8 type, const char *text) {
        const u8 n = static_cast<u8>(strlen(text));
        item[pos] = type;
        item[pos + 1] = n;
        memcpy(item + pos + 2, text, n);
        pos += n + 2u;
    };
    put(1, ssid);
    put(3, passwd);
    if (token != nullptr) {
        put(6, token);
    }
    // With SSID "home", password "12345678" and no token, pos goes from 2 to 8 to 18, so the
    // length stored is 16 and leaves out the two header bytes.
    item[1] = static_cast<u8>(pos - 2);
    return item;
}

i32 send_cfg_info(orvalis_server_t *s, const orvalis_client_info_t *c)
{
    // First-mode clients get the token along with the credentials; second-mode clients get the
    // SSID and password alone.
    const bool first = c->mode == 0;
    u8 *item = cfg_data_set(s->ssid, s->passwd, first ? s->token : nullptr);
    if (item == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    u8 *cipher = nullptr;
    u32 cipher_len = 0;
    const i32 rc = aes128_ecb_encode(item + 2, item[1], &cipher, &cipher_len, c->session_key);
    // Wiped before the result is looked at, so that the password does not stay in freed memory on
    // the failure path either.
    memset(item, 0, kWlanItemLen);
    Free(item);
    // A TLV's length is a single byte: a cipher text of 256 bytes would be announced as 0, so
    // anything above 255 is refused.
    if (rc != 0 || cipher == nullptr || cipher_len > 255) {
        aes_free_data(cipher);
        return kOrvalisEncryptFailed;
    }
    // The CRC entry in the middle closes the two random values and the last one follows the
    // encrypted list. send_to sees the latter and adds none of its own.
    const orvalis_tlv_s extra[] = {{ORVALIS_TLV_HMAC_RANDOM_A, c->hmac_random_a, 32},
                                   {ORVALIS_TLV_AES_RANDOM_B, c->aes_random_b, 32},
                                   {ORVALIS_TLV_CRC, nullptr, 0},
                                   {ORVALIS_TLV_BLOB, cipher, static_cast<u8>(cipher_len)},
                                   {ORVALIS_TLV_CRC, nullptr, 0}};
    const i32 sent = send_to(s, c, first ? ORVALIS_CMD_CFG_INFO_FIRST : ORVALIS_CMD_CFG_INFO_SECOND, extra, 5);
    aes_free_data(cipher);
    return sent;
}

i32 mqc_reply(const char *uuid, const char *pid, const char *mac_text)
{
    if (uuid == nullptr || pid == nullptr || mac_text == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // The fixed text takes 29 characters and the MAC 12, which leaves 86 for uuid and pid
    // together; snprintf cuts anything beyond that.
    char buf[128] = {0};
    snprintf(buf, sizeof(buf), "{\"uuid\":\"%s\",\"pid\":\"%s\",\"mac\":\"%s\"}", uuid, pid, mac_text);
    PR_DEBUG("rsp:%s", buf);
    return mqc_prot_data_rept_seq(kReportProtocol, buf, 1, 0, nullptr, nullptr);
}

// ---- cloud checks (blocking HTTPS on "cmmod") -----------------------------

i32 http_query_dev_relation(const orvalis_client_info_t *c)
{
    // family starts at 0, so a reply that does not set it counts as a refusal. The other two flags
    // are received but have no say in the result.
    u8 independent = 0, sub = 0, family = 0;
    const i32 rc = vexo_dev_http_relation_exchange(c->uuid, c->uuid_hmac, 32, &independent, &sub, &family);
    if (rc == 0 && family == 1) {
        return 0;
    }
    // An err of 0 in this line means the cloud did answer, but without confirming the family
    // relation.
    PR_ERR("vexo_dev_http_relation_exchange err:%d, isFamily:%d", rc, family);
    return OPRT_COM_ERROR;
}

// Sends the client's two 32-byte proofs to the cloud and takes back the random values and the
// session key. send_recheck, the recheck answer and send_cfg_info all rely on these fields, so it
// must succeed before any of them.
i32 http_check_client(orvalis_client_info_t *c)
{
    const i32 rc = vexo_dev_http_ra_check_exchange(c->uuid, c->enc_ra, 32, c->ra_uuid_hmac, 32, c->hmac_random_a,
                                                   c->aes_random_b, c->hmac_random_b, c->session_key);
    if (rc != 0) {
        PR_ERR("vexo_dev_http_ra_check_exchange err:%d", rc);
        return OPRT_COM_ERROR;
    }
    return 0;
}

// ---- the tick's client step ---------------------------------------------------

// Pacing: every third tick while the budget lasts; then the client goes.
bool need_send(orvalis_server_t *s, orvalis_client_info_t *c, bool *deleted)
{
    const u8 *m = c->mac;
    PR_DEBUG("count:[%d]|mac:%02x:%02x:%02x:%02x:%02x:%02x,uuid:%s|stat %s -> %s", c->count, m[0], m[1], m[2], m[3],
             m[4], m[5], c->uuid, peer_stat_name(c->stat), peer_stat_name(c->stat));
    // Zero still counts as a send. Only a call that finds the count at -1 falls through to the
    // removal below.
    if (c->count >= 0) {
        const bool send = c->count % 3 == 0;
        --c->count;
        return send;
    }
    PR_DEBUG("need not send");
    // First-mode clients are told that they are dropped; second-mode clients are removed without a
    // message.
    if (c->mode == 0) {
        send_cancel(s, c);
    }
    // Frees the node that c points into. The caller must test deleted before it touches c again;
    // returning false also keeps it from sending to c in the same condition.
    list_del(&s->client_list, c->uuid);
    *deleted = true;
    return false;
}

// The order matters: the message is built from c, which list_del frees.
i32 cancel_and_delete(orvalis_server_t *s, orvalis_client_info_t *c)
{
    send_cancel(s, c);
    return list_del(&s->client_list, c->uuid);
}

// Moves one client on by one tick. The list mutex stays held through the blocking cloud calls, so
// a received message waits and the record cannot change or vanish during a check.
i32 client_stat_handle(orvalis_server_t *s, orvalis_client_info_t *c)
{
    if (restarting(s)) {
        return OPRT_INVALID_PARM;
    }
    bool deleted = false;
    i32 rc = 0;
    if (s->stat == ORVALIS_SERVER_SEND_BEACON) {
        // Every accepted request raises this flag, so a client that repeats itself is acknowledged
        // again, but only one in ORVALIS_RECV_REQ moves on. It then falls into the
        // ORVALIS_SEND_ACK case below, so acknowledgement and cloud check happen in the same tick.
        if (c->req_flag != 0) {
            rc = send_to(s, c, ORVALIS_CMD_REQ_ACK, nullptr, 0);
            if (rc != 0) {
                PR_ERR("orvalis_server_send_req_ack error %d", rc);
            }
            // Cleared even when the send failed; the client's next request raises it again.
            c->req_flag = 0;
            if (c->stat == ORVALIS_RECV_REQ) {
                peer_stat_set(c, ORVALIS_SEND_ACK);
            }
            rc = 0;
        }
        switch (c->stat) {
        case ORVALIS_SEND_ACK:
            // Seen only in the log, because the mutex is held until the client reaches
            // ORVALIS_SEND_CHECK or is deleted.
            peer_stat_set(c, ORVALIS_CHECKING);
            // Second-mode clients must pass the family check first, then the same key check as the
            // others. After a failure c is gone, so the function returns at once.
            if (c->mode == 1 && (rc = http_query_dev_relation(c)) != 0) {
                PR_ERR("orvalis_server_http_query_dev_relation err: %d!", rc);
                cancel_and_delete(s, c);
                return rc;
            }
            if ((rc = http_check_client(c)) != 0) {
                PR_ERR("orvalis_server_http_check_client err: %d!", rc);
                cancel_and_delete(s, c);
                return rc;
            }
            peer_stat_set(c, ORVALIS_SEND_CHECK);
            c->count = kCheckBudget;
            break;
        case ORVALIS_SEND_CHECK:
            // Repeats the recheck until the client's answer moves it on in
            // orvalis_server_cmd_process or the budget runs out.
            if (need_send(s, c, &deleted) && (rc = send_recheck(s, c)) != 0) {
                PR_ERR("orvalis_server_send_recheck error %d", rc);
            }
            break;
        case ORVALIS_SEND_MQTT:
            if (c->mode != 0) {
                break;
            }
            // Reached when the try at count 0 failed as well. c is freed here, so the function
            // must return rather than go on to the test at its end.
            if (c->count < 0) {
                PR_ERR("send mqtt failed, delete");
                cancel_and_delete(s, c);
                return 0;
            }
            if (c->count % kMqttEvery == 0) {
                // Twelve hex digits and the terminator.
                char mac[13];
                snprintf(mac, sizeof(mac), "%02x%02x%02x%02x%02x%02x", c->mac[0], c->mac[1], c->mac[2], c->mac[3],
                         c->mac[4], c->mac[5]);
                rc = mqc_reply(c->uuid, c->pid, mac);
                if (rc == 0) {
                    // Reporting stops here. The client now waits, with no budget running, until
                    // orvalis_server_add_device brings the token.
                    peer_stat_set(c, ORVALIS_RECV_MQTT);
                } else {
                    PR_ERR("orvalis_server_mqc_reply err: %d", rc);
                }
            }
            --c->count;
            break;
        case ORVALIS_SEND_CFG:
            // This path serves a token that came with the start. One delivered later by
            // orvalis_server_add_device does not set token_flag and is served by the
            // ORVALIS_SERVER_GET_TOKEN branch below.
            if (c->mode == 0 && s->token_flag != 0 && need_send(s, c, &deleted) &&
                (rc = send_cfg_info(s, c)) != 0) {
                PR_ERR("orvalis_server_send_cfg_info error %d", rc);
            }
            break;
        default: break;
        }
    } else if (s->stat == ORVALIS_SERVER_GET_TOKEN) {
        // No test of token_flag is needed, as the server enters this state only after the token
        // has been stored.
        if (c->mode == 0 && c->stat == ORVALIS_SEND_CFG && need_send(s, c, &deleted) &&
            (rc = send_cfg_info(s, c)) != 0) {
            PR_ERR("orvalis_server_send_cfg_info error %d", rc);
        }
    }
    // Stands outside the state branches so that second-mode clients still get their configuration
    // after discovery has stopped. deleted has to be tested first, because c may already be freed.
    if (!deleted && c->mode == 1 && c->stat == ORVALIS_SEND_CFG && need_send(s, c, &deleted) &&
        (rc = send_cfg_info(s, c)) != 0) {
        PR_ERR("orvalis_server_send_cfg_info err:%d", rc);
    }
    return 0;
}

// Calls handler for each client under the mutex; the handler may delete it.
template <typename F>
i32 list_handle(orvalis_server_t *s, F handler)
{
    if (s == nullptr || restarting(s)) {
        return OPRT_INVALID_PARM;
    }
    if (s->client_list.head == nullptr) {
        return kOrvalisNoClient;
    }
    for (orvalis_client_node_s *n = s->client_list.head; n != nullptr;) {
        // Fetched before the call, as the handler may free this node. It may delete its own client
        // only: removing the next one would leave this pointer dangling.
        orvalis_client_node_s *next = n->next;
        const i32 rc = handler(s, &n->info);
        // A failure is logged and the walk goes on, so one client's trouble does not hold up the
        // rest.
        if (rc != 0) {
            PR_DEBUG("handle info cb err:%d", rc);
        }
        n = next;
    }
    return 0;
}

// ---- timers -------------------------------------------------------------------

void beacon_timer_cb(tm_msg_s *tm)
{
    t_on_cmmod = true;
    auto *s = static_cast<orvalis_server_t *>(tm->data);
    u8 status = 0;
    // Skips the whole tick on these statuses, so the clients' budgets stand still as well as the
    // beacons.
    if (get_wf_gw_nw_status(&status) != 0 || status == 0 || status == 1 || status == 5) {
        return;
    }
    vexo::MutexGuard guard(s->client_list.mutex);
    switch (s->stat) {
    case ORVALIS_SERVER_IDLE:
        // The channel is read once per start. A failure leaves the server idle and the next tick
        // tries again; the first beacon goes out one tick after success.
        if (wf_get_cur_channel(&s->channel) != 0) {
            return;
        }
        server_stat_set(s, ORVALIS_SERVER_SEND_BEACON);
        PR_NOTICE("orvalis server send beacon, channel:%d", s->channel);
        break;
    case ORVALIS_SERVER_SEND_BEACON:
        vx_wf_send_beacon(nullptr, s->channel, s->mac, s->beacon, s->beacon_len);
        list_handle(s, client_stat_handle);
        break;
    // Beaconing is over in both states, but the clients already listed are still stepped.
    case ORVALIS_SERVER_STOP_DISCOVERY:
    case ORVALIS_SERVER_GET_TOKEN: list_handle(s, client_stat_handle); break;
    default: break;
    }
}

// Narrows the length for the shared handler by clamping: a plain cast would turn 65546 into 10.
void server_recv_data_handle_cb(const u8 *frame, u32 len)
{
    orvalis_recv_data_handle_cb(nullptr, frame, static_cast<u16>(len > 0xFFFF ? 0xFFFF : len), 0);
}

// Sets station mode before registering, but only when the current mode differs or cannot be read.
i32 mgnt_register()
{
    u8 mode = 0;
    if (wf_wk_mode_get(&mode) != 0 || mode != WWM_STATION) {
        const i32 rc = wf_wk_mode_set(WWM_STATION);
        if (rc != 0) {
            PR_ERR("wf_wk_mode_set -> WWM_STATION failed");
            return rc;
        }
    }
    return vx_wf_register_recv_mgnt_callback(true, server_recv_data_handle_cb);
}

// Also serves server_create when it fails halfway, hence the null tests. The timers go first,
// because their callbacks use the server and its mutex.
void server_free(orvalis_server_t *s)
{
    if (s->beacon_tm != nullptr && cmmod_release_tm_msg(s->beacon_tm) != 0) {
        PR_ERR("server->beacon_tm release failed");
    }
    if (s->stop_tm != nullptr && cmmod_release_tm_msg(s->stop_tm) != 0) {
        PR_ERR("server->stop_tm release failed");
    }
    if (s->discover_tm != nullptr && cmmod_release_tm_msg(s->discover_tm) != 0) {
        PR_ERR("server->discover_tm release failed");
    }
    {
        // The inner scope unlocks the mutex before it is released below.
        vexo::MutexGuard guard(s->client_list.mutex);
        list_free_nodes(&s->client_list);
    }
    if (s->client_list.mutex != nullptr) {
        vexo_hal_mutex_release(s->client_list.mutex);
    }
    // The object was built by placement new in Malloc memory, so it is destroyed by hand; only
    // then may its bytes be wiped and freed.
    s->~orvalis_server_t();
    memset(static_cast<void *>(s), 0, sizeof(*s));  // router password, token
    Free(s);
}

void server_finish_cb(orvalis_server_t *s)
{
    orvalis_ctx_s &ctx = orvalis_ctx();
    // The exchange pairs this with the single disable made in start_run, so the mode is enabled
    // again just once.
    if (ctx.server_lp_held.exchange(false)) {
        orvalis_lp_mode_enable();
    }
    server_free(s);
}

// Ends the server now (on "cmmod").
void stop_cb_run(orvalis_server_t *s)
{
    if (s == nullptr) {
        PR_ERR("orvalis server is null.");
        return;
    }
    if (restarting(s)) {
        PR_ERR("orvalis server stat:%d", s->stat);
        return;
    }
    PR_DEBUG("orvalis server stop.");
    orvalis_ctx_s &ctx = orvalis_ctx();
    orvalis_server_t *expected = s;
    // The order protects the receiving thread: the pointer is withdrawn, the callback
    // unregistered, and receivers already inside are waited for before finish_cb frees the server.
    // The caller must not hold the list mutex, since those receivers may be waiting for it.
    ctx.server.compare_exchange_strong(expected, nullptr);
    vx_wf_register_recv_mgnt_callback(false, nullptr);
    orvalis_ctx_wait_receivers();
    s->finish_cb(s);
}

void stop_timer_cb(tm_msg_s *tm)
{
    t_on_cmmod = true;
    stop_cb_run(static_cast<orvalis_server_t *>(tm->data));
}

i32 stop_discovery_run()
{
    orvalis_server_t *s = orvalis_ctx().server.load();
    if (s == nullptr) {
        PR_ERR("orvalis server is null.");
        return OPRT_COM_ERROR;
    }
    bool now = false;
    {
        vexo::MutexGuard guard(s->client_list.mutex);
        if (restarting(s)) {
            PR_ERR("orvalis server stat:%d", s->stat);
            return OPRT_COM_ERROR;
        }
        // Discovery can be stopped once per start; in later states a second request is an error.
        if (s->stat != ORVALIS_SERVER_IDLE && s->stat != ORVALIS_SERVER_SEND_BEACON) {
            PR_ERR("orvalis server has been stopped discovery");
            return OPRT_COM_ERROR;
        }
        server_stat_set(s, ORVALIS_SERVER_STOP_DISCOVERY);
        // Without a token flag server_start armed discover_tm, which must not fire after a manual
        // stop. With the flag it armed stop_tm instead.
        if (s->token_flag == 0) {
            cmmod_stop_tm_msg(s->discover_tm);
        }
        // Nobody is left to wait for when the list is empty, and a server that had its token from
        // the start ends at once too. Otherwise the listed clients get kStopAfterDiscoveryMs.
        now = s->token_flag != 0 || s->client_list.count == 0;
    }
    // Done after the mutex is let go, because stop_cb_run frees the server and the mutex with it.
    if (now) {
        PR_DEBUG("orvalis stop immediately");
        stop_cb_run(s);
        return 0;
    }
    PR_DEBUG("orvalis server stop discover");
    const i32 rc = cmmod_start_tm_msg(s->stop_tm, kStopAfterDiscoveryMs, TIMER_ONCE);
    if (rc != 0) {
        PR_ERR("cmmod_start_tm_msg failed:%d", rc);
    }
    return rc;
}

void discover_timeout_cb(tm_msg_s *)
{
    t_on_cmmod = true;
    stop_discovery_run();
}

orvalis_server_t *server_create(u32 client_timeout_s)
{
    void *mem = Malloc(sizeof(orvalis_server_t));
    if (mem == nullptr) {
        PR_ERR("malloc err!");
        return nullptr;
    }
    auto *s = new (mem) orvalis_server_t();
    nw_mac_s mac{};
    i32 rc = wf_get_mac(0, &mac);
    if (rc != 0) {
        PR_ERR("wf_get_mac err:%d", rc);
        // Nothing but the object exists yet, so it is undone directly instead of through
        // server_free.
        s->~orvalis_server_t();
        Free(s);
        return nullptr;
    }
    memcpy(s->mac, mac.mac, 6);
    s->finish_cb = server_finish_cb;
    memcpy(s->beacon, c_vexo_oui, 3);
    memcpy(s->beacon + 3, kOrvalisName, 7);
    s->beacon[10] = 0;
    // The client timeout goes out most significant byte first: 300 s becomes 00 00 01 2C. The
    // beacon is built only here, so a start that reuses the server keeps the earlier value.
    s->beacon[11] = static_cast<u8>(client_timeout_s >> 24);
    s->beacon[12] = static_cast<u8>(client_timeout_s >> 16);
    s->beacon[13] = static_cast<u8>(client_timeout_s >> 8);
    s->beacon[14] = static_cast<u8>(client_timeout_s);
    s->beacon_len = ORVALIS_BEACON_LEN;
    // From here each step runs only if those before it worked, and one failure path at the end
    // hands whatever exists to server_free.
    bool ok = vexo_hal_mutex_create_init(&s->client_list.mutex) == 0;
    if (!ok) {
        PR_ERR("vexo_hal_mutex_create_init failed");
    }
    if (ok && cmmod_cr_tm_msg_hand(beacon_timer_cb, s, &s->beacon_tm) != 0) {
        PR_ERR("server->beacon_tm create failed");
        ok = false;
    }
    if (ok && cmmod_cr_tm_msg_hand(stop_timer_cb, s, &s->stop_tm) != 0) {
        PR_ERR("server->stop_tm create failed");
        ok = false;
    }
    if (ok && cmmod_cr_tm_msg_hand(discover_timeout_cb, s, &s->discover_tm) != 0) {
        PR_ERR("server->discover_tm create failed");
        ok = false;
    }
    if (ok && mgnt_register() != 0) {
        ok = false;
    }
    if (!ok) {
        server_free(s);
        return nullptr;
    }
    return s;
}

i32 server_start(orvalis_server_t *s, u32 mode, u32 timeout_s, const char *token)
{
    {
        vexo::MutexGuard guard(s->client_list.mutex);
        PR_DEBUG("orvalis server start, client count:%d", s->client_list.count);
        // Old clients are cancelled before the credentials are reloaded, because send_to puts the
        // server's current SSID in the frame.
        list_handle(s, [](orvalis_server_t *srv, orvalis_client_info_t *c) { return send_cancel(srv, c); });
        list_free_nodes(&s->client_list);
        // Set after the cancels, since list_handle refuses to run in this state. It keeps received
        // messages out while the mutex is free and the timers are being stopped.
        server_stat_set(s, ORVALIS_SERVER_STARTING);
    }
    cmmod_stop_tm_msg(s->beacon_tm);
    cmmod_stop_tm_msg(s->stop_tm);
    cmmod_stop_tm_msg(s->discover_tm);
    {
        vexo::MutexGuard guard(s->client_list.mutex);
        s->mode = mode;
        // The gateway lock is taken inside the list mutex; code that needs both must keep this
        // order.
        gw_cntl_lock();
        const gw_wsm_s &wsm = get_gw_cntl()->gw_wsm;
        memset(s->ssid, 0, sizeof(s->ssid));
        memset(s->passwd, 0, sizeof(s->passwd));
        vexo::copy_text(s->ssid, wsm.ssid);
        vexo::copy_text(s->passwd, wsm.passwd);
        gw_cntl_unlock();
        if (token != nullptr) {
            store_token(s, token);
            s->token_flag = 1;
        }
        // Second mode sends no token, so it counts as having one and goes straight to the stop
        // timer below.
        if (mode == 3) {
            s->token_flag = 1;
        }
        server_stat_set(s, ORVALIS_SERVER_IDLE);
    }
    i32 rc = cmmod_start_tm_msg(s->beacon_tm, kTickMs, TIMER_CYCLE);
    if (rc != 0) {
        PR_ERR("server->beacon_tm start failed");
        return rc;
    }
    // With the flag set, the timeout ends the server outright. Without it, the timeout only stops
    // discovery, and clients in progress get more time.
    const bool stop = s->token_flag != 0;
    rc = cmmod_start_tm_msg(stop ? s->stop_tm : s->discover_tm, timeout_s * 1000, TIMER_ONCE);
    if (rc != 0) {
        PR_ERR("%s start failed", stop ? "stop_tm" : "discover_tm");
    }
    return rc;
}

i32 start_run(u32 mode, u32 timeout_s, u32 client_timeout_s, const char *token)
{
    orvalis_ctx_s &ctx = orvalis_ctx();
    orvalis_server_t *s = ctx.server.load();
    if (s == nullptr) {
        s = server_create(client_timeout_s);
        if (s == nullptr) {
            return OPRT_MALLOC_FAILED;
        }
        // Guarded by the flag so that the mode is disabled once until server_finish_cb enables it
        // again.
        if (!ctx.server_lp_held.exchange(true)) {
            orvalis_lp_mode_disable();
        }
        // The handler is set before the server is published, so a receiver that sees the server
        // finds its handler in place.
        ctx.server_cmd = orvalis_server_cmd_process;
        ctx.server = s;
    }
    return server_start(s, mode, timeout_s, token);
}

i32 cancel_client(const char *uuid)
{
    orvalis_server_t *s = orvalis_ctx().server.load();
    if (s == nullptr) {
        PR_ERR("orvalis server  is null ");
        return OPRT_INVALID_PARM;
    }
    vexo::MutexGuard guard(s->client_list.mutex);
    if (restarting(s)) {
        PR_ERR("orvalis server  is null ");
        return OPRT_INVALID_PARM;
    }
    orvalis_client_node_s *n = list_find(&s->client_list, uuid);
    if (n == nullptr) {
        PR_ERR("client[%s] info not find", uuid);
        return kOrvalisNoClient;
    }
    return send_cancel(s, &n->info);
}

// ---- requests from other threads run on "cmmod" -------------------------------

struct Request {
    enum Kind { kFirstStart, kSecondStart, kStopDiscovery, kCancel, kAddDevice } kind;
    u32 timeout_s = 0;
    u32 client_timeout_s = 0;
    bool has_token = false;
    // Holds 16 characters and the terminator; uuid below holds 25. Callers copy one byte less than
    // the size, so the zeroed last byte stays.
    char token[17] = {0};
    char uuid[26] = {0};
    // Both are filled in by post_request and stay null when the request runs directly on "cmmod".
    i32 *result = nullptr;
    sem_handle done = nullptr;
};

i32 run_request(const Request &r)
{
    switch (r.kind) {
    case Request::kFirstStart:
        // These numbers become the server's mode: 2 accepts first and second requests, 3 refuses
        // first ones.
        return start_run(2, r.timeout_s, r.client_timeout_s, r.has_token ? r.token : nullptr);
    case Request::kSecondStart: return start_run(3, r.timeout_s, 0, nullptr);
    case Request::kStopDiscovery: return stop_discovery_run();
    case Request::kCancel: return cancel_client(r.uuid);
    case Request::kAddDevice: return orvalis_server_add_device(r.token, r.uuid);
    }
    return OPRT_COM_ERROR;
}

msg_id g_request_msg = 0;
bool g_request_registered = false;

void request_msg_cb(msg_entry_s *msg)
{
    t_on_cmmod = true;
    // The posted copy holds the caller's request, which it waits on.
    auto *r = *static_cast<Request **>(msg->pMsgData);
    Free(msg->pMsgData);
    const i32 rc = run_request(*r);
    if (r->result != nullptr) {
        *r->result = rc;
    }
    // Must be the last use of r: once the waiting thread wakes, its stack frame and the request in
    // it may be gone.
    vexo_hal_semaphore_post(r->done);
}

i32 post_request(Request r)
{
    if (t_on_cmmod) {
        return run_request(r);
    }
    // A function-local static is initialised once even when several threads arrive together, so
    // they all share this mutex while the message handler is registered.
    static mutex_handle reg_mutex = [] {
        mutex_handle m = nullptr;
        vexo_hal_mutex_create_init(&m);
        return m;
    }();
    {
        vexo::MutexGuard guard(reg_mutex);
        if (!g_request_registered) {
            if (cmmod_reg_msgcb(request_msg_cb, &g_request_msg) != 0) {
                return OPRT_COM_ERROR;
            }
            g_request_registered = true;
        }
    }
    i32 result = OPRT_COM_ERROR;
    r.result = &result;
    if (vexo_hal_semaphore_create_init(&r.done, 0, 1) != 0) {
        return OPRT_MALLOC_FAILED;
    }
    // Only the address is posted, not the request. It stays valid because this function does not
    // return before the handler has signalled; if posting fails, nobody will signal and the wait
    // is skipped.
    Request *p = &r;
    i32 rc = cmmod_post_msg_malloc(g_request_msg, &p, sizeof(p));
    if (rc == 0) {
        vexo_hal_semaphore_wait(r.done);
        rc = result;
    }
    vexo_hal_semaphore_release(r.done);
    memset(r.token, 0, sizeof(r.token));
    return rc;
}

bool number_of(const cJSON *obj, const char *name, u32 *out)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, name);
    // Accepts 0 up to one year, 31536000 s, so the cast below fits a u32. Fractions are dropped:
    // 2.9 becomes 2.
    if (!cJSON_IsNumber(item) || item->valuedouble < 0 || item->valuedouble > 86400.0 * 365) {
        return false;
    }
    *out = static_cast<u32>(item->valuedouble);
    return true;
}

// Runs op for each uuid of "devIds"; -9 when it is missing or an element
// cannot be read (the elements before it were handled).
template <typename Op>
i32 for_each_dev_id(const cJSON *data, Op op)
{
    const cJSON *ids = cJSON_GetObjectItemCaseSensitive(data, "devIds");
    if (!cJSON_IsArray(ids)) {
        PR_ERR("get timers failed");
        return OPRT_JSON_MEMBER_INVALID;
    }
    char *text = cJSON_PrintUnformatted(ids);
    PR_DEBUG("uuid array:%s", text != nullptr ? text : "");
    cJSON_free(text);
    const int n = cJSON_GetArraySize(ids);
    for (int i = 0; i < n; ++i) {
        const cJSON *id = cJSON_GetArrayItem(ids, i);
        if (!cJSON_IsString(id) || id->valuestring == nullptr) {
            PR_ERR("get array index %d failed", i);
            return OPRT_JSON_MEMBER_INVALID;
        }
        PR_DEBUG("uuid:%s", id->valuestring);
        // What op achieves is not looked at, so an unknown uuid does not stop the ones after it.
        op(id->valuestring);
    }
    return 0;
}

}  // namespace

i32 orvalis_server_first_start(u32 server_timeout_s, u32 client_timeout_s, const char *token)
{
    Request r{};
    r.kind = Request::kFirstStart;
    r.timeout_s = server_timeout_s;
    r.client_timeout_s = client_timeout_s;
    // An empty token still counts as given; only a null one makes first-mode clients wait for the
    // cloud to supply it.
    if (token != nullptr) {
        r.has_token = true;
        strncpy(r.token, token, sizeof(r.token) - 1);
    }
    return post_request(r);
}

// Entry point for received messages, reached through the server_cmd set in start_run. It records
// what arrived and moves the state; apart from removing a finished client, the work is left to the
// next tick.
i32 orvalis_server_cmd_process(orvalis_server_t *s, u8 command, orvalis_client_info_t *rec)
{
    if (s == nullptr || rec == nullptr) {
        return OPRT_COM_ERROR;
    }
    vexo::MutexGuard guard(s->client_list.mutex);
    if (restarting(s)) {
        return OPRT_COM_ERROR;
    }
    if (command == ORVALIS_CMD_FIRST_REQ || command == ORVALIS_CMD_SECOND_REQ) {
        list_add(&s->client_list, rec);
    }
    orvalis_client_node_s *n = list_find(&s->client_list, rec->uuid);
    // Also reached when list_add refused the client, so a full list looks to the caller like an
    // unknown client.
    if (n == nullptr) {
        PR_DEBUG("client[%s] info not find", rec->uuid);
        return 0;
    }
    orvalis_client_info_t *c = &n->info;
    switch (command) {
    case ORVALIS_CMD_FIRST_REQ:
        if (s->mode == 3) {
            PR_NOTICE("server is second mode, not allow recv first cfg req.");
            return kOrvalisRefused;
        }
        if (s->stat == ORVALIS_SERVER_SEND_BEACON) {
            // Only an idle client moves on. A repeated request further along merely asks for
            // another acknowledgement and does not restart the cloud check.
            if (c->stat == ORVALIS_IDLE) {
                peer_stat_set(c, ORVALIS_RECV_REQ);
            }
            c->mode = 0;
            c->req_flag = 1;
        }
        return 0;
    case ORVALIS_CMD_SECOND_REQ:
        if (c->stat == ORVALIS_IDLE) {
            peer_stat_set(c, ORVALIS_RECV_REQ);
        }
        c->mode = 1;
        c->req_flag = 1;
        return 0;
    case ORVALIS_CMD_ACK_RSP:
        peer_stat_set(c, ORVALIS_RECV_CFG);
        PR_DEBUG("recv client ack rsp");
        list_del(&s->client_list, c->uuid);
        return 0;
    case ORVALIS_CMD_RECHECK_RSP:
        PR_DEBUG("recv client[%s] recheck rsp,client stat:%d", c->uuid, c->stat);
        // Before this state the stored hmac_random_b is still what list_add copied from the
        // client's own record. Comparing then would test the client against itself, so the answer
        // counts only after the cloud check.
        if (c->stat != ORVALIS_SEND_CHECK) {
            return kOrvalisRefused;
        }
        // A mismatch leaves the client in ORVALIS_SEND_CHECK with its budget running, so a later
        // correct answer is still accepted.
        if (!vexo::ct_equal(rec->hmac_random_b, c->hmac_random_b, 32)) {
            return OPRT_INVALID_PARM;
        }
        // With the token at hand, or none needed, configuration starts directly. Otherwise the
        // client is first reported to the cloud, which answers with the token.
        if (c->mode == 1 || s->token_flag != 0) {
            peer_stat_set(c, ORVALIS_SEND_CFG);
            c->count = kCheckBudget;
        } else {
            peer_stat_set(c, ORVALIS_SEND_MQTT);
            c->count = kMqttBudget;
        }
        return 0;
    default: return 0;
    }
}

i32 orvalis_server_add_device(const char *token, const char *uuid)
{
    orvalis_server_t *s = orvalis_ctx().server.load();
    if (s == nullptr || token == nullptr || uuid == nullptr) {
        PR_ERR("orvalis server or token is null ");
        return OPRT_INVALID_PARM;
    }
    vexo::MutexGuard guard(s->client_list.mutex);
    if (restarting(s)) {
        PR_ERR("orvalis server or token is null ");
        return OPRT_INVALID_PARM;
    }
    // Stored before the uuid is looked up, so the token is kept even when that client is no longer
    // listed. There is one token for the whole server.
    store_token(s, token);
    PR_DEBUG("orvalis server add device, router ssid:%s", s->ssid);
    orvalis_client_node_s *n = list_find(&s->client_list, uuid);
    if (n == nullptr) {
        PR_ERR("client[%s] info not find", uuid);
        return kOrvalisNoClient;
    }
    // Only a client whose report went out is moved on; in any other state it keeps its place.
    if (n->info.stat == ORVALIS_RECV_MQTT) {
        peer_stat_set(&n->info, ORVALIS_SEND_CFG);
        n->info.count = kCheckBudget;
    }
    // 3 tells the caller that an earlier call has already brought the server into this state.
    if (s->stat == ORVALIS_SERVER_GET_TOKEN) {
        return 3;
    }
    // Ends beaconing: from now on the tick only sends configurations.
    server_stat_set(s, ORVALIS_SERVER_GET_TOKEN);
    return 0;
}

extern "C" {

i32 orvalis_server_mqc_handle(const cJSON *msg)
{
    const cJSON *data = cJSON_GetObjectItemCaseSensitive(msg, "data");
    const cJSON *cmd = cJSON_GetObjectItemCaseSensitive(data, "devConfig");
    // cJSON lookups on a missing object give null, so a message without "data" or "devConfig" also
    // ends here and is passed over without an error.
    if (!cJSON_IsString(cmd) || cmd->valuestring == nullptr) {
        return 0;
    }
    PR_DEBUG("devConfig:%s,s_orvalis_ctx.server:%p", cmd->valuestring,
             static_cast<void *>(orvalis_ctx().server.load()));
    const char *c = cmd->valuestring;
    if (strcmp(c, "start") == 0) {
        u32 server_timeout = 0, client_timeout = 0;
        if (!number_of(data, "serverTimeout", &server_timeout) || !number_of(data, "clientTimeout", &client_timeout)) {
            PR_ERR("orvalis config start without numeric timeouts");
            return OPRT_INVALID_PARM;
        }
        PR_DEBUG("orvalis config start, ServerTimeout:%d,ClientTimeout:%d", server_timeout, client_timeout);
        // The clients need the advertised time for request, cloud check and
        // configuration whether or not the token came with the start.
        const cJSON *token = cJSON_GetObjectItemCaseSensitive(data, "token");
        // A token that is not a string is treated as absent, and the start goes ahead without one.
        const char *token_text = cJSON_IsString(token) ? token->valuestring : nullptr;
        const i32 rc = orvalis_server_first_start(server_timeout, client_timeout, token_text);
        if (rc != 0) {
            PR_ERR("orvalis_server_start err:%d", rc);
        }
        // A failed start is only logged. Non-zero results are kept for messages that cannot be
        // read.
        return 0;
    }
    if (strcmp(c, "stop") == 0) {
        const i32 rc = orvalis_server_stop_discovery();
        if (rc != 0) {
            PR_ERR("orvalis_server_discover_stop err:%d", rc);
        }
        return 0;
    }
    if (strcmp(c, "cancel") == 0) {
        return for_each_dev_id(data, [](const char *uuid) {
            // Each uuid becomes a request of its own, run to its end before the next one is
            // posted.
            Request r{};
            r.kind = Request::kCancel;
            strncpy(r.uuid, uuid, sizeof(r.uuid) - 1);
            post_request(r);
        });
    }
    if (strcmp(c, "addDevice") == 0) {
        PR_DEBUG("orvalis server  dev add");
        const cJSON *token = cJSON_GetObjectItemCaseSensitive(data, "token");
        if (!cJSON_IsString(token) || token->valuestring == nullptr) {
            PR_ERR("orvalis addDevice without token");
            return OPRT_INVALID_PARM;
        }
        const char *token_text = token->valuestring;
        return for_each_dev_id(data, [token_text](const char *uuid) {
            Request r{};
            r.kind = Request::kAddDevice;
            strncpy(r.token, token_text, sizeof(r.token) - 1);
            strncpy(r.uuid, uuid, sizeof(r.uuid) - 1);
            post_request(r);
        });
    }
    return 0;
}

// Carries no client timeout, so a server created by this call advertises 0. The two pointer
// arguments are ignored.
i32 orvalis_server_second_start(u32 timeout_s, void *, void *)
{
    Request r{};
    r.kind = Request::kSecondStart;
    r.timeout_s = timeout_s;
    return post_request(r);
}

i32 orvalis_server_stop_discovery(void)
{
    Request r{};
    r.kind = Request::kStopDiscovery;
    return post_request(r);
}

}  // extern "C"
