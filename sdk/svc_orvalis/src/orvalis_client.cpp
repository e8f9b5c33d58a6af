/* The client role: finds a server by its beacon, asks for the configuration,
 * proves itself through the server's cloud check, derives the session key,
 * takes the router credentials and acknowledges them. Messages arrive on the
 * sniffer's thread, the tick and the time-outs run on "cmmod"; both work on
 * the client under its mutex. Callbacks into the host and the pairing
 * registry are made after the mutex is released, and the client is not
 * touched after them (they may tear it down). */
#include "orvalis_client.h"

#include <string.h>

#include <new>

#include "ct_equal.h"
#include "gw_intf.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "vexo_aes.h"
#include "vexo_guard.h"
#include "vexo_iot_dev_check.h"
#include "wf_basic_intf.h"
#include "vexo_text.h"

namespace
{

// A wait counted in ticks is this many milliseconds per count. The counter tests add a tick or
// two: an acknowledged client leaves RECV_ACK on the 22nd tick, about 5.5 s, since count climbs
// from 0 to 21 before it exceeds kAckWaitTicks.
constexpr u32 kTickMs = 250;
constexpr u32 kSecondTimeoutMs = 45000;
constexpr i32 kAckWaitTicks = 20;
constexpr i32 kRecheckTicks = 240;
constexpr i32 kAckBursts = 5;
constexpr u32 kFinishType = 4;

const char *stat_name(i32 s)
{
    switch (s) {
    case ORVALIS_CLIENT_IDLE: return "ORVALIS_IDLE";
    case ORVALIS_CLIENT_SEND_REQ: return "ORVALIS_SEND_REQ";
    case ORVALIS_CLIENT_RECV_ACK: return "ORVALIS_RECV_ACK";
    case ORVALIS_CLIENT_CALC_KEY: return "ORVALIS_CALC_KEY";
    case ORVALIS_CLIENT_RECV_CHECK: return "ORVALIS_RECV_CHECK";
    case ORVALIS_CLIENT_RECV_CFG: return "ORVALIS_RECV_CFG";
    case ORVALIS_CLIENT_CONNECT: return "ORVALIS_CONNECT";
    default: return "Unknown";
    }
}

void stat_set(orvalis_client_t *c, i32 s)
{
    PR_DEBUG("orvalis client change stat %s to %s", stat_name(c->info.stat), stat_name(s));
    c->info.stat = s;
}

// Builds one message to the server from the client's record. The largest one, the second-mode
// request, uses 8 of the 9 slots; enlarge the array before adding a TLV to it. The answer to the
// recheck adds the HMAC over the server's random instead of the proof.
i32 send_msg(orvalis_client_t *c, u8 cmd, bool with_proof)
{
    const orvalis_client_info_t &i = c->info;
    const u8 pid_len = static_cast<u8>(strlen(i.pid));
    const u8 uuid_len = static_cast<u8>(strlen(i.uuid));
    orvalis_tlv_s tlvs[9];
    size_t n = 0;
    tlvs[n++] = {ORVALIS_TLV_CMD, &cmd, 1};
    tlvs[n++] = {ORVALIS_TLV_PID, reinterpret_cast<const u8 *>(i.pid), pid_len};
    tlvs[n++] = {ORVALIS_TLV_UUID, reinterpret_cast<const u8 *>(i.uuid), uuid_len};
    tlvs[n++] = {ORVALIS_TLV_MAC, i.mac, 6};
    if (with_proof) {
        tlvs[n++] = {ORVALIS_TLV_RA_UUID_HMAC, i.ra_uuid_hmac, 32};
        tlvs[n++] = {ORVALIS_TLV_ENC_RA, i.enc_ra, 32};
        if (cmd == ORVALIS_CMD_SECOND_REQ) {
            tlvs[n++] = {ORVALIS_TLV_UUID_HMAC, i.uuid_hmac, 32};
        }
    }
    if (cmd == ORVALIS_CMD_RECHECK_RSP) {
        tlvs[n++] = {ORVALIS_TLV_HMAC_RANDOM_B, i.hmac_random_b, 32};
    }
    // The CRC covers what comes before it, so it has to stay the last entry.
    tlvs[n++] = {ORVALIS_TLV_CRC, nullptr, 0};
    return orvalis_frame_send(tlvs, n, true, nullptr, i.mac, nullptr);
}

i32 send_req(orvalis_client_t *c)
{
    return send_msg(c, c->info.mode == 0 ? ORVALIS_CMD_FIRST_REQ : ORVALIS_CMD_SECOND_REQ, true);
}

// Retunes the radio only when it is on another channel. Channels 1 to 14 pass; 0 and 15 are
// refused before the radio is asked. The tick repeats this while it sends requests or waits for
// the acknowledgement.
i32 orvalis_client_channel_check(u8 channel)
{
    if (channel == 0 || channel > 14) {
        return OPRT_INVALID_PARM;
    }
    u8 cur = 0;
    const i32 rc = wf_get_cur_channel(&cur);
    if (rc != 0) {
        return rc;
    }
    if (cur != channel) {
        PR_DEBUG("orvalis channel:%d, current channel:%d", channel, cur);
        wf_set_cur_channel(channel);
    }
    return 0;
}

// The caller holds the mutex. The object, its proof and its callbacks are kept, so the same client
// can be started again; with started at 0 the next server beacon does that in the first mode.
i32 orvalis_client_stop(orvalis_client_t *c)
{
    if (c == nullptr) {
        return 0;
    }
    PR_DEBUG("orvalis client stop");
    i32 rc = cmmod_stop_tm_msg(c->configTimeoutTm);
    rc = cmmod_stop_tm_msg(c->cfg_tm);
    c->started = 0;
    return rc;
}

// Points the client at one server and begins the exchange from the request, whatever step it had
// reached. The caller holds the mutex, so a tick can't see the new state with the old access
// point. mode 0 sends the first-mode request, 1 the second-mode one.
i32 orvalis_client_start(orvalis_client_t *c, const wifi_ap_info_s *ap, i32 mode)
{
    if (ap == nullptr) {
        PR_ERR("orvalis ap is null!");
        return OPRT_INVALID_PARM;
    }
    // The hook is null in the second mode. In the first it stops the channel hopping, which must
    // happen before the channel is set below, or the hopping could tune the radio away again.
    if (c->lock_cb != nullptr) {
        const u8 *b = ap->bssid;
        PR_DEBUG("orvalis client lock channel:%d bssid:%02x-%02x-%02x-%02x-%02x-%02x", ap->channel, b[0], b[1], b[2],
                 b[3], b[4], b[5]);
        c->lock_cb();
    }
    stat_set(c, ORVALIS_CLIENT_SEND_REQ);
    c->info.mode = mode;
    c->ap = *ap;
    PR_DEBUG("orvalis ap channel:%d", ap->channel);
    i32 rc = orvalis_client_channel_check(ap->channel);
    if (rc != 0) {
        PR_ERR("orvalis_client_channel_check err:%d", ap->channel);
        return rc;
    }
    // Only the second mode has this fixed limit of 45 s; the first mode is limited by the time its
    // server advertises.
    if (mode == 1 && (rc = cmmod_start_tm_msg(c->second_tm, kSecondTimeoutMs, TIMER_ONCE)) != 0) {
        PR_ERR("client->second_tm start failed %d", rc);
        return rc;
    }
    if ((rc = cmmod_start_tm_msg(c->cfg_tm, kTickMs, TIMER_CYCLE)) != 0) {
        PR_ERR("client->cfg_tm start failed %d", rc);
        return rc;
    }
    PR_DEBUG("orvalis client config timeout:%d s", c->timeout);
    // timeout is in seconds and the timer takes milliseconds, so 62 becomes 62000. It stays 0 in
    // the second mode, and then this timer is not started.
    if (c->timeout != 0 && (rc = cmmod_start_tm_msg(c->configTimeoutTm, c->timeout * 1000, TIMER_ONCE)) != 0) {
        PR_ERR("client->configTimeoutTm start failed %d", rc);
        return rc;
    }
    // Set last, so a first start that failed part way still reads as not started and the next
    // server beacon tries again.
    c->started = 1;
    return 0;
}

// Gives the radio back to the other pairing methods (first mode).
i32 stop_and_goto_concurrent(orvalis_client_t *c)
{
    // A cancel or time-out that comes after the client has stopped must not release the channel or
    // restart the other methods a second time.
    if (c->started == 0) {
        return 0;
    }
    orvalis_client_stop(c);
    if (c->second) {
        return 1;
    }
    // Releases the lock that the lock hook took with lock_channel(1), before the other methods
    // start listening again.
    if (c->transporter != nullptr) {
        c->transporter->lock_channel(0);
    }
    return c->sniffer != nullptr ? c->sniffer->start_all_other(ORVALIS_NETCFG_TYPE, 1) : 0;
}

// Says whether to change servers: the new signal must be strictly stronger and come from another
// BSSID. With the current server recorded at -60, another at -50 wins and one at -60 does not. The
// recorded value is the one from the start, so the current server's own louder beacon restarts
// nothing.
bool nearer(const orvalis_client_t *c, const wifi_ap_info_s *ap)
{
    return ap->rssi > c->ap.rssi && memcmp(ap->bssid, c->ap.bssid, 6) != 0;
}

// Tells whether a message is meant for this device. The uuid and pid arrays are compared over
// their full size, so the bytes after the text count too and both records must be filled the same
// way there. A foreign uuid is dropped without a log line; the later mismatches are logged.
i32 info_check(const orvalis_client_info_t *own, const orvalis_client_info_t *rec)
{
    if (memcmp(own->uuid, rec->uuid, sizeof(own->uuid)) != 0) {
        return OPRT_INVALID_PARM;
    }
    if (memcmp(own->mac, rec->mac, 6) != 0) {
        PR_DEBUG("client info mac:%02x%02x%02x%02x%02x%02x, info mac:%02x%02x%02x%02x%02x%02x", own->mac[0],
                 own->mac[1], own->mac[2], own->mac[3], own->mac[4], own->mac[5], rec->mac[0], rec->mac[1],
                 rec->mac[2], rec->mac[3], rec->mac[4], rec->mac[5]);
        return OPRT_INVALID_PARM;
    }
    if (memcmp(own->pid, rec->pid, sizeof(own->pid)) != 0) {
        PR_DEBUG("client info pid:%s, info pid:%s", own->pid, rec->pid);
        return OPRT_INVALID_PARM;
    }
    return 0;
}

// One step of the exchange per tick. The tick does the sending and the key calculation, while
// received messages mostly just move the state on. What the host needs is copied out under the
// mutex, and the callback runs after the inner block has released it.
void cfg_timer_cb(tm_msg_s *tm)
{
    auto *c = static_cast<orvalis_client_t *>(tm->data);
    netcfg_cred_s cred{};
    netcfg_finish_cb finish = nullptr;
    orvalis_connect_cb connect = nullptr;
    {
        vexo::MutexGuard guard(c->mutex);
        i32 rc = 0;
        switch (c->info.stat) {
        case ORVALIS_CLIENT_SEND_REQ:
            orvalis_client_channel_check(c->ap.channel);
            rc = send_req(c);
            if (rc != 0) {
                PR_ERR("orvalis_client_send_req err:%d", rc);
            } else {
                PR_DEBUG("orvalis_client_send_req OK:%d", rc);
            }
            break;
        case ORVALIS_CLIENT_RECV_ACK:
            orvalis_client_channel_check(c->ap.channel);
            // The server acknowledged the request but sent no recheck in time, so the client goes
            // back to asking.
            if (c->info.count > kAckWaitTicks) {
                c->info.count = 0;
                stat_set(c, ORVALIS_CLIENT_SEND_REQ);
            } else {
                ++c->info.count;
            }
            break;
        case ORVALIS_CLIENT_CALC_KEY:
            // Uses the server's random taken from the recheck and the client's own RA. It yields
            // the session key that decrypts the configuration and the HMAC that the answer below
            // carries. On failure the state stays, so the next tick tries again.
            rc = vexo_dev_rarb_session_key_calc(c->auth_key, c->info.aes_random_b, c->ra, c->info.hmac_random_b,
                                                c->info.session_key);
            if (rc != 0) {
                PR_ERR("vexo_dev_rarb_session_key_calc err:%d", rc);
                break;
            }
            c->info.count = 0;
            stat_set(c, ORVALIS_CLIENT_RECV_CHECK);
            send_msg(c, ORVALIS_CMD_RECHECK_RSP, false);
            break;
        case ORVALIS_CLIENT_RECV_CHECK:
            // Repeats the answer until the configuration arrives: counts 0 to 240 make 241 ticks,
            // about 60 s. After that the client goes quiet but stays in this state, so a late
            // configuration is still accepted.
            if (c->info.count <= kRecheckTicks) {
                send_msg(c, ORVALIS_CMD_RECHECK_RSP, false);
            } else {
                PR_DEBUG("ORVALIS_RECV_CHECK timeout");
            }
            ++c->info.count;
            break;
        case ORVALIS_CLIENT_RECV_CFG:
            rc = send_msg(c, ORVALIS_CMD_ACK_RSP, false);
            if (rc != 0) {
                PR_ERR("orvalis_client_send_ack_rsp err:%d", rc);
            }
            // In this state count runs down from 5. Ticks at 5, 4, 3, 2, 1 and 0 each send the
            // acknowledgement, six in all, and the tick after them hands the credentials over. The
            // repeats give the server a chance to hear one before the radio is put to other use.
            if (c->info.count <= 0) {
                stat_set(c, ORVALIS_CLIENT_CONNECT);
            }
            --c->info.count;
            break;
        case ORVALIS_CLIENT_CONNECT:
            if (!c->second) {
                // Keeps the finish callback to one call per client object; the timer is stopped as
                // well, as no step is left to do.
                if (c->finished == 0) {
                    c->finished = 1;
                    cmmod_stop_tm_msg(c->cfg_tm);
                    cred = c->cred;
                    finish = c->finish_cb;
                }
            } else {
                PR_DEBUG("orvalis client get second config info");
                cred = c->cred;
                connect = c->connect_cb;
            }
            break;
        default: break;
        }
    }
    // From here on only the local copies are used, because the callback may free the client. No
    // line below may read c.
    if (finish != nullptr) {
        finish(&cred, kFinishType);
    } else if (connect != nullptr) {
        const i32 rc = connect(cred.ssid, cred.passwd);
        if (rc != 0) {
            PR_ERR("client->connect_cb err:%d", rc);
        }
    }
    // The stack copy holds the Wi-Fi password, so it is cleared before the frame is left.
    memset(&cred, 0, sizeof(cred));
}

// Reports the end of the second mode's time to the host by calling connect with a null ssid and
// password, so a connect callback has to accept nulls.
void second_timeout_cb(tm_msg_s *tm)
{
    auto *c = static_cast<orvalis_client_t *>(tm->data);
    PR_DEBUG("orvalis client second config timeout");
    orvalis_connect_cb connect = nullptr;
    {
        vexo::MutexGuard guard(c->mutex);
        connect = c->connect_cb;
    }
    if (connect != nullptr) {
        connect(nullptr, nullptr);
    }
}

void config_timeout_cb(tm_msg_s *tm)
{
    auto *c = static_cast<orvalis_client_t *>(tm->data);
    vexo::MutexGuard guard(c->mutex);
    PR_DEBUG("orvalis client config config timeout");
    stop_and_goto_concurrent(c);
}

// Also serves a client whose creation failed half way, where the handles not yet made are still
// null. The timers go before the mutex because their callbacks lock it.
void client_free(orvalis_client_t *c)
{
    cmmod_release_tm_msg(c->cfg_tm);
    cmmod_release_tm_msg(c->second_tm);
    cmmod_release_tm_msg(c->configTimeoutTm);
    if (c->mutex != nullptr) {
        vexo_hal_mutex_release(c->mutex);
    }
    // The object was built by placement new in pool memory, so its destructor is called by hand
    // and the memory goes back through Free, not delete.
    c->~orvalis_client_t();
    memset(static_cast<void *>(c), 0, sizeof(*c));  // no key or credential left in freed memory
    Free(c);
}

orvalis_client_t *orvalis_client_create(orvalis_lock_cb lock_cb, netcfg_finish_cb finish_cb,
                                        orvalis_connect_cb connect_cb, netcfg_sniffer_intf_s *sniffer,
                                        netcfg_transporter_intf_s *transporter)
{
    void *mem = Malloc(sizeof(orvalis_client_t));
    if (mem == nullptr) {
        return nullptr;
    }
    // The member initialisers zero the record and null the handles. client_free relies on the
    // nulls if a step below fails.
    auto *c = new (mem) orvalis_client_t();
    nw_mac_s mac{};
    i32 rc = wf_get_mac(0, &mac);
    if (rc != 0) {
        PR_ERR("wf_get_mac err:%d", rc);
    }
    memcpy(c->info.mac, mac.mac, 6);
    // The gateway's identity is copied while its lock is held; the client works from these copies
    // and does not go back to the shared structure.
    gw_cntl_lock();
    gw_cntl_s *gw = get_gw_cntl();
    vexo::copy_text(c->info.uuid, gw->gw_bi.uuid);
    vexo::copy_text(c->info.pid, gw->gw_if.product_key);
    vexo::copy_key_text(c->auth_key, gw->gw_bi.auth_key);
    gw_cntl_unlock();
    const u8 *m = c->info.mac;
    PR_DEBUG("orvalis init ok, dev_mac:%02x:%02x:%02x:%02x:%02x:%02x, uuid:%s, pid:%s", m[0], m[1], m[2], m[3], m[4],
             m[5], c->info.uuid, c->info.pid);
    c->lock_cb = lock_cb;
    c->finish_cb = finish_cb;
    c->connect_cb = connect_cb;
    // A connect callback is what marks a second-mode client; the finish callback serves the first
    // mode.
    c->second = connect_cb != nullptr;
    c->sniffer = sniffer;
    c->transporter = transporter;
    // Each step runs only if the ones before it succeeded. The mutex comes first, since the timer
    // callbacks lock it.
    bool ok = vexo_hal_mutex_create_init(&c->mutex) == 0;
    if (ok && (rc = cmmod_cr_tm_msg_hand(cfg_timer_cb, c, &c->cfg_tm)) != 0) {
        PR_ERR("client->cfg_tm create failed %d", rc);
        ok = false;
    }
    if (ok && (rc = cmmod_cr_tm_msg_hand(second_timeout_cb, c, &c->second_tm)) != 0) {
        PR_ERR("client->second_tm start failed %d", rc);
        ok = false;
    }
    if (ok && (rc = cmmod_cr_tm_msg_hand(config_timeout_cb, c, &c->configTimeoutTm)) != 0) {
        PR_ERR("client->configTimeoutTm start failed %d", rc);
        ok = false;
    }
    // The proof is made once per client, so repeated requests and restarts carry the same values.
    // enc_ra and ra_uuid_hmac are sent; ra and hmac_random_a stay here, the latter to be compared
    // with the server's recheck.
    if (ok && (rc = vexo_dev_gen_ra_check(c->ra, c->info.enc_ra, c->info.ra_uuid_hmac, c->info.hmac_random_a)) != 0) {
        PR_ERR("vexo_dev_gen_ra_check err:%d", rc);
        ok = false;
    }
    if (ok && (rc = vexo_dev_gen_uuid_hmac(c->info.uuid_hmac)) != 0) {
        PR_ERR("vexo_dev_gen_uuid_hmac err:%d", rc);
        ok = false;
    }
    if (!ok) {
        client_free(c);
        return nullptr;
    }
    return c;
}

// The client must already be out of the context, as orvalis_uninit leaves it. Don't call this on
// the receive path or with the mutex held: it waits for receivers, and one of them may be waiting
// for that mutex. The result is an OR of several codes, so only zero or nonzero has a meaning.
i32 orvalis_client_uninit(orvalis_client_t *c)
{
    if (c == nullptr) {
        return 0;
    }
    PR_DEBUG("orvalis client uninit");
    i32 rc = 0;
    if (c->sniffer != nullptr) {
        rc |= c->sniffer->stop(0);
    }
    if (c->second) {
        PR_DEBUG("orvalis client second uninit");
        rc |= wf_sniffer_set(false, nullptr);
        rc |= wf_wk_mode_set(WWM_STATION);
    }
    // No received frame reaches the client any more: the context no longer
    // shows it and the receive path has left.
    orvalis_ctx_wait_receivers();
    {
        // The inner block ends the lock before client_free releases the mutex itself.
        vexo::MutexGuard guard(c->mutex);  // a tick in progress ends first
        c->started = 0;
    }
    client_free(c);
    return rc;
}

// The client pointer is stored last, so a receive path that already sees the client also finds
// both handlers set.
void attach(orvalis_client_t *c)
{
    orvalis_ctx_s &ctx = orvalis_ctx();
    ctx.client_cmd = orvalis_client_cmd_process;
    ctx.beacon_check = orvalis_beacon_check;
    ctx.client = c;
}

}  // namespace

