// Action lists. Ids that do not fit their field refuse the action: a cut id
// could name another device or rule.
#include "action.h"

#include <cstdlib>
#include <cstring>

#include "linkage_json.h"
#include "mem_pool.h"
#include "scene_linkage.h"
#include "uni_base.h"
#include "uni_log.h"

namespace
{

// The device id of "nodeId", copied whole into dst, or false.
bool copy_node_id(cJSON *node, u32 idx, char (&dst)[kActDevIdLen + 1])
{
    // strcpy below relies on this length test: an id of 25 characters fills dst with its
    // terminator, and one of 26 is refused. An item without text is refused the same way, with the
    // list index in the log.
    const char *id = text_of(cJSON_GetObjectItem(node, "nodeId"));
    if (id == nullptr || strlen(id) > kActDevIdLen) {
        PR_ERR("entityId is invalid idx:%u", static_cast<unsigned>(idx));
        return false;
    }
    strcpy(dst, id);
    return true;
}

// Sets a.check for the DP and multi-control actions. Only the JSON literal true inside an object
// "strategyProperty" counts; a missing member, false or the number 1 leaves the 0 from the zeroed
// list. Nothing here refuses the action, because the check is optional.
void read_check(cJSON *node, action_s &a)
{
    cJSON *strategy = cJSON_GetObjectItem(node, "strategyProperty");
    if (strategy == nullptr) {
        return;
    }
    PR_DEBUG("strategy_node->type = %d.", strategy->type);
    if (!cJSON_IsObject(strategy)) {
        return;
    }
    const cJSON *check = cJSON_GetObjectItem(strategy, "check");
    if (check == nullptr) {
        return;
    }
    PR_DEBUG("check_node->type = %d.", check->type);
    if (cJSON_IsTrue(check)) {
        PR_DEBUG("check is true");
        a.check = 1;
    }
}

// Builds the ready-to-send command text of a DP action, {"cid": <nodeId>, "dps":
// <executorProperty>}, and keeps the optional group scene ids beside it. The text is made once, at
// parse time, so the action holds no reference into the rule's JSON.
bool parse_dp_issue(cJSON *node, u32 idx, action_s &a)
{
    action_dp_s &dp = a.u.dp;
    cJSON *extra = cJSON_GetObjectItem(node, "extraProperty");
    if (extra != nullptr) {
        PR_DEBUG("extraProperty_node->type:%d", extra->type);
        const char *gid = text_of(cJSON_GetObjectItem(extra, "gid"));
        const char *sid = text_of(cJSON_GetObjectItem(extra, "sid"));
        // Both ids must be present as texts. With only one of them the action stays a plain DP
        // command with grp_scene 0, and it is not refused.
        if (cJSON_IsObject(extra) && gid != nullptr && sid != nullptr) {
            dp.gid = mm_strdup(gid);
            dp.sid = mm_strdup(sid);
            dp.grp_scene = 1;
        }
    } else {
        PR_DEBUG("extraProperty is null.");
    }
    // The type is set first so that a failure below releases the copies.
    a.ac_tp = AT_DP_ISSUE;
    const char *cid = text_of(cJSON_GetObjectItem(node, "nodeId"));
    if (cid == nullptr) {
        PR_ERR("entityId is invalid idx:%u", static_cast<unsigned>(idx));
        return false;
    }
    cJSON *prop = cJSON_GetObjectItem(node, "executorProperty");
    if (!cJSON_IsObject(prop)) {
        PR_ERR("idx:%u is dpIssue but executorProperty is NULL", static_cast<unsigned>(idx));
        return false;
    }
    // The JSON library accepts a NULL object in the add and delete calls, so one branch handles a
    // failure of either step.
    cJSON *cmd = cJSON_CreateObject();
    if (cmd == nullptr || cJSON_AddStringToObject(cmd, "cid", cid) == nullptr) {
        PR_ERR("cjson create fail ");
        cJSON_Delete(cmd);
        return false;
    }
    // The property object is moved out of the rule's JSON, not copied, so cJSON_Delete(cmd) frees
    // it together with the wrapper. From here on the node has no "executorProperty", and parsing
    // the same JSON a second time would refuse this action.
    cJSON_AddItemToObject(cmd, "dps", cJSON_DetachItemViaPointer(node, prop));
    char *text = cJSON_PrintUnformatted(cmd);
    cJSON_Delete(cmd);
    if (text == nullptr) {
        PR_ERR("idx:%u is dpIssue but CMD parse fail", static_cast<unsigned>(idx));
        return false;
    }
    // The printed text belongs to the JSON library's allocator and goes back through cJSON_free.
    // free_action_set releases dp.cmd with Free, so the action needs a copy made by mm_strdup.
    dp.cmd = mm_strdup(text);
    cJSON_free(text);
    if (dp.cmd == nullptr) {
        PR_ERR("idx:%u is dpIssue but CMD parse fail", static_cast<unsigned>(idx));
        return false;
    }
    read_check(node, a);
    if (dp.grp_scene != 0) {
        PR_DEBUG("act idx:%u is <dpIssue>. cmd: gid:%s, sid:%s.", static_cast<unsigned>(idx),
                 dp.gid != nullptr ? dp.gid : "", dp.sid != nullptr ? dp.sid : "");
    }
    PR_DEBUG("act idx:%u is <dpIssue>. cmd:%s", static_cast<unsigned>(idx), dp.cmd);
    return true;
}

// The target rule's id is stored inside the action itself, so this type has nothing on the heap to
// release. Ids of up to 20 characters fit rule_id with the terminator.
bool parse_rule_trigger(cJSON *node, u32 idx, action_s &a)
{
    const char *id = text_of(cJSON_GetObjectItem(node, "entityId"));
    if (id == nullptr || strlen(id) > kActRuleIdLen) {
        PR_ERR("entityId is invalid idx:%u", static_cast<unsigned>(idx));
        return false;
    }
    strcpy(a.u.rule_id, id);
    a.ac_tp = AT_RULE_TRIGGER;
    PR_DEBUG("act idx:%u is <ruleTrigger>. ruleID:%s", static_cast<unsigned>(idx), a.u.rule_id);
    return true;
}

// Adds up a delay from "minutes" and "seconds", both given as decimal texts. One of them is
// enough: the other is logged and counts as 0. The delay is refused only when both are absent or
// the property object is empty.
bool parse_delay(cJSON *node, u32 idx, action_s &a)
{
    cJSON *prop = cJSON_GetObjectItem(node, "executorProperty");
    if (!cJSON_IsObject(prop) || prop->child == nullptr) {
        PR_ERR("actionExecutor AND delay is ALL missing. cannot decide the actoin type");
        return false;
    }
    const cJSON *minutes = cJSON_GetObjectItem(prop, "minutes");
    const cJSON *seconds = cJSON_GetObjectItem(prop, "seconds");
    if (minutes == nullptr && seconds == nullptr) {
        PR_ERR("Cann't find delay minutes and seconds.");
        return false;
    }
    // Minutes "1" and seconds "30" give 60000 + 30000 = 90000 ms. A member that is present but not
    // a text adds nothing.
    u32 ms = 0;
    if (text_of(minutes) != nullptr) {
        ms += static_cast<u32>(atoi(minutes->valuestring)) * 60000u;
    } else {
        PR_ERR("Cann't find delay minutes.");
    }
    if (text_of(seconds) != nullptr) {
        ms += static_cast<u32>(atoi(seconds->valuestring)) * 1000u;
    } else {
        PR_ERR("Cann't find delay seconds.");
    }
    a.u.delay_ms = ms;
    a.ac_tp = AT_DELAY;
    PR_DEBUG("act idx:%u is <delay>. delay:%ums", static_cast<unsigned>(idx), static_cast<unsigned>(ms));
    return true;
}

// Keeps only the device and DP id, with no command text. The id goes into the union, which the
// type set further down marks as a device id for readers of the action.
bool parse_multi(cJSON *node, u32 idx, action_s &a)
{
    if (!copy_node_id(node, idx, a.u.dev_id)) {
        return false;
    }
    const cJSON *dp_id = cJSON_GetObjectItem(node, "dpId");
    if (!cJSON_IsNumber(dp_id)) {
        PR_ERR("dpId is invalid idx:%u", static_cast<unsigned>(idx));
        return false;
    }
    a.dp_id = static_cast<u8>(dp_id->valueint);
    a.ac_tp = AT_MULTI_GROUP;
    read_check(node, a);
    PR_DEBUG("act idx:%u is <mutil>. cid:%s dpid:%d.", static_cast<unsigned>(idx), a.u.dev_id, a.dp_id);
    return true;
}

// The DP id is the name of the first member of "executorProperty"; an empty
// object names no DP and is refused.
bool parse_toggle(cJSON *node, u32 idx, action_s &a)
{
    if (!copy_node_id(node, idx, a.u.dev_id)) {
        return false;
    }
    // Only the member's name matters here. For {"20": true} the DP id becomes 20 and the value
    // true is not looked at.
    cJSON *prop = cJSON_GetObjectItem(node, "executorProperty");
    if (!cJSON_IsObject(prop)) {
        PR_ERR("idx:%u is toggle but executorProperty is NULL", static_cast<unsigned>(idx));
        return false;
    }
    if (prop->child == nullptr || prop->child->string == nullptr) {
        PR_ERR("idx:%u is toggle but executorProperty names no dp", static_cast<unsigned>(idx));
        return false;
    }
    a.dp_id = static_cast<u8>(atoi(prop->child->string));
    a.ac_tp = AT_TOGGLE;
    PR_DEBUG("act idx:%u is <toggle>. cid:%s dpid:%d.", static_cast<unsigned>(idx), a.u.dev_id, a.dp_id);
    return true;
}

// Picks the parser by the "actionExecutor" text; each parser sets ac_tp along with its union
// member. False makes actions_parse drop the whole list.
bool parse_one(cJSON *node, u32 idx, action_s &a)
{
    const char *executor = text_of(cJSON_GetObjectItem(node, "actionExecutor"));
    // An entry without an executor text is accepted and stays AT_NONE from the zeroed list. It
    // keeps its place, so the indexes of the entries after it still match the JSON array.
    if (executor == nullptr) {
        return true;
    }
    if (strcmp(executor, "dpIssue") == 0) {
        return parse_dp_issue(node, idx, a);
    }
    if (strcmp(executor, "ruleTrigger") == 0) {
        return parse_rule_trigger(node, idx, a);
    }
    if (strcmp(executor, "delay") == 0) {
        return parse_delay(node, idx, a);
    }
    if (strcmp(executor, "multiContrilGroup") == 0) {
        return parse_multi(node, idx, a);
    }
    if (strcmp(executor, "toggle") == 0) {
        return parse_toggle(node, idx, a);
    }
    PR_ERR("actionExecutor is invalid %s . cannot decide the action type", executor);
    return false;
}

}  // namespace

