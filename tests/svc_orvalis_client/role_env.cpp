/*
 * Sets up the world the pairing client tests run in and records what the client transmits. The
 * timer and then "cmmod" start once per suite; each test resets the fake radio, gives it a MAC and
 * channel 1, hooks its send path and stores the gateway identity. The hook appends frames to sent_
 * under sent_mu_, and a test takes sent_count() as a mark to read only the later ones.
 */
#include "role_env.h"

#include <cstring>

#include "fake_clock.h"
#include "fake_host_tables.h"
#include "gw_intf.h"
#include "runtime_env.h"
#include "sys_timer.h"
#include "timer_steps.h"
#include "uni_module.h"

namespace orv_test
{

namespace
{

const auto *const g_env = ::testing::AddGlobalTestEnvironment(new vexo_test::RuntimeEnv(true));

}  // namespace

void RoleTest::SetUpTestSuite()
{
    ASSERT_EQ(system_timer_init(), 0);
    ASSERT_EQ(cmmod_init(), 0);
}

void RoleTest::SetUp()
{
    auto &wifi = vexo_test::FakeWifi::instance();
    wifi.reset();
    vexo_test::WifiState st = wifi.state();
    memcpy(st.mac[0].mac, kMac, 6);
    st.channel = 1;
    wifi.set_state(st);
    wifi.install();
    vexo_test::fake_wifi_set_send_hook([this](const u8 *f, u32 n) {
        std::lock_guard<std::mutex> lock(sent_mu_);
        sent_.emplace_back(f, f + n);
    });
    gw_base_if_s bi = {};
    strcpy(bi.uuid, kUuid);
    strcpy(bi.auth_key, kAuthKey);
    gw_cntl_set_base_if(&bi);
    gw_desc_if_s di = {};
    strcpy(di.product_key, kPid);
    strcpy(di.id, "dev-orv-1");
    gw_cntl_set_desc_if(&di);
}

void RoleTest::TearDown()
{
    // The hook captures this, so it has to go before the fixture does; a later frame would be
    // written into a destroyed object.
    vexo_test::fake_wifi_set_send_hook({});
}

void RoleTest::settle()
{
    vexo_test::settle_cmmod();
}

void RoleTest::advance(u64 ms, u64 step_ms)
{
    vexo_test::advance_timers(ms, step_ms, vexo_test::fake_clock_advance);
}

std::vector<Bytes> RoleTest::sent_since(size_t from) const
{
    std::lock_guard<std::mutex> lock(sent_mu_);
    return from < sent_.size() ? std::vector<Bytes>(sent_.begin() + from, sent_.end()) : std::vector<Bytes>{};
}

size_t RoleTest::sent_count() const
{
    std::lock_guard<std::mutex> lock(sent_mu_);
    return sent_.size();
}

std::vector<Bytes> RoleTest::elements_sent_since(size_t from) const
{
    std::vector<Bytes> out;
    for (const Bytes &f : sent_since(from)) {
        Bytes e = vexo_test::orv_wire::element_of(f);
        if (!e.empty()) {
            out.push_back(e);
        }
    }
    return out;
}

}  // namespace orv_test
