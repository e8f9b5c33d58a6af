// Trigger detection: after every DP report of a device, the conditions that
// watch it take the reported values, and each rule whose condition set then
// holds is queued once on the work queue, under per-rule flow control.
#include "scene_linkage_detect.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>

#include "mem_pool.h"
#include "scene_linkage_priv.h"
#include "scene_linkage_runtime.h"
#include "smart_frame.h"
#include "sys_timer.h"
#include "uni_log.h"
#include "uni_time.h"
#include "uni_work_queue.h"
#include "vexo_guard.h"

namespace
{

// Seconds. Triggers less than 2 s after the last one let through count as a burst, and
// count_burst() engages the short window once such a burst has lasted 16 s. The long pair works
// alike with 6 s and 61 s, so it catches slower repeats that the short spacing lets pass.
constexpr u32 kShortSpacingS = 2;
constexpr u32 kShortBurstS = 16;
constexpr u32 kLongSpacingS = 6;
constexpr u32 kLongBurstS = 61;
// An engaged window opens again for the first trigger that comes 11 s or more after the last one
// let through. The 10 s re-run fits this: a trigger held 1 s after the last accepted one is re-run
// at 11 s and passes.
constexpr u32 kReleaseS = 11;
constexpr u32 kRerunEvenMs = 10000;
constexpr u32 kRerunOddMs = 12000;
constexpr u32 kIdCopyLen = kRuleIdLen + 1;

// Both only under the module mutex.
action_set_s *check_action_set = nullptr;
// Its parity picks the re-run delay: count 0 gives 10 s, count 1 gives 12 s, so two re-runs armed
// one after the other fall due about 2 s apart.
u32 run_cnt = 0;
u32 rerun_token_seq = 0;

// Re-run timers that fired (or are about to) after their rule let go of
// them: the callback still to come releases them.
struct orphan_timer_s {
    u32 token;
    timer_id id;
};
// A slot whose id is 0 is free. take_orphan() and __scene_flow_control_stop_last_execute() both
// rely on that, so a record is cleared as a whole when it is taken.
constexpr u32 kOrphanSlots = 16;
orphan_timer_s orphans[kOrphanSlots];

bool is_text(const cJSON *item)
{
    return cJSON_IsString(item) && item->valuestring != nullptr;
}

// Position of name in the DP's enum list, or -1 when it is not there. Null entries are passed over
// but still count, so the index stays valid for pp_enum.
i32 enum_index(const dp_cntl_s *dp, const char *name)
{
    for (i32 i = 0; i < dp->prop.prop_enum.cnt; ++i) {
        const char *n = dp->prop.prop_enum.pp_enum[i];
        if (n != nullptr && strcmp(n, name) == 0) {
            return i;
        }
    }
    return -1;
}

// The stored value is a heap string only while it is set and of type MVT_TEXT. Both must be tested
// before the free, because otherwise the value is a number or was not set yet.
void free_group_text(action_s &first)
{
    if (first.grp_val_set != 0 && first.grp_val_tp == MVT_TEXT) {
        Free(first.grp_val.s);
        first.grp_val.s = nullptr;
    }
}

// Goes through the rule lists of all types and returns the first rule match accepts, or null. The
// lists may change under other threads, so the caller holds the module mutex.
template <typename Fn>
linkage_rule_s *find_rule(Fn match)
{
    for (hlist_node_s *head : scene_lnkage_mag.rules) {
        for (hlist_node_s *n = head; n != nullptr; n = n->next) {
            linkage_rule_s *rule = vexo_list_entry(n, linkage_rule_s, link);
            if (match(rule)) {
                return rule;
            }
        }
    }
    return nullptr;
}

// Answers true once per record: the slot is cleared on the match, which frees it for another timer
// and leaves the caller to delete this one.
bool take_orphan(u32 token)
{
    for (orphan_timer_s &o : orphans) {
        if (o.id != 0 && o.token == token) {
            o = orphan_timer_s{};
            return true;
        }
    }
    return false;
}

void delete_timer(timer_id id)
{
    const i32 rc = sys_delete_timer(id);
    if (rc != 0) {
        PR_ERR("sys_delete_timer error:%d.", rc);
    }
}

}  // namespace

