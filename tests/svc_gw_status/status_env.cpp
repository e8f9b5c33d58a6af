/*
 * Shared setup for the status suites, along with the log that their message callbacks write to.
 * SetUp installs the fake tables and puts the gateway record into a known state that counts as not
 * started. A test that needs a running gateway then calls start_gateway, which registers callbacks
 * behind the gateway's message ids. Those callbacks copy what they receive into the one Recorded
 * instance, which locks every access because the test polls it while messages are still arriving.
 */
#include "status_env.h"

#include <string.h>

#include "mem_pool.h"
#include "uni_module.h"
#include "wait_until.h"

namespace status_test
{

Recorded &Recorded::get()
{
    static Recorded r;
    return r;
}

void Recorded::add(Got g)
{
    std::lock_guard<std::mutex> lock(mu_);
    got_.push_back(std::move(g));
}

std::vector<Got> Recorded::all()
{
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
}

void Recorded::clear()
{
    std::lock_guard<std::mutex> lock(mu_);
    got_.clear();
}

bool Recorded::wait_count(size_t n, int timeout_ms)
{
    return vexo_test::wait_until([&] { return all().size() >= n; }, timeout_ms);
}

namespace
{

// N picks the recorded name, because a plain function pointer carries no context. A message
// without payload is recorded with empty data.
template <int N>
void record_as(msg_entry_s *msg)
{
    static const char *const names[] = {"nw_cfg_stop", "ap_cfg_stop", "unregister", "unactive", "other"};
    Got g{names[N], {}};
    if (msg->pMsgData != nullptr) {
        const auto *p = static_cast<const u8 *>(msg->pMsgData);
        g.data.assign(p, p + msg->msgDataLen);
        // The bytes are already copied, so the payload can go; clearing the pointer keeps the
        // message from naming freed memory.
        Free(msg->pMsgData);
        msg->pMsgData = nullptr;
    }
    Recorded::get().add(std::move(g));
}

// The network connect that binding a token posts belongs to pairing, not to
// what these tests watch.
void ignore(msg_entry_s *msg)
{
    Free(msg->pMsgData);
    msg->pMsgData = nullptr;
}

}  // namespace

void record_other(msg_entry_s *msg)
{
    record_as<4>(msg);
}

void set_radio(u8 work_mode, u8 station)
{
    // Reading the state first keeps the addresses, MACs and signal strength that a test has set.
    auto &wifi = vexo_test::FakeWifi::instance();
    auto s = wifi.state();
    s.mode = work_mode;
    s.station = station;
    wifi.set_state(s);
}

void set_pairing(u8 nc_tp, u8 md)
{
    gw_wsm_s wsm;
    gw_cntl_copy_wsm(&wsm);
    wsm.nc_tp = nc_tp;
    wsm.md = md;
    gw_cntl_set_wsm(&wsm);
}

void StatusTest::SetUp()
{
    mqc_test::env_start();
    wifi.reset();
    wifi.install();
    wired.reset();
    wired.install();
    set_gw_ext_stat(GW_EXT_STAT_NORMAL);
    gw_wsm_s wsm = {};
    gw_cntl_set_wsm(&wsm);
    gw_cntl_set_flag(GW_FLAG_INITED, 0);
    set_wired_wifi_current_net(GW_CUR_NET_WIRED);
    Recorded::get().clear();
}

void StatusTest::TearDown()
{
    for (msg_id id : registered_) {
        cmmod_unreg_msgcb(id);
    }
    gw_cntl_set_flag(GW_FLAG_INITED, 0);
    wifi.uninstall();
    wired.uninstall();
}

void StatusTest::start_gateway()
{
    gw_cntl_s *g = get_gw_cntl();
    const std::pair<msg_id *, msg_cb> rows[] = {
        {&g->msg_nw_cfg_stop, record_as<0>},
        {&g->msg_ap_cfg_stop, record_as<1>},
        {&g->msg_unregister, record_as<2>},
        {&g->msg_unactive, record_as<3>},
        {&g->msg_net_conn, ignore},
    };
    for (const auto &row : rows) {
        ASSERT_EQ(cmmod_reg_msgcb(row.second, row.first), 0);
        registered_.push_back(*row.first);
    }
    // Raised last, so the gateway counts as started only once its ids are registered.
    gw_cntl_set_flag(GW_FLAG_INITED, 1);
}

}  // namespace status_test
