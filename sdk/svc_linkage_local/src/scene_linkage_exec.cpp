// Action execution: a due rule's actions become DP commands posted to the
// data-point engine (source 3), group scenes, nested rule runs, delays that
// continue the list from a system timer, multi-control group updates and
// toggles, paced 30 ms apart.
#include "scene_linkage_exec.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mem_pool.h"
#include "scene_linkage_runtime.h"
#include "smart_frame.h"
#include "sys_timer.h"
#include "uni_log.h"
#include "vexo_guard.h"

namespace
{

// Nested rule runs of the list in progress; only under the module mutex.
u32 run_depth = 0;

// Work items and timer callbacks queued before the module stopped find it
// gone through this flag rather than the module record being reset.
std::atomic<bool> runtime_live{false};
// Goes up at each start. A delay record carries the number it was made under, so one left from
// before a stop and restart is not continued.
std::atomic<u32> runtime_gen{0};

// Passes of every thread, and of this one; the stop asked for from inside
// one of this thread's passes.
std::atomic<i32> passes_running{0};
// Kept per thread so that a thread waiting in __linkage_runtime_quiesce() does not wait for its
// own passes.
thread_local i32 t_passes = 0;
thread_local bool t_stop_deferred = false;

// Posts a command tree with source 3; the tree is the engine's or deleted.
void post_cmd(cJSON *tree)
{
    const sf_gw_dev_cmd_s cmd{DP_CMD_SCENE_LINKAGE, tree};
    const i32 rc = sf_send_gw_dev_cmd(&cmd);
    if (rc != 0) {
        // The engine refused the command, so the tree still belongs to this side.
        cJSON_Delete(tree);
        PR_ERR("sf_send_gw_dev_cmd error:%d", rc);
    }
}

// {"cid":dev,"dps":{"<dpid>":value}}; takes value.
cJSON *member_cmd(const char *dev_id, u8 dp_id, cJSON *value)
{
    cJSON *root = cJSON_CreateObject();
    cJSON *dps = cJSON_CreateObject();
    // Room for the longest u8 in decimal, "255", and its terminator.
    char key[4];
    snprintf(key, sizeof key, "%u", static_cast<unsigned>(dp_id));
    // One exit for every allocation failure. cJSON_Delete() accepts null, so all three are passed
    // whichever one is missing, and value is consumed on this path too.
    if (root == nullptr || dps == nullptr || value == nullptr || cJSON_AddStringToObject(root, "cid", dev_id) == nullptr) {
        cJSON_Delete(root);
        cJSON_Delete(dps);
        cJSON_Delete(value);
        return nullptr;
    }
    // From here dps owns value and root owns dps, so deleting root releases everything.
    cJSON_AddItemToObject(dps, key, value);
    cJSON_AddItemToObject(root, "dps", dps);
    return root;
}

void log_cmd(u32 idx, const cJSON *tree)
{
    // Printing gives null when memory runs out; the log line then shows an empty text.
    char *text = cJSON_PrintUnformatted(tree);
    PR_DEBUG("action<%d> is dp cmd:%s", static_cast<int>(idx), text != nullptr ? text : "");
    cJSON_free(text);
}

// The first group scene sent in one pass over an action list; gid 0 means none yet.
struct scene_memo_s {
    u16 gid = 0;
    i8 sid = 0;
};

void dp_issue(const action_s &a, u32 idx, scene_memo_s &memo)
{
    const action_dp_s &dp = a.u.dp;
    if (dp.grp_scene == 1 && dp.gid != nullptr && dp.sid != nullptr) {
        const i32 gid = atoi(dp.gid);
        const i32 sid = atoi(dp.sid);
        // Only the first scene is remembered. For scenes A, B, A, B in one list, A and B are sent,
        // the second A is skipped and the second B is sent again.
        if (memo.gid == 0) {
            memo.gid = static_cast<u16>(gid);
            memo.sid = static_cast<i8>(sid);
        } else if (memo.gid == gid && memo.sid == sid) {
            PR_TRACE("The same of gid and sid in one scence, don't send.");
            return;
        }
        (void)sf_gw_scene_exce(dp.gid, dp.sid);
        return;
    }
    if (dp.cmd == nullptr) {
        PR_ERR("no dp command");
        return;
    }
    // Parsed anew for each run, since the engine takes over the tree that is posted; the rule
    // keeps just the text.
    cJSON *tree = cJSON_Parse(dp.cmd);
    if (tree == nullptr) {
        PR_ERR("vx_cJSON_Parse error mlk_dp_cmd:%s", dp.cmd);
        return;
    }
    PR_DEBUG("action<%d> is dp cmd:%s", static_cast<int>(idx), dp.cmd);
    if (__check_is_set_cmd(&a, tree) == 0) {
        cJSON_Delete(tree);
        PR_DEBUG("this cmd don't set.");
        return;
    }
    post_cmd(tree);
}

// Searches the first rule list only, so a trigger action cannot reach rules of other types. The
// caller holds the module mutex.
linkage_rule_s *type0_rule(const char *id)
{
    for (hlist_node_s *n = scene_lnkage_mag.rules[0]; n != nullptr; n = n->next) {
        linkage_rule_s *rule = vexo_list_entry(n, linkage_rule_s, link);
        if (strcmp(rule->rule_id, id) == 0) {
            return rule;
        }
    }
    return nullptr;
}

void rule_trigger(const action_s &a, u32 idx)
{
    PR_DEBUG("action<%d> is rule:%s . begin to execute scene", static_cast<int>(idx), a.u.rule_id);
    linkage_rule_s *target = type0_rule(a.u.rule_id);
    // Example: rule A triggers B and B triggers A. A is marked running while its list is in
    // progress, so the second step is skipped. The depth limit bounds long chains of different
    // rules.
    if (target != nullptr && (target->running != 0 || run_depth >= kRuleTriggerDepth)) {
        // A chain of triggers leading back into a running list would never
        // end.
        PR_WARN("rule:%s %s, trigger skipped", a.u.rule_id, target->running != 0 ? "is running" : "nested too deep");
        target = nullptr;
    }
    // Runs the target's actions here and now, inside the current list, provided its own conditions
    // hold. An unknown id leaves rc at 0 and the list goes on.
    const i32 rc = target != nullptr ? __run_rule_if_due(target) : 0;
    if (rc != 0) {
        PR_ERR("__action_set_execute error:%d id:%s", rc, a.u.rule_id);
    }
    PR_DEBUG("action<%d> rule<%s> execute finish", static_cast<int>(idx), a.u.rule_id);
}

// true: the pass ends here (the rest runs from the timer).
bool delay(const action_set_s *list, u32 idx, const char *rule_id)
{
    const u32 ms = list->actions[idx].u.delay_ms;
    PR_DEBUG("action<%d> is sleep:%d", static_cast<int>(idx), static_cast<int>(ms));
    // No timer for a zero delay; the list simply goes on.
    if (ms == 0) {
        PR_DEBUG("delay time is 0");
        return false;
    }
    // Zeroed memory matters for the id below: strncpy() adds no terminator to an id of full
    // length.
    auto *rec = static_cast<delay_action_set_s *>(Calloc(1, sizeof(delay_action_set_s)));
    if (rec == nullptr) {
        PR_ERR("delay_action_set is null.");
        // Without a record the wait is done in place, so the later actions still come after the
        // delay, though the mutex stays held meanwhile.
        vexo_hal_system_sleep(ms);
        return false;
    }
    rec->rule_type = list->rule_type;
    // The index of the delay itself; the timer callback goes on with the action after it.
    rec->index = static_cast<i32>(idx);
    rec->gen = __linkage_runtime_gen();
    strncpy(rec->rule_id, rule_id != nullptr ? rule_id : "", kRuleIdLen);
    PR_DEBUG("rule_id:%s, action_set->ruleType:%d.", rec->rule_id, static_cast<int>(rec->rule_type));
    const i32 rc = __action_delay_execute(ms, rec);
    // The record now belongs to the timer callback, which frees it. On failure it is freed here
    // and the wait is done in place.
    if (rc == 0) {
        return true;
    }
    Free(rec);
    PR_DEBUG("__action_delay_execute error:%d.", rc);
    vexo_hal_system_sleep(ms);
    return false;
}

bool is_multi(const action_s &a)
{
    return a.ac_tp == AT_MULTI_GROUP;
}

// The command value of one multi-control member, or NULL to skip it.
cJSON *member_value(const action_s &first, const action_s &a, const dp_cntl_s *dp)
{
    // Text goes to every member as it is, without a look at the member's own DP type.
    if (first.grp_val_tp == MVT_TEXT) {
        return cJSON_CreateString(first.grp_val.s);
    }
    const i32 v = first.grp_val.i;
    switch (dp->desc.prop_tp) {
        case PROP_BOOL:
            return cJSON_CreateBool(v != 0);
        case PROP_VALUE:
        case PROP_BITMAP:
            return cJSON_CreateNumber(v);
        case PROP_ENUM:
            // The index comes from another device's report and may lie beyond this member's names:
            // index 4 against a list of three skips the member.
            if (v < 0 || v >= dp->prop.prop_enum.cnt || dp->prop.prop_enum.pp_enum[v] == nullptr) {
                PR_ERR("Multi enum cid:%s dp:%d has no name at %d, skipped", a.u.dev_id, a.dp_id, v);
                return nullptr;
            }
            return cJSON_CreateString(dp->prop.prop_enum.pp_enum[v]);
        default:
            PR_ERR("Multi error prop_tp:%d.", dp->desc.prop_tp);
            return nullptr;
    }
}

}  // namespace

