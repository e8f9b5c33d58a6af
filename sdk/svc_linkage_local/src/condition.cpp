// Condition sets: built from a rule's "conditions" array and "timeCond",
// then asked whether they hold. Fixed-form texts (times, dates, weekday
// masks, "$dp" references) are length- and type-checked before they are read
// by position, and ids that do not fit their field refuse the condition
// rather than being cut to a different device's id.
#include <cstdlib>
#include <cstring>

#include "condition.h"
#include "linkage_json.h"
#include "mem_pool.h"
#include "scene_linkage.h"
#include "uni_base.h"
#include "uni_log.h"
#include "uni_time.h"

namespace
{

// The running pass of this thread, or null outside one. cond_pass sets and restores it. Being
// thread-local, it keeps a pass on one thread from lending its clock reading to conditions
// evaluated on another.
thread_local cond_pass_s *t_pass = nullptr;

// The local time: the pass's reading, or outside a pass one of its own
// (in own).
i32 local_now(posix_tm_s &own, const posix_tm_s *&now)
{
    cond_pass_s *c = t_pass;
    if (c == nullptr) {
        now = &own;
        return uni_local_time_get(&own);
    }
    // The clock is read on first use and the reading then serves the rest of the pass. Otherwise a
    // pass that runs from 07:59 into 08:00 could judge two conditions by different minutes. The
    // return code is kept too, so a failed reading is reported again to later callers and not
    // retried.
    if (!c->local_read) {
        c->local_rc = uni_local_time_get(&c->local);
        c->local_read = true;
    }
    now = &c->local;
    return c->local_rc;
}

// The POSIX seconds for windows without a weekday mask, read at most once per pass like the local
// time. Outside a pass each call reads the clock anew.
u32 sum_now()
{
    cond_pass_s *c = t_pass;
    if (c == nullptr) {
        return uni_sum_time_get_posix();
    }
    if (!c->sum_read) {
        c->sum = uni_sum_time_get_posix();
        c->sum_read = true;
    }
    return c->sum;
}

// A pass asks for the debug setting once, in its constructor, so its log lines do not switch on or
// off halfway. Without a pass the setting is asked for on each call.
bool debug_now()
{
    const cond_pass_s *c = t_pass;
    return c != nullptr ? c->debug : cond_debug_wanted();
}

// A JSON number as POSIX seconds, held to the u32 range.
u32 posix_of(double v)
{
    // Written as a negation so that a value that is not a number also ends as 0. Converting a
    // double outside the u32 range is undefined, hence both limits: -5 gives 0 and 4294967296
    // gives 0xFFFFFFFF.
    if (!(v > 0)) {
        return 0;
    }
    return v >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<u32>(v);
}

bool fits(const char *text, u32 max)
{
    // max counts characters without the terminator.
    return strlen(text) <= max;
}

// "hh:mm" read by position; the separator is not looked at.
bool read_time(const char *text, u8 &hour, u8 &minute)
{
    if (text == nullptr || strlen(text) < 5) {
        return false;
    }
    // "07:30" gives 0 * 10 + 7 = 7 and 3 * 10 + 0 = 30. Characters after the fifth are ignored.
    hour = static_cast<u8>((text[0] - '0') * 10 + (text[1] - '0'));
    minute = static_cast<u8>((text[3] - '0') * 10 + (text[4] - '0'));
    return true;
}

i32 dp_id_after_prefix(const char *text)
{
    // The text must have at least three characters, which both callers test before the call;
    // "$dp12" gives 12.
    return atoi(text + 3);
}

// The device id and the body array (the first element of "expr", of size
// elements) shared by DP expressions and multi-control sources.
cJSON *device_body(cJSON *node, u32 idx, cond_s &c, const char *id_name, int size)
{
    // id_name only words the log line; the id itself is read from "nodeId" for both kinds.
    const char *node_id = text_of(cJSON_GetObjectItem(node, "nodeId"));
    if (node_id == nullptr || !fits(node_id, kCondDevIdLen)) {
        PR_ERR("%s is invalid. idx:%u", id_name, static_cast<unsigned>(idx));
        return nullptr;
    }
    // The whole field, zero after the id: reports find their conditions
    // by comparing whole fields.
    memset(c.u.dev_id, 0, sizeof(c.u.dev_id));
    memcpy(c.u.dev_id, node_id, strlen(node_id));
    // "expr" is an array within an array, as in [["$dp1", "==", true]]. The inner array is the
    // body, and only the first one is read. Its exact size is required here so that the callers
    // can fetch elements by position.
    cJSON *expr = cJSON_GetObjectItem(node, "expr");
    if (!cJSON_IsArray(expr)) {
        PR_ERR("expr array type invalid.idx:%u", static_cast<unsigned>(idx));
        return nullptr;
    }
    cJSON *body = cJSON_GetArrayItem(expr, 0);
    if (!cJSON_IsArray(body)) {
        PR_ERR("expr array type inside invalid.idx:%u", static_cast<unsigned>(idx));
        return nullptr;
    }
    const int n = cJSON_GetArraySize(body);
    if (n != size) {
        PR_ERR("expr array count invalid.idx:%u size:%d", static_cast<unsigned>(idx), n);
        return nullptr;
    }
    return body;
}

// Kind 1: "$dpN", operator, value.
bool parse_dp_exp(cJSON *node, u32 idx, cond_s &c)
{
    const cJSON *trigger = cJSON_GetObjectItem(node, "trigger");
    if (!cJSON_IsNumber(trigger)) {
        PR_ERR("strategy is invalid. idx:%u, don't find trigger", static_cast<unsigned>(idx));
        return false;
    }
    // The strategy matters later in combine, where a CST_EDGE trigger in an AND set has to pass
    // one more test.
    c.strategy = trigger->valueint == 1 ? CST_REPEAT : CST_EDGE;
    cJSON *body = device_body(node, idx, c, "nodeId", 3);
    if (body == nullptr) {
        return false;
    }
    const char *dp = text_of(cJSON_GetArrayItem(body, 0));
    if (dp == nullptr || strncmp(dp, "$dp", 3) != 0) {
        PR_ERR("dp exp parse fail. dp is invalid.%s", dp != nullptr ? dp : "(not a text)");
        return false;
    }
    c.dp_id = static_cast<u8>(dp_id_after_prefix(dp));
    static constexpr const char *kOps[] = {">", ">=", "==", "<", "<="};
    const char *op = text_of(cJSON_GetArrayItem(body, 1));
    // The operator code is the table position plus one, so ">" is 1, "==" is 3 and "<=" is 5. That
    // leaves 0, the value in the zeroed set, to mean that no operator matched. The order of the
    // table is therefore part of the stored format, and conditions_dump_print lists the operators
    // in the same order.
    for (u8 i = 0; op != nullptr && i < 5; ++i) {
        if (strcmp(op, kOps[i]) == 0) {
            c.oper = static_cast<u8>(i + 1);
        }
    }
    if (c.oper == 0) {
        PR_ERR("operate str invalid. idx:%u %s", static_cast<unsigned>(idx), op != nullptr ? op : "(not a text)");
        return false;
    }
    const cJSON *val = cJSON_GetArrayItem(body, 2);
    // The JSON type of the value decides how the condition compares, so val_tp and the member of
    // fix_val are always set as a pair; free_cond_set relies on that pairing.
    if (cJSON_IsNumber(val)) {
        c.val_tp = DVT_INT;
        c.fix_val.i = val->valueint;
    } else if (cJSON_IsString(val)) {
        // The text is copied because valuestring belongs to the JSON tree, which the set does not
        // own.
        c.val_tp = DVT_STR;
        c.fix_val.s = mm_strdup(val->valuestring);
        if (c.fix_val.s == nullptr) {
            PR_ERR("str copy fail. idx:%u %s", static_cast<unsigned>(idx), val->valuestring);
            return false;
        }
    } else {
        // Whatever is neither number nor text is taken as a boolean: true gives 1, while false,
        // null and nested values give 0.
        c.val_tp = DVT_BOOL;
        c.fix_val.b = cJSON_IsTrue(val) ? 1 : 0;
    }
    PR_DEBUG("cond-idx:%u is <dp_exp> s:<%d> i:<%s> %d:%d:%d", static_cast<unsigned>(idx), c.strategy, c.u.dev_id,
             c.dp_id, c.oper, c.val_tp);
    return true;
}

// Kind 2: one element, three characters and the DP id.
bool parse_multi(cJSON *node, u32 idx, cond_s &c)
{
    cJSON *body = device_body(node, idx, c, "entityId", 1);
    if (body == nullptr) {
        return false;
    }
    // Only the length of the prefix is tested, not its characters. Strategy, operator and value do
    // not exist for this kind and stay zero.
    const char *dp = text_of(cJSON_GetArrayItem(body, 0));
    if (dp == nullptr || strlen(dp) < 3) {
        PR_ERR("dp exp parse fail. dp is invalid.%s", dp != nullptr ? dp : "(not a text)");
        return false;
    }
    c.dp_id = static_cast<u8>(dp_id_after_prefix(dp));
    PR_DEBUG("Triggle dp id:%d, %s.", c.dp_id, dp);
    PR_DEBUG("cond-idx:%u is <dp> devid:%s dpid:%d", static_cast<unsigned>(idx), c.u.dev_id, c.dp_id);
    return true;
}

// Kind 3: {"loops": "0000000", "date": "yyyymmdd", "time": "hh:mm"}.
bool parse_timer(cJSON *node, u32 idx, cond_s &c)
{
    cJSON *expr = cJSON_GetObjectItem(node, "expr");
    if (!cJSON_IsArray(expr)) {
        PR_ERR("expr is invalid. idx:%u", static_cast<unsigned>(idx));
        return false;
    }
    cJSON *body = cJSON_GetArrayItem(expr, 0);
    if (!cJSON_IsObject(body)) {
        PR_ERR("arr[0] is invalid. idx:%u", static_cast<unsigned>(idx));
        return false;
    }
    const char *loops = text_of(cJSON_GetObjectItem(body, "loops"));
    if (loops == nullptr || strlen(loops) < 7) {
        PR_ERR("loops is invalid. idx:%u", static_cast<unsigned>(idx));
        return false;
    }
    // The first character lands in bit 6 and the last in bit 0, the layout weekday_on tests.
    // "0111110" gives 32 + 16 + 8 + 4 + 2 = 62 (0x3E), which is on for wday 1 to 5.
    u32 mask = 0;
    for (u32 i = 0; i < 7; ++i) {
        mask += static_cast<u32>(loops[i] - '0') << (6 - i);
    }
    cond_timer_s &tm = c.u.tm;
    tm.loops = static_cast<u8>(mask);
    // An empty mask means a timer for one day, so only then is the date required. With weekdays
    // set, "date" is not read and the date fields stay zero.
    if (tm.loops == 0) {
        const char *date = text_of(cJSON_GetObjectItem(body, "date"));
        if (date == nullptr || strlen(date) < 8) {
            PR_ERR("date is invalid. idx:%u", static_cast<unsigned>(idx));
            return false;
        }
        tm.year = static_cast<i16>((date[0] - '0') * 1000 + (date[1] - '0') * 100 + (date[2] - '0') * 10 +
                                   (date[3] - '0'));
        tm.month = static_cast<u8>((date[4] - '0') * 10 + (date[5] - '0'));
        tm.day = static_cast<u8>((date[6] - '0') * 10 + (date[7] - '0'));
    }
    if (!read_time(text_of(cJSON_GetObjectItem(body, "time")), tm.hour, tm.minute)) {
        PR_ERR("time is invalid. idx:%u", static_cast<unsigned>(idx));
        return false;
    }
    PR_DEBUG("cond-idx:%u is <time> lp:%d %d:%d:%d:%d:%d", static_cast<unsigned>(idx), tm.loops, tm.year, tm.month,
             tm.day, tm.hour, tm.minute);
    // Lets holders of the set see that it depends on the clock without walking its conditions.
    c.set->has_timer = 1;
    return true;
}

// Decides the kind of one condition and hands it to that kind's parser. The kind is stored before
// the parser runs, so free_cond_set can tell what a half-read condition owns.
bool parse_one(cJSON *node, u32 idx, cond_s &c)
{
    const cJSON *cond_type = cJSON_GetObjectItem(node, "condType");
    if (!cJSON_IsNumber(cond_type)) {
        PR_ERR("condType  is invalid. idx:%u", static_cast<unsigned>(idx));
        return false;
    }
    const cJSON *entity_type = cJSON_GetObjectItem(node, "entityType");
    if (!cJSON_IsNumber(entity_type)) {
        PR_ERR("entitytype_node  is invalid. idx:%u", static_cast<unsigned>(idx));
        return false;
    }
    // Entity type 6 makes the condition a timer whatever "condType" says; otherwise "condType" is
    // the kind itself. Entity type 6 with condType 1 is thus a timer, not a DP expression.
    c.trig_tp = entity_type->valueint == 6 ? static_cast<u8>(CTT_TIMER) : static_cast<u8>(cond_type->valueint);
    PR_DEBUG("condtype:%d  entitytype:%d -->> trig_tp:%d", cond_type->valueint, entity_type->valueint, c.trig_tp);
    // A new condition starts as not holding. It has to be found true after loading before it can
    // make the rule due.
    c.stat = CS_INVALID;
    switch (c.trig_tp) {
        case CTT_DP_EXP:
            return parse_dp_exp(node, idx, c);
        case CTT_MULTI:
            return parse_multi(node, idx, c);
        case CTT_TIMER:
            return parse_timer(node, idx, c);
        default:
            PR_ERR("condType is invalid. idx:%u condType:%d", static_cast<unsigned>(idx), c.trig_tp);
            return false;
    }
}

bool weekday_on(u8 loops, i32 wday)
{
    // Bit 6 stands for wday 0 and bit 0 for wday 6. The range test comes first because a shift by
    // a negative count is undefined.
    return wday >= 0 && wday <= 6 && (loops & (1u << (6 - wday))) != 0;
}

// The rule's window. A daily window whose end lies before its start runs
// through midnight: it is open from its start to midnight on the days its
// mask names, and from midnight to its end on the day after each of them.
i32 window_open(const cond_time_s &w, bool &open, bool debug)
{
    // A nonzero mask selects the daily window in local time; zero selects the single span in POSIX
    // seconds. When the clock cannot be read, the error is returned and open is left as the caller
    // set it.
    if (w.loops != 0) {
        posix_tm_s own{};
        const posix_tm_s *at = nullptr;
        const i32 rc = local_now(own, at);
        const posix_tm_s &now = *at;
        if (rc != 0) {
            PR_ERR("uni_sum_time_get error:%d", rc);
            return rc;
        }
        // Times are compared as minutes since midnight, so 22:30 becomes 1350. Seconds play no
        // part.
        const i32 cur = now.tm_hour * 60 + now.tm_min;
        const i32 start = w.s_hour * 60 + w.s_min;
        const i32 end = w.e_hour * 60 + w.e_min;
        // Both ends belong to the window: 08:00 to 08:30 is still open during the whole minute
        // 08:30, and equal start and end give a window of one minute.
        if (start <= end) {
            if (!weekday_on(w.loops, now.tm_wday)) {
                if (debug) {
                    PR_DEBUG("loop. time_cond not match,loop:0x%x tm_wday:%d", w.loops, now.tm_wday);
                }
                open = false;
                return 0;
            }
            open = cur >= start && cur <= end;
        } else {
            // Adding 6 modulo 7 steps back a day without going negative: 0 gives 6. Take 22:00 to
            // 06:00 (1320 to 360) with only wday 5 set. At 02:00 on wday 6, cur is 120 and
            // yesterday is 5, so the window is open. At 02:00 on wday 5, yesterday is 4 and it is
            // closed.
            const i32 yesterday = (now.tm_wday + 6) % 7;
            open = (cur >= start && weekday_on(w.loops, now.tm_wday)) ||
                   (cur <= end && weekday_on(w.loops, yesterday));
        }
        if (!open && debug) {
            PR_DEBUG("not match,loop:0x%x cur_minute:%d start_minute:%d end_minute:%d", w.loops, cur, start, end);
        }
        return 0;
    }
    // The single span includes both of its end seconds.
    const u32 now = sum_now();
    open = now >= w.s_tms && now <= w.e_tms;
    if (!open && debug) {
        PR_DEBUG("no loop. time_cond not match. sum_time:%u s_time:%u e_time:%u", static_cast<unsigned>(now),
                 static_cast<unsigned>(w.s_tms), static_cast<unsigned>(w.e_tms));
    }
    return 0;
}

// Moves a timer between states by comparing it with the local time. A match only lifts CS_INVALID
// to CS_READY; a mismatch puts the timer back to CS_INVALID. The set must therefore be evaluated
// during the timer's minute for the timer to take effect.
void update_timer(cond_s &c, u32 idx, bool debug)
{
    posix_tm_s own{};
    const posix_tm_s *at = nullptr;
    const i32 rc = local_now(own, at);
    const posix_tm_s &now = *at;
    // Without a time the timer counts as not holding, and the rest of the set is still evaluated.
    if (rc != 0) {
        PR_ERR("uni_sum_time_get error:%d set condition %u invalid", rc, static_cast<unsigned>(idx));
        c.stat = CS_INVALID;
        return;
    }
    const cond_timer_s &tm = c.u.tm;
    if (debug) {
        PR_DEBUG("timer %u check:0x%x %d-%d-%d %d:%d curr:%d-%d-%d %d:%d", static_cast<unsigned>(idx), tm.loops,
                 tm.year, tm.month, tm.day, tm.hour, tm.minute, now.tm_year + 1900, now.tm_mon + 1, now.tm_mday,
                 now.tm_hour, now.tm_min);
    }
    const bool same_minute = tm.hour == now.tm_hour && tm.minute == now.tm_min;
    bool match = false;
    if (tm.loops != 0) {
        if (!weekday_on(tm.loops, now.tm_wday)) {
            if (debug) {
                PR_DEBUG("timer %u loop. not match,loop:0x%x tm_wday:%d", static_cast<unsigned>(idx), tm.loops,
                         now.tm_wday);
            }
        } else {
            match = same_minute;
        }
    } else {
        // tm_year counts from 1900 and tm_mon from 0, while the condition stores the calendar year
        // and months from 1.
        match = same_minute && tm.year == now.tm_year + 1900 && tm.month == now.tm_mon + 1 && tm.day == now.tm_mday;
    }
    if (match) {
        if (debug) {
            PR_DEBUG("timer %u %s.match.stat:%d", static_cast<unsigned>(idx), tm.loops != 0 ? "loop" : "no loop",
                     c.stat);
        }
        // A timer already at CS_EXECUTED keeps that state while its minute lasts, so further
        // evaluations in the same minute do not make it ready again. The first evaluation outside
        // the minute resets it for the next match.
        if (c.stat == CS_INVALID) {
            c.stat = CS_READY;
        }
    } else {
        if (debug) {
            PR_DEBUG("timer %u %s.no match. set to invalid", static_cast<unsigned>(idx),
                     tm.loops != 0 ? "loop" : "no loop");
        }
        c.stat = CS_INVALID;
    }
}

// Joins the states of the conditions by the set's match type. result is 0 unless a branch proves
// otherwise; the return value only reports errors, so a rule that is not due still returns 0.
i32 combine(const cond_set_s *set, const cond_s *trigger, u8 &result, bool debug)
{
    result = 0;
    switch (set->match_tp) {
        case CMT_AND: {
            bool any_ready = false;
            for (u32 i = 0; i < set->count; ++i) {
                // For AND, CS_READY and CS_EXECUTED both count as holding, since both lie at or
                // above CS_READY. A single lower state ends the test.
                if (set->conds[i].stat < CS_READY) {
                    if (debug) {
                        PR_DEBUG("conditon is %d && but idx:%u is not true", set->conds[i].stat,
                                 static_cast<unsigned>(i));
                    }
                    return 0;
                }
                any_ready = any_ready || set->conds[i].stat == CS_READY;
            }
            // At least one condition must be newly ready, or a rule that has already run would be
            // due again at each evaluation. States 2 and 3 give 1; states 3 and 3 give 0.
            if (!any_ready) {
                if (debug) {
                    PR_DEBUG("conditon is all  CS_EXECUTED");
                }
                return 0;
            }
            result = 1;
            // Applies only when a DP expression with the edge strategy started the evaluation and
            // the set has other conditions beside it. A null trigger skips this step.
            if (trigger != nullptr && trigger->strategy == CST_EDGE && trigger->trig_tp == CTT_DP_EXP &&
                set->count >= 2) {
                // Starts at 1 so that the result stands unless the helper clears it.
                u8 first = 1;
                __is_same_dev_dp_1st_in_cond(set, trigger, &first);
                if (first == 0) {
                    if (debug) {
                        PR_DEBUG("conditions change from true to false");
                    }
                    result = 0;
                }
            }
            return 0;
        }
        case CMT_OR:
            for (u32 i = 0; i < set->count; ++i) {
                // For OR only CS_READY counts. A condition at CS_EXECUTED does not make the rule
                // due again: states 3, 1, 2 give 1, states 3, 3 give 0.
                if (set->conds[i].stat == CS_READY) {
                    if (debug) {
                        PR_DEBUG("conditon is %d || and idx:%u is true", set->conds[i].stat,
                                 static_cast<unsigned>(i));
                    }
                    result = 1;
                    return 0;
                }
            }
            return 0;
        case CMT_EXPR: {
            // A set without a parsed expression is never due, and this is not treated as an error.
            if (set->exep == nullptr) {
                return 0;
            }
            const i32 rc = __cond_exep_brk_rd_exec(&set->exep->or_items, &set->exep->and_items, set, trigger, &result);
            // The helper may have written result before failing, so it is cleared again.
            if (rc != 0) {
                PR_ERR("__cond_exep_brk_rd_exec error:%d", rc);
                result = 0;
                return rc;
            }
            if (debug) {
                PR_DEBUG("conditon is user_define. result:%d", result);
            }
            return 0;
        }
        // An unknown match type leaves the rule not due.
        default:
            return 0;
    }
}

}  // namespace

