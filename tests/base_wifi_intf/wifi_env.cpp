/*
 * Gives each caller a freshly reset Wi-Fi fake over a runtime started once per process, with the
 * system table replaced by a copy whose CPU low-power entry records its argument in a
 * mutex-guarded list.
 */
#include "wifi_env.h"

#include <cstring>
#include <mutex>

#include "platform_tables.h"
#include "runtime_base.h"
#include "uni_module.h"

namespace vexo_test
{
namespace
{
std::mutex mu;
std::vector<bool> cpu_calls;
os_system_intf_s system_copy;

i32 record_cpu_lp(bool en, u32)
{
    std::lock_guard<std::mutex> lock(mu);
    cpu_calls.push_back(en);
    return 0;
}
}  // namespace

FakeWifi &fresh_wifi()
{
    static std::once_flag once;
    std::call_once(once, [] {
        start_runtime_base();
        (void)cmmod_init();
        // Copying the whole table first keeps the entries other than set_cpu_lp_mode as they were.
        system_copy = *static_cast<const os_system_intf_s *>(vexo_os_adapter_get_intf(INTF_SYSTEM));
        system_copy.set_cpu_lp_mode = record_cpu_lp;
        install_table(INTF_SYSTEM, &system_copy);
    });
    auto &wifi = FakeWifi::instance();
    wifi.reset();
    wifi.install();
    forget_cpu_lp_calls();
    return wifi;
}

std::vector<bool> cpu_lp_calls()
{
    std::lock_guard<std::mutex> lock(mu);
    return cpu_calls;
}

void forget_cpu_lp_calls()
{
    std::lock_guard<std::mutex> lock(mu);
    cpu_calls.clear();
}

std::vector<u8> captured_beacon(const char *ssid, const u8 bssid[6])
{
    // The 36 bytes are a 24-byte header plus the 12 fixed ones; SSID "abc" then adds 00, 03 and
    // three letters, 41 bytes in all.
    std::vector<u8> f(36, 0);
    f[0] = 0x80;
    std::memset(&f[4], 0xFF, 6);
    std::memcpy(&f[10], bssid, 6);
    std::memcpy(&f[16], bssid, 6);
    f.push_back(0x00);
    f.push_back(static_cast<u8>(std::strlen(ssid)));
    f.insert(f.end(), ssid, ssid + std::strlen(ssid));
    return f;
}

}  // namespace vexo_test
