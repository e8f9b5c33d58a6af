// Start-up of the engine, the message-layer table, the special-DP handlers,
// the serial counter and the command intake on "cmmod".
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>

#include "group_scene.h"
#include "lazy_mutex.h"
#include "log_seq.h"
#include "mem_pool.h"
#include "mqc_app.h"
#include "sf_priv.h"
#include "sys_timer.h"
#include "uni_log.h"
#include "uni_module.h"
#include "uni_time.h"
#include "vexo_base64.h"
#include "vexo_guard.h"
#include "vexo_hal.h"

namespace
{

// Until the start registers them the message ids are none: slot 0 belongs
// to whichever service registered first on "cmmod".
constexpr sf_cntl_s unstarted_cntl()
{
    sf_cntl_s c{};
    c.dev_cmd_msg = c.scene_oper_msg = c.grp_oper_msg = c.rt_msg = INVALID_MSG_ID;
    return c;
}
// The shared state of the engine, handed out through sf_cntl_ref. smart_frame_init sets it back to
// the unstarted form but carries the serial counter across.
sf_cntl_s sf_cntl = unstarted_cntl();
// Turns true only after the callbacks and timers exist. sf_send_gw_dev_cmd checks it before it
// uses the message id.
std::atomic<bool> sf_inited{false};

// Room is only known for a standing session; without one the publish itself
// answers, so that an offline report keeps its own code and its value.
i32 mqc_send_room_now(void)
{
    return get_mqc_conn_stat() == 1 ? mqc_publish_can_accept() : -1;
}

// The message-layer table, one atomic slot per entry so that a test may
// replace it while reports run; it starts as the real message layer.
constexpr sf_mqc_ops_s kMessageLayer = {get_mqc_conn_stat,
                                        mqc_app_register_cb,
                                        mqc_dp_report_async,
                                        mqc_obj_dp_query,
                                        mqc_prot_data_rept_seq,
                                        nullptr,
                                        mqc_send_room_now};
struct OpsSlots {
    std::atomic<i32 (*)(void)> conn_stat{kMessageLayer.get_mqc_conn_stat};
    std::atomic<i32 (*)(i32, i32 (*)(cJSON *))> reg{kMessageLayer.mqc_app_register_cb};
    std::atomic<i32 (*)(rfc_data_s *, i32, mqtt_pub_result_cb, void *)> dp_report{
        kMessageLayer.mqc_dp_report_async};
    std::atomic<i32 (*)(rfc_data_s *)> query{kMessageLayer.mqc_obj_dp_query};
    std::atomic<i32 (*)(i32, const char *, u8, i32, mqtt_pub_result_cb, void *)> rept_seq{
        kMessageLayer.mqc_prot_data_rept_seq};
    // Null by default, in which case gw_nw_status derives the status from the connection.
    std::atomic<u8 (*)(void)> nw_status{nullptr};
    std::atomic<i32 (*)(void)> send_room{kMessageLayer.mqc_send_room};
} ops;

// The answer of the sending and registering wrappers when their slot is empty, the same code as
// for a missing connection.
constexpr i32 kNotConnected = OPRT_MQC_NOT_CONNECTED;

// Special-DP handlers: five slots filled in order, never emptied.
constexpr u32 kSpecialMax = 5;
struct {
    std::atomic<sf_special_dp_cb> cb[kSpecialMax];
    std::atomic<u32> cnt;
} s_special_dp;

// Kept outside sf_cntl, as is serial_started, so that resetting the engine state neither replaces
// the mutex nor draws a new random start number.
std::atomic<mutex_handle> serial_lock{nullptr};
bool serial_started = false;

// Capacity of the three id arrays in __sf_handle_recv_dp. Ids beyond 64 are left out of the
// answer, while the commands themselves are still carried out.
constexpr u32 kAnswerIds = 64;
constexpr i32 kSpecialFirst = 200;

}  // namespace

sf_cntl_s &sf_cntl_ref()
{
    return sf_cntl;
}

// Null puts the real message layer back. The slots are replaced one after another, so a report
// running at the same time can see some old and some new entries. Each wrapper loads its slot once
// and calls that copy, which keeps its null check valid.
VEXO_API void sf_set_mqc_ops(const sf_mqc_ops_s *in)
{
    const sf_mqc_ops_s &o = in != nullptr ? *in : kMessageLayer;
    ops.conn_stat.store(o.get_mqc_conn_stat);
    ops.reg.store(o.mqc_app_register_cb);
    ops.dp_report.store(o.mqc_dp_report_async);
    ops.query.store(o.mqc_obj_dp_query);
    ops.rept_seq.store(o.mqc_prot_data_rept_seq);
    ops.nw_status.store(o.get_gw_nw_status);
    ops.send_room.store(o.mqc_send_room);
}

