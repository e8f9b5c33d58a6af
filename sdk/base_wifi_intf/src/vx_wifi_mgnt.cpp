// Management frames built byte by byte for the radio's raw send.
#include "vx_wifi_mgnt.h"

#include <atomic>
#include <string.h>

#include "lazy_mutex.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "uni_time.h"
#include "vexo_guard.h"
#include "vexo_hal.h"
#include "wf_basic_intf.h"

namespace
{

constexpr u32 kProbeRequestHead = 24;
// The 24 header bytes plus 12 bytes of fixed fields (timestamp, interval, capabilities), which
// stay zero in the template.
constexpr u32 kProbeResponseHead = 36;
constexpr u32 kMaxElement = 255;
constexpr u32 kMaxSsid = 32;
// Room for the largest beacon: 36 bytes of header and fixed fields, 34 for a full SSID element,
// 130 for the elements between, and 257 for a full payload element make 457. Adding an element to
// vx_wf_send_beacon uses up the rest.
constexpr u32 kBeaconBuf = 512;

// Built once, on first use, with the station MAC of that moment; several
// provisioning threads may be first at once.
std::atomic<mutex_handle> head_mu{nullptr};
// Each template is kept for the life of the process once built, and build_probe copies from it
// without changing it.
u8 *probe_request_head = nullptr;   // under head_mu
u8 *probe_response_head = nullptr;  // under head_mu

// Shared by all beacon senders; atomic so that two threads never take the same count.
std::atomic<u32> beacon_counter{1};

using MacReader = i32 (*)(u8, nw_mac_s *);

i32 hal_station_mac(u8 wf, nw_mac_s *mac)
{
    return vexo_hal_wifi_get_mac(static_cast<wifi_if_e>(wf), mac);
}

// The template's bytes, or nullptr without memory.
const u8 *probe_head(u8 *&slot, u32 size, u8 subtype, MacReader read_mac)
{
    // Held over both the test and the build, so two first callers cannot each allocate a template.
    vexo::MutexGuard lock(vexo::lazy_mutex(head_mu));
    if (slot != nullptr) {
        return slot;
    }
    auto *h = static_cast<u8 *>(Malloc(size));
    if (h == nullptr) {
        PR_ERR("Malloc err");
        return nullptr;
    }
    memset(h, 0, size);
    h[1] = subtype;  // frame control, most significant byte first
    memset(h + 4, 0xFF, 6);
    // An unreadable MAC leaves the source zero rather than undefined.
    nw_mac_s mac{};
    if (read_mac(WF_STATION, &mac) != 0) {
        mac = nw_mac_s{};
    }
    // Offset 4 is the destination, 10 the source and 16 the BSSID. build_probe can replace the
    // first two per frame, while the BSSID stays broadcast.
    memcpy(h + 10, mac.mac, 6);
    memset(h + 16, 0xFF, 6);
    h[22] = 0x4C;
    // Published only when complete. A failed allocation leaves the slot null, so the next call
    // tries again.
    slot = h;
    return h;
}

// What tells a probe request from a response. The slot is a reference, so probe_head stores the
// new template in the file's own pointer.
struct Probe {
    u8 *&slot;
    u32 head;
    u8 subtype;
    MacReader read_mac;
};

// Frame in *out (Malloc) and its length; 0, -1 without a template, -2 bad
// arguments, -3 without memory.
i32 build_probe(const Probe &p, const u8 *payload, u32 n, const char *ssid, const u8 *src, const u8 *dst, u8 **out,
                u32 *len)
{
    if (payload == nullptr || n > kMaxElement) {
        return OPRT_INVALID_PARM;
    }
    const size_t s = ssid == nullptr ? 0 : strlen(ssid);
    // The length field of an element is a single byte, hence 255 as the limit here; the beacon
    // holds its SSID to 32.
    if (s > kMaxElement) {
        return OPRT_INVALID_PARM;
    }
    const u8 *head = probe_head(p.slot, p.head, p.subtype, p.read_mac);
    if (head == nullptr) {
        return OPRT_COM_ERROR;
    }
    // Each element costs two bytes for id and length. A request with a 3-character SSID and 10
    // payload bytes takes 24 + 2 + 3 + 2 + 10 = 41.
    const u32 total = p.head + 2 + static_cast<u32>(s) + 2 + n;
    auto *f = static_cast<u8 *>(Malloc(total));
    if (f == nullptr) {
        PR_ERR("Malloc err");
        return OPRT_MALLOC_FAILED;
    }
    memset(f, 0, total);
    memcpy(f, head, p.head);
    // The caller's addresses go into the copy, so the shared template keeps its defaults for the
    // next frame.
    if (dst != nullptr) {
        memcpy(f + 4, dst, 6);
    }
    if (src != nullptr) {
        memcpy(f + 10, src, 6);
    }
    // The SSID element is written even without an SSID, then with length 0, so the vendor element
    // always follows one.
    u8 *at = f + p.head;
    *at++ = 0x00;
    *at++ = static_cast<u8>(s);
    if (s > 0) {
        memcpy(at, ssid, s);
    }
    at += s;
    *at++ = 0xDD;
    *at++ = static_cast<u8>(n);
    // The payload starts right after the length byte, so its own first three bytes stand where a
    // vendor element carries its OUI.
    memcpy(at, payload, n);
    *out = f;
    *len = total;
    return OPRT_OK;
}

int send_probe(const Probe &p, bool request, const u8 *payload, u32 n, const char *ssid, const u8 *src,
               const u8 *dst)
{
    u8 *frame = nullptr;
    u32 len = 0;
    // The builder's distinct error codes all become -1 here, and on failure there is no frame to
    // free.
    if (build_probe(p, payload, n, ssid, src, dst, &frame, &len) != 0) {
        if (request) {
            PR_ERR("get buf err!");
        }
        return -1;
    }
    const i32 rc = vexo_hal_wifi_send_mgnt(frame, len);
    // Freed before the result is looked at, so both outcomes release the frame.
    Free(frame);
    if (rc != 0) {
        if (request) {
            PR_ERR("send err!");
        }
        return -1;
    }
    return 0;
}

// Writes the low bytes of v, highest first, and returns the position after them: 0x013A in 2 bytes
// becomes 01 3A.
u8 *put_be(u8 *at, u64 v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i) {
        *at++ = static_cast<u8>(v >> (8 * i));
    }
    return at;
}

