/*
 * Brings a started gateway to rest and then takes its registrations apart. Timers are stopped and
 * both threads drained before any message is unregistered, so no expiry or queued work runs
 * against a half-cleared record. Draining works by sending a marker through each thread and
 * waiting for its counter to rise. The rows of the library's own message and timer tables say
 * which fields to release.
 */
#include "gw_test_reset.h"

#include <stdio.h>

#include <atomic>
#include <initializer_list>

#include "gw_cntl_priv.h"
#include "uni_module.h"
#include "uni_work_queue.h"
#include "vexo_ws_db.h"
#include "wait_until.h"

namespace vexo_test
{

namespace
{

// These only go up, on other threads than the one waiting; a waiter compares with an earlier
// reading instead of resetting them.
std::atomic<int> g_cmmod_marks{0};
std::atomic<int> g_work_marks{0};

void cmmod_mark(msg_entry_s *)
{
    g_cmmod_marks.fetch_add(1);
}

void work_mark(void *)
{
    g_work_marks.fetch_add(1);
}

// What "cmmod" and the work queue hold when this is called has run when it
// returns (either not started: nothing to wait for).
void flush_threads()
{
    // Registered once and reused by later calls. A failed registration puts 0xFFFF back, so the
    // next call tries again.
    static msg_id marker = 0xFFFF;
    if (marker == 0xFFFF && cmmod_reg_msgcb(cmmod_mark, &marker) != 0) {
        marker = 0xFFFF;
    }
    // Read before posting, or a marker that ran at once would be missed and the wait would last
    // the full 60000.
    const int msgs = g_cmmod_marks.load();
    if (marker != 0xFFFF && cmmod_post_msg(marker, nullptr, 0) == 0) {
        (void)wait_until([&] { return g_cmmod_marks.load() > msgs; }, 60000);
    }
    // Messages are drained before work, because handling a message may queue more of it.
    const int works = g_work_marks.load();
    if (vx_work_queue_add(work_mark, nullptr) == 0) {
        (void)wait_until([&] { return g_work_marks.load() > works; }, 60000);
    }
}

// Timer expiries run as messages that queue work, and work restarts timers:
// two rounds of stopping and flushing leave none of them running.
void quiesce_timers(gw_cntl_s *g)
{
    const auto *tms = vexo::gw::tm_msg_table();
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < vexo::gw::kTmMsgRows; ++i) {
            tm_msg_s *tm = g->*(tms[i].handle);
            if (tm != nullptr) {
                cmmod_stop_tm_msg(tm);
            }
        }
        flush_threads();
    }
}

}  // namespace

void gw_test_stop_gateway()
{
    gw_cntl_s *g = get_gw_cntl();
    // Must come first: it needs the timer handles that the loops below release.
    quiesce_timers(g);
    const auto *msgs = vexo::gw::msg_table();
    for (size_t i = 0; i < vexo::gw::kMsgRows; ++i) {
        // A reference into the record, so that writing 0xFFFF marks the field itself as
        // unregistered.
        msg_id &id = g->*(msgs[i].id);
        if (id != 0xFFFF) {
            cmmod_unreg_msgcb(id);
        }
        id = 0xFFFF;
    }
    const auto *tms = vexo::gw::tm_msg_table();
    for (size_t i = 0; i < vexo::gw::kTmMsgRows; ++i) {
        tm_msg_s *&tm = g->*(tms[i].handle);
        if (tm != nullptr) {
            cmmod_release_tm_msg(tm);
            tm = nullptr;
        }
    }
    gw_cntl_set_flag(GW_FLAG_INITED, 0);
    gw_cntl_set_wsm_stat(0);
}

void gw_test_delete_records()
{
    for (const char *key : {"gw_bi", "gw_wsm", "gw_di", "gw_ai", "is_stride", "wf_start_md"}) {
        wd_common_delete(key);
    }
}

gw_desc_if_s gw_test_current_desc(u8 abi, const char *product_key, const char *sw_ver)
{
    // Fields not set below stay zero.
    gw_desc_if_s di{};
    di.abi = abi;
    snprintf(di.product_key, sizeof(di.product_key), "%s", product_key);
    snprintf(di.sw_ver, sizeof(di.sw_ver), "%s", sw_ver);
    snprintf(di.bv, sizeof(di.bv), "40.00");
    snprintf(di.pv, sizeof(di.pv), "2.2");
    snprintf(di.lpv, sizeof(di.lpv), "3.3");
    snprintf(di.cadv, sizeof(di.cadv), "1.0.3");
    snprintf(di.cdv, sizeof(di.cdv), "1.0.0");
    return di;
}

}  // namespace vexo_test
