/* A passive survey of the access points around the device: sniffer mode,
 * one channel every 200 ms, every beacon recorded once per BSSID, and the
 * best assisted-pairing server among them. Three threads meet: the caller
 * waits on the semaphore, "sys_timer" steps the channel and ends the sweep,
 * the sniffer's thread records beacons (under the handle's mutex). */
#include <string.h>

#include <atomic>

#include "gw_intf.h"
#include "mem_pool.h"
#include "orvalis_internal.h"
#include "sys_timer.h"
#include "uni_log.h"
#include "vexo_guard.h"
#include "vexo_hal.h"
#include "wf_basic_intf.h"
#include "vexo_text.h"

namespace
{

constexpr u8 kMaxAps = 50;
// The first tick moves from channel 0 to 1, and one more tick after the last channel ends the
// sweep. With 13 channels that is 14 ticks, 2.8 s.
constexpr u32 kStepMs = 200;
// The starting value for the best signal. The comparison is strict, so a server at -99 or weaker
// is not chosen.
constexpr i32 kNoRssi = -99;

// One recorded access point, allocated in one block with the element bytes behind it, so a single
// Free releases both.
struct ap_item_s {
    ap_item_s *next;
    wifi_ap_info_s info;
    u8 elem_len;  // the maker element's body length, 0 without one
    u8 elem[];    // its body, OUI first
};

struct ap_scan_handle_s {
    std::atomic<bool> running{false};  // beacons are recorded only while set
    ap_item_s *ap_ary = nullptr;
    u8 count = 0;
    timer_id tm = 0;
    std::atomic<u8> channel{0};
    u8 max_channel = 13;
    sem_handle sem = nullptr;
    mutex_handle mutex = nullptr;
};

// One handle for the process, never freed: a sniffer callback still in
// flight when a sweep ends finds it intact and sees the sweep is over.
ap_scan_handle_s s_ap_handle;

// Made on the first call; C++ runs the initialiser of a local static once, even if two threads
// arrive together. A null result stays null, and later scans then fail as the first did.
mutex_handle handle_mutex()
{
    static mutex_handle m = [] {
        mutex_handle h = nullptr;
        vexo_hal_mutex_create_init(&h);
        return h;
    }();
    return m;
}

ap_item_s *ap_item_find_with_bssid(ap_item_s *head, const u8 *bssid)
{
    for (ap_item_s *n = head; n != nullptr; n = n->next) {
        if (memcmp(n->info.bssid, bssid, 6) == 0) {
            return n;
        }
    }
    return nullptr;
}

// Appends, so the list keeps the order in which the beacons were heard. The caller holds the
// mutex, raises count itself, and still owns the node if this fails.
i32 ap_item_list_add(ap_scan_handle_s *h, ap_item_s *node)
{
    if (h->count >= kMaxAps) {
        PR_ERR("list len >= %d", kMaxAps);
        return OPRT_COM_ERROR;
    }
    // Walking the links instead of the nodes makes the empty list no special case.
    ap_item_s **tail = &h->ap_ary;
    while (*tail != nullptr) {
        tail = &(*tail)->next;
    }
    node->next = nullptr;
    *tail = node;
    return 0;
}

ap_item_s *vexo_ap_scan_release(ap_item_s *list)
{
    while (list != nullptr) {
        ap_item_s *next = list->next;
        Free(list);
        list = next;
    }
    return nullptr;
}

// Runs on the sniffer's thread for every frame, so it sorts out the wrong ones before it locks.
void ap_scan_mgnt_cb(const u8 *frame, u16 len, s8 rssi)
{
    ap_scan_handle_s *h = &s_ap_handle;
    if (!h->running.load() || orvalis_frame_kind(frame, len) != 0x80) {
        return;
    }
    vexo::MutexGuard guard(h->mutex);
    // Asked again under the mutex, because the sweep may have ended or the list filled while this
    // thread waited.
    if (!h->running.load() || h->count >= kMaxAps) {
        return;
    }
    // The BSSID is at bytes 16 to 21, so 22 bytes are needed to read it.
    if (len >= 22) {
        if (ap_item_s *known = ap_item_find_with_bssid(h->ap_ary, frame + 16)) {
            // A repeated beacon keeps the weakest reading: after -60, a -70 is stored and a -50 is
            // ignored.
            if (rssi < known->info.rssi) {
                known->info.rssi = rssi;
            }
            return;
        }
    }
    wifi_ap_info_s info;
    if (orvalis_beacon_info_get(frame, len, rssi, &info) != 0 || info.channel == 0) {
        return;
    }
    const u8 *elem = orvalis_find_oui(frame, len, c_vexo_oui);
    // The length byte does not count the element's two header bytes, so the body copied below
    // begins at elem + 2.
    const u8 elem_len = elem != nullptr ? elem[1] : 0;
    auto *node = static_cast<ap_item_s *>(Malloc(sizeof(ap_item_s) + elem_len));
    if (node == nullptr) {
        return;
    }
    memset(node, 0, sizeof(ap_item_s));
    node->info = info;
    node->elem_len = elem_len;
    if (elem_len > 0) {
        memcpy(node->elem, elem + 2, elem_len);
    }
    if (ap_item_list_add(h, node) == 0) {
        ++h->count;
    } else {
        Free(node);
    }
}

// Steps to the next channel, or wakes the waiting caller once the country's last one has had its
// 200 ms.
void ap_scan_channel_cb(timer_id, void *arg)
{
    auto *h = static_cast<ap_scan_handle_s *>(arg);
    const u8 next = static_cast<u8>(h->channel.load() + 1);
    if (next > h->max_channel) {
        h->channel = 1;
        vexo_hal_semaphore_post(h->sem);
        return;
    }
    h->channel = next;
    PR_DEBUG("currernt channel num %d", next);
    const i32 rc = wf_set_cur_channel(next);
    if (rc != 0) {
        PR_ERR("set channel error : %d", rc);
    }
}

// Gives 14 for JP, 11 for US and 13 for any other code.
u8 max_channel_of_country()
{
    char code[8] = {0};
    gw_cntl_lock();
    vexo::copy_text(code, get_gw_cntl()->gw_bi.country_code);
    gw_cntl_unlock();
    if (strcmp(code, "JP") == 0) {
        return 14;
    }
    return strcmp(code, "US") == 0 ? 11 : 13;
}

// Undoes what a sweep set up, whichever step it reached: the timer, the
// sniffer, the semaphore, and the radio back in station mode.
i32 sweep_teardown(ap_scan_handle_s *h, bool sniffer_on)
{
    // The timer goes first, since its callback posts the semaphore that is released further down.
    if (h->tm != 0) {
        sys_stop_timer(h->tm);
        sys_delete_timer(h->tm);
        h->tm = 0;
    }
    if (sniffer_on) {
        wf_sniffer_set(false, nullptr);
    }
    if (h->sem != nullptr) {
        vexo_hal_semaphore_release(h->sem);
        h->sem = nullptr;
    }
    const i32 rc = wf_wk_mode_set(WWM_STATION);
    if (rc != 0) {
        PR_ERR("wf_wk_mode_set err!");
    }
    return rc;
}

ap_item_s *ap_scan_result_select(ap_scan_handle_s *h)
{
    if (h->ap_ary == nullptr) {
        PR_ERR("ap head is null!");
        return nullptr;
    }
    ap_item_s *best = nullptr;
    i32 best_rssi = kNoRssi;
    for (ap_item_s *n = h->ap_ary; n != nullptr; n = n->next) {
        const u8 *b = n->info.bssid;
        PR_DEBUG("channel:%02d bssid:%02x-%02x-%02x-%02x-%02x-%02x rssi:%3d ssid:%s", n->info.channel, b[0], b[1],
                 b[2], b[3], b[4], b[5], n->info.rssi, n->info.ssid);
        // Among equal signals the server heard first wins. The result points into the list, so it
        // has to be copied before the list is released.
        if (orvalis_is_server_element(n->elem, n->elem_len) && n->info.rssi > best_rssi) {
            best = n;
            best_rssi = n->info.rssi;
        }
    }
    return best;
}

i32 vexo_scan_ap_item(ap_scan_handle_s *h, ap_item_s **list_out, u8 *count_out)
{
    if (h->ap_ary != nullptr) {
        PR_ERR("please release ap_ary first");
        return OPRT_COM_ERROR;
    }
    u8 mode = 0;
    i32 rc = wf_wk_mode_get(&mode);
    if (rc == 0) {
        rc = wf_wk_mode_set(WWM_SNIFFER);
    }
    // After a failure the remaining steps are skipped, and teardown learns what to undo from this
    // flag and from the timer and semaphore handles.
    bool sniffer_on = false;
    if (rc == 0) {
        rc = wf_sniffer_set(true, ap_scan_mgnt_cb);
        sniffer_on = rc == 0;
    }
    if (rc == 0) {
        rc = vexo_hal_semaphore_create_init(&h->sem, 0, 1);
    }
    h->max_channel = max_channel_of_country();
    // Set before the timer starts, so that its first tick selects channel 1.
    h->channel = 0;
    if (rc == 0) {
        rc = sys_add_timer(ap_scan_channel_cb, h, &h->tm);
    }
    if (rc == 0) {
        rc = sys_start_timer(h->tm, kStepMs, TIMER_CYCLE);
    }
    if (rc != 0) {
        sweep_teardown(h, sniffer_on);
        return rc;
    }
    // Waits without the mutex, which the sniffer callback needs to record beacons.
    vexo_hal_semaphore_wait(h->sem);
    rc = sweep_teardown(h, true);
    vexo::MutexGuard guard(h->mutex);
    *list_out = h->ap_ary;
    *count_out = h->count;
    return rc;
}

}  // namespace

