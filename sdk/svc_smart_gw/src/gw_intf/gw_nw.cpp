// Pairing and network connection: the pairing messages, the credentials the
// pairing methods deliver, the pairing token, the pairing-window timers, the
// network-connect message and the aggregate network status.
//
// The finish callbacks run on the pairing module's thread: they change the
// work state only under the data lock and leave the rest to messages that
// run on "cmmod". Passwords, tokens and registration keys are never logged.
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "atomic_field.h"
#include "gw_cntl_priv.h"
#include "iot_httpc_neighbours.h"
#include "lan_pro_cntl.h"
#include "mem_pool.h"
#include "netcfg_module.h"
#include "wf_nw_cfg.h"
#include "uni_log.h"
#include "uni_module.h"
#include "vexo_ws_db.h"
#include "wf_basic_intf.h"
#include "wf_country.h"
#include "ws_db_gw.h"

namespace
{

// Floor for the pairing window: set_wf_cfg_timeout raises anything shorter, zero included, to this
// many seconds.
constexpr u32 kMinWindowS = 60;
constexpr u32 kUrlCfgDelayMs = 1000;
constexpr char kNetcfgSeq[] = "netcfg";
// Longest token text gw_user_token_bind accepts. The cut takes two, eight and four characters, so
// only the first 14 are stored and a fifteenth or sixteenth is accepted but dropped.
constexpr size_t kTokenTextMax = 16;

std::atomic<u32> window_ms{900000};
std::atomic<i32> fast_conn{0};
// A negative value means no override, so get_gw_nw_status works the status out; zero or more is
// returned as it stands.
std::atomic<i32> nw_status_override{-1};

gw_cntl_s &gw()
{
    return *get_gw_cntl();
}

// Copies at most N - 1 bytes and terminates the result; a null source gives an empty text. It does
// not look for a NUL in the source, so len must not exceed what can be read there. Bytes behind
// the new terminator keep their old content, which is why callers clear arrays that held secrets
// first.
template <size_t N>
void copy_bounded(char (&dst)[N], const char *src, size_t len)
{
    const size_t n = src == nullptr ? 0 : (len < N - 1 ? len : N - 1);
    if (n != 0) {
        memcpy(dst, src, n);
    }
    dst[n] = '\0';
}

// For NUL-terminated sources. The length scan stops at N - 1, so a long source is cut rather than
// read to its end.
template <size_t N>
void copy_text(char (&dst)[N], const char *src)
{
    copy_bounded(dst, src, src == nullptr ? 0 : strnlen(src, N - 1));
}

// Changes members of the in-memory work state under the data lock; stat is
// read by other threads without it, so it changes only atomically.
template <typename F>
void edit_wsm(F &&change)
{
    // The lock is held for the whole of change, so keep the callback to memory edits; callers here
    // do their storage writes and message posts after edit_wsm has returned.
    vexo::gw::DataLock lock;
    change(gw().gw_wsm);
}

// Call it from inside an edit_wsm callback: the lock orders the writers, while the atomic store
// serves readers that take no lock.
void set_wsm_stat_locked(gw_wsm_s &w, u8 stat)
{
    vexo::field_store(&w.stat, stat);
}

// A snapshot: another thread may change the type as soon as the copy is taken, so read it once and
// decide on that value.
u8 wsm_nc_tp()
{
    gw_wsm_s w;
    gw_cntl_copy_wsm(&w);
    return w.nc_tp;
}

i32 post(msg_id id)
{
    return cmmod_post_msg(id, nullptr, 0);
}

// The pairing window's timers of the method: both with 1 and 2, the long
// one with 4 and 5. The first failing stop's code.
i32 stop_window_timers()
{
    gw_cntl_s &g = gw();
    i32 rc = 0;
    if (g.mthd == 1 || g.mthd == 2) {
        rc = cmmod_stop_tm_msg(g.tm_short);
    }
    if (g.mthd == 1 || g.mthd == 2 || g.mthd == 4 || g.mthd == 5) {
        const i32 lrc = cmmod_stop_tm_msg(g.tm_long);
        // The long timer is stopped even when stopping the short one failed; its own code counts
        // only if the first stop succeeded.
        rc = rc != 0 ? rc : lrc;
    }
    return rc;
}

// The window-closed type of a running pairing type.
u8 closed_type(u8 nc_tp)
{
    // A type with no running form passes through unchanged, so applying this to an already closed
    // type does no harm.
    switch (nc_tp) {
        case GW_NC_TP_SMART:
            return GW_NC_TP_SMART_CLOSED;
        case GW_NC_TP_AP:
            return GW_NC_TP_AP_CLOSED;
        case GW_NC_TP_CONCURRENT:
            return GW_NC_TP_CONCURRENT_CLOSED;
        default:
            return nc_tp;
    }
}

// Call this before release_msg_data, since it reads the payload. A missing or short payload gives
// 0 with *ok false, so 0 alone does not show a failure.
u32 msg_u32(const msg_entry_s *msg, bool *ok)
{
    u32 v = 0;
    *ok = msg != nullptr && msg->pMsgData != nullptr && msg->msgDataLen >= sizeof(v);
    if (*ok) {
        // Copied bytewise because the payload is a plain buffer with no promised alignment for a
        // u32.
        memcpy(&v, msg->pMsgData, sizeof(v));
    }
    return v;
}

void seq_item(u8 item, i32 value)
{
    // Twelve bytes fit the longest i32 text, "-2147483648", with its terminator.
    char text[12];
    snprintf(text, sizeof(text), "%d", value);
    (void)log_seq_insert_log(kNetcfgSeq, item, LOG_SEQ_TYPE_STR, log_seq_text(text));
}

// The argument of smart pairing: the soft AP it may open beside it.
netcfg_ap_args_s *__get_ap_netcfg_args()
{
    // Two allocations, the second pointing to the first. Null means either one failed, and nothing
    // is then left allocated.
    auto *cfg = static_cast<wifi_ap_cfg_s *>(Malloc(sizeof(wifi_ap_cfg_s)));
    if (cfg == nullptr) {
        return nullptr;
    }
    memset(cfg, 0, sizeof(*cfg));
    cfg->chan = get_ap_channel();
    char ssid[sizeof(cfg->ssid)] = {};
    char pass[sizeof(cfg->passwd)] = {};
    // A user-defined soft AP wins. Only when that query fails are the base information's name and
    // password used, and only as a pair, so a password is not taken without its name.
    if (get_user_def_ap_if(ssid, pass) != 0) {
        gw_base_if_s bi;
        gw_cntl_copy_base_if(&bi);
        if (bi.ap_ssid[0] != '\0') {
            copy_text(ssid, bi.ap_ssid);
            copy_text(pass, bi.ap_passwd);
        }
        memset(&bi, 0, sizeof(bi));
    }
    copy_text(cfg->ssid, ssid);
    // Lengths are measured on the stored copies, so they match the text even if it was cut to fit.
    cfg->s_len = static_cast<u8>(strlen(cfg->ssid));
    copy_text(cfg->passwd, pass);
    cfg->p_len = static_cast<u8>(strlen(cfg->passwd));
    // The mode follows the password: 0 when it is empty, 3 otherwise.
    cfg->md = cfg->p_len != 0 ? 3 : 0;
    memset(pass, 0, sizeof(pass));
    auto *args = static_cast<netcfg_ap_args_s *>(Malloc(sizeof(netcfg_ap_args_s)));
    if (args == nullptr) {
        // cfg is not yet linked to any args here, so the caller could not free it.
        Free(cfg);
        return nullptr;
    }
    args->station_ap = gw().station_ap_mode;
    args->ap_cfg = cfg;
    return args;
}

// Pairing is over when this is asked, hence the closed types. The AirKiss result is the exception:
// GW_NC_TP_WECHAT later makes gw_user_token_bind use the AirKiss random instead of a token text.
u8 smart_nc_tp(u32 type)
{
    switch (type) {
        case NETCFG_AP:
            return GW_NC_TP_AP_CLOSED;
        case NETCFG_SMART_BESIDE_AP:
        case NETCFG_AP_BESIDE_SNIFF:
            return GW_NC_TP_CONCURRENT_CLOSED;
        case NETCFG_AIRKISS_RESULT:
            return GW_NC_TP_WECHAT;
        default:
            return GW_NC_TP_SMART_CLOSED;
    }
}

// Gives __nw_cfg_fin_cb the signature netcfg_start expects. The pairing module gets 0 even when
// storing the credentials failed; such failures are only logged.
i32 smart_finish(const netcfg_cred_s *cred, u32 type)
{
    __nw_cfg_fin_cb(cred, type);
    return 0;
}

// A delivered text's length: its length byte, bounded by its array and its
// first NUL.
template <size_t N>
size_t cred_text_len(const char (&text)[N], u8 len)
{
    // The smaller of the two limits wins: the text "home" with a length byte of 6 gives 4, and
    // with a length byte of 2 gives 2.
    return strnlen(text, len < N ? len : N);
}

bool accepted_nc_tp(u8 nc_tp)
{
    return nc_tp == 3 || nc_tp == 4 || nc_tp == 5 || nc_tp == 9 || nc_tp >= 11;
}

// Whether the station already holds its link in the given work mode.
bool station_connected(u8 mode)
{
    u8 st = 0;
    // A failed query counts as not connected, so __gw_net_conn_cb goes on to try the connection.
    if (get_wf_gw_nw_status(&st) != 0) {
        return false;
    }
    // In station-plus-AP mode the link shows as a different status, so the threshold depends on
    // the mode. An unknown mode (0xFF) is judged as plain station.
    return mode == WWM_STATIONAP ? st >= GW_WF_NW_STAT_STA_AP_LINKED : st >= GW_WF_NW_STAT_STA_LINKED;
}

}  // namespace

