// DP report texts into the linkage report pass against a fixed rule set on
// one device: bool, integer and text conditions with edge and repeat
// strategies, an operator that cannot be evaluated, and a multi-control
// source. What must hold: the pass answers one of its results, leaves every
// condition in a known state, keeps owned texts owned (the leak check) and
// never reads outside the report or its sets. The work queue and the system
// timers are not started, so due rules are refused there, which is part of
// what is exercised.
#include <string>

#include "fuzz_util.h"
#include "runtime_base.h"
#include "scene_linkage_detect.h"
#include "scene_linkage_priv.h"
#include "uni_log.h"

namespace
{

const char *const kRules =
    R"([{"id":"b","matchType":1,"conditions":[)"
    R"({"condType":1,"entityType":1,"trigger":0,"nodeId":"d1","expr":[["$dp1","==",true]]},)"
    R"({"condType":1,"entityType":1,"trigger":1,"nodeId":"d1","expr":[["$dp2",">=",20]]}],)"
    R"("actions":[{"actionExecutor":"dpIssue","nodeId":"lamp","executorProperty":{"1":true}}]},)"
    R"({"id":"t","matchType":2,"conditions":[)"
    R"({"condType":1,"entityType":1,"trigger":1,"nodeId":"d1","expr":[["$dp3","==","open"]]},)"
    R"({"condType":1,"entityType":1,"trigger":0,"nodeId":"d1","expr":[["$dp2","<",5]]}],)"
    R"("actions":[{"actionExecutor":"delay","executorProperty":{"seconds":"5"}}]},)"
    R"({"id":"x","matchType":1,"conditions":[)"
    R"({"condType":1,"entityType":1,"trigger":0,"nodeId":"d1","expr":[["$dp1",">",true]]}],)"
    R"("actions":[{"actionExecutor":"toggle","nodeId":"lamp","executorProperty":{"1":""}}]},)"
    R"({"id":"m","matchType":1,"conditions":[)"
    R"({"condType":2,"entityType":1,"nodeId":"d1","expr":[["$dp4"]]}],)"
    R"("actions":[{"actionExecutor":"multiContrilGroup","nodeId":"d1","dpId":4},)"
    R"({"actionExecutor":"multiContrilGroup","nodeId":"lamp","dpId":2}]}])";

void once()
{
    static bool done = false;
    if (!done) {
        vexo_test::start_runtime_base();
        SetLogManageAttr(LOG_LEVEL_ERR);
        fuzz::check(vexo_hal_mutex_create_init(&scene_lnkage_mag.mutex) == 0, "no module mutex");
        done = true;
    }
    fuzz::deterministic_platform();
}

void check_states(u8 type)
{
    for (hlist_node_s *n = scene_lnkage_mag.rules[type]; n != nullptr; n = n->next) {
        const linkage_rule_s *rule = vexo_list_entry(n, linkage_rule_s, link);
        for (u32 i = 0; rule->conds != nullptr && i < rule->conds->count; ++i) {
            const u8 s = rule->conds->conds[i].stat;
            fuzz::check(s >= CS_INVALID && s <= CS_EXECUTED, "a condition left in an unknown state");
        }
        fuzz::check(rule->rerun_timer == 0, "a re-run timer named without a timer service");
    }
}

}  // namespace

namespace fuzz_target
{

void run(const u8 *data, size_t size)
{
    once();
    auto &m = scene_lnkage_mag;
    fuzz::check(__scene_linkage_module_reinit(0) == 0, "rule type 0 does not start empty");
    fuzz::check(__scene_linkage_parse_and_add_2_mag(kRules, 0, nullptr) == 0, "the fixed rules are refused");
    m.inited = 1;
    // The first byte picks the device (a watched one or not) and whether the
    // text is offered twice (edge conditions then see a repeat).
    const u8 mode = size > 0 ? data[0] : 0;
    const std::string text = size > 0 ? std::string(reinterpret_cast<const char *>(data) + 1, size - 1) : "";
    const char *dev = (mode & 1) != 0 ? "d2" : "d1";
    for (int round = 0; round < ((mode & 2) != 0 ? 2 : 1); ++round) {
        const i32 rc = dp_condition_detect(dev, text.c_str(), 0, 0);
        fuzz::check(rc == 0 || rc == -1 || rc == -2 || rc == -8, "an unknown result of the report pass");
        check_states(0);
    }
    m.inited = 0;
    fuzz::check(__scene_linkage_module_reinit(0) == 0, "the rules cannot be dropped");
}

void write_seeds(const std::string &dir)
{
    fuzz::put_file(dir + "bool_and_number", std::string(1, '\0') + R"({"1":true,"2":25})");
    fuzz::put_file(dir + "text_twice", std::string(1, '\2') + R"({"3":"open","2":3})");
    fuzz::put_file(dir + "multi_and_types", std::string(1, '\2') + R"({"4":7,"1":"x","3":5,"2":false})");
    fuzz::put_file(dir + "unwatched", std::string(1, '\1') + R"({"1":true})");
}

}  // namespace fuzz_target