namespace vexo::sf
{

i32 mqc_conn_stat()
{
    auto fn = ops.conn_stat.load();
    return fn != nullptr ? fn() : 0;
}
u8 gw_nw_status()
{
    auto fn = ops.nw_status.load();
    if (fn != nullptr) {
        return fn();
    }
    // Without a status hook the result is 2 on a standing connection and 1 otherwise. The passes
    // in the sync code proceed only on 2.
    return mqc_conn_stat() == 1 ? 2 : 1;
}
i32 mqc_register(i32 protocol, i32 (*handler)(cJSON *root))
{
    auto fn = ops.reg.load();
    return fn != nullptr ? fn(protocol, handler) : kNotConnected;
}
i32 mqc_dp_report(rfc_data_s *report, i32 timeout_s, mqtt_pub_result_cb cb, void *context)
{
    auto fn = ops.dp_report.load();
    return fn != nullptr ? fn(report, timeout_s, cb, context) : kNotConnected;
}
bool mqc_has_send_room()
{
    auto fn = ops.send_room.load();
    // Only an exact 0 means full. An empty slot and the -1 given without a session both count as
    // room, so the publish goes ahead and returns its own error.
    return fn == nullptr || fn() != 0;
}
i32 mqc_query(rfc_data_s *report)
{
    auto fn = ops.query.load();
    return fn != nullptr ? fn(report) : kNotConnected;
}
i32 mqc_rept_seq(i32 protocol, const char *json, u8 qos, i32 timeout_s, mqtt_pub_result_cb cb, void *context)
{
    auto fn = ops.rept_seq.load();
    return fn != nullptr ? fn(protocol, json, qos, timeout_s, cb, context) : kNotConnected;
}

// A null or empty id, like the gateway's own, selects the gateway's device. Other ids are looked
// up among the registered devices.
DevRef::DevRef(const char *id) : dev_(is_gw_id(id) ? get_gw_dev_cntl() : get_dev_cntl(id)) {}

// For a sub-device id_ borrows the caller's string, which must outlive this object. For the
// gateway it points into the member copy gw_, or is null while the gateway has no id or is
// unregistered.
RecordId::RecordId(const char *id)
{
    gw_cntl_copy_dev_id(gw_);
    is_gw_ = id == nullptr || id[0] == '\0' || (gw_[0] != '\0' && strcasecmp(gw_, id) == 0);
    if (!is_gw_) {
        id_ = id;
    } else {
        id_ = gw_[0] != '\0' && gw_cntl_get_wsm_stat() != GW_WSM_UNREGISTERED ? gw_ : nullptr;
    }
}

bool is_gw_id(const char *id)
{
    if (id == nullptr || id[0] == '\0') {
        return true;
    }
    char gw_id[sizeof(gw_desc_if_s::id)];
    gw_cntl_copy_dev_id(gw_id);
    // Compared without regard to case. A gateway that has no id yet matches no named id.
    return gw_id[0] != '\0' && strcasecmp(gw_id, id) == 0;
}

u64 sys_ms()
{
    u32 s = 0;
    u32 ms = 0;
    uni_get_system_time(&s, &ms);
    // Widened before the multiplication: 1700000000 seconds times 1000 does not fit in 32 bits.
    return static_cast<u64>(s) * 1000u + ms;
}

// The copy comes from Malloc and the caller releases it with Free. Null means that memory ran out.
char *dup_text(const std::string &s)
{
    char *out = static_cast<char *>(Malloc(static_cast<u32>(s.size() + 1)));
    if (out != nullptr) {
        memcpy(out, s.c_str(), s.size() + 1);
    }
    return out;
}

// Moves the text out of cJSON's allocator into a Malloc block, so callers can release it with
// Free. Null covers a null tree, a failed print and a failed copy.
char *print_json(const cJSON *tree)
{
    char *printed = tree != nullptr ? cJSON_PrintUnformatted(tree) : nullptr;
    char *out = printed != nullptr ? dup_text(printed) : nullptr;
    cJSON_free(printed);
    return out;
}

// Returns the string with its quotes and JSON escapes, so the size is what it takes up in a
// message. Null input gives an empty pair of quotes, and so does a failed allocation.
std::string json_quote(const char *s)
{
    cJSON *str = cJSON_CreateString(s != nullptr ? s : "");
    char *printed = str != nullptr ? cJSON_PrintUnformatted(str) : nullptr;
    std::string out = printed != nullptr ? printed : "\"\"";
    cJSON_free(printed);
    cJSON_Delete(str);
    return out;
}

i32 num_trunc_i32(const cJSON *item)
{
    if (!cJSON_IsNumber(item) || isnan(item->valuedouble)) {
        return 0;
    }
    const double v = trunc(item->valuedouble);
    // The bounds are tested before the cast, because converting a double outside the target range
    // is undefined. So -2.9 becomes -2 and 3000000000 becomes INT32_MAX, while NaN and non-numbers
    // already gave 0.
    if (v <= -2147483648.0) {
        return INT32_MIN;
    }
    if (v >= 2147483647.0) {
        return INT32_MAX;
    }
    return static_cast<i32>(v);
}

u32 num_trunc_u32(const cJSON *item)
{
    // Negative numbers, NaN and non-numbers become 0. Fractions are cut, so 0.7 is 0 as well, and
    // 4294967296 saturates at UINT32_MAX.
    if (!cJSON_IsNumber(item) || isnan(item->valuedouble) || item->valuedouble <= 0.0) {
        return 0;
    }
    const double v = trunc(item->valuedouble);
    return v >= 4294967295.0 ? UINT32_MAX : static_cast<u32>(v);
}

// Returns the first exact, case-sensitive match, or -1 for a null or unknown name. Null table
// entries are passed over.
i32 enum_index(const dp_prop_value_s &prop, const char *name)
{
    if (name == nullptr) {
        return -1;
    }
    for (i32 i = 0; i < prop.prop_enum.cnt; ++i) {
        if (prop.prop_enum.pp_enum[i] != nullptr && strcmp(prop.prop_enum.pp_enum[i], name) == 0) {
            return i;
        }
    }
    return -1;
}

bool same_text(const char *a, const char *b)
{
    // Two null pointers do not count as equal, so an unset text never matches anything.
    return a != nullptr && b != nullptr && strcmp(a, b) == 0;
}

bool store_text(dp_prop_value_s &slot, const char *text)
{
    const size_t len = strlen(text);
    auto &s = slot.prop_str;
    // text_cap is the room without the terminator. A slot with cap 5 takes "hi" in place, while
    // "goodbye" gets a new block of 8 bytes. The old block is freed before the copy, so text must
    // not point into it, and after a failure the slot is empty with cap 0. Hold the text mutex
    // around the call.
    if (s.value == nullptr || s.text_cap < 0 || static_cast<size_t>(s.text_cap) < len) {
        Free(s.value);
        s.value = static_cast<char *>(Malloc(static_cast<u32>(len + 1)));
        s.text_cap = s.value != nullptr ? static_cast<i32>(len) : 0;
        if (s.value == nullptr) {
            return false;
        }
    }
    memcpy(s.value, text, len + 1);
    return true;
}

}  // namespace vexo::sf