namespace vexo::gw
{

u32 wf_cfg_window_ms()
{
    return window_ms.load(std::memory_order_acquire);
}

}  // namespace vexo::gw

void __gw_nw_lowpower_cb(msg_entry_s *msg)
{
    vexo::gw::release_msg_data(msg);
    // Only the in-memory type becomes idle, and it stays so even if the mode change below fails.
    edit_wsm([](gw_wsm_s &w) { w.nc_tp = GW_NC_TP_IDLE; });
    const i32 rc = wf_wk_mode_set(WWM_LOWPOWER);
    if (rc != 0) {
        PR_ERR("wf_wk_mode_set err:%d", rc);
    }
}

void __gw_nw_smt_cfg_cb(msg_entry_s *msg)
{
    bool ok = false;
    // The type has to be read before the message data is released on the next line.
    const u32 type = msg_u32(msg, &ok);
    vexo::gw::release_msg_data(msg);
    if (!ok) {
        return;
    }
    // This only starts pairing; the credentials arrive later through smart_finish.
    const i32 rc = netcfg_start(type, smart_finish, __get_ap_netcfg_args());
    if (rc != 0) {
        PR_ERR("wf_nw_cfg_start err:%d", rc);
    }
}

void __gw_nw_ap_cfg_cb(msg_entry_s *msg)
{
    bool ok = false;
    const u32 type = msg_u32(msg, &ok);
    vexo::gw::release_msg_data(msg);
    if (!ok) {
        return;
    }
    // AP pairing needs no argument. Its finish callback is the one that closes the soft AP before
    // the credentials are stored.
    const i32 rc = netcfg_start(type, __gw_ap_nw_cfg_proc, nullptr);
    if (rc != 0) {
        PR_ERR("wf_nw_cfg_start err:%d", rc);
    }
}