/* ---- DP expressions ---- */

namespace
{

// Compares the current with the fixed value and moves the condition's state. A nonzero return
// means the operator does not fit the type, and then the state is left as it was. Bool and string
// conditions accept only operator 3, equality.
i32 express(cond_s *cond, bool debug)
{
    if ((cond->val_tp == DVT_BOOL || cond->val_tp == DVT_STR) && cond->oper != 3) {
        PR_ERR("condition is invalid dp_exp.tp:%d dp_exp.oper:%d", cond->val_tp, cond->oper);
        return LINKAGE_COND_NOT_EVALUATED;
    }
    const i32 cur = cond->cur_val.i;
    const i32 fix = cond->fix_val.i;
    bool result = false;
    switch (cond->oper) {
        case 1:
            result = cur > fix;
            if (debug) {
                PR_DEBUG("> %d %d", cur, fix);
            }
            break;
        case 2:
            result = cur >= fix;
            if (debug) {
                PR_DEBUG(">= %d %d", cur, fix);
            }
            break;
        case 3:
            if (cond->val_tp == DVT_STR) {
                const char *a = cond->cur_val.s;
                const char *b = cond->fix_val.s;
                // A missing string on either side makes the comparison false, even when both are
                // missing.
                result = a != nullptr && b != nullptr && strcmp(a, b) == 0;
                if (debug) {
                    PR_DEBUG("== %s %s", a != nullptr ? a : "", b != nullptr ? b : "");
                }
            } else {
                result = cur == fix;
                if (debug) {
                    PR_DEBUG("== %d %d", cur, fix);
                }
            }
            break;
        case 4:
            result = cur < fix;
            if (debug) {
                PR_DEBUG("< %d %d", cur, fix);
            }
            break;
        case 5:
            result = cur <= fix;
            if (debug) {
                PR_DEBUG("<= %d %d", cur, fix);
            }
            break;
        // An unknown operator counts as false, so the condition becomes CS_INVALID while the call
        // still returns 0.
        default:
            break;
    }
    if (debug) {
        PR_DEBUG("cond:%d strategy:%d curr_stat:%d", result ? 1 : 0, cond->strategy, cond->stat);
    }
    // A false result resets the state. A true one makes the condition ready, except that an edge
    // condition must have been invalid before. For an edge condition "> 30", reports 25, 31, 35
    // give invalid, ready, unchanged; after the rule has run the state is CS_EXECUTED, and another
    // 35 leaves it so until a value of 30 or less resets it.
    if (!result) {
        cond->stat = CS_INVALID;
    } else if (cond->strategy != CST_EDGE || cond->stat == CS_INVALID) {
        cond->stat = CS_READY;
    }
    if (debug) {
        PR_DEBUG("calc cond.and stat:%d", cond->stat);
    }
    return 0;
}

}  // namespace

// Entry for a single test outside a report pass: it asks for the debug setting itself, whereas
// detect_cond() calls express() with the setting read once for the whole report.
i32 __dp_express_proc(cond_s *cond)
{
    return express(cond, cond_debug_wanted());
}

// Multi-control conditions have no expression to test. An accepted report makes them ready
// whatever their state was, so they can fire again straight after CS_EXECUTED.
i32 __dp_proc(cond_s *cond)
{
    cond->stat = CS_READY;
    PR_DEBUG("calc cond.and result:%d", CS_READY);
    return 0;
}

/* ---- multi-control sources ---- */

