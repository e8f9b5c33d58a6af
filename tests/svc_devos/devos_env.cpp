#include "devos_env.h"

#include <gtest/gtest.h>

#include "base_event.h"
#include "fake_clock.h"
#include "gw_cloud_cfg.h"
#include "platform_tables.h"
#include "runtime_base.h"
#include "sys_timer.h"
#include "uni_time_queue.h"
#include "vexo_os_intf.h"
#include "wait_until.h"

namespace devos_env
{

std::atomic<i32> rst_reason{0};
std::atomic<i32> heap_size{1 << 20};
std::atomic<int> resets{0};
std::atomic<int> cpu_lp_holds{0};

namespace
{

std::atomic<int> g_probe{0};
timer_id g_probe_timer = 0;
os_system_intf_s g_system{};

}  // namespace

void start()
{
    static bool once = false;
    if (once) {
        return;
    }
    once = true;
    vexo_test::start_runtime_base();
    // The bus brings the platform registry up on first use, which would put
    // the Linux tables back over the ones below.
    ASSERT_EQ(vx_event_init(), 0);
    vexo_test::fake_clock_install(1000000);
    g_system = *static_cast<const os_system_intf_s *>(vexo_os_adapter_get_intf(INTF_SYSTEM));
    g_system.system_get_rst_info = [] { return rst_reason.load(); };
    g_system.system_getheapsize = [] { return heap_size.load(); };
    g_system.system_reset = [] { ++resets; };
    g_system.set_cpu_lp_mode = [](bool en, u32) {
        cpu_lp_holds += en ? -1 : 1;
        return OPRT_OK;
    };
    vexo_test::install_table(INTF_SYSTEM, &g_system);
    ASSERT_EQ(system_timer_init(), 0);
    // The host allows CPU low power, so the buttons' holds reach the switch.
    vexo_cpu_set_lp_mode(1);
    ASSERT_EQ(sys_add_timer([](timer_id, void *) { ++g_probe; }, nullptr, &g_probe_timer), 0);
}

void advance(u64 ms)
{
    vexo_test::fake_clock_advance(ms);
    const int before = g_probe.load();
    ASSERT_EQ(sys_start_timer(g_probe_timer, 1, TIMER_ONCE), 0);
    vexo_test::fake_clock_advance(1);
    ASSERT_TRUE(vexo_test::wait_until([&] { return g_probe.load() > before; }));
}

}  // namespace devos_env
