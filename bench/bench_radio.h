// A radio table for the pairing benchmarks: station MAC 02:11:22:33:44:55,
// any work mode, and a scan that finds three access points on channels 1, 6
// and 11. A benchmark fills the slots it measures or drives itself.
#pragma once

#include "bench_calls.h"
#include "sys_timer.h"
#include "uni_base.h"
#include "uni_log.h"
#include "uni_module.h"
#include "vexo_os_adapt_linux.h"
#include "vexo_os_intf.h"

namespace bench
{

inline i32 radio_set_work_mode(wifi_work_mode_e)
{
    return 0;
}

inline i32 radio_get_mac(wifi_if_e, nw_mac_s *mac)
{
    *mac = nw_mac_s{{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}};
    return 0;
}

inline i32 radio_all_ap_scan(wifi_ap_info_s **aps, u32 *n)
{
    auto *a = static_cast<wifi_ap_info_s *>(vexo_os_adapt_system_malloc(3 * sizeof(wifi_ap_info_s)));
    for (u8 i = 0; i < 3; ++i) {
        a[i] = wifi_ap_info_s{};
        a[i].channel = static_cast<u8>(1 + 5 * i);
        a[i].bssid[0] = 0x0A;
        a[i].bssid[5] = static_cast<u8>(i + 1);
    }
    *aps = a;
    *n = 3;
    return 0;
}

inline i32 radio_release_ap(wifi_ap_info_s *aps)
{
    vexo_os_adapt_system_free(aps);
    return 0;
}

inline os_wifi_intf_s radio_base()
{
    os_wifi_intf_s t{};
    t.all_ap_scan = radio_all_ap_scan;
    t.release_ap = radio_release_ap;
    t.get_mac = radio_get_mac;
    t.set_work_mode = radio_set_work_mode;
    return t;
}

// The runtime with allocations counted, the log at NOTICE, this radio table,
// "cmmod" and the system timers; false when they do not start.
inline bool start_radio_runtime(os_wifi_intf_s *radio)
{
    count_allocations();
    vexo_base_utilities_init(nullptr, nullptr);
    SetLogManageAttr(LOG_LEVEL_NOTICE);
    vexo_os_adapt_reg_intf(INTF_WIFI, radio);
    vexo_os_wifi_intf_init();
    return cmmod_init() == 0 && system_timer_init() == 0;
}

}  // namespace bench
