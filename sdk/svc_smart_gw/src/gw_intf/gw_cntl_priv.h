// Inside the gateway core: atomic access to the plain members of the
// control record, the data lock as a guard, and the tables of the gateway's
// messages and timer messages that the start-up registers on "cmmod".
#pragma once

#include <stddef.h>
#include <string.h>

#include <atomic>

#include "gw_intf.h"
#include "netcfg_module.h"
#include "uni_module.h"
#include "vexo_guard.h"
#include "vexo_text.h"

namespace vexo::gw
{

// The mutex in slot, made on first use and shown in the record's member
// (which the host sees as a plain handle).
mutex_handle record_mutex(std::atomic<mutex_handle> &slot, mutex_handle &member);

// The data lock's handle (made on first use).
mutex_handle data_lock();

using vexo::copy_text;

// Holds the data lock for its lifetime.
class DataLock : public MutexGuard
{
   public:
    DataLock() : MutexGuard(data_lock()) {}
};

struct msg_tbl_row_s {
    msg_id gw_cntl_s::*id;
    msg_cb cb;
};

struct tm_msg_tbl_row_s {
    tm_msg_s *gw_cntl_s::*handle;
    timer_msg_cb cb;
};

constexpr size_t kMsgRows = 12;
constexpr size_t kTmMsgRows = 15;

// In registration order.
const msg_tbl_row_s *msg_table();
const tm_msg_tbl_row_s *tm_msg_table();

}  // namespace vexo::gw

// Message and timer-message callbacks of the gateway's flows; each lives in
// the file of its flow.
void __gw_nw_lowpower_cb(msg_entry_s *msg);
void __gw_nw_smt_cfg_cb(msg_entry_s *msg);
void __gw_nw_cfg_stop_cb(msg_entry_s *msg);
void __gw_nw_ap_cfg_cb(msg_entry_s *msg);
void __gw_nw_ap_cfg_stop_cb(msg_entry_s *msg);
void __gw_nw_cfg_cb(msg_entry_s *msg);
void __gw_net_conn_cb(msg_entry_s *msg);
void __gw_actived_cb(msg_entry_s *msg);
void __gw_upload_log_cb(msg_entry_s *msg);
void __gw_unregister_cb(msg_entry_s *msg);
void __gw_unactive_cb(msg_entry_s *msg);
void __dev_unregister_cb(msg_entry_s *msg);

void __tmm_short_cb(tm_msg_s *tm);
void __tmm_long_cb(tm_msg_s *tm);
void __gw_connect_monitor__cb(tm_msg_s *tm);
void __gw_mod_common_ap_cb(tm_msg_s *tm);
void __tmm_get_url_cfg_cb(tm_msg_s *tm);
void __tmm_gw_register_cb(tm_msg_s *tm);
void __tmm_gw_actv_cb(tm_msg_s *tm);
void __tmm_gw_pskkey_get_cb(tm_msg_s *tm);
void __tmm_gw_if_sync_cb(tm_msg_s *tm);
void __tmm_dev_bind_cb(tm_msg_s *tm);
void __tmm_dev_if_sync_cb(tm_msg_s *tm);
void __gw_rst_log__cb(tm_msg_s *tm);
void __gw_ug_cfg_cb(tm_msg_s *tm);
void __tmm_get_dev_list(tm_msg_s *tm);
void __tmm_dev_delete(tm_msg_s *tm);

// Credentials delivered by smart pairing and by soft-AP pairing, on the
// pairing module's thread, and what both do with them.
void __nw_cfg_fin_cb(const netcfg_cred_s *cred, u32 type);
i32 __gw_ap_nw_cfg_proc(const netcfg_cred_s *cred, u32 type);
i32 __gw_nw_cfg_fin_proc(u8 nc_tp, const netcfg_cred_s *cred);
// Stores the start mode (with bit 7 for the custom flag) under
// "wf_start_md"; the store's result.
i32 __gw_write_wf_start_mode(void);

namespace vexo::gw
{

// Releases a message's data, which belongs to the callback.
void release_msg_data(msg_entry_s *msg);

// The pairing window's length in milliseconds (set_wf_cfg_timeout).
u32 wf_cfg_window_ms();

// The slow pairing retries that follow the quick attempts: a new token
// starts pairing afresh with quick attempts, a reset ends the retries.
void pairing_retry_fresh();
void pairing_retry_end();

}  // namespace vexo::gw

// Registration and activation helpers shared with their tests.
struct cJSON;
// The cloud's unbind or reset of a sub-device (protocol 8).
i32 __mqc_proto_cb_UNBIND_8(cJSON *root);
// Logs an unusable cloud answer without its keys: -1, or -3 when it cannot
// be printed.
i32 __vx_httpc_err_proc(cJSON *answer);
// Records a pairing error code in the "netcfg" sequence.
void __gw_rept_netcfg_type(u8 code);

namespace vexo::gw
{
// Test seam: the attempt counters, the version-push back-off and the
// once-only starts of the activated gateway back to their first state.
void actv_reset_for_test();
}  // namespace vexo::gw

// Stores the start mode under "wf_start_md" (bit 7: the custom-mode flag);
// 0 or the store's error.
i32 __gw_write_wf_start_mode(u8 start_mode);
