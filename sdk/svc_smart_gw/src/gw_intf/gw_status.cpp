// Gateway status and Wi-Fi settings: the soft-AP settings the host may
// override, the Wi-Fi and wired status, the interface in use with its
// address, MAC and signal strength, credentials from the application,
// firmware version updates, the hook of every cloud connection, the posting
// of a reset or an unactivation, and two link monitors that reconnect the
// station.
//
// Called from host threads, the work-queue worker and "cmmod": the soft-AP
// settings have a lock of their own, the control record is read through its
// accessors.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <atomic>

#include "atomic_field.h"
#include "bnw.h"
#include "gw_cntl_priv.h"
#include "iot_httpc_catalogue.h"
#include "lan_pro_cntl.h"
#include "lazy_mutex.h"
#include "linkage_lan.h"
#include "mem_pool.h"
#include "log_seq.h"
#include "mqc_app.h"
#include "scene_linkage.h"
#include "uni_base.h"
#include "uni_log.h"
#include "vexo_hal.h"
#include "wf_basic_intf.h"

namespace
{

// get_dev_ap_if joins this with the last two bytes of the station MAC when no other name is set:
// bytes 0x0A and 0x3F give "Lumenhive-0A3F".
constexpr char kApPrefix[] = "Lumenhive";
constexpr char kDefaultApIp[] = "192.168.175.1";
constexpr char kDefaultApMask[] = "255.255.255.0";
constexpr u16 kBeaconIntervalMs = 100;
constexpr u8 kDefaultMaxSta = 3;
constexpr u32 kVersionSyncDelayMs = 1000;
constexpr u32 kRulesDownloadDelayMs = 3000;
// The connect result that reconnect_station logs with the network name; other nonzero results are
// logged as a number.
constexpr i32 kRouterNotFound = -10161;
constexpr u8 kStationGotIp = WSS_GOT_IP;
// Characters kept of a version text. gw_update_version puts the terminator at this index, so a
// version slot needs at least 11 bytes.
constexpr size_t kVerLen = 10;
// Lengths without the terminator: get_user_def_ap_if writes a zero at index 32 of the name and 64
// of the password, so callers must pass buffers of at least 33 and 65 bytes.
constexpr size_t kSsidLen = 32;
constexpr size_t kPasswdLen = 64;

// The soft-AP settings of the host, under ap_mu.
std::atomic<mutex_handle> ap_mu{nullptr};
// Heap copies owned here and null until the host sets them. They are replaced and freed under
// ap_mu, so a reader must copy the text out before it lets go of the lock.
char *user_ssid = nullptr;
char *user_passwd = nullptr;
// Null means that the default address applies. The first set_nw_ip allocates it and later calls
// overwrite it in place.
nw_ip_s *nw_ip = nullptr;
// Atomic because it is written and read without ap_mu.
std::atomic<u8> max_sta_conn{kDefaultMaxSta};

// The previous Wi-Fi status, to notice the loss of the cloud link.
std::atomic<u8> last_stat{0};

// Runs of the connection monitor while the link stays down ("cmmod" only).
u32 disconnect_cnt = 0;

gw_cntl_s &cntl()
{
    return *get_gw_cntl();
}

// The array reference lets the compiler deduce the size, so a plain pointer is refused as
// destination. Longer text is cut: a 33-byte field keeps at most 32 characters and a terminator.
template <size_t N>
void copy_text(char (&dst)[N], const char *src)
{
    strncpy(dst, src, N - 1);
    dst[N - 1] = '\0';
}

// Accepts null, so that error paths and first-time setters can pass a pointer that was never
// filled.
void release(char *p)
{
    if (p != nullptr) {
        Free(p);
    }
}

// The caller owns the result and must give it to release(); nullptr means the allocation failed.
// The text itself must not be null, as strlen reads it at once.
char *heap_copy(const char *text)
{
    const size_t len = strlen(text);
    auto *copy = static_cast<char *>(Malloc(static_cast<u32>(len + 1)));
    if (copy != nullptr) {
        memcpy(copy, text, len + 1);
    }
    return copy;
}

// Any value other than GW_CUR_NET_WIFI counts as wired, so this one byte decides which driver the
// address, MAC and signal reads go to.
bool use_wifi()
{
    return vexo::field_load(&cntl().current_net) == GW_CUR_NET_WIFI;
}

// The soft-AP interface while soft-AP pairing runs or only the soft AP is
// up; else the station.
u8 wifi_if_of(u8 status)
{
    return status == 2 || status == 3 ? WF_AP : WF_STATION;
}

// Whether a pairing method that application credentials must stop may
// run: its own type, the concurrent pairing, a closed window with smart
// pairing pending, or the radio in low power.
bool pairing_may_run(const gw_wsm_s &wsm, u8 mode, u8 own_tp)
{
    // The two calls in gw_wifi_user_cfg differ only in own_tp. During concurrent pairing, or in
    // low power, both are true and both stop messages are posted.
    return wsm.nc_tp == own_tp || wsm.nc_tp == GW_NC_TP_CONCURRENT ||
           (wsm.nc_tp >= GW_NC_TP_SMART_CLOSED && wsm.md == GW_CFG_MD_SMART) || mode == WWM_LOWPOWER;
}

// How one record of the interface in use is read, with its failure texts.
struct InterfaceRead {
    // Callers fill this struct by position, so a change in the order of the fields must be carried
    // into gw_get_ip and gw_get_mac.
    const char *wired_err;   // "%d"
    const char *status_err;  // "%d"
    const char *wifi_err;    // "%d wf:%d"
    bool needs_link;         // Wi-Fi: only while linked (or serving the soft AP)
};

// Reads one record, an address or a MAC, from the interface in use. The two function pointers
// share the type of out, which keeps the wired and Wi-Fi readers of one call matched. The result
// of the reader is passed on unchanged, after a log line if it failed.
template <typename T>
i32 read_of_interface(T *out, i32 (*wired)(T *), i32 (*wifi)(u8, T *), const InterfaceRead &how)
{
    if (!use_wifi()) {
        const i32 rt = wired(out);
        if (rt != 0) {
            PR_ERR(how.wired_err, rt);
        }
        return rt;
    }
    // Wi-Fi needs the status even when needs_link is false, because it also selects between the
    // soft-AP and the station interface. A failed status read therefore fails the whole call.
    u8 st = 0;
    i32 rt = get_wf_gw_nw_status(&st);
    if (rt != 0) {
        PR_ERR(how.status_err, rt);
        return rt;
    }
    // Statuses that rank below GW_WF_NW_STAT_AP_CFG and an unlinked station are turned away before
    // the driver is asked. The test depends on the numeric order of the status values.
    if (how.needs_link && (st < GW_WF_NW_STAT_AP_CFG || st == GW_WF_NW_STAT_STA_UNLINKED)) {
        PR_DEBUG("dev not on online:%d", st);
        return OPRT_COM_ERROR;
    }
    const u8 wf = wifi_if_of(st);
    rt = wifi(wf, out);
    if (rt != 0) {
        PR_ERR(how.wifi_err, rt, wf);
    }
    return rt;
}

// Texts of one reconnect's failures.
struct ReconnectTexts {
    const char *no_ssid;
    const char *not_found;  // "%s": the stored network name
    const char *error;      // "%d": the platform's code
};

// Leaves the soft AP (station and soft AP become station only), then joins
// the stored station network again.
void reconnect_station(const ReconnectTexts &t)
{
    // The preset matters only as a start value: when the mode cannot be read, the && stops there
    // and the soft AP is left alone.
    u8 mode = WWM_STATION;
    if (wf_wk_mode_get(&mode) == 0 && mode == WWM_STATIONAP) {
        (void)wf_ap_stop();
        (void)wf_wk_mode_set(WWM_STATION);
    }
    (void)wf_station_disconnect();
    // Works on a local copy, so a change of the record during the join cannot alter the name or
    // password being used.
    gw_wsm_s wsm;
    gw_cntl_copy_wsm(&wsm);
    // An empty name means no network is stored. The mode change and the disconnect have already
    // run by now; only the join is skipped.
    if (wsm.ssid[0] == '\0') {
        PR_ERR("%s", t.no_ssid);
        return;
    }
    const i32 rt = wf_station_connect(wsm.ssid, wsm.passwd);
    if (rt == kRouterNotFound) {
        PR_ERR(t.not_found, wsm.ssid);
    } else if (rt != 0) {
        PR_ERR(t.error, rt);
    }
}

// The version slot of gw_if that a firmware type updates, or nullptr.
char *version_slot(gw_desc_if_s &d, u8 type)
{
    // A single device has two possible slots. With tp 9, type 0 selects sw_ver and type 9 selects
    // dev_sw_ver; with tp 0 only type 0 matches, and type 9 gives nullptr.
    if (d.abi == GW_ABI_SINGLE_DEV) {
        if (type == 0 && (d.tp == 0 || d.tp == 9)) {
            return d.sw_ver;
        }
        if (type == 9 && d.tp == 9) {
            return d.dev_sw_ver;
        }
        return nullptr;
    }
    // Bounded by the array size as well as by attr_num, so a count larger than the array cannot
    // lead past its end. The first entry with the type wins.
    for (u8 i = 0; i < d.attr_num && i < sizeof(d.attr) / sizeof(d.attr[0]); ++i) {
        if (d.attr[i].tp == type) {
            return d.attr[i].ver;
        }
    }
    return nullptr;
}

// Before the start-up registered the gateway's messages their ids name
// other services' slots: nothing may be posted then.
bool started()
{
    if (gw_cntl_get_flag(GW_FLAG_INITED) == 0) {
        PR_ERR("gateway not started");
        return false;
    }
    return true;
}

// The message id is passed as a member pointer, not as a value, so that it is read only after
// started() has confirmed that the ids are registered. OPRT_OK tells that the request was posted,
// not that the reset is done.
i32 post_reset(msg_id gw_cntl_s::*id, u8 type)
{
    if (!started()) {
        return OPRT_COM_ERROR;
    }
    return cmmod_post_instancy_msg_malloc(cntl().*id, &type, sizeof(type));
}

}  // namespace