// Returns 1 to send the command and 0 to leave it out. It is left out only when the action asks
// for the check and the engine answers 1, equal; any other answer sends it. The tree stays with
// the caller.
i32 __check_is_set_cmd(const action_s *action, cJSON *tree)
{
    if (action == nullptr || tree == nullptr) {
        PR_DEBUG("Param is null.");
        return 1;
    }
    if (action->check == 0) {
        return 1;
    }
    const i32 equal = sf_dp_data_is_equl(tree);
    PR_DEBUG("action check equl status: %d.", equal);
    return equal == 1 ? 0 : 1;
}

i32 multi_action_execute(action_set_s *list)
{
    if (list == nullptr || list->count == 0) {
        PR_ERR("Param is null.");
        return OPRT_INVALID_PARM;
    }
    // The group's value is kept in the first action alone, put there by multi_cmd_update(); the
    // other entries only name their targets.
    const action_s &first = list->actions[0];
    if (!is_multi(first)) {
        PR_ERR("multi action have other ac_tp:%d.", first.ac_tp);
        return OPRT_COM_ERROR;
    }
    if (first.grp_val_tp > MVT_TEXT) {
        PR_ERR("multi com type error:%d.", static_cast<int>(first.grp_val_tp));
        return OPRT_COM_ERROR;
    }
    if (first.grp_val_tp == MVT_TEXT && first.grp_val.s == nullptr) {
        PR_ERR("string is null.");
        return OPRT_COM_ERROR;
    }
    for (u32 i = 0; i < list->count; ++i) {
        const action_s &a = list->actions[i];
        // A stray action of another kind is passed over rather than ending the group, as is a
        // member whose DP is unknown.
        if (!is_multi(a)) {
            PR_ERR("multi action have other ac_tp:%d.", a.ac_tp);
            continue;
        }
        const dp_cntl_s *dp = sf_dp_data_get(a.u.dev_id, a.dp_id);
        if (dp == nullptr) {
            PR_ERR("dp cntl is null, cid:%s, dp_id:%d.", a.u.dev_id, a.dp_id);
            continue;
        }
        PR_DEBUG("mutli: cid:%s, dpid:%d, dp_type:%d, com_type:%d.", a.u.dev_id, a.dp_id, dp->desc.prop_tp,
                 static_cast<int>(first.grp_val_tp));
        cJSON *value = member_value(first, a, dp);
        if (value == nullptr) {
            continue;
        }
        // member_cmd() takes value even when it fails, so there is nothing to release before
        // returning.
        cJSON *tree = member_cmd(a.u.dev_id, a.dp_id, value);
        if (tree == nullptr) {
            PR_ERR("Malloc is error.");
            return OPRT_MALLOC_FAILED;
        }
        log_cmd(i, tree);
        if (__check_is_set_cmd(&a, tree) == 0) {
            cJSON_Delete(tree);
            PR_DEBUG("this cmd don't set.");
            continue;
        }
        post_cmd(tree);
        vexo_hal_system_sleep(kActionPauseMs);
    }
    // A further pause after the whole group, on top of the one after each command.
    vexo_hal_system_sleep(kMultiListPauseMs);
    return 0;
}