// Reads items of type, length and value. In 01 04 "home" 03 02 "pw" the ssid is at position 0, the
// password at 6, and the loop ends at 10. A field is cleared only when its item is present; others
// keep their earlier content.
i32 orvalis_client_cfg_data_parse(netcfg_cred_s *cred, const u8 *data, u32 len)
{
    if (cred == nullptr || data == nullptr || len == 0) {
        return OPRT_INVALID_PARM;
    }
    for (u32 pos = 0; pos + 2 <= len;) {
        const u8 type = data[pos];
        const u8 n = data[pos + 1];
        const u8 *v = data + pos + 2;
        // An item that claims more bytes than are left ends the parse. What was read before it is
        // kept and the result is still 0.
        if (pos + 2 + n > len) {
            break;
        }
        switch (type) {
        case 1:
            memset(cred->ssid, 0, sizeof(cred->ssid));
            // Longer values are cut to 32, 64 and 16 bytes for the three fields, but pos moves on
            // by the full length sent, so the next item is found in its place.
            cred->ssid_len = n > 32 ? 32 : n;
            memcpy(cred->ssid, v, cred->ssid_len);
            break;
        case 3:
            memset(cred->passwd, 0, sizeof(cred->passwd));
            cred->passwd_len = n > 64 ? 64 : n;
            memcpy(cred->passwd, v, cred->passwd_len);
            break;
        case 6:
            memset(cred->token, 0, sizeof(cred->token));
            cred->token_len = n > 16 ? 16 : n;
            memcpy(cred->token, v, cred->token_len);
            break;
        default: PR_DEBUG("UNSUPPORT TYPE %d, len %d", type, n); break;
        }
        pos += n + 2u;
    }
    PR_DEBUG("orvalis client get ssid:%s", cred->ssid);
    return 0;
}