extern "C" {

// Both copies are made before anything stored is touched, so a failed allocation leaves the old
// settings whole. A null or empty password keeps the one already stored: setting "A" with
// "12345678" and then "B" with null yields "B" with "12345678".
VEXO_API i32 set_user_def_ap_if(const char *ssid, const char *passwd)
{
    if (ssid == nullptr) {
        return OPRT_INVALID_PARM;
    }
    char *ssid_copy = heap_copy(ssid);
    const bool with_passwd = passwd != nullptr && passwd[0] != '\0';
    char *passwd_copy = with_passwd ? heap_copy(passwd) : nullptr;
    // Either copy may be the one that failed; release() ignores the null one and frees the other.
    if (ssid_copy == nullptr || (with_passwd && passwd_copy == nullptr)) {
        release(ssid_copy);
        release(passwd_copy);
        return OPRT_MALLOC_FAILED;
    }
    // The lock covers only the exchange of pointers; the allocations happen before it.
    vexo::MutexGuard lock(vexo::lazy_mutex(ap_mu));
    release(user_ssid);
    user_ssid = ssid_copy;
    if (with_passwd) {
        release(user_passwd);
        user_passwd = passwd_copy;
    }
    return OPRT_OK;
}

// Fails until the host has set a name. The password buffer is written only if a password is
// stored, so a caller must initialise it to tell the two cases apart.
VEXO_API i32 get_user_def_ap_if(char *ssid, char *passwd)
{
    vexo::MutexGuard lock(vexo::lazy_mutex(ap_mu));
    if (ssid == nullptr || user_ssid == nullptr) {
        return OPRT_COM_ERROR;
    }
    // strncpy adds no terminator when the name fills all 32 characters, hence the explicit zero
    // behind it.
    strncpy(ssid, user_ssid, kSsidLen);
    ssid[kSsidLen] = '\0';
    if (passwd != nullptr && user_passwd != nullptr) {
        strncpy(passwd, user_passwd, kPasswdLen);
        passwd[kPasswdLen] = '\0';
    }
    return OPRT_OK;
}

// Tries three sources in order: the host's settings, the name in the base record, then a name
// built from the station MAC. The generated name comes without a password, and passwd is left as
// the caller had it.
VEXO_API i32 get_dev_ap_if(char *ssid, char *passwd)
{
    if (ssid == nullptr) {
        return OPRT_INVALID_PARM;
    }
    if (get_user_def_ap_if(ssid, passwd) == OPRT_OK) {
        return OPRT_OK;
    }
    gw_base_if_s bi;
    gw_cntl_copy_base_if(&bi);
    if (bi.ap_ssid[0] != '\0') {
        // Copies the whole array, not just the text, so the caller's buffer must be at least as
        // large as the field in the record.
        memcpy(ssid, bi.ap_ssid, sizeof(bi.ap_ssid));
        if (passwd != nullptr && bi.ap_passwd[0] != '\0') {
            memcpy(passwd, bi.ap_passwd, sizeof(bi.ap_passwd));
        }
        return OPRT_OK;
    }
    nw_mac_s mac = {};
    const i32 rt = wf_get_mac(WF_STATION, &mac);
    if (rt != 0) {
        PR_ERR("get mac err:%d", rt);
        return rt;
    }
    snprintf(ssid, kSsidLen + 1, "%s-%02X%02X", kApPrefix, mac.mac[4], mac.mac[5]);
    return OPRT_OK;
}

// Takes effect when set_ap_cfg_info next fills a configuration; nothing here changes a soft AP
// that is already up.
VEXO_API void set_max_sta_conn(u8 count)
{
    max_sta_conn.store(count);
}

// All three texts are required. They are stored as given, cut to the field size, and are not
// checked to be addresses.
VEXO_API i32 set_nw_ip(const char *ip, const char *mask, const char *gw)
{
    if (ip == nullptr || mask == nullptr || gw == nullptr) {
        return OPRT_INVALID_PARM;
    }
    vexo::MutexGuard lock(vexo::lazy_mutex(ap_mu));
    if (nw_ip == nullptr) {
        nw_ip = static_cast<nw_ip_s *>(Malloc(sizeof(nw_ip_s)));
        if (nw_ip == nullptr) {
            return OPRT_MALLOC_FAILED;
        }
    }
    copy_text(nw_ip->ip, ip);
    copy_text(nw_ip->mask, mask);
    copy_text(nw_ip->gw, gw);
    return OPRT_OK;
}

// Fills in the station limit, beacon interval and address only; other members of cfg stay as the
// caller set them.
VEXO_API i32 set_ap_cfg_info(wifi_ap_cfg_s *cfg)
{
    if (cfg == nullptr) {
        return OPRT_INVALID_PARM;
    }
    cfg->max_conn = max_sta_conn.load();
    cfg->ms_interval = kBeaconIntervalMs;
    vexo::MutexGuard lock(vexo::lazy_mutex(ap_mu));
    // The address is copied as a whole under the lock, so it cannot mix parts of two set_nw_ip
    // calls.
    if (nw_ip != nullptr) {
        cfg->ip = *nw_ip;
    } else {
        // By default the soft AP is its own gateway, so the same address goes into ip and gw.
        copy_text(cfg->ip.ip, kDefaultApIp);
        copy_text(cfg->ip.mask, kDefaultApMask);
        copy_text(cfg->ip.gw, kDefaultApIp);
    }
    return OPRT_OK;
}

// Works down a fixed list in which the first match wins: missing identity, low power, the pairing
// types, soft AP only, then the station and cloud links. Any caller that gets past the identity
// check and succeeds also updates last_stat, so the previous status is that of the last such call
// from any thread.
VEXO_API i32 get_wf_gw_nw_status(u8 *status)
{
    if (status == nullptr) {
        return OPRT_INVALID_PARM;
    }
    if (get_gw_ext_stat() == GW_EXT_STAT_NO_IDENTITY) {
        *status = GW_WF_NW_STAT_AP_CFG;
        return OPRT_OK;
    }
    u8 mode = 0;
    i32 rt = wf_wk_mode_get(&mode);
    if (rt != 0) {
        return rt;
    }
    gw_wsm_s wsm;
    gw_cntl_copy_wsm(&wsm);
    u8 st = 0;
    // The order of these tests matters: an idle pairing type reports low power whatever the radio
    // mode is, and a sniffing radio reports smart pairing whatever the other pairing types say.
    if (mode == WWM_LOWPOWER || wsm.nc_tp == GW_NC_TP_IDLE) {
        st = GW_WF_NW_STAT_LOWPOWER;
    } else if (mode == WWM_SNIFFER || wsm.nc_tp == GW_NC_TP_SMART) {
        st = GW_WF_NW_STAT_SMART_CFG;
    } else if (mode >= WWM_STATION && wsm.nc_tp == GW_NC_TP_AP) {
        st = GW_WF_NW_STAT_AP_CFG;
    } else if (mode >= WWM_STATION && wsm.nc_tp == GW_NC_TP_CONCURRENT) {
        st = GW_WF_NW_STAT_CONCURRENT_CFG;
    } else if (mode == WWM_SOFTAP) {
        st = GW_WF_NW_STAT_AP_ONLY;
    } else {
        // No pairing or soft-AP-only case applied, so the station link decides, and the cloud link
        // is asked only once the station has an address. For example, an address without a cloud
        // session in station plus soft-AP mode gives GW_WF_NW_STAT_STA_AP_LINKED.
        u8 station = 0;
        rt = wf_station_stat_get(&station);
        if (rt != 0) {
            return rt;
        }
        const bool both = mode == WWM_STATIONAP;
        if (station == kStationGotIp && get_mqc_conn_stat() != 0) {
            st = both ? GW_WF_NW_STAT_CLOUD_AP : GW_WF_NW_STAT_CLOUD;
        } else if (station == kStationGotIp) {
            st = both ? GW_WF_NW_STAT_STA_AP_LINKED : GW_WF_NW_STAT_STA_LINKED;
        } else {
            st = both ? GW_WF_NW_STAT_AP_ONLY : GW_WF_NW_STAT_STA_UNLINKED;
            const u8 prev = last_stat.load();
            // Logs the fall from a cloud status straight to a station without an address, with the
            // old status first and the new one second.
            if (prev >= GW_WF_NW_STAT_CLOUD) {
                // Four bytes hold the largest u8, "255", and its terminator.
                char text[4];
                snprintf(text, sizeof(text), "%u", prev);
                (void)log_seq_insert_log("netcfg", 20, LOG_SEQ_TYPE_STR, log_seq_text(text));
                (void)log_seq_insert_error_log("netcfg", 21, LOG_SEQ_TYPE_INT, log_seq_int(st));
            }
        }
    }
    // Error returns above skip this, so a failed read keeps the earlier status for the next
    // comparison.
    last_stat.store(st);
    *status = st;
    return OPRT_OK;
}

VEXO_API i32 get_wf_gw_nw_cfg_err_code(u8 *code)
{
    if (code == nullptr) {
        return OPRT_INVALID_PARM;
    }
    *code = vexo::field_load(&cntl().nw_cfg_err_code);
    return OPRT_OK;
}

// The wired link is checked first; the cloud session counts only while the link is up.
VEXO_API i32 get_base_gw_nw_status(u8 *status)
{
    if (status == nullptr) {
        return OPRT_INVALID_PARM;
    }
    if (!vexo_hal_wired_station_conn()) {
        *status = GW_BASE_NW_STAT_DOWN;
    } else {
        *status = get_mqc_conn_stat() != 0 ? GW_BASE_NW_STAT_CLOUD : GW_BASE_NW_STAT_UP;
    }
    return OPRT_OK;
}

VEXO_API i32 get_wired_wifi_gw_net_mode(u8 *mode)
{
    if (mode == nullptr) {
        PR_ERR("Param null.");
        return OPRT_INVALID_PARM;
    }
    *mode = vexo::field_load(&cntl().net_mode);
    return OPRT_OK;
}

VEXO_API i32 get_wired_wifi_current_net(u8 *net)
{
    if (net == nullptr) {
        PR_ERR("Param null.");
        return OPRT_INVALID_PARM;
    }
    *net = vexo::field_load(&cntl().current_net);
    return OPRT_OK;
}

// Redirects later gw_get_ip, gw_get_mac and gw_get_rssi calls, which read this byte each time
// through use_wifi().
VEXO_API void set_wired_wifi_current_net(u8 net)
{
    vexo::field_store(&cntl().current_net, net);
}

VEXO_API i32 gw_get_ip(nw_ip_s *ip)
{
    if (ip == nullptr) {
        PR_ERR("NULL input");
        return OPRT_INVALID_PARM;
    }
    // The last value, true, makes an unlinked station an error on Wi-Fi. gw_get_mac passes false
    // and still answers then.
    return read_of_interface(ip, vexo_hal_wired_get_ip, wf_get_ip,
                             {"get ip fail:%d", "get wf stat err:%d", "get ip fail:%d wf:%d", true});
}

VEXO_API i32 gw_get_mac(nw_mac_s *mac)
{
    if (mac == nullptr) {
        PR_ERR("NULL para");
        return OPRT_INVALID_PARM;
    }
    return read_of_interface(mac, vexo_hal_wired_get_mac, wf_get_mac,
                             {"get mac fail:%d", "get_wf_gw_nw_status error:%d", "get mac fail:%d wf:%d", false});
}

// A failure returns the driver's code. The output is zeroed before the read, so an old value of
// the caller does not survive a read that writes nothing.
VEXO_API i32 gw_get_rssi(s8 *rssi)
{
    if (rssi == nullptr) {
        PR_ERR("NULL para");
        return OPRT_INVALID_PARM;
    }
    *rssi = 0;
    const i32 rt = use_wifi() ? wf_station_get_conn_ap_rssi(rssi) : bnw_station_get_conn_ap_rssi(rssi);
    if (rt != 0) {
        PR_ERR("get rssi err:%d", rt);
        return rt;
    }
    PR_DEBUG("Get Rssi:%d", *rssi);
    return OPRT_OK;
}

// Stops a pairing that may be running, stores the credentials, then binds the token. A null or
// empty password stands for an open network and clears the stored one.
VEXO_API i32 gw_wifi_user_cfg(const char *ssid, const char *passwd, const char *token)
{
    if (ssid == nullptr || token == nullptr) {
        return OPRT_INVALID_PARM;
    }
    PR_DEBUG("ssid:%s", ssid);
    // Must come before the stop messages below, whose ids are valid only after start-up.
    if (!started()) {
        return OPRT_COM_ERROR;
    }
    u8 mode = 0;
    i32 rt = wf_wk_mode_get(&mode);
    if (rt != 0) {
        return rt;
    }
    gw_wsm_s wsm;
    gw_cntl_copy_wsm(&wsm);
    if (pairing_may_run(wsm, mode, GW_NC_TP_SMART)) {
        // A failed post returns before the record is touched, so the old credentials stay in
        // force.
        rt = cmmod_post_msg(cntl().msg_nw_cfg_stop, nullptr, 0);
        if (rt != 0) {
            PR_ERR("post msg err:%d", rt);
            return rt;
        }
    }
    if (pairing_may_run(wsm, mode, GW_NC_TP_AP)) {
        rt = cmmod_post_msg(cntl().msg_ap_cfg_stop, nullptr, 0);
        if (rt != 0) {
            PR_ERR("post err:%d", rt);
            return rt;
        }
    }
    // Name, password and pairing type change under one lock, so that readers who take it never see
    // a new name with an old password.
    gw_cntl_lock();
    gw_wsm_s &w = cntl().gw_wsm;
    memset(w.ssid, 0, sizeof(w.ssid));
    memset(w.passwd, 0, sizeof(w.passwd));
    copy_text(w.ssid, ssid);
    if (passwd != nullptr && passwd[0] != '\0') {
        copy_text(w.passwd, passwd);
    }
    w.nc_tp = GW_NC_TP_APP_SET;
    gw_cntl_unlock();
    // Called after the unlock. Its result becomes the result of the call, but the credentials stay
    // stored even if the bind fails.
    return gw_user_token_bind(token);
}

// Stores a changed version in the slot that version_slot picks and starts a delayed sync to the
// cloud. An unknown type or an equal version changes nothing, yet a sync still pending from before
// starts the timer again.
VEXO_API i32 gw_update_version(u8 type, const char *ver)
{
    PR_DEBUG("upgrade type:%d ver:%s", type, ver != nullptr ? ver : "");
    if (gw_cntl_get_flag(GW_FLAG_INITED) != 1) {
        return OPRT_COM_ERROR;
    }
    // ver may be null up to here; the comparison and copy below need a real text, so this check
    // has to stay ahead of them.
    if (is_valid_version(ver) != 1) {
        PR_ERR("invalid ver:%s", ver != nullptr ? ver : "");
        return OPRT_INVALID_PARM;
    }
    bool sync = false;
    {
        // The slot points into the shared record and may be used only inside this block. The timer
        // is started after the lock is gone.
        vexo::gw::DataLock lock;
        gw_desc_if_s &d = cntl().gw_if;
        PR_DEBUG("gw_cntl.gw_if.tp:%d", d.tp);
        PR_DEBUG("gw_cntl.gw_if.abi:%d", d.abi);
        char *slot = version_slot(d, type);
        // Compared without regard to case, so "1.0.0a" and "1.0.0A" count as the same version and
        // cause no sync.
        if (slot != nullptr && strcasecmp(slot, ver) != 0) {
            PR_DEBUG("upgrade sw_ver:%s %s", slot, ver);
            strncpy(slot, ver, kVerLen);
            slot[kVerLen] = '\0';
            d.sync = 1;
        }
        sync = d.sync == 1;
    }
    if (!sync) {
        return OPRT_OK;
    }
    return cmmod_start_tm_msg(cntl().tm_gw_if_sync, kVersionSyncDelayMs, TIMER_ONCE);
}

// Asks for the linkage rules after a 3000 ms delay. The query for cached device commands is made
// only if the host registered a wakeup callback, since nobody would handle them otherwise.
VEXO_API i32 gw_cloud_connect(void)
{
    scene_linkage_update_from_server(0, kRulesDownloadDelayMs);
    gw_cbs_intf_s cbs;
    gw_cntl_copy_gw_cbs(&cbs);
    if (cbs.gw_dev_wakeup_cb == nullptr) {
        return OPRT_OK;
    }
    return http_device_dp_cache_query_v10();
}

VEXO_API i32 gw_unregister(u8 type)
{
    return post_reset(&gw_cntl_s::msg_unregister, type);
}

VEXO_API i32 gw_unactive(u8 type)
{
    return post_reset(&gw_cntl_s::msg_unactive, type);
}

}  // extern "C"