i32 toggle_action_execute(const action_s *action)
{
    if (action == nullptr) {
        PR_ERR("Param is null.");
        return OPRT_INVALID_PARM;
    }
    const dp_cntl_s *dp = sf_dp_data_get(action->u.dev_id, action->dp_id);
    if (dp == nullptr) {
        PR_ERR("dp cntl is null, cid:%s, dp_id:%d.", action->u.dev_id, action->dp_id);
        return OPRT_COM_ERROR;
    }
    if (dp->desc.prop_tp != PROP_BOOL) {
        PR_WARN("cid:%s, dp id:%d, dp type:%d, don't support toggle.", action->u.dev_id, action->dp_id,
                dp->desc.prop_tp);
        return 0;
    }
    // Chooses the value to invert. A set command value counts before the reported one, so a
    // reported 0 with a set command of 1 gives false. With neither available the DP is switched
    // on.
    bool value = true;
    if (dp->is_set != 0) {
        value = dp->cmd_prop.prop_bool.value == 0;
    } else if (dp->pv_stat != PV_STAT_INVALID) {
        value = dp->prop.prop_bool.value == 0;
    }
    cJSON *tree = member_cmd(action->u.dev_id, action->dp_id, cJSON_CreateBool(value));
    if (tree == nullptr) {
        PR_ERR("Malloc is error.");
        return OPRT_MALLOC_FAILED;
    }
    char *text = cJSON_PrintUnformatted(tree);
    PR_DEBUG("toggle action: %s", text != nullptr ? text : "");
    cJSON_free(text);
    if (__check_is_set_cmd(action, tree) == 0) {
        cJSON_Delete(tree);
        PR_DEBUG("check this cmd don't set.");
        return OPRT_COM_ERROR;
    }
    post_cmd(tree);
    return 0;
}