void __gw_nw_cfg_stop_cb(msg_entry_s *msg)
{
    vexo::gw::release_msg_data(msg);
    // A failed stop is logged but the window timers are still stopped, unlike in
    // __gw_nw_ap_cfg_stop_cb, which returns and leaves them running.
    const i32 rc = netcfg_stop(0);
    if (rc != 0) {
        PR_ERR("all netcfg stop fail:%d", rc);
    }
    (void)stop_window_timers();
    PR_NOTICE("stop smt cfg mthd:%d, ret:%d", gw().mthd, rc);
}

void __gw_nw_ap_cfg_stop_cb(msg_entry_s *msg)
{
    vexo::gw::release_msg_data(msg);
    const i32 rc = netcfg_stop(0);
    if (rc != 0) {
        PR_ERR("stop all netcfg err:%d", rc);
        return;
    }
    (void)stop_window_timers();
    PR_NOTICE("stop ap cfg mthd:%d, ret:%d", gw().mthd, rc);
}

void __nw_cfg_fin_cb(const netcfg_cred_s *cred, u32 type)
{
    if (cred == nullptr) {
        return;
    }
    const u8 nc_tp = smart_nc_tp(type);
    char ssid[sizeof(cred->ssid)];
    copy_bounded(ssid, cred->ssid, cred_text_len(cred->ssid, cred->ssid_len));
    PR_DEBUG("netcfg finish, cur_netcfg_type:0x%x, type:0x%x, ssid:%s, nc_tp:%d",
             vexo::field_load(&gw().cur_netcfg_type), type, ssid, nc_tp);
    // The stop message goes first, ahead of the connect message that __gw_nw_cfg_fin_proc leads
    // to. If it can't be posted, the credentials are dropped and the work state stays untouched.
    i32 rc = post(gw().msg_nw_cfg_stop);
    if (rc != 0) {
        PR_ERR("cmmod_post_msg error:%d", rc);
        return;
    }
    vexo::field_store(&gw().cur_netcfg_type, type);
    rc = __gw_nw_cfg_fin_proc(nc_tp, cred);
    if (rc != 0) {
        PR_ERR("__gw_nw_cfg_fin_proc err:%d", rc);
    }
}

