#include "role_env.h"

#include <atomic>
#include <cstring>

#include "fake_clock.h"
#include "fake_host_tables.h"
#include "gw_intf.h"
#include "runtime_env.h"
#include "sys_timer.h"
#include "uni_module.h"
#include "wait_until.h"

namespace orv_test
{

namespace
{

const auto *const g_env = ::testing::AddGlobalTestEnvironment(new vexo_test::RuntimeEnv(true));
msg_id g_probe = 0;
std::atomic<unsigned> g_marks{0};

void probe(msg_entry_s *)
{
    ++g_marks;
}

}  // namespace

void RoleTest::SetUpTestSuite()
{
    ASSERT_EQ(system_timer_init(), 0);
    ASSERT_EQ(cmmod_init(), 0);
    if (g_probe == 0) {
        ASSERT_EQ(cmmod_reg_msgcb(probe, &g_probe), 0);
    }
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
    vexo_test::fake_wifi_set_send_hook({});
}

void RoleTest::settle()
{
    const unsigned want = g_marks.load() + 1;
    ASSERT_EQ(cmmod_post_msg(g_probe, nullptr, 0), 0);
    ASSERT_TRUE(vexo_test::wait_until([want] { return g_marks.load() >= want; }, 30000));
}

void RoleTest::advance(u64 ms, u64 step_ms)
{
    static std::atomic<bool> fired{false};
    while (ms > 0) {
        const u64 step = ms < step_ms ? ms : step_ms;
        ms -= step;
        timer_id id = 0;
        fired = false;
        ASSERT_EQ(sys_add_timer([](timer_id, void *) { fired = true; }, nullptr, &id), 0);
        ASSERT_EQ(sys_start_timer(id, static_cast<u32>(step), TIMER_ONCE), 0);
        vexo_test::fake_clock_advance(step);
        ASSERT_TRUE(vexo_test::wait_until([] { return fired.load(); }, 30000));
        sys_delete_timer(id);
        // One more round for a callback after the probe in that round.
        fired = false;
        ASSERT_EQ(sys_add_timer([](timer_id, void *) { fired = true; }, nullptr, &id), 0);
        ASSERT_EQ(sys_start_timer(id, 0, TIMER_ONCE), 0);
        ASSERT_TRUE(vexo_test::wait_until([] { return fired.load(); }, 30000));
        sys_delete_timer(id);
        settle();
    }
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