i32 __multi_action_check(const cond_s *cond, u8 *first)
{
    // Returns 0 when this rule drives a group member that the pass's reference rule also drives,
    // and 1 when it may go on. The first multi-control condition of a report sets the reference
    // through *first, and later ones are compared with that one list. Example: rule 1 switches
    // devices A and B; rule 2, watching the same report and also holding B, is skipped.
    action_set_s *list = cond->set != nullptr && cond->set->owner != nullptr ? cond->set->owner->actions : nullptr;
    if (*first == 0) {
        check_action_set = list;
        *first = 1;
        return 1;
    }
    // With no list to compare there can be no overlap to find, so the condition goes on.
    if (check_action_set == nullptr || list == nullptr) {
        PR_ERR("Param is null.");
        return 1;
    }
    for (u32 i = 0; i < list->count; ++i) {
        const action_s &a = list->actions[i];
        if (a.ac_tp != AT_MULTI_GROUP) {
            continue;
        }
        for (u32 j = 0; j < check_action_set->count; ++j) {
            const action_s &b = check_action_set->actions[j];
            if (b.ac_tp == AT_MULTI_GROUP && b.dp_id == a.dp_id && strcmp(b.u.dev_id, a.u.dev_id) == 0) {
                PR_ERR("check the same multi, don't handle");
                return 0;
            }
        }
    }
    return 1;
}

// Stores the reported value in the rule's first action, where multi_action_execute() finds it for
// the whole group. Returns 0 when the rule should go on, kGroupValueSame when the value is already
// stored, and an error code otherwise. detect_cond() goes on only for 0, so a report repeating the
// stored value does not run the group again.
i32 multi_cmd_update(const char *dev_id, const cJSON *item, const cond_s *cond, u8)
{
    if (dev_id == nullptr || item == nullptr || cond == nullptr || cond->set == nullptr ||
        cond->set->owner == nullptr) {
        PR_ERR("Param is null.");
        return OPRT_INVALID_PARM;
    }
    action_set_s *list = cond->set->owner->actions;
    if (list == nullptr || list->count == 0) {
        PR_ERR("Multi action num err.");
        return LINKAGE_COND_NOT_EVALUATED;
    }
    action_s &first = list->actions[0];
    // A list that does not start with a group action needs no stored value; 0 still makes the
    // condition ready, so its actions run.
    if (first.ac_tp != AT_MULTI_GROUP) {
        return 0;
    }
    const dp_cntl_s *src = sf_dp_data_get(dev_id, cond->dp_id);
    if (src == nullptr) {
        PR_ERR("get dp info error, cid:%s, dp:%d.", dev_id, cond->dp_id);
        return LINKAGE_COND_NOT_EVALUATED;
    }
    // An enum report arrives as a name but is carried on as its index, because the target may name
    // its values differently. With source names low, mid, high, a report of "mid" becomes 1, and a
    // target enum later gets its own name number 1.
    i32 enum_idx = -1;
    if (src->desc.prop_tp == PROP_ENUM) {
        if (!is_text(item)) {
            PR_ERR("get dp info error, cid:%s, dp:%d.", dev_id, cond->dp_id);
            return LINKAGE_COND_NOT_EVALUATED;
        }
        enum_idx = enum_index(src, item->valuestring);
        if (enum_idx < 0) {
            PR_ERR("dp enum value[%s] invalid", item->valuestring);
            return LINKAGE_COND_NOT_EVALUATED;
        }
    }
    const dp_cntl_s *dst = sf_dp_data_get(first.u.dev_id, first.dp_id);
    if (dst == nullptr) {
        PR_ERR("get dp info error, cid:%s, dp:%d.", first.u.dev_id, first.dp_id);
        return LINKAGE_COND_NOT_EVALUATED;
    }
    u32 tp = 0;
    i32 num = 0;
    const char *text = nullptr;
    const bool from_enum = enum_idx >= 0;
    switch (dst->desc.prop_tp) {
        case PROP_BOOL:
        case PROP_VALUE:
        case PROP_ENUM:
        case PROP_BITMAP: {
            // Value, enum and bitmap targets share the number type; member_value() turns the
            // number back into what each member's DP needs.
            tp = dst->desc.prop_tp == PROP_BOOL ? MVT_BOOL : MVT_NUMBER;
            if (cJSON_IsBool(item)) {
                num = cJSON_IsTrue(item) ? 1 : 0;
            } else if (cJSON_IsNumber(item)) {
                num = item->valueint;
            } else if (from_enum) {
                num = enum_idx;
            } else {
                PR_ERR("Multi invaild err.type:%d", item->type);
                return LINKAGE_COND_NOT_EVALUATED;
            }
            // Brings any nonzero number to 1, so that a 5 after a 1 compares as the same bool
            // value below.
            if (tp == MVT_BOOL) {
                num = num != 0 ? 1 : 0;
            }
            break;
        }
        case PROP_STR:
            // A text target takes plain strings only. An enum name is refused although it is a
            // string, since the source's names mean nothing to the target.
            if (!is_text(item) || from_enum) {
                PR_ERR("Multi invaild err.type:%d", item->type);
                return LINKAGE_COND_NOT_EVALUATED;
            }
            tp = MVT_TEXT;
            text = item->valuestring;
            break;
        default:
            PR_ERR("Multi invaild err.");
            return LINKAGE_COND_NOT_EVALUATED;
    }
    // The types must agree before the values are compared, as the type tells which member of
    // grp_val is in use.
    if (first.grp_val_set != 0 && first.grp_val_tp == tp) {
        const bool same =
            tp == MVT_TEXT ? first.grp_val.s != nullptr && strcmp(first.grp_val.s, text) == 0 : first.grp_val.i == num;
        if (same) {
            PR_DEBUG("multi is same.");
            return kGroupValueSame;
        }
    }
    // The copy is made before the old value is released, so a failed allocation leaves the stored
    // value whole. It also has to be a copy because the JSON item goes away with the report.
    char *copy = nullptr;
    if (tp == MVT_TEXT) {
        copy = mm_strdup(text);
        if (copy == nullptr) {
            PR_ERR("Malloc %d error", static_cast<int>(strlen(text) + 1));
            return LINKAGE_COND_NOT_EVALUATED;
        }
    }
    free_group_text(first);
    first.grp_val_tp = tp;
    if (tp == MVT_TEXT) {
        first.grp_val.s = copy;
    } else {
        first.grp_val.i = num;
    }
    first.grp_val_set = 1;
    return 0;
}