i32 __gw_ap_nw_cfg_proc(const netcfg_cred_s *cred, u32 type)
{
    if (cred == nullptr) {
        return OPRT_INVALID_PARM;
    }
    gw_cntl_s &g = gw();
    char ssid[sizeof(cred->ssid)];
    copy_bounded(ssid, cred->ssid, cred_text_len(cred->ssid, cred->ssid_len));
    PR_DEBUG("ap netcfg finish, mthd:%d, type:0x%x, ssid:%s, cur_netcfg_type:0x%x", g.mthd, type, ssid,
             vexo::field_load(&g.cur_netcfg_type));
    i32 rc = 0;
    // With station_ap_mode 1 the soft AP stays up for now. Otherwise it must close first, and a
    // failure there ends the whole step before anything is stored.
    if (g.station_ap_mode == 1) {
        PR_NOTICE("station_ap mode is set. close AP Delay..");
    } else {
        rc = wf_ap_stop();
        if (rc != 0) {
            PR_ERR("wf_ap_stop err:%d", rc);
            return rc;
        }
    }
    rc = post(g.msg_nw_cfg_stop);
    if (rc != 0) {
        PR_ERR("cmmod_post_msg error:%d", rc);
        return rc;
    }
    // The timers are stopped here at once as well as by the stop message, so the window can't
    // expire in between. A failure is only logged; the result returned is that of
    // __gw_nw_cfg_fin_proc.
    rc = stop_window_timers();
    if (rc != 0) {
        PR_ERR("stop tm err:%d", rc);
    }
    vexo::field_store(&g.cur_netcfg_type, type);
    const u8 nc_tp = type == NETCFG_AP_BESIDE_SNIFF ? GW_NC_TP_CONCURRENT_CLOSED : GW_NC_TP_AP_CLOSED;
    PR_DEBUG("<__gw_ap_nw_cfg_proc> nc_tp:%d", nc_tp);
    rc = __gw_nw_cfg_fin_proc(nc_tp, cred);
    if (rc != 0) {
        PR_ERR("__gw_nw_cfg_fin_proc err:%d", rc);
    }
    return rc;
}