// Opens a pass on this thread. outer_ takes the previous pass in the initializer list, before the
// body replaces t_pass, which allows passes to nest. The cleared state_ means neither clock has
// been read yet.
cond_pass::cond_pass() : state_{}, outer_(t_pass)
{
    state_.debug = cond_debug_wanted();
    t_pass = &state_;
}

cond_pass::~cond_pass()
{
    // Restoring the outer pass is right only if passes end on the thread that opened them and in
    // reverse order, as objects on the stack do. Leaving t_pass alone would let it point into a
    // destroyed object.
    t_pass = outer_;
}

// Builds a complete set or none: any refused condition or expression frees what was made so far.
// On 0 the caller owns the set and releases it with free_cond_set. The time window is not read
// here; conditions_parse_timeCond adds it to the finished set.
i32 conditions_parse(u8 match_tp, const char *exep_text, cJSON *conditions, cond_set_s **out)
{
    const int cnt = cJSON_GetArraySize(conditions);
    if (cnt <= 0) {
        PR_ERR("conditions json is not array");
        return OPRT_NOT_JSON;
    }
    PR_DEBUG("conditions cnt:%d", cnt);
    // The limit is tested on the int, before the count is narrowed to the u8 field.
    if (static_cast<u32>(cnt) > kCondMax) {
        PR_ERR("conditions cnt:%d over %u", cnt, static_cast<unsigned>(kCondMax));
        *out = nullptr;
        return OPRT_COM_ERROR;
    }
    // One zeroed block for the header and all conditions. The zeros serve as defaults for the
    // parsers (no operator, no texts) and let free_cond_set pass over conditions not yet parsed.
    auto *set = static_cast<cond_set_s *>(Calloc(1, static_cast<i32>(sizeof(cond_set_s) + cnt * sizeof(cond_s))));
    if (set == nullptr) {
        PR_ERR("Malloc Conditions Fail. condition cnt:%d", cnt);
        return OPRT_MALLOC_FAILED;
    }
    set->count = static_cast<u8>(cnt);
    set->match_tp = match_tp;
    // Only this match type has an expression. It is checked against the number of conditions
    // before any of them is read, so a bad one ends the work early.
    if (match_tp == CMT_EXPR) {
        i32 rc = __cond_exep_parse(exep_text, &set->exep);
        if (rc == 0 && __exep_check_range(set->exep, set->count) != 0) {
            rc = OPRT_COM_ERROR;
        }
        if (rc != 0) {
            PR_ERR("__cond_exep_parse error:%d", rc);
            free_cond_set(set);
            return rc;
        }
    }
    for (u32 i = 0; i < set->count; ++i) {
        cond_s &c = set->conds[i];
        // Must come before parse_one, since the timer parser marks the whole set through this
        // pointer. It also ties the conditions to this block: copying a set elsewhere would leave
        // them pointing at the old one.
        c.set = set;
        if (!parse_one(cJSON_GetArrayItem(conditions, static_cast<int>(i)), i, c)) {
            free_cond_set(set);
            *out = nullptr;
            return OPRT_COM_ERROR;
        }
    }
    *out = set;
    return 0;
}

