// The fake Wi-Fi table (kind 10).
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "fake_host_tables.h"

namespace vexo_test {
namespace {

FakeWifi &fake() { return FakeWifi::instance(); }

std::mutex g_hook_mu;
std::condition_variable g_hook_idle;
int g_hook_calls = 0;  // calls under way, made outside the lock
std::function<void(const u8 *, u32)> g_send_hook;

i64 num(u64 v) { return static_cast<i64>(v); }

// Guards the two-element ip and mac arrays. A call with another interface is still recorded and
// returns its scripted result, but touches no state.
bool valid_if(wifi_if_e wf) { return wf <= WF_AP; }

// Gives the caller a new array to hand back through release_ap. At least one zeroed element is
// allocated, so an empty scan still yields an entry that can be read and an array to release.
wifi_ap_info_s *copy_aps(const std::vector<wifi_ap_info_s> &aps)
{
    auto *out = new wifi_ap_info_s[aps.empty() ? 1 : aps.size()]();
    std::copy(aps.begin(), aps.end(), out);
    return out;
}

i32 all_ap_scan(wifi_ap_info_s **ap_ary, u32 *num_out)
{
    return fake().answer({"all_ap_scan"}, [&](WifiState &s) {
        if (ap_ary != nullptr && num_out != nullptr) {
            *ap_ary = copy_aps(s.aps);
            *num_out = static_cast<u32>(s.aps.size());
            ++s.scans_outstanding;
        }
    });
}

i32 assign_ap_scan(const char *ssid, wifi_ap_info_s **ap)
{
    // Separates a successful answer that found an access point from one that matched nothing.
    bool found = false;
    const i32 r = fake().answer({"assign_ap_scan", {}, {text_arg(ssid)}}, [&](WifiState &s) {
        auto it = std::find_if(s.aps.begin(), s.aps.end(), [&](const wifi_ap_info_s &a) {
            // The first entry with an equal name wins; a null name matches none.
            return ssid != nullptr && std::strcmp(a.ssid, ssid) == 0;
        });
        if (it != s.aps.end() && ap != nullptr) {
            *ap = copy_aps({*it});
            // The single entry is also an array allocation, so release_ap can use delete[] for
            // both kinds of scan.
            ++s.scans_outstanding;
            found = true;
        }
    });
    // A scripted error is passed through unchanged; a scripted success without a match, or without
    // an output to fill, becomes -1.
    return r == 0 && !found ? -1 : r;
}

i32 release_ap(wifi_ap_info_s *ap)
{
    return fake().answer({"release_ap"}, [&](WifiState &s) {
        // Memory is freed and the count lowered only when the call succeeds. Two scans and one
        // successful release leave scans_outstanding at 1, which lets a test detect an array that
        // was not given back.
        if (ap != nullptr) {
            delete[] ap;
            --s.scans_outstanding;
        }
    });
}

i32 set_cur_channel(u8 chan)
{
    return fake().answer({"set_cur_channel", {chan}}, [&](WifiState &s) { s.channel = chan; });
}

i32 get_cur_channel(u8 *chan)
{
    return fake().answer({"get_cur_channel"}, [&](WifiState &s) { put(chan, s.channel); });
}

i32 sniffer_set(bool en, sniffer_cb cb)
{
    // Switching off clears the stored callback even if one is passed.
    return fake().answer({"sniffer_set", {en}}, [&](WifiState &s) { s.sniffer = en ? cb : nullptr; });
}

i32 get_ip(wifi_if_e wf, nw_ip_s *ip)
{
    return fake().answer({"get_ip", {num(wf)}}, [&](WifiState &s) {
        if (ip != nullptr && valid_if(wf)) {
            *ip = s.ip[wf];
        }
    });
}

i32 set_mac(wifi_if_e wf, const nw_mac_s *mac)
{
    // The address bytes go into the record even when the call is refused; only a success changes
    // the state that get_mac reads.
    return fake().answer({"set_mac", {num(wf)}, {}, bytes_of(mac)}, [&](WifiState &s) {
        if (mac != nullptr && valid_if(wf)) {
            s.mac[wf] = *mac;
        }
    });
}

i32 get_mac(wifi_if_e wf, nw_mac_s *mac)
{
    return fake().answer({"get_mac", {num(wf)}}, [&](WifiState &s) {
        if (mac != nullptr && valid_if(wf)) {
            *mac = s.mac[wf];
        }
    });
}

i32 set_work_mode(wifi_work_mode_e mode)
{
    return fake().answer({"set_work_mode", {num(mode)}}, [&](WifiState &s) { s.mode = mode; });
}

i32 get_work_mode(wifi_work_mode_e *mode)
{
    return fake().answer({"get_work_mode"}, [&](WifiState &s) { put(mode, s.mode); });
}

i32 ap_start(const wifi_ap_cfg_s *cfg) { return fake().answer({"ap_start", {}, {}, bytes_of(cfg)}); }

i32 ap_stop() { return fake().answer({"ap_stop"}); }

i32 get_connected_ap_info_v2(void **info)
{
    // Success comes with a null pointer, so callers see that no saved connection information is
    // available.
    return fake().answer({"get_connected_ap_info_v2"}, [&](WifiState &) { put(info, static_cast<void *>(nullptr)); });
}

i32 fast_station_connect_v2(const void *) { return fake().answer({"fast_station_connect_v2"}); }

i32 station_connect(const char *ssid, const char *passwd)
{
    return fake().answer({"station_connect", {}, {text_arg(ssid), text_arg(passwd)}});
}

i32 station_disconnect() { return fake().answer({"station_disconnect"}); }

i32 station_get_conn_ap_rssi(s8 *rssi)
{
    return fake().answer({"station_get_conn_ap_rssi"}, [&](WifiState &s) { put(rssi, s.rssi); });
}

i32 get_bssid(u8 *mac)
{
    return fake().answer({"get_bssid"}, [&](WifiState &s) {
        if (mac != nullptr) {
            std::memcpy(mac, s.bssid, sizeof(s.bssid));
        }
    });
}

i32 station_get_status(wifi_station_stat_e *stat)
{
    return fake().answer({"station_get_status"}, [&](WifiState &s) { put(stat, s.station); });
}

i32 set_country_code(u32 code)
{
    return fake().answer({"set_country_code", {code}}, [&](WifiState &s) { s.country = code; });
}

i32 send_mgnt(const u8 *buf, u32 len)
{
    // Records the frame first, then offers it to the hook. The record takes this copy, while the
    // hook gets the caller's own buffer and must copy whatever it keeps.
    std::vector<u8> frame;
    if (buf != nullptr) {
        frame.assign(buf, buf + len);
    }
    const i32 rc = fake().answer({"send_mgnt", {len}, {}, std::move(frame)});
    std::function<void(const u8 *, u32)> hook;
    {
        std::lock_guard<std::mutex> lock(g_hook_mu);
        // Taking the hook and raising the count under one lock means fake_wifi_set_send_hook
        // either sees this call and waits for it, or has already replaced the hook.
        hook = g_send_hook;
        g_hook_calls += hook ? 1 : 0;
    }
    if (!hook) {
        return rc;
    }
    if (rc == 0 && buf != nullptr) {
        // Runs without the lock, so a hook may itself send a frame. It must not replace the hook
        // from here: that would wait for the count to reach 0 while this very call holds it at 1
        // or more.
        hook(buf, len);
    }
    {
        std::lock_guard<std::mutex> lock(g_hook_mu);
        // Lowered for refused frames too, since the count was raised whenever a hook was present.
        --g_hook_calls;
    }
    g_hook_idle.notify_all();
    return rc;
}

i32 register_recv_mgnt_callback(bool enable, mgnt_recv_cb cb)
{
    return fake().answer({"register_recv_mgnt_callback", {enable}},
                         [&](WifiState &s) { s.mgnt = enable ? cb : nullptr; });
}

i32 set_lp_mode(bool en, u8 dtim) { return fake().answer({"set_lp_mode", {en, dtim}}); }

bool rf_calibrated()
{
    // The slot returns no error code, so a scripted failure reads as not calibrated.
    bool calibrated = false;
    fake().answer({"rf_calibrated"}, [&](WifiState &s) { calibrated = s.rf_calibrated; });
    return calibrated;
}

// Filled by position, so the order must match the fields of os_wifi_intf_s.
constexpr os_wifi_intf_s kTable = {
    all_ap_scan,      assign_ap_scan,     release_ap,
    set_cur_channel,  get_cur_channel,    sniffer_set,
    get_ip,           set_mac,            get_mac,
    set_work_mode,    get_work_mode,      ap_start,
    ap_stop,          get_connected_ap_info_v2, fast_station_connect_v2,
    station_connect,  station_disconnect, station_get_conn_ap_rssi,
    get_bssid,        station_get_status, set_country_code,
    send_mgnt,        register_recv_mgnt_callback, set_lp_mode,
    rf_calibrated,
};

}  // namespace

void fake_wifi_station(const u8 mac[6], u8 channel)
{
    auto &wifi = FakeWifi::instance();
    wifi.reset();
    // Edits a copy of the freshly reset state and stores it back whole, then installs last, so the
    // library never sees the table with a half-prepared station.
    WifiState st = wifi.state();
    memcpy(st.mac[0].mac, mac, 6);
    st.station = WSS_GOT_IP;
    st.channel = channel;
    wifi.set_state(st);
    wifi.install();
}

void fake_wifi_set_send_hook(std::function<void(const u8 *frame, u32 len)> hook)
{
    std::unique_lock<std::mutex> lock(g_hook_mu);
    // Calls already running keep their own copy of the old hook. Calls that begin during the wait
    // use the new one but are counted as well, so steady traffic can lengthen the wait.
    g_send_hook = std::move(hook);
    // A call that took the old hook may still be in it: what the old hook
    // points at must outlive that call.
    g_hook_idle.wait(lock, [] { return g_hook_calls == 0; });
}

template <>
FakeWifi &FakeWifi::instance()
{
    // Built on first use, so no start-up order between source files matters.
    static FakeWifi fake(&kTable);
    return fake;
}

}  // namespace vexo_test