// Moves the exchange on for one received message. Messages are sent several times over, so each
// case checks the state first and a repeat doesn't run its step twice.
i32 orvalis_client_cmd_process(orvalis_client_t *c, u8 command, const orvalis_client_info_t *rec, const u8 *blob,
                               u32 blob_len)
{
    if (c == nullptr || rec == nullptr) {
        return OPRT_INVALID_PARM;
    }
    vexo::MutexGuard guard(c->mutex);
    if (info_check(&c->info, rec) != 0) {
        return OPRT_COM_ERROR;
    }
    switch (command) {
    case ORVALIS_CMD_REQ_ACK:
        // Only the first acknowledgement resets the count; a repeat finds RECV_ACK and must not
        // lengthen the wait.
        if (c->info.stat == ORVALIS_CLIENT_SEND_REQ) {
            c->info.count = 0;
            stat_set(c, ORVALIS_CLIENT_RECV_ACK);
        }
        return 0;
    case ORVALIS_CMD_RECHECK:
        // Also accepted while still asking, because the acknowledgement before it may have been
        // lost.
        if (c->info.stat != ORVALIS_CLIENT_RECV_ACK && c->info.stat != ORVALIS_CLIENT_SEND_REQ) {
            return OPRT_COM_ERROR;
        }
        // The expected value was computed with the RA at creation and this client does not send
        // it, so a match is the server's proof.
        if (!vexo::ct_equal(rec->hmac_random_a, c->info.hmac_random_a, 32)) {
            PR_ERR("RA HMAC CHECK ERR!");
            return OPRT_COM_ERROR;
        }
        memcpy(c->info.aes_random_b, rec->aes_random_b, 32);
        c->info.count = 0;
        stat_set(c, ORVALIS_CLIENT_CALC_KEY);
        return 0;
    case ORVALIS_CMD_CANCEL: stop_and_goto_concurrent(c); return 0;
    case ORVALIS_CMD_CFG_INFO_FIRST:
    case ORVALIS_CMD_CFG_INFO_SECOND: {
        // The session key exists from RECV_CHECK on. Once a configuration has been taken, its
        // repeats end here with 0 and can't overwrite the credentials.
        if (c->info.stat != ORVALIS_CLIENT_RECV_CHECK || blob == nullptr || blob_len == 0) {
            return 0;
        }
        u8 *plain = nullptr;
        u32 plain_len = 0;
        if (aes128_ecb_decode(blob, static_cast<i32>(blob_len), &plain, &plain_len, c->info.session_key) != 0 ||
            plain == nullptr) {
            return kOrvalisDecryptFailed;
        }
        const i32 actual = aes_get_actual_length(plain, static_cast<i32>(plain_len));
        PR_DEBUG("decode_data_len %d, actual length %d", plain_len, actual);
        i32 rc = kOrvalisDecryptFailed;
        if (actual > 0) {
            rc = orvalis_client_cfg_data_parse(&c->cred, plain, static_cast<u32>(actual));
        }
        // The plain text holds the password. It is wiped and freed before the result is looked at,
        // so the failing path does it too.
        memset(plain, 0, plain_len);
        aes_free_data(plain);
        if (rc != 0) {
            return rc;
        }
        if (c->sniffer != nullptr) {
            c->sniffer->stop(1);
        }
        stat_set(c, ORVALIS_CLIENT_RECV_CFG);
        c->info.count = kAckBursts;
        return 0;
    }
    default: return 0;
    }
}