// Starts the timer that continues a list. On 0 the record has passed to the callback; on any other
// result the caller still owns it.
i32 __action_delay_execute(u32 delay_ms, delay_action_set_s *record)
{
    if (record == nullptr) {
        PR_DEBUG("Param is null.");
        return OPRT_INVALID_PARM;
    }
    timer_id id = 0;
    i32 rc = sys_add_timer(__action_delay_execute_cb, record, &id);
    if (rc != 0) {
        PR_ERR("sys_add_timer error.");
        return rc;
    }
    rc = sys_start_timer(id, delay_ms, 0);
    if (rc != 0) {
        PR_ERR("sys_start_timer error.");
        // A timer that did not start will not call back, so it is removed here before the record
        // goes back to the caller.
        const i32 del = sys_delete_timer(id);
        if (del != 0) {
            PR_ERR("sys_delete_timer error:%d.", del);
        }
        return rc;
    }
    return 0;
}

void __action_delay_execute_cb(timer_id id, void *data)
{
    auto *rec = static_cast<delay_action_set_s *>(data);
    if (rec == nullptr) {
        PR_ERR("Param is null.");
        return;
    }
    const LinkagePass pass;
    // A stopped module, or one restarted since the delay began, does not continue the list, but
    // the timer and the record are still released below.
    if (pass.live() && rec->gen == __linkage_runtime_gen()) {
        vexo::MutexGuard lock(scene_lnkage_mag.mutex);
        // Looked up by id because the rule may have been deleted or replaced while the delay ran.
        linkage_rule_s *rule = __get_ll_rule_all_type(rec->rule_id);
        if (rule == nullptr) {
            PR_WARN("rule_id:%s not find", rec->rule_id);
        } else if (rule->actions == nullptr) {
            PR_DEBUG("action_set is null.");
        } else {
            PR_DEBUG("delay_action_set.action_set:%s.", rec->rule_id);
            PR_DEBUG("index:%d.", rec->index);
            (void)__run_rule_actions(rule, static_cast<u32>(rec->index + 1), rec->rule_id);
        }
    }
    i32 rc = sys_stop_timer(id);
    if (rc != 0) {
        PR_ERR("sys_stop_timer error:%d.", rc);
    }
    rc = sys_delete_timer(id);
    if (rc != 0) {
        PR_ERR("sys_delete_timer error:%d.", rc);
    }
    // Freed last, as the resumed run used the id inside the record. A further delay in that run
    // has made its own record and timer.
    Free(rec);
}