using namespace vexo::sf;

// ---- serial numbers ----

VEXO_API u32 sf_get_serial_no(void)
{
    vexo::MutexGuard guard(vexo::lazy_mutex(serial_lock));
    // The first call draws the starting number and later ones count up from it. The increment
    // happens under the mutex, so two threads do not get the same number.
    if (!serial_started) {
        sf_cntl.serial_no = vexo_hal_get_random_data(0xFFFF);
        serial_started = true;
    }
    return sf_cntl.serial_no++;
}

// ---- special DPs ----

VEXO_API i32 sf_special_dp_register_cb(sf_special_dp_cb cb)
{
    const u32 cnt = s_special_dp.cnt.load();
    if (cnt >= kSpecialMax) {
        PR_ERR("dp_cnt exceed:%u", cnt);
        return -2;
    }
    // The handler is stored before the count is raised, so a reader that sees the new count also
    // finds the handler in its slot.
    s_special_dp.cb[cnt].store(cb);
    s_special_dp.cnt.store(cnt + 1);
    PR_DEBUG("dp_cnt:%u", cnt + 1);
    return 0;
}

// Asks the handlers in the order they registered and stops at the first that answers
// OPRT_SF_DP_TAKEN. A result of 0 means none took the DP and it stays in the command.
i32 __sf_recv_special_dp(u16 dpid, cJSON *value)
{
    if (value == nullptr) {
        PR_ERR("para null");
        return -2;
    }
    const u32 cnt = s_special_dp.cnt.load();
    for (u32 i = 0; i < cnt; ++i) {
        sf_special_dp_cb cb = s_special_dp.cb[i].load();
        if (cb != nullptr && cb(dpid, value) == OPRT_SF_DP_TAKEN) {
            PR_DEBUG("dpid:%d already process", dpid);
            return OPRT_SF_DP_TAKEN;
        }
    }
    return 0;
}

void sf_test_reset_special_dp()
{
    for (auto &cb : s_special_dp.cb) {
        cb.store(nullptr);
    }
    s_special_dp.cnt.store(0);
}

// ---- start-up ----