// Adds the rule's time window to a set that already exists. A rule without "timeCond" is valid and
// has no time limit. On an error the set may be partly filled; it is not freed here and remains
// the caller's.
i32 conditions_parse_timeCond(cJSON *rule, cond_set_s *set)
{
    cJSON *tc = cJSON_GetObjectItem(rule, "timeCond");
    if (tc == nullptr) {
        set->time_cond.enabled = 0;
        PR_DEBUG("timeCond is empty.");
        return 0;
    }
    PR_DEBUG("timeCond is not empty");
    const cJSON *loops = cJSON_GetObjectItem(tc, "loops");
    if (!cJSON_IsNumber(loops)) {
        PR_ERR("loops in timeCond is invalid.");
        return OPRT_COM_ERROR;
    }
    cond_time_s &w = set->time_cond;
    w.enabled = 1;
    // Here the mask is a number, not a text as in timers, but with the same bit layout because
    // weekday_on reads both: 62 is wday 1 to 5. It also decides which pair is required, "sTm" and
    // "eTm" as "hh:mm" or "sTms" and "eTms" as seconds.
    w.loops = static_cast<u8>(loops->valueint);
    if (w.loops != 0) {
        if (!read_time(text_of(cJSON_GetObjectItem(tc, "sTm")), w.s_hour, w.s_min)) {
            PR_ERR("sTm in timeCond is invalid");
            return OPRT_COM_ERROR;
        }
        if (!read_time(text_of(cJSON_GetObjectItem(tc, "eTm")), w.e_hour, w.e_min)) {
            PR_ERR("eTm in timeCond is invalid");
            return OPRT_COM_ERROR;
        }
        PR_DEBUG("timeCond loops:0x%x sTm<%02d:%02d> eTm <%02d:%02d>", w.loops, w.s_hour, w.s_min, w.e_hour, w.e_min);
        return 0;
    }
    const cJSON *s = cJSON_GetObjectItem(tc, "sTms");
    if (!cJSON_IsNumber(s)) {
        PR_ERR("sTms in timeCond is invalid");
        return OPRT_COM_ERROR;
    }
    const cJSON *e = cJSON_GetObjectItem(tc, "eTms");
    if (!cJSON_IsNumber(e)) {
        PR_ERR("eTms in timeCond is invalid");
        return OPRT_COM_ERROR;
    }
    // Read from valuedouble because valueint is a signed int and cannot hold the upper half of the
    // u32 range.
    w.s_tms = posix_of(s->valuedouble);
    w.e_tms = posix_of(e->valuedouble);
    PR_DEBUG("timeCond loops=0 sTms:%u eTms:%u", static_cast<unsigned>(w.s_tms), static_cast<unsigned>(w.e_tms));
    return 0;
}