// The array and the best entry are separate allocations that pass to the caller. best_out is
// written only when a server was found, so the caller sets it to null beforehand. If the array
// can't be allocated, it is null while the count is not 0.
extern "C" i32 vexo_scan_all_ap(wifi_ap_info_s **aps_out, u32 *count_out, void *, wifi_ap_info_s **best_out)
{
    if (aps_out == nullptr || count_out == nullptr || best_out == nullptr) {
        return OPRT_INVALID_PARM;
    }
    ap_scan_handle_s *h = &s_ap_handle;
    h->mutex = handle_mutex();
    if (h->mutex == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    bool idle = false;
    if (!h->running.compare_exchange_strong(idle, true)) {
        // One sweep at a time: the radio and the handle are the sweep's.
        PR_ERR("please release ap_ary first");
        return OPRT_COM_ERROR;
    }
    ap_item_s *list = nullptr;
    u8 count = 0;
    const i32 rc = vexo_scan_ap_item(h, &list, &count);
    if (rc != 0) {
        PR_ERR("not scan any ap.");
    }
    {
        vexo::MutexGuard guard(h->mutex);
        // Cleared under the mutex, so a callback waiting for it finds the sweep over and adds
        // nothing to the list read below.
        h->running = false;
        list = h->ap_ary;
        count = h->count;
    }
    *count_out = count;
    *aps_out = nullptr;
    if (count > 0) {
        *aps_out = static_cast<wifi_ap_info_s *>(Malloc(count * sizeof(wifi_ap_info_s)));
        if (*aps_out != nullptr) {
            u32 i = 0;
            for (ap_item_s *n = list; n != nullptr && i < count; n = n->next) {
                (*aps_out)[i++] = n->info;
            }
        }
    }
    if (ap_item_s *best = ap_scan_result_select(h)) {
        auto *copy = static_cast<wifi_ap_info_s *>(Malloc(sizeof(wifi_ap_info_s)));
        if (copy != nullptr) {
            *copy = best->info;
            *best_out = copy;
        }
    }
    // The next sweep refuses to start unless the list is empty again.
    h->ap_ary = vexo_ap_scan_release(list);
    h->count = 0;
    return rc;
}
