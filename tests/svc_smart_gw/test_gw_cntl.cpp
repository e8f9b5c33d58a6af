// The gateway control record: its zero start, the callback records, the
// extended state, the message tables, and copies that never tear while
// other threads write.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <set>

#include "concurrency_helpers.h"
#include "gw_cntl_priv.h"
#include "gw_test_env.h"
#include "mem_pool.h"

namespace
{

// Every test of this executable puts back what it changes in the record,
// so the zero start holds whichever runs first.
TEST(GwCntl, ZeroBeforeStartUp)
{
    gw_cntl_s *gw = get_gw_cntl();
    ASSERT_NE(gw, nullptr);
    EXPECT_EQ(gw, get_gw_cntl());
    EXPECT_EQ(gw_cntl_get_wsm_stat(), 0);
    // Starts non-empty, so an empty result proves that the copy wrote to the buffer.
    char id[26] = "x";
    gw_cntl_copy_dev_id(id);
    EXPECT_STREQ(id, "");
    iot_cbs_intf_s cbs;
    // With every byte set beforehand, a callback slot that the copy skipped would read as
    // non-null.
    memset(&cbs, 0xA5, sizeof(cbs));
    gw_cntl_copy_cbs(&cbs);
    EXPECT_EQ(cbs.gw_state_cb, nullptr);
    EXPECT_EQ(cbs.dev_reset_cb, nullptr);
    EXPECT_EQ(get_gw_ext_stat(), 0);
    EXPECT_EQ(get_gw_ability(), 0);
    // Stepping by one relies on the flag values running without a gap from GW_FLAG_OEM to
    // GW_FLAG_LIST_SYNCED.
    for (int f = GW_FLAG_OEM; f <= GW_FLAG_LIST_SYNCED; ++f) {
        EXPECT_EQ(gw_cntl_get_flag(static_cast<gw_cntl_flag_e>(f)), 0);
    }
}

void state_a(u8) {}
void reset_a(u8) {}
void state_b(u8) {}
void del_a(const char *) {}

TEST(GwCntl, RegisteringAgainReplacesTheWholeCopy)
{
    iot_cbs_intf_s first{};
    first.gw_state_cb = state_a;
    first.gw_reset_cb = reset_a;
    gw_register_cbs(&first);
    iot_cbs_intf_s second{};
    second.gw_state_cb = state_b;
    gw_register_cbs(&second);
    iot_cbs_intf_s got{};
    gw_cntl_copy_cbs(&got);
    EXPECT_EQ(got.gw_state_cb, state_b);
    // The second record left this slot null; reset_a still being here would mean the two records
    // had been merged.
    EXPECT_EQ(got.gw_reset_cb, nullptr);

    gw_cbs_intf_s gw_cbs{};
    gw_cbs.gw_dev_del_cb = del_a;
    gw_register_gw_cbs(&gw_cbs);
    gw_cbs_intf_s gw_got{};
    gw_cntl_copy_gw_cbs(&gw_got);
    EXPECT_EQ(gw_got.gw_dev_del_cb, del_a);

    // Zeroed records bring back the null callbacks that ZeroBeforeStartUp checks for.
    const iot_cbs_intf_s none{};
    gw_register_cbs(&none);
    const gw_cbs_intf_s gw_none{};
    gw_register_gw_cbs(&gw_none);
}

TEST(GwCntl, ExtendedStateAndFlags)
{
    for (u8 v : {GW_EXT_STAT_NORMAL, GW_EXT_STAT_ACTV_REFUSED, GW_EXT_STAT_NO_IDENTITY}) {
        set_gw_ext_stat(v);
        EXPECT_EQ(get_gw_ext_stat(), v);
    }
    EXPECT_EQ(gw_cntl_set_flag(GW_FLAG_STRIDE, 7), 0);
    // Flags are stored as 0 or 1, so the 7 passed in reads back as 1.
    EXPECT_EQ(get_gw_cntl()->is_stride, 1);
    EXPECT_EQ(gw_cntl_set_flag(GW_FLAG_STRIDE, 0), 0);
    // A flag number the setter does not know is refused with -2.
    EXPECT_EQ(gw_cntl_set_flag(static_cast<gw_cntl_flag_e>(9), 1), -2);
}

TEST(GwCntl, MessageTablesHoldEveryMemberOnceInRegistrationOrder)
{
    const auto *msgs = vexo::gw::msg_table();
    // Pointers to members name the field itself, so the order can be compared without any message
    // id having been assigned.
    const msg_id gw_cntl_s::*want_msgs[] = {
        &gw_cntl_s::msg_lowpower,   &gw_cntl_s::msg_smt_cfg,     &gw_cntl_s::msg_nw_cfg_stop,
        &gw_cntl_s::msg_ap_cfg,     &gw_cntl_s::msg_ap_cfg_stop, &gw_cntl_s::msg_nw_cfg,
        &gw_cntl_s::msg_net_conn,   &gw_cntl_s::msg_actived,     &gw_cntl_s::msg_upload_log,
        &gw_cntl_s::msg_unregister, &gw_cntl_s::msg_unactive,    &gw_cntl_s::msg_dev_unregister};
    // A set drops repeats, so its size equals the row count only if no two rows share a handler.
    std::set<msg_cb> msg_cbs;
    for (size_t i = 0; i < vexo::gw::kMsgRows; ++i) {
        EXPECT_TRUE(msgs[i].id == want_msgs[i]) << "row " << i;
        msg_cbs.insert(msgs[i].cb);
    }
    EXPECT_EQ(msg_cbs.size(), vexo::gw::kMsgRows);

    const auto *tms = vexo::gw::tm_msg_table();
    // The members are themselves pointers to timers, hence one more level of pointer than in the
    // message list.
    tm_msg_s *gw_cntl_s::*const want_tms[] = {
        &gw_cntl_s::tm_short,         &gw_cntl_s::tm_long,         &gw_cntl_s::tm_connect_monitor,
        &gw_cntl_s::tm_mod_common_ap, &gw_cntl_s::tm_get_url_cfg,  &gw_cntl_s::tm_gw_register,
        &gw_cntl_s::tm_gw_actv,       &gw_cntl_s::tm_pskkey_get,   &gw_cntl_s::tm_gw_if_sync,
        &gw_cntl_s::tm_dev_bind,      &gw_cntl_s::tm_dev_if_sync,  &gw_cntl_s::tm_rst_log,
        &gw_cntl_s::tm_ug_cfg,        &gw_cntl_s::tm_get_dev_list, &gw_cntl_s::tm_dev_delete};
    std::set<timer_msg_cb> tm_cbs;
    for (size_t i = 0; i < vexo::gw::kTmMsgRows; ++i) {
        EXPECT_TRUE(tms[i].handle == want_tms[i]) << "row " << i;
        tm_cbs.insert(tms[i].cb);
    }
    EXPECT_EQ(tm_cbs.size(), vexo::gw::kTmMsgRows);
}

// A message whose flow is not built yet still gives its data back.
TEST(GwCntl, PendingFlowsReleaseTheirData)
{
    msg_entry_s msg{};
    msg.pMsgData = Malloc(27);
    msg.msgDataLen = 27;
    // Row 11 is msg_dev_unregister in the order checked above. The handler must also clear the
    // pointer, which is what the test can observe.
    vexo::gw::msg_table()[11].cb(&msg);
    EXPECT_EQ(msg.pMsgData, nullptr);
}

// Writers swap whole records while readers copy them and poll the state:
// every copy is one of the written records, never a mix (and ThreadSanitizer
// sees no race).
TEST(GwCntlConcurrency, CopiesNeverTear)
{
    // Each record carries its own letter in both arrays, so a half-written copy would pair an a
    // with a b.
    gw_actv_if_s a{}, b{};
    memset(a.key, 'a', sizeof(a.key) - 1);
    memset(b.key, 'b', sizeof(b.key) - 1);
    memset(a.mq_url.addr, 'a', sizeof(a.mq_url.addr) - 1);
    memset(b.mq_url.addr, 'b', sizeof(b.mq_url.addr) - 1);
    gw_wsm_s wa{}, wb{};
    strcpy(wa.ssid, "net-a");
    strcpy(wb.ssid, "net-b");
    wb.stat = GW_WSM_ACTIVATED;
    // The threads only count mismatches; the one assertion comes after they have all finished.
    std::atomic<int> torn{0};
    // Thread 0 swaps whole records, thread 1 changes the extended state and a flag, and threads 2
    // and 3 copy and compare.
    vexo_test::run_threads(4, [&](int i) {
        for (int n = 0; n < 2000; ++n) {
            if (i == 0) {
                gw_cntl_set_actv_if(n % 2 != 0 ? &a : &b);
                gw_cntl_set_wsm(n % 2 != 0 ? &wa : &wb);
            } else if (i == 1) {
                set_gw_ext_stat(static_cast<u8>(n % 3));
                gw_cntl_set_flag(GW_FLAG_INITED, n % 2);
            } else {
                gw_actv_if_s got;
                gw_cntl_copy_actv_if(&got);
                // Compares an early and a late byte of the two arrays. A copy taken before the
                // first write is all zero and passes too.
                if (got.key[0] != got.mq_url.addr[5] || got.key[15] != got.mq_url.addr[127]) {
                    ++torn;
                }
                gw_wsm_s w;
                gw_cntl_copy_wsm(&w);
                const u8 stat = gw_cntl_get_wsm_stat();
                // Index 4 is the letter in "net-a" and "net-b", and only the b record has a
                // nonzero stat. So a must come with stat 0 and b with another value. An empty ssid
                // is the record before the first write and is left out.
                if (w.ssid[0] != '\0' && (w.ssid[4] == 'a') != (w.stat == 0)) {
                    ++torn;
                }
                (void)stat;
                (void)get_gw_ext_stat();
                (void)gw_cntl_get_flag(GW_FLAG_INITED);
            }
        }
    });
    EXPECT_EQ(torn.load(), 0);
    const gw_actv_if_s zero_ai{};
    gw_cntl_set_actv_if(&zero_ai);
    const gw_wsm_s zero_wsm{};
    gw_cntl_set_wsm(&zero_wsm);
    set_gw_ext_stat(0);
    gw_cntl_set_flag(GW_FLAG_INITED, 0);
}

}  // namespace