i32 __gw_nw_cfg_fin_proc(u8 nc_tp, const netcfg_cred_s *cred)
{
    // Checked before the first change, so a refused type leaves the previous credentials in place.
    if (cred == nullptr || !accepted_nc_tp(nc_tp)) {
        return OPRT_INVALID_PARM;
    }
    // The texts are bounded by their arrays whatever the length bytes say.
    edit_wsm([&](gw_wsm_s &w) {
        // copy_bounded writes only up to its terminator; without clearing, the tail of a longer
        // earlier password would remain in the array.
        memset(w.ssid, 0, sizeof(w.ssid));
        memset(w.passwd, 0, sizeof(w.passwd));
        copy_bounded(w.ssid, cred->ssid, cred_text_len(cred->ssid, cred->ssid_len));
        if (cred->passwd_len != 0) {
            copy_bounded(w.passwd, cred->passwd, cred_text_len(cred->passwd, cred->passwd_len));
        }
        // Must be set before gw_user_token_bind runs, since that picks its WeChat or token path
        // from this type.
        w.nc_tp = nc_tp;
    });
    // One byte more than a token text may hold, so an overlong one shows.
    char token[kTokenTextMax + 2] = {};
    // A 20-character token is cut to 17 here, which gw_user_token_bind still sees as longer than
    // 16 and refuses, instead of binding a silently shortened one.
    copy_bounded(token, cred->token, strnlen(cred->token, sizeof(cred->token)));
    // An empty token is passed as null, which only the WeChat path accepts. On success this call
    // also posts the connect message; on failure the name and password stored above remain.
    const i32 rc = gw_user_token_bind(token[0] != '\0' ? token : nullptr);
    memset(token, 0, sizeof(token));
    if (rc != 0) {
        return rc;
    }
    (void)log_seq_insert_log(kNetcfgSeq, 1, LOG_SEQ_TYPE_STR, log_seq_text("netcfg finish"));
    return 0;
}

void __gw_net_conn_cb(msg_entry_s *msg)
{
    vexo::gw::release_msg_data(msg);
    // The LAN and cloud side is started first, whether or not a Wi-Fi name is known; without a
    // name the work ends after it.
    i32 rc = wired_wifi_net_conn();
    if (rc != 0) {
        PR_ERR("wired_wifi_net_connect:%d", rc);
        return;
    }
    gw_cntl_s &g = gw();
    gw_wsm_s w;
    gw_cntl_copy_wsm(&w);
    if (w.ssid[0] == '\0') {
        return;
    }
    u8 mode = 0xFF;
    // Before activation, with AP pairing and station_ap_mode 1, the work mode is only read, so the
    // soft AP is not shut by a switch to station mode. In the other cases station mode is
    // enforced, and failing to reach it ends the attempt.
    if (g.station_ap_mode == 1 && gw_cntl_get_wsm_stat() < GW_WSM_ACTIVATED &&
        (w.nc_tp == GW_NC_TP_AP || w.nc_tp == GW_NC_TP_AP_CLOSED)) {
        PR_DEBUG("enable AP+STA And Curr nc_tp:%d.", w.nc_tp);
        if (wf_wk_mode_get(&mode) != 0) {
            mode = 0xFF;
        }
    } else {
        rc = wf_wk_mode_get(&mode);
        if (rc == 0 && mode != WWM_STATION) {
            rc = wf_wk_mode_set(WWM_STATION);
            mode = WWM_STATION;
        }
        if (rc != 0) {
            PR_ERR("wf_wk_mode_set error:%d", rc);
            memset(&w, 0, sizeof(w));
            return;
        }
    }
    // No connect is issued in fast-connect mode or when the link already stands, so a repeated
    // connect message does not disturb it.
    if (get_wf_is_fast_conn_mode() != 0 || station_connected(mode)) {
        memset(&w, 0, sizeof(w));
        return;
    }
    rc = wf_station_connect(w.ssid, w.passwd);
    if (rc != 0) {
        PR_ERR("wf connect err:%d, ssid:%s", rc, w.ssid);
        seq_item(22, 5);
    } else {
        PR_DEBUG("wf connect success!");
    }
    memset(&w, 0, sizeof(w));
}