/* ---- flow control ---- */

void __scene_flow_control_stop_last_execute(linkage_rule_s *rule)
{
    if (rule == nullptr) {
        PR_ERR("Param is null.");
        return;
    }
    // No re-run is pending, so there is nothing to stop.
    if (rule->rerun_timer == 0) {
        return;
    }
    // A timer still running can be stopped and deleted here, and its callback will not come. One
    // that has fired must not be deleted here; its token and id move to an orphan slot for the
    // callback to find.
    if (IsThisSysTimerRun(rule->rerun_timer) == 1) {
        const i32 rc = sys_stop_timer(rule->rerun_timer);
        if (rc != 0) {
            PR_ERR("sys_stop_timer error:%d.", rc);
        }
        delete_timer(rule->rerun_timer);
    } else {
        // Already fired: its callback is waiting for the mutex and releases
        // the timer then.
        bool kept = false;
        for (orphan_timer_s &o : orphans) {
            if (o.id == 0) {
                o = orphan_timer_s{rule->rerun_token, rule->rerun_timer};
                kept = true;
                break;
            }
        }
        if (!kept) {
            PR_ERR("re-run timer %d left to its callback", rule->rerun_timer);
        }
    }
    // Cleared on both paths, so the callback's search by token and id no longer matches this rule.
    rule->rerun_timer = 0;
}

// Arms the re-run of a held trigger. Any earlier timer of the rule is let go first, so each held
// trigger starts the wait anew and one re-run at most belongs to the rule. The fresh token keeps a
// late callback of the earlier timer from being taken for this one.
void __scene_flow_control_save_last_scene(linkage_rule_s *rule)
{
    __scene_flow_control_stop_last_execute(rule);
    rule->rerun_token = ++rerun_token_seq;
    // Zero is skipped when the counter wraps: after 4294967295 comes 0, then 1 is used.
    if (rule->rerun_token == 0) {
        rule->rerun_token = ++rerun_token_seq;
    }
    timer_id id = 0;
    i32 rc = sys_add_timer(__scene_flow_control_last_execute_cb,
                           reinterpret_cast<void *>(static_cast<uintptr_t>(rule->rerun_token)), &id);
    if (rc != 0) {
        PR_ERR("sys_add_timer error.");
        return;
    }
    const u32 taken = run_cnt++;
    rc = sys_start_timer(id, taken % 2 == 0 ? kRerunEvenMs : kRerunOddMs, 0);
    if (rc != 0) {
        PR_ERR("sys_start_timer error.");
        delete_timer(id);
        return;
    }
    // Stored only once the timer has started. After a failure above, rerun_timer stays 0 and the
    // held trigger has no re-run pending.
    rule->rerun_timer = id;
}

