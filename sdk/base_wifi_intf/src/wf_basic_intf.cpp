// The Wi-Fi interface layer over the host's Wi-Fi table.
#include "wf_basic_intf.h"

#include <atomic>
#include <string.h>

#include "gw_cloud_cfg.h"
#include "lazy_mutex.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "vexo_guard.h"
#include "vexo_hal.h"
#include "wf_sniffer_scan.h"
#include "wifi_netcfg_frame_sniffer.h"

namespace
{
// Scans, work-mode and sniffer changes and the hold counters; callers come
// from "cmmod", the work queue, provisioning and host threads.
std::atomic<mutex_handle> wf_mutex{nullptr};

// Under wf_mutex.
sniffer_cb wf_snif_cb = nullptr;
// Holds now out; 0 means low power may be on. Releases stop at 0, so the counts never go negative.
i32 wifi_lp_disable_cnt = 0;
i32 cpu_lp_disable_cnt = 0;
// Atomic because it is set and read outside the mutex. 0 means not set, and vexo_wifi_lp_enable
// then uses 1.
std::atomic<i32> wifi_lps_dtim{0};

// The type the assigned-AP search registers under with the frame sniffer.
constexpr u32 kAssignScanUser = 0x12345678;
constexpr u32 kBeaconWaitMs = 5000;

// Records wf_assign_ap_scan handed out: always from Malloc, so that
// wf_release_ap frees them itself instead of giving them to the platform.
// The record is the node's first member, so Free on it works too.
struct AssignedAp {
    wifi_ap_info_s rec;
    AssignedAp *next;
};
AssignedAp *assigned = nullptr;  // under wf_mutex

// Creates the mutex on first use, so calls work even before wf_init_mutex. Callers test for null
// before they lock.
mutex_handle layer_mutex()
{
    mutex_handle m = vexo::lazy_mutex(wf_mutex);
    if (m == nullptr) {
        PR_ERR("create mutex fail");
    }
    return m;
}

// A Malloc copy of rec, remembered for wf_release_ap; nullptr without memory.
wifi_ap_info_s *hand_out(const wifi_ap_info_s &rec, mutex_handle m)
{
    // This function takes the layer mutex itself, so callers must not hold it.
    auto *node = static_cast<AssignedAp *>(Malloc(sizeof(AssignedAp)));
    if (node == nullptr) {
        return nullptr;
    }
    // A full copy of the struct, which lets the caller release or drop the source record
    // afterwards.
    node->rec = rec;
    vexo::MutexGuard lock(m);
    node->next = assigned;
    assigned = node;
    return &node->rec;
}

// true when aps was one of ours (and is now freed).
bool take_back(wifi_ap_info_s *aps)
{
    mutex_handle m = layer_mutex();
    if (m == nullptr) {
        return false;
    }
    vexo::MutexGuard lock(m);
    // link points at the pointer that leads to a node, so the head and a middle node are unlinked
    // by the same assignment and no previous node has to be tracked.
    for (AssignedAp **link = &assigned; *link != nullptr; link = &(*link)->next) {
        // Only addresses are compared. A scan array from the platform matches no node, and
        // wf_release_ap then gives it back to the platform.
        if (&(*link)->rec == aps) {
            AssignedAp *node = *link;
            *link = node->next;
            Free(node);
            return true;
        }
    }
    return false;
}

// Finds the access point without leaving sniffer mode: it registers wf_sniffer_cb with the frame
// sniffer, sleeps on a semaphore until that callback has filled the record from a matching beacon,
// then hands out a copy.
i32 assign_ap_scan_in_sniffer(const char *ssid, wifi_ap_info_s **ap_out)
{
    netcfg_sniffer_intf_s *sniffer = getWifiNetcfgFrameSniffer();
    if (sniffer == nullptr) {
        PR_ERR("failed to get pSniffer");
        return OPRT_COM_ERROR;
    }
    // Fetched before anything is registered, so a missing mutex ends the call with nothing to
    // undo; it is first locked in hand_out.
    mutex_handle m = layer_mutex();
    if (m == nullptr) {
        return OPRT_COM_ERROR;
    }
    sem_handle sem = nullptr;
    // The count starts at 0, so the wait below blocks until the callback posts.
    if (vexo_hal_semaphore_create_init(&sem, 0, 2) != 0 || sem == nullptr) {
        return -23;
    }
    wifi_ap_info_s rec{};
    // One byte is left over, so the zeroed record keeps the name terminated. A longer name is cut,
    // and the cut length is what beacons are compared with.
    const size_t n = strnlen(ssid, sizeof(rec.ssid) - 1);
    memcpy(rec.ssid, ssid, n);
    rec.ssid_len = static_cast<u8>(n);
    // The record and this context live on the stack and the callback writes through them, a second
    // reason why unregistering must come before the return.
    vexo::wf::SnifferScan scan{&rec, sem};
    const sniffer_user_s user{vexo::wf::wf_sniffer_cb, &scan};
    (void)sniffer->reg(kAssignScanUser, &user);
    (void)sniffer->start(kAssignScanUser);
    const i32 waited = vexo_hal_semaphore_waittimeout(sem, kBeaconWaitMs);
    // Unregistered before the semaphore goes: a beacon still in the fan-out
    // would post to it otherwise.
    (void)sniffer->unreg(kAssignScanUser);
    (void)vexo_hal_semaphore_release(sem);
    // Copied even after a time-out; the returned wait result tells the caller whether the record
    // was filled.
    wifi_ap_info_s *copy = hand_out(rec, m);
    if (copy == nullptr) {
        PR_ERR("malloc failed for apinfo");
        return -23;
    }
    *ap_out = copy;
    return waited;
}

// Takes (take) or releases one CPU hold; only the first hold and the last
// release switch the CPU's low power.
i32 cpu_hold(bool take)
{
    // The gate applies to releases as well as takes, so while CPU low power is off neither changes
    // the count.
    if (vexo_cpu_get_lp_mode() == 0) {
        PR_DEBUG("can not enable, lowpower disabled");
        return OPRT_COM_ERROR;
    }
    mutex_handle m = layer_mutex();
    if (m == nullptr) {
        return OPRT_COM_ERROR;
    }
    i32 r = 0;
    {
        vexo::MutexGuard lock(m);
        if (take) {
            PR_DEBUG("<vexo_cpu_lp_disable> cpu_lp_disable_cnt:%d", cpu_lp_disable_cnt);
            // Two takes move the count from 0 to 1, which switches low power off, and from 1 to 2,
            // which calls nothing. The count rises even if the platform call fails, so the hold
            // must still be released.
            if (cpu_lp_disable_cnt++ == 0) {
                r = vexo_hal_set_cpu_lp_mode(false, 0);
            }
        } else {
            PR_DEBUG("<vexo_cpu_lp_enable> cpu_lp_disable_cnt:%d", cpu_lp_disable_cnt);
            // A release without a hold leaves the count at 0 and asks the platform to enable low
            // power again.
            if (cpu_lp_disable_cnt > 0) {
                --cpu_lp_disable_cnt;
            }
            if (cpu_lp_disable_cnt == 0) {
                r = vexo_hal_set_cpu_lp_mode(true, 0);
            }
        }
    }
    // Logged after the lock is gone, so that a failure message does not hold up other users of the
    // layer.
    if (r != 0) {
        PR_ERR(take ? "vexo_cpu_lp_disable: set cpu lp mode fail(%d)" : "vexo_cpu_lp_enable: set cpu lp mode fail(%d)", r);
    }
    return r;
}

}  // namespace