void __tmm_short_cb(tm_msg_s *)
{
    gw_wsm_s stored = {};
    i32 rc = wd_gw_wsm_read(&stored);
    if (rc != 0) {
        PR_ERR("wd_gw_wsm_read err:%d", rc);
        return;
    }
    gw_cntl_s &g = gw();
    gw_wsm_s w;
    gw_cntl_copy_wsm(&w);
    // The record to write is the in-memory state with the stored stat. Only storage changes in
    // this callback; the in-memory pairing type goes on until the long timer or a finish ends it.
    w.stat = stored.stat;
    if (g.mthd == 1) {
        w.nc_tp = GW_NC_TP_IDLE;
    } else if (g.mthd == 2) {
        // Indexed by md: with md 2 the stored type becomes GW_NC_TP_AP_CLOSED. An md of 4 or more
        // keeps the current type.
        constexpr u8 kByMd[] = {GW_NC_TP_IDLE, GW_NC_TP_SMART_CLOSED, GW_NC_TP_AP_CLOSED, GW_NC_TP_CONCURRENT_CLOSED};
        if (w.md < sizeof(kByMd)) {
            w.nc_tp = kByMd[w.md];
        }
    } else if (g.mthd == 5) {
        w.nc_tp = closed_type(w.nc_tp);
    }
    PR_DEBUG("short timer timeout, mthd:%d, nc_tp:%d", g.mthd, w.nc_tp);
    w.md = GW_CFG_MD_NONE;
    rc = wd_gw_wsm_write(&w);
    if (rc != 0) {
        PR_ERR("wd_gw_wsm_write err:%d", rc);
    }
    memset(&w, 0, sizeof(w));
    memset(&stored, 0, sizeof(stored));
}

namespace
{

// Leaves the in-memory work state idle or window-closed with the stored
// stat, writes it, and gives the write's result.
i32 store_window_end(u8 stored_stat, bool closed)
{
    gw_wsm_s w;
    edit_wsm([&](gw_wsm_s &m) {
        m.nc_tp = closed ? closed_type(m.nc_tp) : static_cast<u8>(GW_NC_TP_IDLE);
        m.md = GW_CFG_MD_NONE;
        set_wsm_stat_locked(m, stored_stat);
        // The copy is taken under the same lock as the edit, so what is written matches memory at
        // that moment, while the slow storage write runs unlocked.
        memcpy(&w, &m, sizeof(w));
    });
    const i32 rc = wd_gw_wsm_write(&w);
    memset(&w, 0, sizeof(w));
    if (rc != 0) {
        PR_ERR("wd_gw_wsm_write err:%d", rc);
    }
    return rc;
}

void post_logged(msg_id id)
{
    const i32 rc = post(id);
    if (rc != 0) {
        PR_ERR("cmmod_post_msg error:%d", rc);
    }
}

}  // namespace

void __tmm_long_cb(tm_msg_s *)
{
    gw_cntl_s &g = gw();
    const u8 nc_tp = wsm_nc_tp();
    i32 rc = 0;
    // A concurrent pairing posts both stop messages, smart or AP pairing one, and an already
    // closed or idle type none. If a post fails, the callback ends and the work state keeps its
    // type.
    if (nc_tp == GW_NC_TP_SMART || nc_tp == GW_NC_TP_CONCURRENT) {
        rc = post(g.msg_nw_cfg_stop);
    }
    if (rc == 0 && (nc_tp == GW_NC_TP_AP || nc_tp == GW_NC_TP_CONCURRENT)) {
        rc = post(g.msg_ap_cfg_stop);
    }
    if (rc != 0) {
        PR_ERR("post msg err:%d, nc_tp:%d", rc, nc_tp);
        return;
    }
    PR_DEBUG("long timer timeout, mthd:%d.", g.mthd);
    gw_wsm_s stored = {};
    if (g.mthd == 1 || g.mthd == 4) {
        post_logged(g.msg_lowpower);
        // Method 4 also records the idle type in storage; method 1 leaves that to the low-power
        // message, which changes memory only.
        if (g.mthd == 4 && wd_gw_wsm_read(&stored) == 0) {
            (void)store_window_end(stored.stat, false);
        }
    } else if (g.mthd == 2 || g.mthd == 5) {
        if (wd_gw_wsm_read(&stored) != 0) {
            return;
        }
        // The stored stat decides: a gateway not yet activated goes to low power, while an
        // activated one closes the window and returns to its network. With method 5 and AP pairing
        // running, the latter stores GW_NC_TP_AP_CLOSED.
        if (stored.stat < GW_WSM_ACTIVATED) {
            post_logged(g.msg_lowpower);
            if (g.mthd == 5) {
                (void)store_window_end(stored.stat, false);
            }
        } else {
            (void)store_window_end(stored.stat, true);
            // Posted after the type is closed, because __gw_net_conn_cb reads that type when
            // choosing the work mode.
            post_logged(g.msg_net_conn);
        }
    }
    memset(&stored, 0, sizeof(stored));
}