namespace
{

// One flow-control window: how close triggers count as a burst and how
// long a burst may last.
struct burst_window_s {
    // Pointers to members of the rule, so that count_burst() can serve both windows with the same
    // code while each window keeps its own state in the rule.
    u8 linkage_rule_s::*counting;
    u8 linkage_rule_s::*engaged;
    u32 linkage_rule_s::*start;
    u32 spacing_s;
    u32 burst_s;
    const char *name;
};
constexpr burst_window_s kShortWindow = {&linkage_rule_s::short_counting, &linkage_rule_s::short_engaged,
                                         &linkage_rule_s::short_start, kShortSpacingS, kShortBurstS, "Short"};
constexpr burst_window_s kLongWindow = {&linkage_rule_s::long_counting, &linkage_rule_s::long_engaged,
                                        &linkage_rule_s::long_start, kLongSpacingS, kLongBurstS, "Long"};

// true when this trigger engages the window (and arms the re-run).
bool count_burst(linkage_rule_s *rule, u32 d, u32 now, const burst_window_s &w)
{
    // An engaged window is not counted further; __scene_flow_control() decides whether it holds or
    // is released.
    if (rule->*w.engaged != 0) {
        return false;
    }
    // A gap as long as the spacing ends the burst, and the next close trigger starts a new one.
    if (d >= w.spacing_s) {
        rule->*w.counting = 0;
        rule->*w.engaged = 0;
    } else if (rule->*w.counting == 0) {
        // The clock starts at the second trigger of a burst, the first that came close to another.
        // With triggers each second from 100, the start is 101 and the short window engages at
        // 117, when 117 - 101 reaches 16.
        rule->*w.start = now;
        rule->*w.counting = 1;
    } else if (now - rule->*w.start >= w.burst_s) {
        PR_WARN("%s flow control of scene.", w.name);
        rule->*w.engaged = 1;
        __scene_flow_control_save_last_scene(rule);
        return true;
    }
    return false;
}

}  // namespace

// Returns 1 when the trigger is held back and 0 when it may run. It changes the windows as it
// goes, so it must be called once per due trigger.
i32 __scene_flow_control(linkage_rule_s *rule)
{
    const u32 now = uni_time_get_posix();
    // Measured from the last trigger let through, not from the last one seen. Held triggers do not
    // move it, so the gap keeps growing while a window is engaged.
    const u32 d = now - rule->last_trigger;
    const bool short_held = count_burst(rule, d, now, kShortWindow);
    // The long window is counted first in the expression; with short_held in front, the
    // short-circuit would skip counting it whenever the short window engages.
    bool held = count_burst(rule, d, now, kLongWindow) || short_held;
    if (rule->short_engaged != 0 || rule->long_engaged != 0) {
        // Enough time has passed: both windows start afresh and this trigger runs now, so the
        // pending re-run is dropped. Continuing the triggers each second from 100, the last
        // accepted is 116, those from 117 to 126 are held, and the one at 127 passes because 127 -
        // 116 is 11.
        if (d >= kReleaseS) {
            rule->short_counting = 0;
            rule->short_engaged = 0;
            rule->long_counting = 0;
            rule->long_engaged = 0;
            __scene_flow_control_stop_last_execute(rule);
            held = false;
        } else {
            held = true;
            if (rule->short_engaged != 0) {
                PR_WARN("Short flow control of scene.");
            } else {
                PR_WARN("Long flow control of scene.");
            }
            // Re-armed on every held trigger, so the re-run comes after the last of them and tests
            // the conditions as they then stand.
            __scene_flow_control_save_last_scene(rule);
        }
    }
    if (held) {
        return 1;
    }
    rule->last_trigger = now;
    return 0;
}