namespace vexo
{
namespace wf
{

// The SSID element must follow the beacon's 36 fixed bytes.
constexpr u16 kBeaconSsidOffset = 36;

// Runs for frames from the sniffer and fills the record only for a beacon whose SSID equals the
// wanted one. user_data must be the SnifferScan given at registration; the result is 0 on every
// path.
int wf_sniffer_cb(void *user_data, const u8 *frame, u16 len, s8 rssi)
{
    // A captured frame may be shorter than a beacon's fixed part: nothing
    // past its end is read.
    if (frame == nullptr || len < kBeaconSsidOffset + 2 || frame[0] != 0x80) {
        return 0;
    }
    // Element id 0 is the SSID. A length of 0 is a network that hides its name, which cannot be
    // matched.
    if (frame[kBeaconSsidOffset] != 0 || frame[kBeaconSsidOffset + 1] == 0) {
        PR_ERR("beacon rate id error:%d", frame[kBeaconSsidOffset]);
        return 0;
    }
    const u8 n = frame[kBeaconSsidOffset + 1];
    auto *scan = static_cast<SnifferScan *>(user_data);
    wifi_ap_info_s *rec = scan->rec;
    // The name must lie wholly inside the frame: 8 characters need 36 + 2 + 8 = 46 bytes. Lengths
    // are compared before the bytes, so "home" does not match "home2" and memcmp stays within the
    // record's name.
    if (len < kBeaconSsidOffset + 2 + n || n != rec->ssid_len ||
        memcmp(rec->ssid, frame + kBeaconSsidOffset + 2, n) != 0) {
        return 0;
    }
    // The fields are filled before the post, so the woken thread finds them set. The BSSID is the
    // third address of the header, at offset 16.
    rec->rssi = rssi;
    memcpy(rec->bssid, frame + 16, sizeof(rec->bssid));
    rec->ssid_len = n;
    (void)vexo_hal_semaphore_post(scan->sem);
    return 0;
}

}  // namespace wf
}  // namespace vexo

