// Fake host tables for the kinds only a host supplies: Wi-Fi (10), storage
// (12), OTA (13) and wired (14). Each records every call with its arguments
// (slot names are the table's field names), returns the result the test
// scripted (0 by default) and, on success, answers outputs from a state the
// test sets. One instance per kind, since the tables carry no context.
//
//   auto &wifi = FakeWifi::instance();
//   wifi.reset();
//   wifi.queue_results("station_connect", {-1});   // first attempt fails
//   wifi.install();
//   ... EXPECT_EQ(wifi.calls("station_connect")[0].texts[0], "home");
#pragma once

#include <functional>
#include <vector>

#include "host_fake.h"

namespace vexo_test {

// ---- Wi-Fi -----------------------------------------------------------------

struct WifiState {
    std::vector<wifi_ap_info_s> aps;  // all_ap_scan gives these; assign_ap_scan the one named
    nw_ip_s ip[2]{};                  // by wifi_if_e
    nw_mac_s mac[2]{};
    wifi_work_mode_e mode = WWM_STATION;
    u8 channel = 1;
    wifi_station_stat_e station = WSS_IDLE;
    s8 rssi = -50;
    u8 bssid[6]{};
    bool rf_calibrated = true;
    u32 country = 0;
    // What the library handed over, for the test to drive.
    sniffer_cb sniffer = nullptr;   // while the sniffer is on
    mgnt_recv_cb mgnt = nullptr;    // while registered
    int scans_outstanding = 0;      // scan arrays given and not yet released
};

using FakeWifi = HostFake<WifiState, os_wifi_intf_s, INTF_WIFI>;
template <>
FakeWifi &FakeWifi::instance();

// Sees every management frame the library sent successfully, after the call
// was recorded (a frame relay hands them on); an empty hook removes it.
// Returns once no call of the hook it replaces is under way.
void fake_wifi_set_send_hook(std::function<void(const u8 *frame, u32 len)> hook);

// Resets the fake radio to a station with its address on the router
// (WSS_GOT_IP), station MAC mac, on channel, and installs it.
void fake_wifi_station(const u8 mac[6], u8 channel);

// ---- storage ---------------------------------------------------------------

// A recording table, not a flash: reads give read_fill, writes are recorded.
struct StorageState {
    u8 read_fill = 0xFF;
    flash_storage_desc_s *storage_desc = nullptr;
    uf_area_desc_s *uf_desc = nullptr;
};

using FakeStorage = HostFake<StorageState, os_storage_intf_s, INTF_STORAGE>;
template <>
FakeStorage &FakeStorage::instance();

// ---- OTA -------------------------------------------------------------------

struct OtaState {
    std::vector<u8> image;  // the pieces accepted since the last start
    u32 remain = 0;         // written to the remainder output of every piece
};

using FakeOta = HostFake<OtaState, os_ota_intf_s, INTF_OTA>;
template <>
FakeOta &FakeOta::instance();

// ---- wired -----------------------------------------------------------------

struct WiredState {
    nw_ip_s ip{};
    nw_mac_s mac{};
    s8 rssi = -50;
    u32 nw_stat = 0;
    bool internet = false;
    bool need_wifi_cfg = false;
    bool station_conn = false;
};

using FakeWired = HostFake<WiredState, os_wired_intf_s, INTF_WIRED>;
template <>
FakeWired &FakeWired::instance();

}  // namespace vexo_test