extern "C" {

VEXO_API u8 get_gw_nw_status(void)
{
    const i32 forced = nw_status_override.load(std::memory_order_acquire);
    if (forced >= 0) {
        return static_cast<u8>(forced);
    }
    u8 st = 0;
    if (vexo::field_load(&gw().current_net) == GW_CUR_NET_WIFI) {
        if (get_wf_gw_nw_status(&st) != 0) {
            return GW_NW_OFFLINE;
        }
        if (st == GW_WF_NW_STAT_STA_AP_LINKED || st == GW_WF_NW_STAT_STA_LINKED) {
            return GW_NW_LAN;
        }
        // The concurrent-pairing status is excluded by name because a plain comparison could take
        // it for a cloud link.
        return st >= GW_WF_NW_STAT_CLOUD && st != GW_WF_NW_STAT_CONCURRENT_CFG ? GW_NW_CLOUD : GW_NW_OFFLINE;
    }
    if (get_base_gw_nw_status(&st) != 0) {
        return GW_NW_OFFLINE;
    }
    // The base status passes through as 0 or 1; everything from 2 up is reported as cloud.
    return st >= 2 ? static_cast<u8>(GW_NW_CLOUD) : st;
}

// Any negative value removes the override. Others are narrowed to a byte on reading, so 256 would
// be reported as 0.
void gw_nw_status_set_override(i32 status)
{
    nw_status_override.store(status, std::memory_order_release);
}

VEXO_API i32 gw_user_token_bind(const char *text)
{
    gw_cntl_s &g = gw();
    if (wsm_nc_tp() == GW_NC_TP_WECHAT) {
        const i32 random = get_airkiss_random();
        edit_wsm([&](gw_wsm_s &w) {
            w.random = static_cast<u8>(random);
            // WeChat pairing delivers no token text, so a fixed one is set; region and
            // registration key keep their earlier values.
            copy_bounded(w.token, "wx", 2);
        });
        PR_DEBUG("wechat random:%d", random);
    } else {
        if (text == nullptr) {
            return OPRT_INVALID_PARM;
        }
        // Scanning one character past the limit is enough to tell an overlong text from one of
        // exactly 16.
        const size_t len = strnlen(text, kTokenTextMax + 1);
        if (len > kTokenTextMax) {
            return OPRT_COM_ERROR;
        }
        // Length of a slice, cut to what the text still holds. For 12 characters the region gets
        // 2, the token 8 and the registration key 2.
        auto part = [&](size_t from, size_t count) -> size_t {
            return len <= from ? 0 : (len - from < count ? len - from : count);
        };
        char region[sizeof(g.gw_wsm.region)] = {};
        edit_wsm([&](gw_wsm_s &w) {
            memset(w.region, 0, sizeof(w.region));
            memset(w.token, 0, sizeof(w.token));
            memset(w.reg_key, 0, sizeof(w.reg_key));
            copy_bounded(w.region, text, part(0, 2));
            // A text of two characters or fewer leaves the token empty, and the pointer text + 2
            // is formed only when it lies inside the text.
            if (len > 2) {
                copy_bounded(w.token, text + 2, part(2, 8));
            }
            if (len > 10) {
                copy_bounded(w.reg_key, text + 10, part(10, 4));
            }
            // Copied out so the log line can run after the lock is released.
            memcpy(region, w.region, sizeof(region));
        });
        PR_DEBUG("token bind, region:%s", region);
    }
    vexo::gw::pairing_retry_fresh();
    const i32 rc = post(g.msg_net_conn);
    if (rc != 0) {
        PR_ERR("cmmod_post_msg error:%d", rc);
    }
    return rc;
}

VEXO_API i32 gw_wifi_modify_and_conn(const char *ssid, const char *passwd)
{
    if (ssid == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // Replacing the network is only for an activated gateway; before that, credentials come in
    // through pairing.
    if (gw_cntl_get_wsm_stat() < GW_WSM_ACTIVATED) {
        return OPRT_COM_ERROR;
    }
    gw_wsm_s w;
    edit_wsm([&](gw_wsm_s &m) {
        copy_text(m.ssid, ssid);
        // A null password is stored as an empty one.
        copy_text(m.passwd, passwd);
        memcpy(&w, &m, sizeof(w));
    });
    i32 rc = wd_gw_wsm_write(&w);
    memset(&w, 0, sizeof(w));
    // Without a successful write no connect is posted, though the in-memory state already holds
    // the new name and password.
    if (rc != 0) {
        return rc;
    }
    rc = post(gw().msg_net_conn);
    return rc;
}

VEXO_API i32 wired_wifi_net_conn(void)
{
    gw_cntl_s &g = gw();
    i32 rc = lan_pro_cntl_init(wsm_nc_tp() == GW_NC_TP_WECHAT ? 1 : 0);
    if (rc != 0) {
        PR_ERR("lan_pro_cntl_init error:%d", rc);
        return rc;
    }
    const u8 stat = gw_cntl_get_wsm_stat();
    PR_DEBUG("gw_wsm stat:%d", stat);
    bool endpoints = false;
    if (stat >= GW_WSM_ACTIVATED) {
        vexo::gw::DataLock lock;
        // Both addresses are read under one lock, so they belong to the same state.
        endpoints = g.gw_ai.hs_url.addr[0] != '\0' && g.gw_ai.mqs_url.addr[0] != '\0';
    }
    if (stat >= GW_WSM_ACTIVATED && endpoints) {
        // With activation and both addresses present, the gateway goes straight to the activated
        // message. If either is lacking, the one-shot timer below is started to fetch the URL
        // configuration first.
        rc = post(g.msg_actived);
        if (rc != 0) {
            PR_ERR("cmmod_post_msg error:%d", rc);
        }
        return rc;
    }
    if (stat >= GW_WSM_ACTIVATED) {
        PR_INFO("https mqttTLS is NULL");
    }
    rc = cmmod_start_tm_msg(g.tm_get_url_cfg, kUrlCfgDelayMs, TIMER_ONCE);
    if (rc != 0) {
        PR_ERR("cmmod_start_tm_msg error:%d", rc);
    }
    return rc;
}

VEXO_API void set_wf_cfg_timeout(u32 seconds)
{
    // Held in milliseconds: a value beyond what that holds is the longest.
    constexpr u32 kMaxS = UINT32_MAX / 1000;
    // Clamping comes before the multiplication so it can't wrap: the maximum of 4294967 s gives
    // 4294967000 ms, which still fits a u32, and 30 s becomes 60000 ms.
    const u32 s = seconds < kMinWindowS ? kMinWindowS : (seconds > kMaxS ? kMaxS : seconds);
    window_ms.store(s * 1000, std::memory_order_release);
}

VEXO_API void set_wf_is_fast_conn_mode(i32 on)
{
    fast_conn.store(on, std::memory_order_release);
    PR_DEBUG("fast connect mode:%d", on);
}

VEXO_API i32 get_wf_is_fast_conn_mode(void)
{
    return fast_conn.load(std::memory_order_acquire);
}

VEXO_API i32 vexo_wifi_get_country_code(void)
{
    char code[sizeof(gw().gw_bi.country_code)];
    {
        vexo::gw::DataLock lock;
        // Copied under the lock so the lookup below can run without it.
        memcpy(code, gw().gw_bi.country_code, sizeof(code));
    }
    // Ends the text even if the stored code fills its whole array.
    code[sizeof(code) - 1] = '\0';
    return wf_get_country_code(code);
}

}  // extern "C"

// Only carries a mode the pairing start has acted on already.
void __gw_nw_cfg_cb(msg_entry_s *msg)
{
    vexo::gw::release_msg_data(msg);
}