// The timer is recognised by the token it carries, never by reading memory
// that a deleted rule may have taken with it.
void __scene_flow_control_last_execute_cb(timer_id id, void *data)
{
    const u32 token = static_cast<u32>(reinterpret_cast<uintptr_t>(data));
    const LinkagePass pass;
    if (!pass.live()) {
        return;
    }
    vexo::MutexGuard lock(scene_lnkage_mag.mutex);
    // Both token and id must match, so a rule that has since been given another timer is not
    // mistaken for the owner of this one.
    linkage_rule_s *rule = find_rule([&](linkage_rule_s *r) { return r->rerun_token == token && r->rerun_timer == id; });
    if (rule != nullptr) {
        // The rule lets go of the timer before the detection, since flow control inside it may
        // stop or re-arm the re-run. With the id still set, this timer would be deleted or
        // recorded as an orphan there and deleted again below.
        rule->rerun_timer = 0;
        (void)__scene_linkage_detect(rule, nullptr);
        delete_timer(id);
        return;
    }
    // The owning rule let go of the timer after it had fired, so deleting it is left to this
    // callback.
    if (take_orphan(token)) {
        PR_WARN("rule_id:%s not find", "(re-run of a deleted or re-armed rule)");
        delete_timer(id);
    }
    // Otherwise the timer was deleted before its callback got the mutex.
}

// To be called under the module mutex before a rule's memory goes, so that its timer is either
// deleted or recorded as an orphan.
void __scene_flow_control_release_rule(linkage_rule_s *rule)
{
    __scene_flow_control_stop_last_execute(rule);
}

/* ---- rule detection ---- */

