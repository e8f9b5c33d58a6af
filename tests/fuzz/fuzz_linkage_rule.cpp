// Whole linkage rule texts into the rule store: the input is the rule JSON.
// What must hold: whatever is refused leaves nothing allocated (the leak
// check), every added rule is reachable by its id in its type and owns its
// sets, and its conditions evaluate without reading outside their set.
//
// FUZZ_WRITE_SEEDS=<dir> writes real rules of every condition and action
// kind.
#include <string>

#include "fuzz_util.h"
#include "runtime_base.h"
#include "scene_linkage_priv.h"
#include "uni_log.h"

namespace
{

// The runtime start and the log level are set on the first input only, while the platform is reset
// to its deterministic form before each one.
void once()
{
    static bool done = false;
    if (!done) {
        vexo_test::start_runtime_base();
        SetLogManageAttr(LOG_LEVEL_ERR);
        done = true;
    }
    fuzz::deterministic_platform();
}

// Nothing may unlink a rule during this walk, since the next pointer is read from the current node
// after its rule has been evaluated and dumped.
void check_type(u8 type)
{
    for (hlist_node_s *n = scene_lnkage_mag.rules[type]; n != nullptr; n = n->next) {
        linkage_rule_s *rule = vexo_list_entry(n, linkage_rule_s, link);
        fuzz::check(rule->actions != nullptr, "a managed rule without actions");
        // Any non-null answer passes; the rule found is not compared with the one being visited.
        fuzz::check(__get_ll_rule(rule->rule_id, type) != nullptr, "a listed rule is not found by its id");
        if (rule->conds != nullptr) {
            fuzz::check(rule->conds->owner == rule, "a condition set points at another rule");
            // The set is evaluated once with no trigger, then once with each condition as the
            // trigger.
            u8 result = 0;
            (void)cond_set_detect(rule->conds, nullptr, &result);
            for (u32 i = 0; i < rule->conds->count; ++i) {
                // Only the trigger is made ready. Conditions before it keep whatever state their
                // own round left, so later rounds start from mixed states.
                rule->conds->conds[i].stat = CS_READY;
                (void)cond_set_detect(rule->conds, &rule->conds->conds[i], &result);
            }
            // The dumps return nothing to check; they are called so that their walk over the set
            // and the actions runs on parsed data too.
            conditions_dump_print(rule->conds);
        }
        actions_dump_print(rule->actions);
    }
}

}  // namespace

namespace fuzz_target
{

void run(const u8 *data, size_t size)
{
    once();
    for (u8 t = 0; t < LINKAGE_RULE_NUM; ++t) {
        fuzz::check(__scene_linkage_module_reinit(t) == 0, "a rule type does not start empty");
    }
    const std::string text(reinterpret_cast<const char *>(data), size);
    // One zeroed byte more than the longest id, so an id that fills the buffer must still leave
    // the last byte zero.
    char id[kRuleIdLen + 1] = {};
    // The last input byte picks the type and also stays in the text: a closing brace (0x7d) or
    // bracket (0x5d) is odd and gives type 1, a trailing newline (0x0a) gives 0. The parser gets
    // no length, so bytes after a NUL can change the type without changing the rule.
    const u8 type = size > 0 ? static_cast<u8>(data[size - 1] & 1) : 0;
    (void)__scene_linkage_parse_and_add_2_mag(text.c_str(), type, id);
    fuzz::check(id[kRuleIdLen] == '\0', "the id buffer lost its terminator");
    check_type(0);
    check_type(1);
    // Dropping the rules here keeps them from counting as leaks or reaching the next input.
    for (u8 t = 0; t < LINKAGE_RULE_NUM; ++t) {
        (void)__scene_linkage_module_reinit(t);
    }
}

// File names are appended to dir directly, so it has to end with a separator.
void write_seeds(const std::string &dir)
{
    // The expression names all three conditions, and the time window runs past midnight, from
    // 22:00 to 06:00.
    fuzz::put_file(dir + "dp_and_expr", std::string(
        R"({"id":"r1","name":"evening","enabled":true,"matchType":3,"expr":"(C1&&C2)||C3","ruleType":0,)"
        R"("conditions":[{"condType":1,"entityType":1,"trigger":1,"nodeId":"dev1","expr":[["$dp1","==",true]]},)"
        R"({"condType":1,"entityType":1,"trigger":0,"nodeId":"dev2","expr":[["$dp2",">=",20]]},)"
        R"({"condType":1,"entityType":1,"trigger":0,"nodeId":"dev3","expr":[["$dp3","==","open"]]}],)"
        R"("timeCond":{"loops":127,"sTm":"22:00","eTm":"06:00"},)"
        R"("actions":[{"actionExecutor":"dpIssue","nodeId":"lamp","executorProperty":{"1":true},)"
        R"("strategyProperty":{"check":true}},{"actionExecutor":"delay","executorProperty":{"minutes":"1","seconds":"30"}},)"
        R"({"actionExecutor":"ruleTrigger","entityId":"r2"}]})"));
    // An array of two rules; r3 has two conditions on the same data point of one device.
    fuzz::put_file(dir + "timer_and_multi_array", std::string(
        R"([{"id":"r2","matchType":1,"conditions":[{"condType":3,"entityType":6,)"
        R"("expr":[{"loops":"0000000","date":"20240131","time":"07:05"}]},)"
        R"({"condType":2,"entityType":1,"nodeId":"sw","expr":[["$dp7"]]}],)"
        R"("timeCond":{"loops":0,"sTms":1700000000,"eTms":1800000000},)"
        R"("actions":[{"actionExecutor":"multiContrilGroup","nodeId":"sw","dpId":7},)"
        R"({"actionExecutor":"toggle","nodeId":"lamp","executorProperty":{"5":true}},)"
        R"({"actionExecutor":"dpIssue","nodeId":"lamp","executorProperty":{"1":false},)"
        R"("extraProperty":{"gid":"g1","sid":"s1"}}]},)"
        R"({"id":"r3","matchType":2,"conditions":[{"condType":1,"entityType":1,"trigger":0,"nodeId":"d","expr":[["$dp3","<",1]]},)"
        R"({"condType":1,"entityType":1,"trigger":0,"nodeId":"d","expr":[["$dp3","<",2]]}],)"
        R"("actions":[{"actionExecutor":"delay","executorProperty":{"seconds":"5"}}]}])"));
    // Without conditions, this rule takes the null set branch of the check if it is kept.
    fuzz::put_file(dir + "disabled_plain", std::string(
        R"({"id":"r4","enabled":false,"name":"off","actions":[{"nodeId":"x"}]})"));
}

}  // namespace fuzz_target