// Turns the array into one list, all or nothing: the first refused entry releases everything built
// so far. On 0 the caller owns the list and gives it back through free_action_set.
i32 actions_parse(cJSON *actions, action_set_s **out)
{
    // The size is 0 for NULL, an empty array and a value without children, so one test covers
    // them.
    const int cnt = cJSON_GetArraySize(actions);
    if (cnt <= 0) {
        PR_ERR("action json is not array");
        return OPRT_NOT_JSON;
    }
    PR_DEBUG("action cnt:%d", cnt);
    // count is a u16: 65536 entries would be stored as 0, so the limit is tested before the cast.
    if (cnt > 0xFFFF) {
        PR_ERR("action cnt:%d too many", cnt);
        *out = nullptr;
        return OPRT_COM_ERROR;
    }
    // The header and its entries share one block. The zero fill matters: ac_tp 0 is AT_NONE, which
    // lets free_action_set run over entries that were not reached yet.
    auto *list =
        static_cast<action_set_s *>(Calloc(1, static_cast<i32>(sizeof(action_set_s) + cnt * sizeof(action_s))));
    if (list == nullptr) {
        PR_ERR("Malloc Actions Fail. action cnt:%d", cnt);
        return OPRT_MALLOC_FAILED;
    }
    list->count = static_cast<u16>(cnt);
    for (u32 i = 0; i < list->count; ++i) {
        if (!parse_one(cJSON_GetArrayItem(actions, static_cast<int>(i)), i, list->actions[i])) {
            free_action_set(list);
            *out = nullptr;
            return OPRT_COM_ERROR;
        }
    }
    *out = list;
    return 0;
}