// Runs the list from action first, which is 0 for a fresh run and the index after the delay for a
// resumed one. Returning 0 can also mean that the rest is left to a timer or that the module is
// stopping.
i32 __action_set_execute(action_set_s *list, u32 first, const char *rule_id)
{
    if (list == nullptr) {
        PR_DEBUG("action_set is null.");
        return OPRT_INVALID_PARM;
    }
    // Lives for this call only, so a list resumed after a delay may send a group scene that was
    // already sent before it.
    scene_memo_s memo;
    for (u32 i = first; i < list->count; ++i) {
        if (!__linkage_runtime_live()) {
            // The module stops: the list ends here, so the stop waits for
            // one action at most.
            PR_NOTICE("linkage stopping, rule:%s ends before action<%u>", rule_id != nullptr ? rule_id : "",
                      static_cast<unsigned>(i));
            return 0;
        }
        const action_s &a = list->actions[i];
        switch (a.ac_tp) {
            case AT_DP_ISSUE:
                dp_issue(a, i, memo);
                break;
            case AT_RULE_TRIGGER:
                rule_trigger(a, i);
                break;
            case AT_DELAY:
                if (delay(list, i, rule_id)) {
                    return 0;
                }
                break;
            case AT_MULTI_GROUP:
                PR_DEBUG("action<%d> is multi.", static_cast<int>(i));
                // A group action takes over the whole list: every member is handled from index 0,
                // and nothing is left for this loop.
                return multi_action_execute(list);
            case AT_TOGGLE:
                (void)toggle_action_execute(&a);
                break;
            // An unknown type ends the list, and the actions after it do not run.
            default:
                PR_DEBUG("don't support ac_tp:%d.", a.ac_tp);
                return OPRT_INVALID_PARM;
        }
        vexo_hal_system_sleep(kActionPauseMs);
    }
    return 0;
}

i32 __run_rule_actions(linkage_rule_s *rule, u32 first, const char *rule_id)
{
    vexo::assert_held(scene_lnkage_mag.mutex);
    // The former mark is put back instead of cleared, so an inner run of the same rule would not
    // unmark the outer one.
    const u8 was_running = rule->running;
    rule->running = 1;
    ++run_depth;
    const i32 rc = __action_set_execute(rule->actions, first, rule_id);
    --run_depth;
    rule->running = was_running;
    return rc;
}

