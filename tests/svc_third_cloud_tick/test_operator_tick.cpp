// The carrier cycle's timing on the test tick: with the operator code
// stored no cloud call is needed, so the passes show through the event
// "EVT_OPR_UPLOAD" alone.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>

#include "base_event.h"
#include "fake_clock.h"
#include "fake_host_tables.h"
#include "gw_intf.h"
#include "store_dir.h"
#include "uni_module.h"
#include "uni_time.h"
#include "vexo_iot_com_api.h"
#include "vexo_operator.h"
#include "vexo_ws_db.h"
#include "wait_until.h"

namespace
{

using vexo_test::fake_clock_advance;
using vexo_test::wait_until;

std::atomic<int> g_events{0};
i32 on_upload(void *)
{
    g_events++;
    return 0;
}

void put(const char *key, const std::string &value)
{
    ASSERT_EQ(wd_common_write(key, reinterpret_cast<const u8 *>(value.data()), static_cast<i32>(value.size())), 0);
}

// Everything "cmmod" had before this has run: a pass re-arms its timer
// after it published its event.
std::atomic<int> g_drained{0};
void on_drain(msg_entry_s *)
{
    g_drained++;
}
void drain()
{
    static msg_id id = 0xFFFF;
    if (id == 0xFFFF) {
        ASSERT_EQ(cmmod_reg_msgcb(on_drain, &id), 0);
    }
    const int before = g_drained.load();
    ASSERT_EQ(cmmod_post_msg(id, nullptr, 0), 0);
    ASSERT_TRUE(wait_until([&] { return g_drained.load() > before; }));
}

// Advances the tick in steps so the timer thread sees each deadline, and
// gives "cmmod" time to run what fell due.
void advance(u64 ms)
{
    const u64 step = 100;
    for (u64 done = 0; done < ms; done += step) {
        fake_clock_advance(step);
    }
}

TEST(OperatorTick, WaitsInTwoSecondStepsThenRunsDaily)
{
    static vexo_test::StoreDir dir;
    ASSERT_EQ(vexo_iot_init_params((dir.path() + "/").c_str(), nullptr), 0);
    vexo_test::fake_clock_install(1000000);
    vx_subscribe_event("EVT_OPR_UPLOAD", "oper_tick", on_upload, 0);
    auto &wired = vexo_test::FakeWired::instance();
    wired.reset();
    wired.install();
    put("flash_wr_code", std::string("CMCC", 4) + std::string(11, '\0'));
    put("flash_wr_ctei_code", std::string(20, 'c'));
    put("flash_wr_report_code", std::string(20, 'r'));

    // Activated, only on the LAN, clock from the cloud.
    gw_cntl_set_wsm_stat(2);
    gw_nw_status_set_override(1);
    uni_time_set_posix(1700000000, TIME_SOURCE_CLOUD);
    int type = 0;
    EXPECT_EQ(vexo_operator_get_type(&type), -1) << "before the first pass";

    ASSERT_EQ(vexo_operator_upload(), 0);
    advance(10000);
    EXPECT_EQ(g_events.load(), 0) << "waiting passes read nothing and send nothing";
    EXPECT_EQ(vexo_operator_get_type(&type), -1);

    // The next 2-second step finds the cloud.
    gw_nw_status_set_override(2);
    advance(2000);
    ASSERT_TRUE(wait_until([] { return g_events.load() == 1; }));
    drain();
    ASSERT_EQ(vexo_operator_get_type(&type), 0);
    EXPECT_EQ(type, OPERATOR_TYPE_CMCC);

    // Then once a day.
    advance(86400000 - 5000);
    EXPECT_EQ(g_events.load(), 1);
    advance(5000);
    ASSERT_TRUE(wait_until([] { return g_events.load() == 2; }));
    gw_nw_status_set_override(-1);
}

}  // namespace
