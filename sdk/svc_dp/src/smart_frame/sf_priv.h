// What the engine's parts share: the control block, the message-layer
// table, registry references and the steps of the report pipeline that the
// intake, the queries and the resynchronisation reuse.
#pragma once

#include <cjson/cJSON.h>

#include <string>

#include "gw_dev_cntl.h"
#include "gw_intf.h"
#include "sf_mqc_ops.h"
#include "smart_frame.h"
#include "uni_msg_queue.h"
#include "uni_thread.h"
#include "vexo_json_number.h"

typedef struct {
    msg_id dev_cmd_msg;
    msg_id scene_oper_msg;
    msg_id grp_oper_msg;
    msg_id rt_msg;
    tm_msg_s *tm_rt_check;
    tm_msg_s *tm_dp_sync;
    tm_msg_s *tm_ol_sync;
    tm_msg_s *tm_flow_reopen;
    u32 serial_no;
    mutex_handle serial_mutex;
    mutex_handle ol_mutex;
    u32 ol_rept_busy;
    // Heartbeat manager; the flags and the callback are read by the
    // "heartbeat" thread and written by host threads, through atomics.
    u32 hb_enable;
    u32 hb_pause;
    sf_hb_send_cb hb_send_cb;
    thrd_handle_s *hb_thrd;
    u32 hb_interval;
    u32 hb_min_interval;
} sf_cntl_s;

sf_cntl_s &sf_cntl_ref();
// ol_rept_busy read atomically (it changes on "cmmod").
u32 sf_ol_rept_busy();

namespace vexo::sf
{

// The message layer through the table; unset entries answer -5890.
i32 mqc_conn_stat();
u8 gw_nw_status();
i32 mqc_register(i32 protocol, i32 (*handler)(cJSON *root));
i32 mqc_dp_report(rfc_data_s *report, i32 timeout_s, mqtt_pub_result_cb cb, void *context);
// False only when the message layer says it takes no more publishes now.
bool mqc_has_send_room();
i32 mqc_query(rfc_data_s *report);
i32 mqc_rept_seq(i32 protocol, const char *json, u8 qos, i32 timeout_s, mqtt_pub_result_cb cb, void *context);

// A registry reference given back at scope end.
class DevRef
{
   public:
    // id NULL (or the gateway's own id): the gateway's record.
    explicit DevRef(const char *id);
    ~DevRef() { put_dev_cntl(dev_); }
    DevRef(const DevRef &) = delete;
    DevRef &operator=(const DevRef &) = delete;
    dev_cntl_s *get() const { return dev_; }
    dev_cntl_s *operator->() const { return dev_; }
    explicit operator bool() const { return dev_ != nullptr; }

   private:
    dev_cntl_s *dev_;
};

// One reference of a report message, released at scope end. A report
// message has one holder per reference: the function that made it, the LAN
// push while it keeps it, and the publish result callback when the message
// is that callback's context.
class MsgRef
{
   public:
    explicit MsgRef(rfc_data_s *msg) : msg_(msg) {}
    ~MsgRef()
    {
        if (msg_ != nullptr) {
            put_rfc_data(msg_);
        }
    }
    MsgRef(const MsgRef &) = delete;
    MsgRef &operator=(const MsgRef &) = delete;
    rfc_data_s *get() const { return msg_; }

   private:
    rfc_data_s *msg_;
};

// Gives the LAN push (command 8) a reference of its own.
void lan_push_ref(rfc_data_s *msg);

// The registry id of the record an id names, decided before the device
// mutex is taken (the gateway's id and state have a lock of their own), so
// that one hold of the device mutex both finds the record and uses it.
class RecordId
{
   public:
    // NULL, empty or the gateway's id in any letter case: the gateway's
    // record (none while the gateway is unregistered).
    explicit RecordId(const char *id);
    RecordId(const RecordId &) = delete;
    RecordId &operator=(const RecordId &) = delete;
    // Device mutex held; no reference is taken.
    dev_cntl_s *locked() const { return get_dev_cntl_unlock(id_); }
    bool is_gw() const { return is_gw_; }

   private:
    char gw_[sizeof(gw_desc_if_s::id)];
    const char *id_;
    bool is_gw_;
};

// The device mutex for a scope.
class RegLock
{
   public:
    RegLock() { gw_dev_lock(); }
    ~RegLock() { gw_dev_unlock(); }
    RegLock(const RegLock &) = delete;
    RegLock &operator=(const RegLock &) = delete;
};

// 1 when id names the gateway itself (NULL, empty, or its id in any case).
bool is_gw_id(const char *id);
// System time in ms of the uptime clock, 64 bits wide.
u64 sys_ms();
// A Malloc copy of s (NULL when out of memory).
char *dup_text(const std::string &s);
// The tree printed unformatted into a Malloc text, or NULL.
char *print_json(const cJSON *tree);
// The JSON text of s, quoted and escaped.
std::string json_quote(const char *s);
// Number checks that never convert an out-of-range double.
using vexo::num_to_i32;
using vexo::num_to_u32;
// Saturating integer part, for values the intake passes on unchecked.
i32 num_trunc_i32(const cJSON *item);
u32 num_trunc_u32(const cJSON *item);
// Whether an object DP's value is of the JSON kind its property takes and
// within its schema (value range, string length, enum range, 32-bit
// bitmap); logs why not. Reports and commands are held to the same.
bool value_fits_schema(const dp_cntl_s &dp, const cJSON *value);

}  // namespace vexo::sf

