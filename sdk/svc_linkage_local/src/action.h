// The action list of a local linkage rule, built from its "actions" array.
#pragma once

#include <cjson/cJSON.h>

#include "vexo_types.h"

// Tells which member of action_s::u is valid; AT_MULTI_GROUP and AT_TOGGLE share dev_id.
enum action_type_e : u8 {
    AT_NONE = 0,
    AT_DP_ISSUE = 1,
    AT_RULE_TRIGGER = 2,
    AT_DELAY = 3,
    AT_MULTI_GROUP = 4,
    AT_TOGGLE = 5,
};

// Longest ids without the terminator; the fields add one byte.
constexpr u32 kActRuleIdLen = 20;
constexpr u32 kActDevIdLen = 25;

// The texts belong to the action. gid and sid are used only when grp_scene is 1.
struct action_dp_s {
    char *cmd;
    u32 grp_scene;
    char *gid;
    char *sid;
};

struct action_s {
    u8 ac_tp;
    union {
        action_dp_s dp;
        char rule_id[kActRuleIdLen + 1];
        u32 delay_ms;
        char dev_id[kActDevIdLen + 1];
    } u;
    u8 dp_id;
    union {
        i32 b;
        i32 i;
        char *s;
    } grp_val;
    u32 grp_val_tp;
    i8 grp_val_set;
    u32 check;
};

struct action_set_s {
    u32 rule_type;
    u16 count;
    action_s actions[];
};

// Changes actions: each "executorProperty" of a DP action is moved out.
i32 actions_parse(cJSON *actions, action_set_s **out);
void free_action_set(action_set_s *list);
void actions_dump_print(const action_set_s *list);
