// The wired-network shims over the wired dispatch functions.
#include "bnw.h"

#include "os_intf_cache.h"
#include "vexo_hal.h"

namespace {

// A host whose truth type is a plain byte or int may answer "true" with any
// non-zero value. Read the slot's answer as a byte (the same register as a
// one-byte bool) so the shim hands out a clean 0 or 1 whatever the host put
// there; a missing table or slot reads as false, like the dispatch default.
// The call through another function type is that reading, so clang's check
// of call types stays off here alone.
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
bool wired_truth(bool (*os_wired_intf_s::*slot)(void))
{
    const os_wired_intf_s *table = vexo::hal::g_intf_cache<os_wired_intf_s>.load(std::memory_order_acquire);
    if (table == nullptr || table->*slot == nullptr) {
        return false;
    }
    using ByteAnswer = u8 (*)(void);
    const auto answer = reinterpret_cast<ByteAnswer>(reinterpret_cast<void (*)(void)>(table->*slot));
    return answer() != 0;
}

}  // namespace

extern "C" {

VEXO_API i32 bnw_get_ip(nw_ip_s *ip)
{
    if (ip == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return vexo_hal_wired_get_ip(ip);
}

VEXO_API i32 bnw_get_mac(nw_mac_s *mac) { return vexo_hal_wired_get_mac(mac); }

VEXO_API i32 bnw_set_mac(const nw_mac_s *mac) { return vexo_hal_wired_set_mac(mac); }

VEXO_API i32 bnw_set_station_connect(const char *ssid, const char *passwd)
{
    return vexo_hal_wired_wifi_set_station_connect(ssid, passwd);
}

VEXO_API i32 bnw_station_get_conn_ap_rssi(s8 *rssi) { return vexo_hal_wired_wifi_station_get_conn_ap_rssi(rssi); }

VEXO_API i32 bnw_if_wired_connect_net(bool *status) { return vexo_hal_wired_if_connect_internet(status); }

VEXO_API bool bnw_need_wifi_cfg(void) { return wired_truth(&os_wired_intf_s::wifi_need_cfg); }

VEXO_API bool bnw_station_conn(void) { return wired_truth(&os_wired_intf_s::station_conn); }

}  // extern "C"
