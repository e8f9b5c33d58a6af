// The fake wired-network table (kind 14).
#include "fake_host_tables.h"

namespace vexo_test {
namespace {

FakeWired &fake() { return FakeWired::instance(); }

i32 get_ip(nw_ip_s *ip)
{
    return fake().answer({"get_ip"}, [&](WiredState &s) { put(ip, s.ip); });
}

i32 get_mac(nw_mac_s *mac)
{
    return fake().answer({"get_mac"}, [&](WiredState &s) { put(mac, s.mac); });
}

i32 set_mac(const nw_mac_s *mac)
{
    // A null mac is recorded as zero bytes by bytes_of, so the record alone can't tell it from an
    // all-zero address. The state keeps its old address in that case.
    return fake().answer({"set_mac", {}, {}, bytes_of(mac)}, [&](WiredState &s) {
        if (mac != nullptr) {
            s.mac = *mac;
        }
    });
}

i32 wifi_set_station_connect(const char *ssid, const char *passwd)
{
    // Nothing to write back: the call is recorded with both texts, and the caller gets the
    // scripted result.
    return fake().answer({"wifi_set_station_connect", {}, {text_arg(ssid), text_arg(passwd)}});
}

i32 wifi_station_get_conn_ap_rssi(s8 *rssi)
{
    return fake().answer({"wifi_station_get_conn_ap_rssi"}, [&](WiredState &s) { put(rssi, s.rssi); });
}

i32 get_nw_stat(u32 *stat)
{
    return fake().answer({"get_nw_stat"}, [&](WiredState &s) { put(stat, s.nw_stat); });
}

i32 if_connect_internet(bool *status)
{
    return fake().answer({"if_connect_internet"}, [&](WiredState &s) { put(status, s.internet); });
}

bool wifi_need_cfg()
{
    // The slot returns a bool, so a scripted failure can't be passed on as a code. It shows as
    // false, because the state is then not read.
    bool need = false;
    fake().answer({"wifi_need_cfg"}, [&](WiredState &s) { need = s.need_wifi_cfg; });
    return need;
}

bool station_conn()
{
    bool up = false;
    fake().answer({"station_conn"}, [&](WiredState &s) { up = s.station_conn; });
    return up;
}

// The slots are filled by position, so this order must follow the members of os_wired_intf_s.
constexpr os_wired_intf_s kTable = {
    get_ip,      get_mac,         set_mac,         wifi_set_station_connect, wifi_station_get_conn_ap_rssi,
    get_nw_stat, if_connect_internet, wifi_need_cfg, station_conn,
};

}  // namespace

template <>
FakeWired &FakeWired::instance()
{
    static FakeWired fake(&kTable);
    return fake;
}

}  // namespace vexo_test
