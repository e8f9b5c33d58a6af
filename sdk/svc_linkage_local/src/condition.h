// The condition side of a local linkage rule: the condition set with its
// conditions, the boolean expression over them, and the test whether a set
// holds now. Sets are built on the caller's thread before anyone else sees
// them; detection runs under the linkage module mutex.
#pragma once

#include <cjson/cJSON.h>

#include "uni_log.h"
#include "uni_time.h"
#include "vexo_types.h"

struct linkage_rule_s;
struct cond_set_s;

enum cond_match_type_e : u8 {
    CMT_OR = 1,
    CMT_AND = 2,
    CMT_EXPR = 3,
};

enum cond_trig_tp_e : u8 {
    CTT_DP_EXP = 1,
    CTT_MULTI = 2,
    CTT_TIMER = 3,
};

enum cond_strategy_e : u8 {
    CST_EDGE = 1,
    CST_REPEAT = 2,
};

enum dp_value_type_e : u8 {
    DVT_BOOL = 0,
    DVT_INT = 1,
    DVT_STR = 2,
};

enum cond_state_e : u8 {
    CS_INVALID = 1,
    CS_READY = 2,
    CS_EXECUTED = 3,
};

constexpr u32 kCondDevIdLen = 25;  // characters, without the NUL
constexpr u32 kCondMax = 255;
constexpr u32 kExepMaxDepth = 32;  // bracket levels of an expression

union cond_value_u {
    i32 b;
    i32 i;
    char *s;
};

struct cond_timer_s {
    u8 loops;
    i16 year;
    u8 month;
    u8 day;
    u8 hour;
    u8 minute;
};

struct cond_s {
    u8 strategy;
    u8 trig_tp;
    union {
        char dev_id[kCondDevIdLen + 1];
        cond_timer_s tm;
    } u;
    u8 dp_id;
    u8 oper;
    u8 val_tp;
    cond_value_u fix_val;
    cond_value_u cur_val;
    u8 stat;
    cond_set_s *set;
};

struct exep_bkt_s;

struct exep_item_s {
    i32 index;  // condition index; -1 for a bracket item
    exep_item_s *next;
    exep_bkt_s *brackets;
};

struct exep_bkt_s {
    exep_bkt_s *next;
    exep_item_s *or_items;
    exep_item_s *and_items;
};

struct exep_s {
    exep_item_s *or_items;
    exep_item_s *and_items;
};

struct cond_time_s {
    u32 enabled;
    u8 loops;
    u32 s_tms;
    u32 e_tms;
    u8 s_hour;
    u8 s_min;
    u8 e_hour;
    u8 e_min;
};

struct cond_set_s {
    linkage_rule_s *owner;
    u8 match_tp;
    exep_s *exep;
    cond_time_s time_cond;
    u32 has_timer;
    u32 rule_type;
    u8 count;
    cond_s conds[];
};

/* ---- expressions ---- */
// 0; -2 NULL; -3 no memory for the root; -1 or -3 from the level parser.
i32 __cond_exep_parse(const char *text, exep_s **root);
// 0 with *value 0 or 1; -2 NULL argument.
i32 __cond_exep_brk_rd_exec(exep_item_s *const *or_head, exep_item_s *const *and_head, const cond_set_s *set,
                            const cond_s *trigger, u8 *value);
void __is_same_dev_dp_1st_in_cond(const cond_set_s *set, const cond_s *trigger, u8 *first);
void __exep_free(exep_s *root);
void __conditions_dump_print(const exep_s *root);
// 0 when every condition item of the tree names one of count conditions; -1
// otherwise (checked when the set is built, so evaluation never reads
// outside its set).
i32 __exep_check_range(const exep_s *root, u32 count);

/* ---- condition sets ---- */
// Every rule tested within one report sees the same clock: while a pass is
// alive on a thread, the local time and the summer-time seconds are read
// once, when the first rule that looks at them is tested, and not at all
// when none does. Whether debug lines are wanted is asked once per pass
// too, rather than at every line of every rule.
struct cond_pass_s {
    bool local_read;
    i32 local_rc;
    posix_tm_s local;
    bool sum_read;
    u32 sum;
    bool debug;
};
class cond_pass
{
public:
    cond_pass();
    ~cond_pass();
    cond_pass(const cond_pass &) = delete;
    cond_pass &operator=(const cond_pass &) = delete;
    bool debug() const { return state_.debug; }

private:
    cond_pass_s state_;
    cond_pass_s *outer_;
};
// Whether debug lines of the condition path are wanted now.
inline bool cond_debug_wanted()
{
    return vexo_log_level_on(VEXO_LOG_MODULE, LOG_LEVEL_DEBUG) != 0;
}
i32 conditions_parse(u8 match_tp, const char *exep_text, cJSON *conditions, cond_set_s **out);
i32 conditions_parse_timeCond(cJSON *rule, cond_set_s *set);
i32 cond_set_detect(cond_set_s *set, const cond_s *trigger, u8 *result);
void free_cond_set(cond_set_s *set);
void conditions_dump_print(const cond_set_s *set);