namespace
{

// Ties a callback to the sf_cntl_s member that holds its message id. Start and undo walk the same
// table, so a new row is covered by both.
struct MsgRow {
    msg_id sf_cntl_s::*id;
    msg_cb cb;
};
constexpr MsgRow kMsgRows[] = {
    {&sf_cntl_s::dev_cmd_msg, __sf_gw_dev_cmd_cb},
    {&sf_cntl_s::scene_oper_msg, __sf_gw_scene_oper_cmd_cb},
    {&sf_cntl_s::grp_oper_msg, __sf_gw_group_oper_cmd_cb},
    {&sf_cntl_s::rt_msg, __sf_gw_dev_cmd_reliable_transfer},
};

struct TmRow {
    tm_msg_s *sf_cntl_s::*tm;
    timer_msg_cb cb;
};
constexpr TmRow kTmRows[] = {
    {&sf_cntl_s::tm_dp_sync, __tmm_dp_sync_cb},
    {&sf_cntl_s::tm_ol_sync, __tmm_dev_ol_sync_cb},
    {&sf_cntl_s::tm_flow_reopen, __tmm_dp_flow_reopen_cb},
    {&sf_cntl_s::tm_rt_check, __tmm_gw_dev_cmd_reliable_transfer_cb},
};
// Period of the cyclic timer behind the reliable re-send check. The other timers in the table are
// only created at start-up and armed when needed.
constexpr u32 kRtCheckMs = 200;

// Works from whatever stage the start reached, because INVALID_MSG_ID and null mark what was never
// obtained. Entries are reset as they are released, so a second call finds nothing to do.
void undo_start()
{
    for (const MsgRow &row : kMsgRows) {
        if (sf_cntl.*row.id != INVALID_MSG_ID) {
            cmmod_unreg_msgcb(sf_cntl.*row.id);
            sf_cntl.*row.id = INVALID_MSG_ID;
        }
    }
    for (const TmRow &row : kTmRows) {
        if (sf_cntl.*row.tm != nullptr) {
            cmmod_release_tm_msg(sf_cntl.*row.tm);
            sf_cntl.*row.tm = nullptr;
        }
    }
    if (sf_cntl.ol_mutex != nullptr) {
        vexo_hal_mutex_release(sf_cntl.ol_mutex);
        sf_cntl.ol_mutex = nullptr;
    }
}

}  // namespace

VEXO_API i32 smart_frame_init(void)
{
    // A repeated start succeeds without touching the running engine. The reset further down would
    // otherwise wipe live message ids and timers.
    if (sf_inited.load()) {
        PR_NOTICE("smart frame inited");
        return 0;
    }
    i32 rc = system_timer_init();
    if (rc != 0) {
        PR_ERR("timer_init fail:%d", rc);
        return rc;
    }
    rc = cmmod_init();
    if (rc != 0) {
        PR_ERR("cmmod_init fail:%d", rc);
        return rc;
    }
    // The serial counter lives on across a restart of the engine: numbers
    // only grow for the life of the process.
    {
        vexo::MutexGuard guard(vexo::lazy_mutex(serial_lock));
        // Read and written back under the serial mutex, so a sf_get_serial_no call on another
        // thread cannot slip between the copy and the reset and have its increment lost.
        const u32 serial = sf_cntl.serial_no;
        sf_cntl = unstarted_cntl();
        sf_cntl.serial_no = serial;
        sf_cntl.serial_mutex = vexo::lazy_mutex(serial_lock);
    }
    rc = vexo_hal_mutex_create_init(&sf_cntl.ol_mutex);
    if (rc != 0 || sf_cntl.serial_mutex == nullptr) {
        PR_ERR("mutex init fail:%d", rc);
        sf_cntl.ol_mutex = nullptr;
        return rc != 0 ? rc : -1;
    }
    for (size_t i = 0; i < sizeof(kMsgRows) / sizeof(kMsgRows[0]); ++i) {
        rc = cmmod_reg_msgcb(kMsgRows[i].cb, &(sf_cntl.*kMsgRows[i].id));
        if (rc != 0) {
            PR_ERR("reg_msgcb fail:%zu %d", i, rc);
            // The row that failed is marked as none, so undo_start unregisters only the rows
            // before it.
            sf_cntl.*kMsgRows[i].id = INVALID_MSG_ID;
            undo_start();
            return rc;
        }
    }
    for (size_t i = 0; i < sizeof(kTmRows) / sizeof(kTmRows[0]); ++i) {
        rc = cmmod_cr_tm_msg_hand(kTmRows[i].cb, nullptr, &(sf_cntl.*kTmRows[i].tm));
        if (rc != 0) {
            PR_ERR("cr_tm_msg_hand fail:%zu %d", i, rc);
            // Null for the same reason: only timers that were really created are released.
            sf_cntl.*kTmRows[i].tm = nullptr;
            undo_start();
            return rc;
        }
    }
    rc = cmmod_start_tm_msg(sf_cntl.tm_rt_check, kRtCheckMs, TIMER_CYCLE);
    if (rc != 0) {
        PR_ERR("start tm_rt_check fail:%d", rc);
        undo_start();
        return rc;
    }
    // Set before the message-layer handlers are registered, so a command that arrives through them
    // at once is accepted by sf_send_gw_dev_cmd.
    sf_inited.store(true);
    sf_register_mqc_cb();
    return 0;
}

// ---- command intake ----

VEXO_API i32 sf_send_gw_dev_cmd(const sf_gw_dev_cmd_s *cmd)
{
    if (cmd == nullptr || cmd->data == nullptr) {
        return -2;
    }
    // Before the start the message id is not ours: the command would reach
    // another service's callback.
    if (!sf_inited.load()) {
        return -2;
    }
    // The command struct is posted by its size, but the JSON tree travels as a pointer and
    // __sf_gw_dev_cmd_cb deletes it. After a successful post the sender must not use or delete the
    // tree. After a -2 from the checks above nothing was posted and the tree is still the
    // sender's.
    return cmmod_post_msg_malloc(sf_cntl.dev_cmd_msg, cmd, sizeof(*cmd));
}