// Report pipeline.
dp_cntl_s *__locate_dp_ctl_by_dpid(dev_cntl_s *dev, i32 dpid);
i32 __sf_mk_rfc_msg_data_by_serno(const char *text, i32 len, rfc_data_s **out, u32 serial_no);
i32 __sf_mk_rfc_msg_data(const char *text, i32 len, rfc_data_s **out);
i32 __sf_add_devid_time_to_dpstr(dev_cntl_s *dev, const char *dps, const char *time, const char *type,
                                 char **out);
i32 __sf_dp_report(const char *dev_id, i32 lan_push, i32 is_query, i32 filter_type, exchange_mem_s *dps,
                   const char *time, i32 force_send, u32 timeout_s, mqtt_pub_result_cb cb, void *context,
                   i32 (*wait)(void *context), i32 retrans);
void __sf_obj_dp_report_async_cb(i32 result, void *context);
void free_exchange_mem(exchange_mem_s *mem);

// Queries.
i32 __sf_response_query_obj_dp(dev_cntl_s *dev, const u8 *dpids, u8 cnt);
// The low-power query's answer (an array of DP object texts) as records;
// both outputs written on 0.
i32 __sf_low_power_pack_dp(const cJSON *answer, obj_dp_cmd_s **obj_out, raw_dp_cmd_s **raw_out);

// Intake.
i32 __sf_recv_special_dp(u16 dpid, cJSON *value);
i32 __sf_handle_recv_dp(u8 src, u8 ctype, char *mbid, char *cid, cJSON *dps);
void __sf_gw_dev_cmd_cb(msg_entry_s *msg);

// Resync and online sync.
void __tmm_dp_sync_cb(tm_msg_s *tm);
// Values held back by a rate rule go out when its window reopens: the pass
// is armed for the earliest reopening (seconds from now) and, when it runs,
// reports every device's unsent DPs through the rate rules again.
void sf_flow_reopen_after(u32 seconds);
void sf_flow_reopened();
void __tmm_dp_flow_reopen_cb(tm_msg_s *tm);
void __tmm_dev_ol_sync_cb(tm_msg_s *tm);
// Records a state and schedules the report. Device mutex held, as for
// every write of a record (gw_dev_cntl.h: the registry and the bind write
// these fields under it alone); takes ol_mutex.
void __sf_dev_ol_stat_update(dev_cntl_s *dev, u8 online);
// Uptime in whole seconds: the clock of every heartbeat and online field.
u32 sf_uptime_s();

// Reliable re-sending.
void __tmm_gw_dev_cmd_reliable_transfer_cb(tm_msg_s *tm);
void __sf_gw_dev_cmd_reliable_transfer(msg_entry_s *msg);
i32 __sf_gw_dev_reliable_transfer(const char *dev_id, const obj_dp_s *dp);

// Group and scene operations.
void __sf_gw_group_oper_cmd_cb(msg_entry_s *msg);
void __sf_gw_scene_oper_cmd_cb(msg_entry_s *msg);

// Heartbeat: devices newly lost and not yet handed to the online report.
// Wide on purpose: up to 1024 sub-devices may be lost at once.
class LostDevices
{
   public:
    void note(u32 now)
    {
        if (pending_++ == 0 || first_t_ == 0) {
            first_t_ = now;
        }
    }
    // True (and one device handed over) when some are pending and the
    // oldest was noticed at least 3 s ago.
    bool take(u32 now)
    {
        if (pending_ == 0 || now - first_t_ < 3) {
            return false;
        }
        --pending_;
        first_t_ = pending_ != 0 ? now : 0;
        return true;
    }
    u32 pending() const { return pending_; }

   private:
    u32 pending_ = 0;
    u32 first_t_ = 0;
};

// Test seams of the heartbeat thread: the length of the sleep it is in
// (0 while awake) and the number of sleeps begun so far.
u32 sf_hb_sleeping_ms();
u32 sf_hb_sleep_count();
// Test seam: re-send passes finished so far.
u32 sf_rt_pass_count();

// Test seams: forget the start-up and the special handlers.
void sf_test_reset_special_dp();

namespace vexo::sf
{
// The index of name among the DP's enum names, or -1.
i32 enum_index(const dp_prop_value_s &prop, const char *name);
// Both texts present with the same bytes.
bool same_text(const char *a, const char *b);
// Stores a copy of text in the string slot (buffer reused when large
// enough); false when out of memory (the slot then holds no text).
bool store_text(dp_prop_value_s &slot, const char *text);
}  // namespace vexo::sf

// Protocol handlers.
i32 __mqc_proto_cb_CMD_5(cJSON *msg);
i32 __mqc_proto_cb_QUERY_31(cJSON *msg);