i32 orvalis_beacon_check(orvalis_client_t *c, const u8 *frame, u32 len, s8 rssi)
{
    // Other networks' beacons leave here or at the server test below, before the mutex is taken.
    const u8 *elem = orvalis_find_oui(frame, len, c_vexo_oui);
    if (elem == nullptr) {
        return kOrvalisNotServerBeacon;
    }
    const u8 body_len = elem[1];
    const u8 *body = elem + 2;
    if (body_len <= 10) {
        return OPRT_COM_ERROR;
    }
    if (!orvalis_is_server_element(body, body_len)) {
        return kOrvalisNotServerBeacon;
    }
    vexo::MutexGuard guard(c->mutex);
    if (!c->second) {
        // The body holds 3 OUI bytes, then "orvalis" with its NUL, 8 bytes, so the timeout starts
        // at 11, most significant byte first. 00 00 00 3C is 60 s, and the client waits 62. A
        // running timer is not changed; the value counts at the next start.
        const u32 advertised = (static_cast<u32>(body[11]) << 24) | (body[12] << 16) | (body[13] << 8) | body[14];
        c->timeout = advertised + 2;
    }
    wifi_ap_info_s ap;
    const i32 rc = orvalis_beacon_info_get(frame, len, rssi, &ap);
    if (rc != 0) {
        return rc;
    }
    if (ap.channel == 0) {
        return OPRT_COM_ERROR;
    }
    // The second mode was given its access point by the caller, so beacons neither start it nor
    // make it change servers.
    if (c->second) {
        return 1;
    }
    if (c->started == 0) {
        return orvalis_client_start(c, &ap, 0);
    }
    if (nearer(c, &ap)) {
        orvalis_client_stop(c);
        return orvalis_client_start(c, &ap, 0);
    }
    return 0;
}