i32 __scene_linkage_detect(linkage_rule_s *rule, const cond_s *trigger)
{
    // Tests the rule's condition set and queues its execution. trigger is the condition that just
    // took a value, or null for a re-run. The caller holds the module mutex.
    if (rule == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // A rule without conditions is due at every call.
    u8 due = 1;
    if (rule->conds != nullptr) {
        const i32 rc = cond_set_detect(rule->conds, trigger, &due);
        if (rc != 0) {
            PR_ERR("cond_set_detect error:%d", rc);
            return rc;
        }
    }
    if (due == 0) {
        return 0;
    }
    PR_NOTICE("condition set is ok,then execute action set. scene:%s, %p", rule->rule_id, static_cast<void *>(rule));
    // Asked only once the set holds, so triggers that fail their conditions do not count toward a
    // burst. It comes before the queue check, so a trigger that finds the rule already queued
    // still counts.
    if (__scene_flow_control(rule) == 1) {
        return 0;
    }
    if (rule->work_key != nullptr) {
        // Its execution still waits in the queue: that one runs.
        PR_DEBUG("scene:%s already queued", rule->rule_id);
        return 0;
    }
    // The queue gets a copy of the id, not the rule, because the rule may be deleted before the
    // work runs. __wq_action_set_execute() looks the rule up again and frees the copy.
    auto *copy = static_cast<char *>(Malloc(kIdCopyLen));
    if (copy == nullptr) {
        PR_ERR("Malloc %d error", static_cast<int>(kIdCopyLen));
        return OPRT_MALLOC_FAILED;
    }
    memcpy(copy, rule->rule_id, kIdCopyLen);
    const i32 rc = vx_work_queue_add(__wq_action_set_execute, copy);
    if (rc != 0) {
        PR_ERR("work_queue_add op_ret:%d", rc);
        Free(copy);
        return rc;
    }
    // Marks the rule as queued. Setting it after the add is in time, as the worker needs the mutex
    // held here before it compares the key.
    rule->work_key = copy;
    return 0;
}

/* ---- the report pass ---- */

namespace
{

// Takes the reported value when its JSON type fits the condition.
bool take_value(cond_s &cond, const cJSON *item, bool debug)
{
    if (cond.val_tp == DVT_BOOL && cJSON_IsBool(item)) {
        cond.cur_val.b = cJSON_IsTrue(item) ? 1 : 0;
        if (debug) {
            PR_DEBUG("dp:%d set new bool-val:%d", cond.dp_id, cond.cur_val.b);
        }
        return true;
    }
    if (cond.val_tp == DVT_INT && cJSON_IsNumber(item)) {
        cond.cur_val.i = item->valueint;
        if (debug) {
            PR_DEBUG("dp:%d set new num-val:%d", cond.dp_id, cond.cur_val.i);
        }
        return true;
    }
    if (cond.val_tp == DVT_STR && is_text(item)) {
        // Copied first and swapped afterwards: when memory runs out the condition keeps its former
        // string and this member is passed over.
        char *copy = mm_strdup(item->valuestring);
        if (copy == nullptr) {
            return false;
        }
        Free(cond.cur_val.s);
        cond.cur_val.s = copy;
        if (debug) {
            PR_DEBUG("dp:%d set new str-val:%s", cond.dp_id, copy);
        }
        return true;
    }
    PR_ERR("type error tp:%d nxt->type:%d", cond.val_tp, item->type);
    return false;
}

// The DP id a report member names (its key as a number).
u8 dp_id_of(const cJSON *item)
{
    // A key such as "101" gives 101; a missing or non-numeric key gives 0.
    return static_cast<u8>(item->string != nullptr ? atoi(item->string) : 0);
}

// The ids of a report's first members, read once per report rather than
// once per watching condition; later members are read when they are met.
constexpr u32 kReadIds = 64;

// What one report shares among all the conditions that watch its device. The JSON tree is borrowed
// from dp_condition_detect() and must outlive the pass.
struct pass_s {
    const char *dev_id;
    cJSON *report;
    u8 rule_type;
    // 0 until the first multi-control condition of this report has set the reference list in
    // __multi_action_check().
    u8 first;
    // Returned to the reporter: 0, the error of the last condition that could not be tested, or
    // LINKAGE_NO_CONDITION.
    i32 result;
    bool debug;
    u32 read;
    u8 ids[kReadIds];

    void read_ids()
    {
        read = 0;
        for (const cJSON *item = report->child; item != nullptr && read < kReadIds; item = item->next) {
            ids[read++] = dp_id_of(item);
        }
    }
};

// Calls fn for each condition watching dev_id, in the map's order (the
// latest first); false when none does. Every key of the map is a
// condition's whole id field, zero after the id (see device_body), so the
// report's id, padded alike, matches a key in one fixed-size comparison
// rather than a string comparison per watching condition.
template <typename Fn>
bool for_each_watching(hashmap_s *map, const char *dev_id, Fn fn)
{
    char key[sizeof(cond_s{}.u.dev_id)] = {};
    const size_t len = strnlen(dev_id, sizeof(key));
    if (len == sizeof(key)) {
        return false;  // longer than any condition's id
    }
    memcpy(key, dev_id, len);
    bool any = false;
    // Other devices can share the bucket, so each key is still compared. The step reads n->next
    // after fn has returned, so fn must not take entries out of the map.
    for (hlist_node_s *n = map->bucket[hashmap_hash_int(map, key)]; n != nullptr; n = n->next) {
        const hashmap_entry_s *entry = vexo_list_entry(n, hashmap_entry_s, link);
        if (memcmp(entry->key, key, sizeof(key)) == 0) {
            any = true;
            fn(*static_cast<cond_s *>(entry->value));
        }
    }
    return any;
}

// A set whose conditions must all hold cannot hold while this one does
// not, whatever the time: without timer conditions to bring up to date,
// testing it would change nothing and answer "not due".
bool cannot_hold(const cond_s &cond)
{
    // cond.set must not be null; detect_cond() checks that first. An OR set with a single
    // condition behaves like an AND set, but with two the other one may still hold, so it has to
    // be tested.
    const cond_set_s &set = *cond.set;
    return cond.stat == CS_INVALID && set.has_timer == 0 &&
           (set.match_tp == CMT_AND || (set.match_tp == CMT_OR && set.count == 1));
}

// One condition against the report's members.
void detect_cond(pass_s &p, cond_s &cond)
{
    bool matched = false;
    u32 at = 0;
    // The counter moves in the loop step together with item, so a continue cannot put p.ids out of
    // line with the members. The first accepted member ends the search.
    for (cJSON *item = p.report->child; item != nullptr && !matched; item = item->next, ++at) {
        const u8 dpid = at < p.read ? p.ids[at] : dp_id_of(item);
        if (p.debug) {
            PR_DEBUG("cond->trig_tp: %d.", cond.trig_tp);
        }
        if (dpid != cond.dp_id) {
            continue;
        }
        if (cond.trig_tp == CTT_DP_EXP) {
            // A value of the wrong type leaves the condition untouched, and a later member with
            // the same id may still fit.
            if (!take_value(cond, item, p.debug)) {
                continue;
            }
            const i32 rc = express(&cond, p.debug);
            if (rc != 0) {
                // Only this condition is unusable; the others still hear
                // the report.
                PR_ERR("__dp_express_proc error:%d", rc);
                p.result = rc;
                return;
            }
            matched = true;
        } else if (cond.trig_tp == CTT_MULTI) {
            if (p.debug) {
                PR_DEBUG("dp:%d triggerd", dpid);
            }
            if (__multi_action_check(&cond, &p.first) == 0) {
                if (p.debug) {
                    PR_DEBUG("this action_set don't handle");
                }
                continue;
            }
            // Only 0 makes the condition ready; both an unchanged value and an error leave the
            // rule alone.
            if (multi_cmd_update(p.dev_id, item, &cond, p.rule_type) == 0) {
                __dp_proc(&cond);
                matched = true;
            }
        }
    }
    if (matched && cond.set != nullptr && cond.set->owner != nullptr) {
        // Most rules a report reaches stay false; they cost no more than
        // their condition's test (with debug lines wanted, every rule
        // still shows its test).
        if (!p.debug && cannot_hold(cond)) {
            return;
        }
        (void)__scene_linkage_detect(cond.set->owner, &cond);
    } else if (!matched && p.debug) {
        PR_DEBUG("No conditon mactch.");
    }
}

}  // namespace

VEXO_API i32 dp_condition_detect(const char *dev_id, const char *dps, i32, u8 rule_type)
{
    auto &m = scene_lnkage_mag;
    // Declared ahead of the lock so that it ends after it: the pass's destructor may finish a
    // deferred stop, which then runs with this mutex released.
    const LinkagePass pass;
    if (!pass.live()) {
        return 0;
    }
    if (dev_id == nullptr || dps == nullptr) {
        return OPRT_INVALID_PARM;
    }
    if (rule_type >= LINKAGE_RULE_NUM) {
        PR_ERR("dp_condition_detect linkage_type:%d LINKAGE_RULE_NUM:%d", rule_type, LINKAGE_RULE_NUM);
        return OPRT_INVALID_PARM;
    }
    PR_DEBUG("rev id:%s cmd:%s", dev_id, dps);
    cJSON *report = cJSON_Parse(dps);
    if (report == nullptr) {
        PR_ERR("vx_cJSON_Parse error id:%s dp_cmd:%s", dev_id, dps);
        return OPRT_NOT_JSON;
    }
    pass_s p{dev_id, report, rule_type, 0, 0, false, 0, {}};
    // Parsing and reading the ids come before the lock, which keeps the time under the mutex
    // short.
    p.read_ids();
    {
        const cond_pass shared;
        p.debug = shared.debug();
        vexo::MutexGuard lock(m.mutex);
        hashmap_s *map = m.cond_map[rule_type];
        if (map == nullptr || !for_each_watching(map, dev_id, [&p](cond_s &cond) { detect_cond(p, cond); })) {
            PR_DEBUG("cid:%s don't find scene linkage.", dev_id);
            p.result = LINKAGE_NO_CONDITION;
        }
    }
    // Nothing kept by a rule points into the tree, because take_value() and multi_cmd_update()
    // copy the strings they store.
    cJSON_Delete(report);
    return p.result;
}