// Evaluates in a fixed order: the window, then the timers, then the join of all states. trigger is
// the condition that caused the evaluation and may be null. Once the arguments are accepted,
// result is written on every path, and it is 0 whenever an error is returned.
i32 cond_set_detect(cond_set_s *set, const cond_s *trigger, u8 *result)
{
    if (set == nullptr || result == nullptr) {
        return OPRT_INVALID_PARM;
    }
    const bool debug = debug_now();
    if (debug) {
        PR_DEBUG("conditions check begin");
    }
    if (set->time_cond.enabled == 1) {
        bool open = false;
        const i32 rc = window_open(set->time_cond, open, debug);
        if (rc != 0) {
            *result = 0;
            return rc;
        }
        // A closed window ends the evaluation before the timers are looked at, so their states
        // stay as they were.
        if (!open) {
            *result = 0;
            return 0;
        }
        if (debug) {
            PR_DEBUG("time_cond is enabled and check ok");
        }
    } else {
        if (debug) {
            PR_DEBUG("time_cond is disabled. skip");
        }
    }
    // Timers depend on the clock, so they are brought up to date just before the join. The states
    // of the other kinds are used as they stand.
    for (u32 i = 0; i < set->count; ++i) {
        if (set->conds[i].trig_tp == CTT_TIMER) {
            update_timer(set->conds[i], i, debug);
        }
    }
    u8 value = 0;
    const i32 rc = combine(set, trigger, value, debug);
    *result = value;
    if (rc != 0) {
        return rc;
    }
    if (debug) {
        PR_DEBUG("conditions check finish. result:%s", value != 0 ? "true" : "false");
    }
    return 0;
}

