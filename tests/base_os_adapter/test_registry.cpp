// The registry and the dispatch defaults.
#include <gtest/gtest.h>

#include "vexo_hal.h"

namespace {

TEST(Registry, DefaultsBeforeInit)
{
    // No table is cached before the registry's initialisation.
    EXPECT_EQ(vexo_hal_mutex_lock(nullptr), -256);
    EXPECT_EQ(vexo_hal_system_malloc(8), nullptr);
    EXPECT_EQ(vexo_hal_net_str2addr("1.2.3.4"), 0xFFFFFFFFu);
    EXPECT_EQ(vexo_hal_get_systemtickcount(), static_cast<u64>(-256));
    EXPECT_TRUE(vexo_hal_wifi_rf_calibrated());
    EXPECT_EQ(vexo_hal_system_get_rst_info(), 255);
}

}  // namespace