// An existing client is only stopped and then waits for the next server beacon; its timers and
// proof are used again.
i32 orvalis_init(orvalis_lock_cb lock_cb, netcfg_finish_cb finish_cb, netcfg_sniffer_intf_s *sniffer,
                 netcfg_transporter_intf_s *transporter)
{
    if (lock_cb == nullptr || finish_cb == nullptr) {
        return OPRT_INVALID_PARM;
    }
    if (orvalis_client_t *c = orvalis_ctx().client.load()) {
        PR_DEBUG("orvalis_client restart");
        vexo::MutexGuard guard(c->mutex);
        orvalis_client_stop(c);
        return 0;
    }
    orvalis_client_t *c = orvalis_client_create(lock_cb, finish_cb, nullptr, sniffer, transporter);
    if (c == nullptr) {
        PR_ERR("orvalis_client_create failed:%d", -3);
        return OPRT_MALLOC_FAILED;
    }
    attach(c);
    return 0;
}

extern "C" {

i32 orvalis_uninit(void)
{
    orvalis_ctx_s &ctx = orvalis_ctx();
    // Only a hold this role took is given back.
    if (ctx.client_lp_held.exchange(false)) {
        orvalis_lp_mode_enable();
    }
    // Emptying the context first means new receive paths find no client, and a second call gets
    // null, which the teardown accepts.
    orvalis_client_t *c = ctx.client.exchange(nullptr);
    return orvalis_client_uninit(c);
}

// Takes ownership of ap and frees it on success and on failure, so the caller must not use it
// after the call.
i32 orvalis_second_init(orvalis_connect_cb connect_cb, wifi_ap_info_s *ap)
{
    if (connect_cb == nullptr) {
        PR_ERR("mod cb is null!");
        Free(ap);
        return OPRT_INVALID_PARM;
    }
    orvalis_ctx_s &ctx = orvalis_ctx();
    orvalis_client_t *c = ctx.client.load();
    // The low-power hold is taken once, however often this runs, and orvalis_uninit gives it back.
    // That is why the failures below go through orvalis_uninit.
    if (c == nullptr && !ctx.client_lp_held.exchange(true)) {
        orvalis_lp_mode_disable();
    }
    if (ap == nullptr) {
        PR_ERR("scan orvalis ap not found");
        orvalis_uninit();
        return OPRT_COM_ERROR;
    }
    if (c != nullptr) {
        PR_DEBUG("orvalis_client restart");
        vexo::MutexGuard guard(c->mutex);
        orvalis_client_stop(c);
    } else {
        c = orvalis_client_create(nullptr, nullptr, connect_cb, nullptr, nullptr);
        if (c == nullptr) {
            PR_ERR("orvalis_client_create failed:%d", -3);
            Free(ap);
            orvalis_uninit();
            return OPRT_MALLOC_FAILED;
        }
        attach(c);
    }
    PR_DEBUG("orvalis client seconed start");
    // The client is attached before the sniffer is switched on, so the first frames already find
    // it.
    i32 rc = wf_wk_mode_set(WWM_SNIFFER);
    if (rc == 0) {
        rc = wf_sniffer_set(true, orvalis_sniffer_cb);
    }
    if (rc != 0) {
        Free(ap);
        orvalis_uninit();
        return rc;
    }
    {
        // Frames may be arriving by now, so the start needs the mutex.
        vexo::MutexGuard guard(c->mutex);
        rc = orvalis_client_start(c, ap, 1);
    }
    if (rc != 0) {
        PR_ERR("orvalis_client_start err:%d", rc);
    }
    Free(ap);
    return 0;
}

}  // extern "C"
