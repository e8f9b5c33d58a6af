// A DP control that the DP engine cannot take (here: it never started) is
// answered, so that the app does not wait in vain.
#include <gtest/gtest.h>
#include <string.h>

#include "com_protocol.h"
#include "gw_intf.h"
#include "gw_protocol_cfg.h"
#include "lan_client.h"
#include "lan_pro_cntl.h"
#include "runtime_env.h"
#include "sys_timer.h"
#include "uni_module.h"
#include "uni_time.h"
#include "vexo_settings.h"
#include "wait_until.h"

namespace
{

// Registering during static initialisation puts the environment in place before the tests run.
// GoogleTest takes ownership of the pointer, so nothing here may delete it.
const auto *const g_env = ::testing::AddGlobalTestEnvironment(new vexo_test::RuntimeEnv(false));

TEST(LanNoEngine, UnpostedDpControlAnsweredInnerProcessFailed)
{
    ASSERT_EQ(system_timer_init(), 0);
    ASSERT_EQ(cmmod_init(), 0);
    gw_desc_if_s di{};
    strcpy(di.lpv, "3.3");
    gw_cntl_set_desc_if(&di);
    gw_actv_if_s ai{};
    strcpy(ai.lckey, "fedcba9876543210");
    gw_cntl_set_actv_if(&ai);
    gw_cntl_set_wsm_stat(GW_WSM_ACTIVATED);
    com_protocol_set_cfg_reader(vexo_test::gw_read_protocol_cfg);
    gw_nw_status_set_override(2);
    ASSERT_EQ(vexo_settings_set("lan.select_timeout_ms", "100"), 0);
    ASSERT_EQ(lan_pro_cntl_init(0), 0);
    const auto key = lan_client::text_key("fedcba9876543210");
    lan_client::GwFrame f;
    // The server may not be listening yet, so an attempt that fails is repeated with a new
    // connection and a newly read time. The frame of the successful attempt stays in f.
    ASSERT_TRUE(vexo_test::wait_until([&] {
        lan_client::Client c;
        return c.connected() &&
               c.send(lan_client::app_frame(31, 13, lan_client::pack_v33(key, 1, 2, lan_client::with_time(R"({"dps":{"1":true}})", uni_time_get_posix())))) &&
               c.recv_frame(&f);
    }));
    EXPECT_EQ(f.num, 31u);
    EXPECT_EQ(f.ret, 1u);
    lan_client::Bytes p = lan_client::decrypt(key, f.payload);
    ASSERT_FALSE(p.empty());
    // The last decrypted byte counts the padding: a 12 there cuts 32 bytes to the 20 of the
    // expected text. The check for an empty text must come first, because back() needs a byte.
    p.resize(p.size() - p.back());
    EXPECT_EQ(std::string(p.begin(), p.end()), "inner process failed");
    lan_pro_cntl_exit();
    EXPECT_TRUE(vexo_test::wait_until([] { return lan_pro_cntl_is_running() == 0; }));
}

}  // namespace