// The length comes from the array type, so changing a table's size moves everything written after
// it without further edits.
template <size_t N>
u8 *put(u8 *at, const u8 (&bytes)[N])
{
    memcpy(at, bytes, N);
    return at + N;
}

constexpr u8 kRates[] = {0x01, 0x08, 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24};
constexpr u8 kTim[] = {0x05, 0x04, 0x00, 0x01, 0x00, 0x00};
constexpr u8 kErp[] = {0x2A, 0x01, 0x00};
constexpr u8 kExtRates[] = {0x32, 0x04, 0x30, 0x48, 0x60, 0x6C};
// Only the start of the element. Its length byte 0x1A promises 26 bytes: 4 are here and the beacon
// skips 22 more in its zeroed buffer. kHtInfoHead works likewise, with 1 + 21 = 22 for 0x16.
constexpr u8 kHtCapHead[] = {0x2D, 0x1A, 0x20, 0x00, 0x01, 0xFF};
constexpr u8 kHtInfoHead[] = {0x3D, 0x16, 0x05};
constexpr u8 kVendorWmm[] = {0xDD, 0x18, 0x00, 0x50, 0xF2, 0x02, 0x01, 0x01, 0x00, 0x00, 0x03, 0xA4, 0x00,
                             0x00, 0x27, 0xA4, 0x00, 0x00, 0x42, 0x43, 0x5E, 0x00, 0x62, 0x32, 0x2F, 0x00};
constexpr u8 kVendorWps[] = {0xDD, 0x0E, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A,
                             0x00, 0x01, 0x20, 0x10, 0x44, 0x00, 0x01, 0x02};