namespace
{

// Either the source or the mere presence of "timerId" marks a timer task, whatever value that key
// holds.
i32 __sf_is_timer_task(const sf_gw_dev_cmd_s *cmd)
{
    return cmd->cmd_src == DP_CMD_TIMER || cJSON_GetObjectItemCaseSensitive(cmd->data, "timerId") != nullptr;
}

const char *text_of(const cJSON *item)
{
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// What one object entry of a command became.
enum class Entry { Dropped, Processed, Equal };

// Fills *out from value for the DP's property type, compares with the cache
// (equal needs a publish state) and, for a re-send, with the remembered
// command. Device mutex held.
Entry fill_entry(dp_cntl_s &dp, cJSON *value, u8 src, obj_dp_s *out)
{
    const bool has_state = dp.pv_stat != PV_STAT_INVALID;
    // A re-send is valid only while it still matches the remembered command. If a newer command
    // has replaced that value, the branches below drop the old one instead of undoing the newer.
    const bool resend = src == DP_CMD_RELIABLE_TRANSFER;
    if (!value_fits_schema(dp, value)) {
        // Converted, a value of another kind would reach the host as false
        // or 0, and one beyond the schema as a value the device cannot
        // take: a command it never meant. Reports are held to the same.
        PR_ERR("DP ID %d command value (type %d) outside its schema, dropped", dp.desc.dp_id,
               value != nullptr ? value->type : 0);
        return Entry::Dropped;
    }
    bool equal = false;
    switch (dp.desc.prop_tp) {
        case PROP_BOOL: {
            out->value.dp_bool = cJSON_IsTrue(value) ? 1 : 0;
            equal = dp.prop.prop_bool.value == out->value.dp_bool;
            if (resend && dp.cmd_prop.prop_bool.value != out->value.dp_bool) {
                return Entry::Dropped;
            }
            break;
        }
        case PROP_VALUE: {
            out->value.dp_value = num_trunc_i32(value);
            // Compared as double against the untruncated number, so 5.5 is not taken as equal to a
            // cached 5 although 5 is what would be handed on.
            equal = static_cast<double>(dp.prop.prop_value.value) == value->valuedouble;
            if (resend && dp.cmd_prop.prop_value.value != out->value.dp_value) {
                return Entry::Dropped;
            }
            break;
        }
        case PROP_STR: {
            // Borrowed from the JSON tree, not copied. The tree therefore has to outlive the host
            // callback, and __sf_gw_dev_cmd_cb deletes it only after the command has been handled.
            out->value.dp_str = value->valuestring;
            vexo::MutexGuard text(dp.prop.prop_str.mutex);
            equal = same_text(dp.prop.prop_str.value, value->valuestring);
            if (resend && !same_text(dp.cmd_prop.prop_str.value, value->valuestring)) {
                return Entry::Dropped;
            }
            break;
        }
        case PROP_ENUM: {
            const i32 idx = enum_index(dp.prop, text_of(value));
            if (idx < 0) {
                if (cJSON_IsString(value)) {
                    PR_ERR("dp enum value[%s] invalid", value->valuestring);
                }
                return Entry::Dropped;
            }
            out->value.dp_enum = static_cast<u32>(idx);
            equal = dp.prop.prop_enum.value == idx;
            if (resend && dp.cmd_prop.prop_enum.value != idx) {
                return Entry::Dropped;
            }
            break;
        }
        case PROP_BITMAP: {
            out->value.dp_bitmap = num_trunc_u32(value);
            u32 v = 0;
            // Equality needs a number that converts to 32 bits without loss. A fractional or
            // out-of-range value does not match the cache through its truncated form.
            equal = num_to_u32(value, &v) && dp.prop.prop_bitmap.value == v &&
                    static_cast<double>(v) == value->valuedouble;
            if (resend && dp.cmd_prop.prop_bitmap.value != out->value.dp_bitmap) {
                return Entry::Dropped;
            }
            break;
        }
        default:
            return Entry::Dropped;
    }
    // A cached value without a valid publish state does not count as equal, so it cannot lead to
    // an answer that the state is already reached.
    return equal && has_state ? Entry::Equal : Entry::Processed;
}

// Remembers a plain command's value for the reliable re-send. Device mutex
// held; false when the text copy failed.
bool remember(dev_cntl_s &dev, dp_cntl_s &dp, const obj_dp_s &entry, u64 recv_ms)
{
    switch (dp.desc.prop_tp) {
        case PROP_BOOL:
            dp.cmd_prop.prop_bool.value = entry.value.dp_bool;
            break;
        case PROP_VALUE:
            dp.cmd_prop.prop_value.value = entry.value.dp_value;
            break;
        case PROP_STR: {
            // The remembered text is guarded by the mutex of the cached text, the same one
            // fill_entry holds when it compares the two.
            vexo::MutexGuard text(dp.prop.prop_str.mutex);
            if (!store_text(dp.cmd_prop, entry.value.dp_str)) {
                PR_ERR("Malloc err");
                return false;
            }
            break;
        }
        case PROP_ENUM:
            dp.cmd_prop.prop_enum.value = static_cast<i32>(entry.value.dp_enum);
            break;
        default:
            dp.cmd_prop.prop_bitmap.value = entry.value.dp_bitmap;
            break;
    }
    // Only the low 32 bits of the millisecond clock are kept, so ages must be computed by unsigned
    // 32-bit subtraction. The flags set below mark the DP and its device as waiting for the
    // reliable re-send.
    dp.send_time_ms = static_cast<u32>(recv_ms);
    dp.rept_num = 0;
    dp.is_set = 1;
    dev.rt_pending = 1;
    if (dp.desc.prop_tp == PROP_BOOL) {
        PR_DEBUG("iid:%s, dpid:%d, is_set_flag %d, val:%d.", dev.dev_if.id, dp.desc.dp_id, dp.is_set,
                 entry.value.dp_bool);
    }
    return true;
}

constexpr i32 kBadId = -1;

// The DP id a command key names, read as before (leading digits); kBadId
// for one outside 0..65535, which a narrower type would wrap onto a real
// DP (65736 is 200 in 16 bits).
i32 key_id(const cJSON *item)
{
    if (item->string == nullptr) {
        return 0;
    }
    errno = 0;
    // Leading digits decide, so "12abc" is 12 and a key without digits is 0. Out-of-range input is
    // told apart by ERANGE, which is why errno is cleared first.
    const long long id = strtoll(item->string, nullptr, 10);
    if (errno == ERANGE || id < 0 || id > 0xFFFF) {
        return kBadId;
    }
    return static_cast<i32>(id);
}

void call_raw(const iot_cbs_intf_s &cbs, u8 src, u8 ctype, char *cid, char *mbid, u8 dpid, const char *text,
              bool *oom)
{
    const size_t len = strlen(text);
    // Base64 turns four characters into at most three bytes, so the text length plus 3 is more
    // than the decoded data needs: 8 characters decode to at most 6 bytes and get 11.
    auto *raw = static_cast<raw_dp_cmd_s *>(Malloc(static_cast<u32>(sizeof(raw_dp_cmd_s) + len + 3)));
    if (raw == nullptr) {
        PR_ERR("malloc fail");
        *oom = true;
        return;
    }
    raw->cmd_src = src;
    raw->cmd_tp = ctype;
    raw->cid = cid;
    raw->dpid = dpid;
    raw->mbid = mbid;
    raw->len = static_cast<u32>(vexo_base64_decode(text, raw->data));
    if (cbs.dev_raw_cmd_cb != nullptr) {
        // The record is freed right after the callback returns, so a host that needs the data
        // later has to copy it.
        cbs.dev_raw_cmd_cb(raw);
    }
    Free(raw);
}

}  // namespace

// Carries out one command in two passes over dps. The first removes entries from the caller's tree
// and counts the object DPs, and the second fills the record for the host. Strings in that record
// and both ids are borrowed from the caller. A null cid means the gateway.
i32 __sf_handle_recv_dp(u8 src, u8 ctype, char *mbid, char *cid, cJSON *dps)
{
    DevRef dev(cid);
    if (!dev || !cJSON_IsObject(dps)) {
        PR_ERR("dev null or no dps");
        return -1;
    }
    u8 answer[kAnswerIds];
    u32 query_cnt = 0;
    i32 result = 0;

    // First pass: special DPs, unknown ids and queries leave the command.
    u32 obj_cnt = 0;
    for (cJSON *item = dps->child; item != nullptr;) {
        // Taken before the item can be deleted, since its own link is gone after that.
        cJSON *next = item->next;
        const i32 id = key_id(item);
        bool drop = false;
        if (id == kBadId) {
            PR_ERR("DP ID %s Invalid", item->string);
            drop = true;
        } else if (id >= kSpecialFirst) {
            // The handler's answer is kept in result, which becomes the return value when no
            // object DP ends up being processed. A DP that no handler takes goes on to the
            // ordinary lookup.
            result = __sf_recv_special_dp(static_cast<u16>(id), item);
            if (result == OPRT_SF_DP_TAKEN) {
                PR_DEBUG("del dpid:%d", id);
                drop = true;
            }
        }
        if (!drop) {
            RegLock lock;
            dp_cntl_s *dp = __locate_dp_ctl_by_dpid(dev.get(), id);
            if (dp == nullptr) {
                PR_ERR("DP ID %d Invalid", id);
                drop = true;
            } else {
                if (dev->passive == 1 && dp->desc.passive == 1) {
                    // Packing skips only passive 1, so after this first command the DP's cached
                    // value can be reported.
                    dp->desc.passive = 2;
                }
                // A JSON null asks for the DP's state and carries no value. Its id is noted and
                // the item removed, so the second pass does not take it for a command.
                if (cJSON_IsNull(item)) {
                    if (query_cnt < kAnswerIds) {
                        answer[query_cnt++] = static_cast<u8>(id);
                    }
                    drop = true;
                } else if (dp->desc.type == DP_TYPE_OBJ) {
                    ++obj_cnt;
                }
            }
        }
        if (drop) {
            cJSON_Delete(cJSON_DetachItemViaPointer(dps, item));
        }
        item = next;
    }

    obj_dp_cmd_s *cmd = nullptr;
    if (obj_cnt != 0) {
        // Sized for the object DPs counted in the first pass, which is an upper bound, since the
        // second pass may drop some. With none counted there is no record and only raw DPs are
        // served.
        cmd = static_cast<obj_dp_cmd_s *>(
            Malloc(static_cast<u32>(sizeof(obj_dp_cmd_s) + obj_cnt * sizeof(obj_dp_s))));
        if (cmd == nullptr) {
            PR_ERR("malloc err:%u", obj_cnt);
            return -3;
        }
        *cmd = obj_dp_cmd_s{src, ctype, cid, mbid, obj_cnt};
    }
    const u64 recv_ms = sys_ms();
    const u32 now = uni_time_get_posix();
    iot_cbs_intf_s cbs{};
    gw_cntl_copy_cbs(&cbs);

    // Second pass: raw DPs to the raw callback, object DPs into the record.
    u32 processed = 0;
    u32 equal_cnt = 0;
    u8 equal_ids[kAnswerIds];
    u32 equal_kept = 0;
    bool oom = false;
    for (cJSON *item = dps->child; item != nullptr && !oom; item = item->next) {
        const i32 id = key_id(item);
        u8 type = 0;
        {
            // Only the type is copied out under the lock, so the raw callback of the host runs
            // without the device mutex held.
            RegLock lock;
            dp_cntl_s *dp = __locate_dp_ctl_by_dpid(dev.get(), id);
            if (dp == nullptr) {
                continue;
            }
            type = dp->desc.type;
        }
        if (type == DP_TYPE_RAW) {
            if (cJSON_IsString(item)) {
                call_raw(cbs, src, ctype, cid, mbid, static_cast<u8>(id), item->valuestring, &oom);
            }
            continue;
        }
        if (type != DP_TYPE_OBJ || cmd == nullptr) {
            continue;
        }
        // The slot index moves on only for entries that are kept, so a dropped one is overwritten
        // by the next and the record has no gaps.
        obj_dp_s &entry = cmd->dps[processed];
        Entry kind;
        {
            RegLock lock;
            dp_cntl_s *dp = __locate_dp_ctl_by_dpid(dev.get(), id);
            entry.dpid = static_cast<u8>(id);
            entry.type = dp->desc.prop_tp;
            entry.time_stamp = now;
            kind = fill_entry(*dp, item, src, &entry);
            // Only normal commands to read-write DPs are remembered. A re-send is left out because
            // it would reset its own send time and repeat count and so never run out.
            if (kind != Entry::Dropped && src != DP_CMD_RELIABLE_TRANSFER && dp->desc.mode == DP_MODE_RW &&
                ctype == DP_CMD_TP_NORMAL && !remember(*dev.get(), *dp, entry, recv_ms)) {
                Free(cmd);
                return -3;
            }
        }
        if (kind == Entry::Dropped) {
            continue;
        }
        if (ctype == DP_CMD_TP_SCENE) {
            group_scene_add_scene_tmp(cid, static_cast<u8>(id));
        } else if (ctype == DP_CMD_TP_GROUP) {
            group_scene_cmd_exce(static_cast<u16>(mbid != nullptr ? atoi(mbid) : 0), 0, "",
                                 static_cast<u8>(id));
        }
        ++processed;
        if (kind == Entry::Equal) {
            ++equal_cnt;
            if (equal_kept < kAnswerIds) {
                equal_ids[equal_kept++] = static_cast<u8>(id);
            }
        }
    }
    if (oom) {
        Free(cmd);
        return result;
    }
    if (processed == 0) {
        PR_DEBUG("cmd don't hand.");
        Free(cmd);
        return result;
    }
    // The host must not read past the filled entries: with three object DPs counted and one
    // dropped, dps_cnt goes from 3 to 2.
    if (processed != cmd->dps_cnt) {
        PR_DEBUG("dps cnt change.");
        cmd->dps_cnt = processed;
    }

    const bool all_equal = equal_cnt == processed;
    // Commands from scene linkage, re-sends and group commands get no answer of this kind.
    const bool may_answer = src != DP_CMD_SCENE_LINKAGE && src != DP_CMD_RELIABLE_TRANSFER &&
                            src != DP_CMD_SCENE_LINKAGE_LAN && ctype != DP_CMD_TP_GROUP;
    u8 ids[kAnswerIds];
    u32 ids_cnt = query_cnt;
    memcpy(ids, answer, query_cnt);
    // Queried ids come first. Equal ids join them only if nothing in the command changes a value:
    // with DPs 1 and 2 both equal to the cache both are answered, but if 2 differs neither is
    // added.
    if (all_equal) {
        for (u32 i = 0; i < equal_kept && ids_cnt < kAnswerIds; ++i) {
            ids[ids_cnt++] = equal_ids[i];
        }
    }
    auto answer_now = [&]() {
        if (may_answer && (query_cnt != 0 || all_equal)) {
            const i32 rc = __sf_response_query_obj_dp(dev.get(), ids, static_cast<u8>(ids_cnt));
            if (rc != 0) {
                PR_ERR("obj_dp_qry_dpid err:%d  %u %u", rc, equal_cnt, processed);
            }
        }
    };
    auto call_host = [&]() {
        if (cbs.dev_obj_cmd_cb != nullptr) {
            // The lock covers only the time stamp and is released before the host is called, so
            // the callback may use functions that take it. The host is called even when all values
            // equal the cache.
            gw_cntl_lock();
            get_gw_cntl()->app_cmd_time_ms = static_cast<u32>(recv_ms);
            gw_cntl_unlock();
            cbs.dev_obj_cmd_cb(cmd);
        }
    };
    // A scene command reaches the host before the answer goes out. In other cases the answer goes
    // first, while the cache does not yet show what the host makes of the command.
    if (ctype == DP_CMD_TP_SCENE) {
        call_host();
        answer_now();
    } else {
        answer_now();
        call_host();
    }
    Free(cmd);
    return 0;
}

// Owns the message data and the JSON tree inside it, and releases both before returning. The ids
// and texts taken below point into that tree, so the tree has to go last.
void __sf_gw_dev_cmd_cb(msg_entry_s *msg)
{
    auto *cmd = static_cast<sf_gw_dev_cmd_s *>(msg->pMsgData);
    if (cmd == nullptr) {
        return;
    }
    PR_DEBUG("Rev Cmd %d, data:%p", cmd->cmd_src, static_cast<void *>(cmd->data));
    if (cmd->data == nullptr) {
        Free(cmd);
        return;
    }
    cJSON *root = cmd->data;
    const cJSON *id_item = cJSON_GetObjectItemCaseSensitive(root, "devId");
    if (id_item == nullptr) {
        id_item = cJSON_GetObjectItemCaseSensitive(root, "cid");
    }
    char *cid = const_cast<char *>(text_of(id_item));
    // The gateway's own id and a missing id both become null, which the lookup further on takes as
    // the gateway.
    if (is_gw_id(cid)) {
        cid = nullptr;
    }
    u8 ctype = DP_CMD_TP_NORMAL;
    const cJSON *ct = cJSON_GetObjectItemCaseSensitive(root, "ctype");
    if (cJSON_IsNumber(ct)) {
        ctype = static_cast<u8>(num_trunc_i32(ct));
        if (ctype > DP_CMD_TP_SCENE) {
            PR_ERR("dt_tp err:%d", ctype);
            ctype = DP_CMD_TP_NORMAL;
        }
    }
    char *mbid = nullptr;
    if (ctype == DP_CMD_TP_GROUP) {
        mbid = const_cast<char *>(text_of(cJSON_GetObjectItemCaseSensitive(root, "mbid")));
        // Printed before the DPs are handled, because __sf_handle_recv_dp removes entries from
        // this same tree and the report would lack them.
        char *text = cJSON_PrintUnformatted(root);
        if (text == nullptr) {
            PR_ERR("tmp_data null");
        } else {
            const i32 rc = sf_multi_dp_report_async(text, static_cast<i32>(strlen(text)), 0, nullptr);
            if (rc != 0) {
                PR_ERR("report_async err:%d", rc);
            }
            cJSON_free(text);
        }
    }
    const i32 rc =
        __sf_handle_recv_dp(cmd->cmd_src, ctype, mbid, cid, cJSON_GetObjectItemCaseSensitive(root, "dps"));
    if (rc != 0) {
        PR_ERR("handle_recv_dp err:%d", rc);
    }
    if (__sf_is_timer_task(cmd) != 0) {
        const char *tid =
            text_of(cJSON_GetObjectItemCaseSensitive(root, cmd->cmd_src == DP_CMD_TIMER ? "id" : "timerId"));
        if (tid != nullptr) {
            char line[64];
            // The line joins the task id and the result, for example "t1-0" after success. An id
            // too long for the 64 bytes is cut, and the result then falls away with it.
            snprintf(line, sizeof(line), "%s-%d", tid, rc);
            log_seq_insert_report_log("svc_timer_task", 0, LOG_SEQ_TYPE_STR, log_seq_text(line));
        }
    }
    cJSON_Delete(root);
    Free(cmd);
}