// Also accepts a set given up partway through conditions_parse; NULL is ignored.
void free_cond_set(cond_set_s *set)
{
    if (set == nullptr) {
        return;
    }
    for (u32 i = 0; i < set->count; ++i) {
        cond_s &c = set->conds[i];
        // The values are texts owned by the set only for this pairing. In other conditions they
        // hold numbers or booleans, which must not reach Free.
        if (c.trig_tp == CTT_DP_EXP && c.val_tp == DVT_STR) {
            Free(c.fix_val.s);
            Free(c.cur_val.s);
        }
    }
    __exep_free(set->exep);
    Free(set);
}

// Logs the set for debugging without evaluating it, so the states shown are those of the last
// evaluation and timers are not refreshed.
void conditions_dump_print(const cond_set_s *set)
{
    if (set == nullptr) {
        return;
    }
    PR_DEBUG("--------- conditions begin <match_tp:%d>---------", set->match_tp);
    if (set->match_tp == CMT_OR) {
        PR_DEBUG("conditions is OR");
    } else if (set->match_tp == CMT_AND) {
        PR_DEBUG("conditions is AND");
    } else {
        PR_DEBUG("conditions is User_Defined");
        __conditions_dump_print(set->exep);
    }
    const cond_time_s &w = set->time_cond;
    if (w.enabled == 0) {
        PR_DEBUG("time_cond is disabled");
    } else if (w.loops != 0) {
        PR_DEBUG("time_cond is enabled. loop. time: %02d:%02d-%02d:%02d", w.s_hour, w.s_min, w.e_hour, w.e_min);
    } else {
        PR_DEBUG("time_cond is enabled. no loop. time: %ul-%ul", static_cast<unsigned>(w.s_tms),
                 static_cast<unsigned>(w.e_tms));
    }
    PR_DEBUG("cond num:%d", set->count);
    for (u32 i = 0; i < set->count; ++i) {
        const cond_s &c = set->conds[i];
        PR_DEBUG("idx:%u type:%d strategy:%s stat:%d (1:invalid 2:ready 3:executed)", static_cast<unsigned>(i),
                 c.trig_tp, c.strategy == CST_EDGE ? "edge" : "repeat", c.stat);
        if (c.trig_tp == CTT_DP_EXP) {
            PR_DEBUG("-devid:%s dpid:%d op:%d(> >= == < <=)", c.u.dev_id, c.dp_id, c.oper);
            if (c.val_tp == DVT_INT) {
                PR_DEBUG("curr:%d fix:%d", c.cur_val.i, c.fix_val.i);
            } else if (c.val_tp == DVT_STR) {
                // The current text is null until a value has been stored, for example right after
                // parsing, while the fixed text was required by the parser.
                PR_DEBUG("curr:%s fix:%s", c.cur_val.s != nullptr ? c.cur_val.s : "", c.fix_val.s);
            } else {
                PR_DEBUG("curr:%s fix:%s", c.cur_val.b != 0 ? "true" : "false", c.fix_val.b != 0 ? "true" : "false");
            }
        } else if (c.trig_tp == CTT_MULTI) {
            PR_DEBUG("-devid:%s dpid:%d", c.u.dev_id, c.dp_id);
        } else {
            // The parser accepts three kinds, so what remains here is a timer. A weekday timer
            // shows zeros for its date.
            PR_DEBUG("-loop:0x%x %d-%d-%d %d:%d", c.u.tm.loops, c.u.tm.year, c.u.tm.month, c.u.tm.day, c.u.tm.hour,
                     c.u.tm.minute);
        }
    }
    PR_DEBUG("--------- conditions end ---------");
}