constexpr u8 kVendorRadio[] = {0xDD, 0x06, 0x00, 0xE0, 0x4C, 0x02, 0x01, 0x10};

}  // namespace

extern "C" {

VEXO_API int vx_wf_send_probe_request_mgnt(const u8 *payload, u32 n, const char *ssid, const u8 *src_mac,
                                           const u8 *dst_mac)
{
    return send_probe(Probe{probe_request_head, kProbeRequestHead, 0x40, hal_station_mac}, true, payload, n, ssid,
                      src_mac, dst_mac);
}

VEXO_API int vx_wf_send_probe_response_mgnt(const u8 *payload, u32 n, const char *ssid, const u8 *src_mac,
                                            const u8 *dst_mac)
{
    return send_probe(Probe{probe_response_head, kProbeResponseHead, 0x50, wf_get_mac}, false, payload, n, ssid,
                      src_mac, dst_mac);
}

VEXO_API int vx_wf_send_beacon(const char *ssid, u8 channel, const u8 *bssid, const u8 *payload, u32 n)
{
    const size_t s = ssid == nullptr ? 0 : strlen(ssid);
    // A NULL payload is accepted only with n of 0, which leaves the last vendor element out.
    if (s > kMaxSsid || n > kMaxElement || (n > 0 && payload == nullptr)) {
        return -1;
    }
    auto *f = static_cast<u8 *>(Malloc(kBeaconBuf));
    if (f == nullptr) {
        return -1;
    }
    memset(f, 0, kBeaconBuf);
    u8 *at = f;
    // Gives the bytes 80 00; the leading 0x80 is what wf_sniffer_cb recognises a beacon by.
    at = put_be(at, 0x8000, 2);
    at = put_be(at, 0x013A, 2);
    memset(at, 0xFF, 6);
    at += 6;
    // A beacon's source and BSSID are the same address, so it is written twice; without one both
    // stay zero.
    if (bssid != nullptr) {
        memcpy(at, bssid, 6);
        memcpy(at + 6, bssid, 6);
    }
    at += 12;
    const u32 seq = beacon_counter.fetch_add(1, std::memory_order_relaxed);
    // The sequence number has 12 bits and sits above a 4-bit fragment number, hence the modulo and
    // the factor 16. Count 4097 gives 1, then 16, sent as 00 10.
    at = put_be(at, static_cast<u64>(seq % 4096) * 16, 2);
    // Milliseconds become microseconds, the unit of the beacon timestamp.
    at = put_be(at, uni_time_get_posix_ms() * 1000, 8);
    at = put_be(at, 0x0064, 2);
    at = put_be(at, 0x0021, 2);
    *at++ = 0x00;
    *at++ = static_cast<u8>(s);
    // The empty text keeps a null pointer out of memcpy, even for a length of 0.
    memcpy(at, ssid == nullptr ? "" : ssid, s);
    at += s;
    at = put(at, kRates);
    *at++ = 0x03;
    *at++ = 0x01;
    *at++ = channel;
    at = put(at, kTim);
    at = put(at, kErp);
    at = put(at, kExtRates);
    at = put(at, kHtCapHead);
    at += 22;
    at = put(at, kHtInfoHead);
    at += 21;
    at = put(at, kVendorWmm);
    at = put(at, kVendorWps);
    at = put(at, kVendorRadio);
    if (n > 0) {
        *at++ = 0xDD;
        *at++ = static_cast<u8>(n);
        memcpy(at, payload, n);
        at += n;
    }
    const i32 rc = vexo_hal_wifi_send_mgnt(f, static_cast<u32>(at - f));
    Free(f);
    // Only a negative result counts as a refusal here, whereas send_probe treats every nonzero
    // result as one.
    return rc < 0 ? -1 : 0;
}

VEXO_API int vx_wf_register_recv_mgnt_callback(bool enable, mgnt_recv_cb cb)
{
    return vexo_hal_wifi_register_recv_mgnt_callback(enable, cb);
}

}  // extern "C"
