// The registry: what the host may register, when it takes effect, and what
// the dispatch functions hand to the slots.
#include <gtest/gtest.h>

#include <vector>

#include "fake_host_tables.h"
#include "platform_tables.h"
#include "vexo_hal.h"

namespace {

using vexo_test::FakeWifi;
using vexo_test::FakeWired;

TEST(Registry, DefaultsBeforeInit)
{
    // No table is cached before the registry's initialisation. Emptying
    // every entry and cached pointer brings that state back when another
    // test in this process ran the initialisation first.
    for (u32 kind = 0; kind < INTF_MAX; ++kind) {
        vexo_test::install_table(kind, nullptr);
    }
    // Without a table each function answers with a default that fits its return type: -256 for a
    // status, null for memory, all ones for an address.
    EXPECT_EQ(vexo_hal_mutex_lock(nullptr), -256);
    EXPECT_EQ(vexo_hal_system_malloc(8), nullptr);
    EXPECT_EQ(vexo_hal_net_str2addr("1.2.3.4"), 0xFFFFFFFFu);
    // The tick count is unsigned, so the -256 appears as 2^64 - 256, a huge time and not a
    // negative number.
    EXPECT_EQ(vexo_hal_get_systemtickcount(), static_cast<u64>(-256));
    EXPECT_TRUE(vexo_hal_wifi_rf_calibrated());
    EXPECT_EQ(vexo_hal_system_get_rst_info(), 255);
    for (u32 kind = 0; kind < INTF_MAX; ++kind) {
        // Puts the tables back; the other tests in this process need them.
        vexo_test::restore_table(kind);
    }
}

TEST(Registry, KindsAboveFourteenAreRefused)
{
    static const os_wired_intf_s table{};
    // 15 is the first number past the valid kinds. Its code, -200, differs from the -256 of a
    // missing table.
    for (const u32 kind : {15u, 16u, 0xFFFFFFFFu}) {
        EXPECT_EQ(vexo_os_adapt_reg_intf(kind, const_cast<os_wired_intf_s *>(&table)), -200) << kind;
        EXPECT_EQ(vexo_os_adapter_get_intf(kind), nullptr) << kind;
    }
    EXPECT_EQ(vexo_os_adapt_reg_intf(INTF_WIRED, const_cast<os_wired_intf_s *>(&table)), 0);
    // The registry keeps the pointer and does not copy the table, so a registered table must
    // outlive its use; hence the static.
    EXPECT_EQ(vexo_os_adapter_get_intf(INTF_WIRED), &table);
    vexo_test::restore_table(INTF_WIRED);
}

TEST(Registry, HostTableTakesEffectAtTheNextInit)
{
    // The initialisation has to have run already, so that the -256 below comes from a cached
    // pointer that is still empty and not from a registry that never started.
    vexo_test::ensure_platform();
    vexo_test::restore_table(INTF_WIFI);
    FakeWifi &wifi = FakeWifi::instance();
    wifi.reset();

    vexo_os_adapt_reg_intf(INTF_WIFI, const_cast<os_wifi_intf_s *>(&wifi.table()));
    EXPECT_EQ(vexo_hal_wifi_station_connect("home", "secret"), -256);
    EXPECT_EQ(wifi.count("station_connect"), 0u);

    // Calling it again is allowed and is what carries the registered entries over to the dispatch
    // functions.
    ASSERT_EQ(vexo_os_intf_init(), 0);
    EXPECT_EQ(vexo_hal_wifi_station_connect("home", "secret"), 0);
    ASSERT_EQ(wifi.count("station_connect"), 1u);
    EXPECT_EQ(wifi.calls("station_connect")[0].texts, (std::vector<std::string>{"home", "secret"}));

    // Emptying the entry is likewise seen only after the next init.
    vexo_os_adapt_reg_intf(INTF_WIFI, nullptr);
    EXPECT_EQ(vexo_hal_wifi_station_connect("home", "secret"), 0);
    vexo_os_intf_init();
    EXPECT_EQ(vexo_hal_wifi_station_connect("home", "secret"), -256);
}

TEST(Registry, LinuxKindsCannotBeReplacedByTheHost)
{
    // A mutex table with every slot empty, and a block that is no table at all. Neither may still
    // be in its entry after the initialisation.
    static const os_mutex_intf_s no_mutex{};
    static const char foreign[64] = {};
    for (u32 kind = INTF_MEMORY; kind <= INTF_SYSTEM; ++kind) {
        vexo_os_adapt_reg_intf(kind, const_cast<char *>(foreign));
    }
    vexo_os_adapt_reg_intf(INTF_MUTEX, const_cast<os_mutex_intf_s *>(&no_mutex));
    ASSERT_EQ(vexo_os_intf_init(), 0);
    for (u32 kind = INTF_MEMORY; kind <= INTF_SYSTEM; ++kind) {
        EXPECT_NE(vexo_os_adapter_get_intf(kind), nullptr) << kind;
        EXPECT_NE(vexo_os_adapter_get_intf(kind), foreign) << kind;
    }
    // A full cycle through the dispatch functions shows that working slots are behind them, which
    // a non-null entry alone does not.
    mutex_handle m = nullptr;
    ASSERT_EQ(vexo_hal_mutex_create_init(&m), 0);
    EXPECT_EQ(vexo_hal_mutex_lock(m), 0);
    EXPECT_EQ(vexo_hal_mutex_unlock(m), 0);
    EXPECT_EQ(vexo_hal_mutex_release(m), 0);
}

// Narrow parameters reach the slot as they are, wide ones in full.
TEST(Registry, ArgumentsReachTheSlotUnchanged)
{
    vexo_test::ensure_platform();
    FakeWifi &wifi = FakeWifi::instance();
    wifi.reset();
    wifi.install();

    // 300 is more than 8 bits hold: a length narrowed on the way would arrive as 44.
    std::vector<u8> frame(300);
    for (size_t i = 0; i < frame.size(); ++i) {
        frame[i] = static_cast<u8>(i);
    }
    EXPECT_EQ(vexo_hal_wifi_send_mgnt(frame.data(), static_cast<u32>(frame.size())), 0);
    // 200 does not fit a signed 8-bit value, where it would turn into -56.
    EXPECT_EQ(vexo_hal_wifi_set_cur_channel(200), 0);
    EXPECT_EQ(vexo_hal_set_wifi_lp_mode(true, 3), 0);

    const auto sent = wifi.calls("send_mgnt");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].nums[0], 300);
    EXPECT_EQ(sent[0].bytes, frame);
    EXPECT_EQ(wifi.calls("set_cur_channel")[0].nums, (std::vector<i64>{200}));
    EXPECT_EQ(wifi.calls("set_lp_mode")[0].nums, (std::vector<i64>{1, 3}));

    // A scripted failure comes back unchanged.
    wifi.queue_results("station_connect", {-7});
    EXPECT_EQ(vexo_hal_wifi_station_connect("a", "b"), -7);
    // The scripted -7 serves one call only; after it the fake succeeds again.
    EXPECT_EQ(vexo_hal_wifi_station_connect("a", "b"), 0);
    wifi.uninstall();
}

TEST(Registry, NegativeFdIssetResultReadsAsNotSet)
{
    static os_network_intf_s net{};
    // The slot's -1 would count as true in a plain condition, so the dispatch function must turn
    // it into 0.
    net.fd_isset = [](i32, unw_fd_set_s *) -> i32 { return -1; };
    // Only fd_isset is filled in this table, so nothing else may use the network until the restore
    // below.
    vexo_test::install_table(INTF_NETWORK, &net);
    unw_fd_set_s set{};
    EXPECT_EQ(vexo_hal_net_fd_isset(3, &set), 0);
    vexo_test::restore_table(INTF_NETWORK);
}

}  // namespace
