// Trigger detection and action execution inside the linkage module; every
// call here runs with the module mutex held unless it says otherwise.
#pragma once

#include <cjson/cJSON.h>

#include "scene_linkage_priv.h"
#include "uni_time_queue.h"

enum multi_value_type_e : u32 {
    MVT_BOOL = 0,
    MVT_NUMBER = 1,
    MVT_TEXT = 2,
};

constexpr u32 kActionPauseMs = 30;
constexpr u32 kMultiListPauseMs = 200;
// Nested rule triggers deeper than this are skipped.
constexpr u32 kRuleTriggerDepth = 8;

/* ---- detection ---- */
i32 __dp_express_proc(cond_s *cond);
i32 __dp_proc(cond_s *cond);
i32 __multi_action_check(const cond_s *cond, u8 *first);
i32 multi_cmd_update(const char *dev_id, const cJSON *item, const cond_s *cond, u8 rule_type);
i32 __scene_flow_control(linkage_rule_s *rule);
void __scene_flow_control_save_last_scene(linkage_rule_s *rule);
void __scene_flow_control_stop_last_execute(linkage_rule_s *rule);
void __scene_flow_control_last_execute_cb(timer_id id, void *data);

/* ---- execution ---- */
struct delay_action_set_s {
    u32 rule_type;
    i32 index;
    u32 gen;
    char rule_id[kRuleIdLen + 1];
};
void __wq_action_set_execute(void *data);
i32 __check_is_set_cmd(const action_s *action, cJSON *tree);
i32 multi_action_execute(action_set_s *list);
i32 toggle_action_execute(const action_s *action);
i32 __action_delay_execute(u32 delay_ms, delay_action_set_s *record);
void __action_delay_execute_cb(timer_id id, void *data);