extern "C" {

// Lets startup create the mutex early and learn of a failure there; calling it again just finds
// the existing one.
VEXO_API i32 wf_init_mutex(void)
{
    return layer_mutex() == nullptr ? OPRT_COM_ERROR : OPRT_OK;
}

VEXO_API i32 wf_all_ap_scan(wifi_ap_info_s **aps_out, u32 *num_out)
{
    if (aps_out == nullptr || num_out == nullptr) {
        return OPRT_INVALID_PARM;
    }
    mutex_handle m = layer_mutex();
    if (m == nullptr) {
        return OPRT_COM_ERROR;
    }
    // Held for the whole scan, so a work-mode or sniffer change waits until it has finished.
    vexo::MutexGuard lock(m);
    return vexo_hal_wifi_all_ap_scan(aps_out, num_out);
}

VEXO_API i32 wf_assign_ap_scan(const char *ssid, wifi_ap_info_s **ap_out)
{
    if (ssid == nullptr || ap_out == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // Decided before the mutex is taken, since the sniffer path waits up to 5 seconds and should
    // not block the layer meanwhile.
    if (wifi_netcfg_sniffer_is_on() == 1) {
        return assign_ap_scan_in_sniffer(ssid, ap_out);
    }
    mutex_handle m = layer_mutex();
    if (m == nullptr) {
        return OPRT_COM_ERROR;
    }
    i32 rc = 0;
    wifi_ap_info_s *platform_rec = nullptr;
    {
        vexo::MutexGuard lock(m);
        // If the mode cannot be read, station is assumed, and then nothing is switched or
        // restored.
        wifi_work_mode_e mode = WWM_STATION;
        (void)vexo_hal_wifi_get_work_mode(&mode);
        // The sniffer is stopped before the mode changes, and afterwards the mode is restored
        // before the sniffer restarts. The platform is called directly because wf_sniffer_set
        // would lock the mutex again and replace the saved callback.
        if (mode == WWM_SNIFFER) {
            (void)vexo_hal_wifi_sniffer_set(false, nullptr);
        }
        // Low power and sniffer modes are left for station mode during the scan; the other modes
        // scan as they are.
        if (mode == WWM_LOWPOWER || mode == WWM_SNIFFER) {
            (void)vexo_hal_wifi_set_work_mode(WWM_STATION);
        }
        rc = vexo_hal_wifi_assign_ap_scan(ssid, &platform_rec);
        if (mode == WWM_LOWPOWER || mode == WWM_SNIFFER) {
            (void)vexo_hal_wifi_set_work_mode(mode);
        }
        if (mode == WWM_SNIFFER) {
            (void)vexo_hal_wifi_sniffer_set(true, wf_snif_cb);
        }
    }
    // Without a record there is nothing to copy, and the caller's pointer stays untouched whatever
    // rc says.
    if (platform_rec == nullptr) {
        return rc;
    }
    // The caller gets one kind of record from either path.
    wifi_ap_info_s *copy = hand_out(*platform_rec, m);
    (void)vexo_hal_wifi_release_ap(platform_rec);
    if (copy == nullptr) {
        PR_ERR("malloc failed for apinfo");
        return -23;
    }
    *ap_out = copy;
    return rc;
}

VEXO_API i32 wf_release_ap(wifi_ap_info_s *aps)
{
    if (aps == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // Our own records must be looked for first: they come from Malloc, and the platform did not
    // allocate them.
    if (take_back(aps)) {
        return OPRT_OK;
    }
    return vexo_hal_wifi_release_ap(aps);
}

VEXO_API i32 wf_set_cur_channel(u8 channel)
{
    return vexo_hal_wifi_set_cur_channel(channel);
}

VEXO_API i32 wf_get_cur_channel(u8 *channel_out)
{
    if (channel_out == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return vexo_hal_wifi_get_cur_channel(channel_out);
}

VEXO_API i32 wf_sniffer_set(bool enable, sniffer_cb cb)
{
    mutex_handle m = layer_mutex();
    if (m == nullptr) {
        return OPRT_COM_ERROR;
    }
    vexo::MutexGuard lock(m);
    const i32 rc = vexo_hal_wifi_sniffer_set(enable, cb);
    // A refused change keeps the earlier callback, so a later scan restores the one still
    // installed.
    if (rc == 0) {
        wf_snif_cb = cb;
    }
    return rc;
}

VEXO_API i32 wf_get_ip(u8 wf, nw_ip_s *ip)
{
    if (ip == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return vexo_hal_wifi_get_ip(static_cast<wifi_if_e>(wf), ip);
}

VEXO_API i32 wf_get_mac(u8 wf, nw_mac_s *mac)
{
    if (mac == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return vexo_hal_wifi_get_mac(static_cast<wifi_if_e>(wf), mac);
}

VEXO_API i32 wf_set_mac(u8 wf, const nw_mac_s *mac)
{
    if (mac == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return vexo_hal_wifi_set_mac(static_cast<wifi_if_e>(wf), mac);
}

VEXO_API i32 wf_wk_mode_set(u8 mode)
{
    mutex_handle m = layer_mutex();
    if (m == nullptr) {
        return OPRT_COM_ERROR;
    }
    vexo::MutexGuard lock(m);
    return vexo_hal_wifi_set_work_mode(static_cast<wifi_work_mode_e>(mode));
}

VEXO_API i32 wf_wk_mode_get(u8 *mode)
{
    if (mode == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // Read into a local of the platform's type, then narrowed; on failure the caller's byte keeps
    // its value.
    wifi_work_mode_e m = WWM_LOWPOWER;
    const i32 rt = vexo_hal_wifi_get_work_mode(&m);
    if (rt == 0) {
        *mode = static_cast<u8>(m);
    }
    return rt;
}

VEXO_API i32 wf_close_concurrent_ap(void)
{
    return vexo_hal_wifi_ap_stop();
}

VEXO_API i32 wf_station_connect(const char *ssid, const char *passwd)
{
    if (ssid == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return vexo_hal_wifi_station_connect(ssid, passwd);
}

VEXO_API i32 wf_station_disconnect(void)
{
    return vexo_hal_wifi_station_disconnect();
}

VEXO_API i32 wf_station_get_conn_ap_rssi(s8 *rssi)
{
    if (rssi == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return vexo_hal_wifi_station_get_conn_ap_rssi(rssi);
}

VEXO_API i32 wf_station_stat_get(u8 *state)
{
    if (state == nullptr) {
        return OPRT_INVALID_PARM;
    }
    wifi_station_stat_e s = WSS_IDLE;
    const i32 rt = vexo_hal_wifi_station_get_status(&s);
    if (rt == 0) {
        *state = static_cast<u8>(s);
    }
    return rt;
}

VEXO_API i32 wf_station_err_stat_get(void *out)
{
    return out == nullptr ? OPRT_INVALID_PARM : OPRT_COM_ERROR;
}

VEXO_API i32 wf_ap_start(const wifi_ap_cfg_s *cfg)
{
    if (cfg == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return vexo_hal_wifi_ap_start(cfg);
}

VEXO_API i32 wf_ap_stop(void)
{
    return vexo_hal_wifi_ap_stop();
}

VEXO_API i32 wf_get_ap_mac(u8 *bssid_out)
{
    if (bssid_out == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return vexo_hal_wifi_get_bssid(bssid_out);
}

VEXO_API bool wf_rf_calibrated(void)
{
    return vexo_hal_wifi_rf_calibrated();
}

VEXO_API void vexo_wifi_set_lps_dtim(i32 dtim)
{
    wifi_lps_dtim.store(dtim);
}

VEXO_API i32 vexo_wifi_lp_disable(void)
{
    // Tested before the CPU hold is taken, so failing here leaves no hold behind.
    mutex_handle m = layer_mutex();
    if (m == nullptr) {
        return OPRT_COM_ERROR;
    }
    // The CPU hold locks the layer mutex itself.
    i32 r = vexo_cpu_lp_disable();
    {
        vexo::MutexGuard lock(m);
        PR_DEBUG("<vexo_wifi_lp_disable> wifi_lp_disable_cnt:%d", wifi_lp_disable_cnt);
        if (wifi_lp_disable_cnt++ == 0) {
            // The two results are merged bit by bit, so nonzero says that something failed, not
            // exactly what. With CPU low power off the CPU part gives -1 and so does this call,
            // yet the Wi-Fi hold is counted and must be released.
            r |= vexo_hal_set_wifi_lp_mode(false, 0);
        }
    }
    if (r != 0) {
        PR_ERR("vexo_wifi_lp_disable: set wifi lp mode fail(%d)", r);
    }
    return r;
}

VEXO_API i32 vexo_wifi_lp_enable(void)
{
    // Read at release time, so the latest vexo_wifi_set_lps_dtim value applies, but it reaches the
    // platform only when no hold remains.
    i32 dtim = wifi_lps_dtim.load();
    if (dtim == 0) {
        dtim = 1;
    }
    mutex_handle m = layer_mutex();
    if (m == nullptr) {
        return OPRT_COM_ERROR;
    }
    i32 e = 0;
    {
        vexo::MutexGuard lock(m);
        PR_DEBUG("<vexo_wifi_lp_enable> wifi_lp_disable_cnt:%d", wifi_lp_disable_cnt);
        // With three holds out, the first two releases only count down to 1 and the third switches
        // power save on. A surplus release stays at 0 and switches it on again.
        if (wifi_lp_disable_cnt > 0) {
            --wifi_lp_disable_cnt;
        }
        if (wifi_lp_disable_cnt == 0) {
            e = vexo_hal_set_wifi_lp_mode(true, static_cast<u8>(dtim));
        }
    }
    if (e != 0) {
        PR_ERR("vexo_wifi_lp_enable: set wifi lp mode fail(%d)", e);
    }
    // The CPU hold taken by vexo_wifi_lp_disable is given back last, after the lock is released,
    // because cpu_hold takes the same mutex. It runs even if the Wi-Fi part failed, keeping the
    // two counts in step.
    return e | vexo_cpu_lp_enable();
}

VEXO_API i32 vexo_cpu_lp_disable(void)
{
    return cpu_hold(true);
}

VEXO_API i32 vexo_cpu_lp_enable(void)
{
    return cpu_hold(false);
}

}  // extern "C"