// Releases a complete list as well as one abandoned halfway through actions_parse; NULL is
// ignored.
void free_action_set(action_set_s *list)
{
    if (list == nullptr) {
        return;
    }
    for (u32 i = 0; i < list->count; ++i) {
        action_s &a = list->actions[i];
        // Only DP actions own texts. In the other types the same union bytes hold an id or a
        // number, so freeing them as pointers would corrupt the heap.
        if (a.ac_tp == AT_DP_ISSUE) {
            Free(a.u.dp.cmd);
            Free(a.u.dp.gid);
            Free(a.u.dp.sid);
        }
    }
    // The count test comes first because the first entry is read here without the loop's bound.
    if (list->count > 0 && list->actions[0].grp_val_tp == 2 && list->actions[0].grp_val_set != 0) {
        Free(list->actions[0].grp_val.s);
    }
    Free(list);
}

// Logs the list for debugging and changes nothing. The idx printed is the position in the
// "actions" array; entries of types not tested here print no line, so gaps in the numbers are
// normal.
void actions_dump_print(const action_set_s *list)
{
    if (list == nullptr) {
        return;
    }
    PR_DEBUG("--------- actions begin ---------");
    PR_DEBUG("count:%d", list->count);
    for (u32 i = 0; i < list->count; ++i) {
        const action_s &a = list->actions[i];
        if (a.ac_tp == AT_DP_ISSUE) {
            PR_DEBUG("idx:%u is DP. cmd:%s", static_cast<unsigned>(i), a.u.dp.cmd);
        } else if (a.ac_tp == AT_RULE_TRIGGER) {
            PR_DEBUG("idx:%u is Rule. rule:%s", static_cast<unsigned>(i), a.u.rule_id);
        } else if (a.ac_tp == AT_DELAY) {
            PR_DEBUG("idx:%u is Delay. delayMS:%u", static_cast<unsigned>(i), static_cast<unsigned>(a.u.delay_ms));
        }
    }
    PR_DEBUG("--------- actions end ---------");
}