void __linkage_runtime_set_live(bool live)
{
    if (live) {
        // The generation goes up before the flag is set, so whoever sees the module live also sees
        // the new number.
        runtime_gen.fetch_add(1);
    }
    runtime_live.store(live);
}

bool __linkage_runtime_live()
{
    return runtime_live.load();
}

u32 __linkage_runtime_gen()
{
    return runtime_gen.load();
}

// The count goes up before live is read and the stop clears live before it
// reads the count, so either the pass sees the module stopped or the stop
// waits for the pass.
LinkagePass::LinkagePass()
{
    passes_running.fetch_add(1);
    ++t_passes;
}

LinkagePass::~LinkagePass()
{
    --t_passes;
    passes_running.fetch_sub(1);
    // Only the outermost pass of the thread carries out a deferred stop, since the enclosing ones
    // still use the module. The mark is cleared first so that a pass ended during the stop does
    // not start it again.
    if (t_passes == 0 && t_stop_deferred) {
        t_stop_deferred = false;
        __linkage_runtime_quiesce();
        __linkage_finish_stop();
    }
}

bool __linkage_in_pass()
{
    return t_passes > 0;
}

// Waits until no other thread is inside a pass. The live flag must be cleared beforehand, or new
// passes could keep working, and the caller must not hold the module mutex, because a pass waiting
// for it could not end.
void __linkage_runtime_quiesce()
{
    while (passes_running.load() != t_passes) {
        vexo_hal_system_sleep(1);
    }
}

// Only leaves a mark, which the destructor of this thread's outermost pass acts on, so it belongs
// inside a pass.
void __linkage_defer_stop()
{
    t_stop_deferred = true;
}

// Runs a rule directly, without flow control or the queue. A rule without conditions is due. A
// failed test is logged and reported as 0, so callers see errors of the actions only.
i32 __run_rule_if_due(linkage_rule_s *rule)
{
    u8 due = 1;
    if (rule->conds != nullptr) {
        const i32 rc = cond_set_detect(rule->conds, nullptr, &due);
        if (rc != 0) {
            PR_ERR("cond_set_detect error:%d", rc);
            return 0;
        }
    }
    return due != 0 ? __run_rule_actions(rule, 0, rule->rule_id) : 0;
}

void __wq_action_set_execute(void *data)
{
    auto *copy = static_cast<char *>(data);
    if (copy == nullptr) {
        PR_WARN("param is NULL");
        return;
    }
    const LinkagePass pass;
    if (pass.live()) {
        vexo::MutexGuard lock(scene_lnkage_mag.mutex);
        linkage_rule_s *rule = __get_ll_rule_all_type(copy);
        if (rule == nullptr) {
            PR_WARN("rule_id:%s not find", copy);
        } else {
            PR_DEBUG("in work-queue. execute scene:%s begin", copy);
            // A rule deleted and created again under the same id may have its own item queued, and
            // that key must stay. Clearing it before the run lets a later trigger queue the rule
            // again.
            if (rule->work_key == copy) {
                rule->work_key = nullptr;
            }
            for (u32 i = 0; rule->conds != nullptr && i < rule->conds->count; ++i) {
                cond_s &c = rule->conds->conds[i];
                // Conditions that held are marked as used up before the actions start. For an edge
                // condition, express() then keeps the mark until the value has been false once.
                if (c.stat != CS_INVALID) {
                    c.stat = CS_EXECUTED;
                }
            }
            const i32 rc = __run_rule_actions(rule, 0, copy);
            if (rc != 0) {
                PR_ERR("__action_set_execute error:%d", rc);
            }
            PR_DEBUG("execute scene:%s finish", copy);
        }
    }
    // Released on every path past the null check, and after the run, which uses the copy as its
    // rule id.
    Free(copy);
}