// Counts consecutive bad runs, not seconds. Without a link the limit is 60 runs, or 10 in
// fast-connect mode; a link without cloud, LAN client or linkage master gets five times that, 300
// or 50. A run in any other status resets the count.
void __gw_connect_monitor__cb(tm_msg_s *)
{
    u8 st = 0;
    const i32 rt = get_wf_gw_nw_status(&st);
    if (rt != 0) {
        PR_ERR("get wf stat err:%d", rt);
        return;
    }
    u32 limit = get_wf_is_fast_conn_mode() != 0 ? 10 : 60;
    if (st == GW_WF_NW_STAT_AP_ONLY || st == GW_WF_NW_STAT_STA_UNLINKED) {
        // Both branches share one counter, but the limit follows the current status. After 100
        // idle runs with a link, the first run without one makes 101, which is over 60, and
        // reconnects at once.
        ++disconnect_cnt;
    } else if ((st == GW_WF_NW_STAT_STA_AP_LINKED || st == GW_WF_NW_STAT_STA_LINKED) &&
               lan_pro_cntl_get_valid_connect_cnt() == 0 && lan_scene_linkage_master_is_alive() == 0) {
        // A station link that nobody uses gets more time before a reconnect.
        ++disconnect_cnt;
        limit *= 5;
    } else {
        disconnect_cnt = 0;
    }
    if (disconnect_cnt < limit) {
        return;
    }
    // Fast mode lasts for one reconnect only; the next wait uses the limit of 60 again.
    set_wf_is_fast_conn_mode(0);
    PR_ERR("gw is long time(%u) disconnect(stat:%d), reconnect!!", disconnect_cnt, st);
    // Cleared before the join, so the new attempt gets a full waiting period whether or not it
    // succeeds.
    disconnect_cnt = 0;
    reconnect_station({"do't config wifi network", "no found router(%s)", "wf connect err:%d"});
}

// Reconnects on the first call, without counting runs. The status serves only the log line, but if
// it cannot be read the reconnect is skipped.
void __gw_mod_common_ap_cb(tm_msg_s *)
{
    u8 st = 0;
    const i32 rt = get_wf_gw_nw_status(&st);
    if (rt != 0) {
        PR_ERR("wf get stat err:%d", rt);
        return;
    }
    PR_NOTICE("gw get new ap info(stat:%d), reconnect!!", st);
    reconnect_station({"ssid null", "wf_station_connect has not found router(%s)", "wf_station_connect err:%d"});
}
