// The local linkage rule store: rule records, the per-type lists and maps,
// the "scene" module with its timer messages, the rule JSON intake and the
// stored rules. Shared inside the component (and with its tests).
#pragma once

#include <cjson/cJSON.h>

#include <functional>

#include "action.h"
#include "condition.h"
#include "scene_linkage.h"
#include "uni_hashmap.h"
#include "uni_list.h"
#include "uni_msg_queue.h"
#include "uni_time_queue.h"
#include "vexo_hal.h"
#include "vexo_types.h"

constexpr u8 LINKAGE_RULE_NUM = 2;
constexpr u32 kRuleIdLen = 20;
constexpr u32 kCondMapBuckets = 256;
constexpr u32 kRuleMapBuckets = 79;
constexpr u32 kTickMs = 20000;
constexpr u32 kFirstDownloadMs = 10000;
// Results that stay inside the module (only ever compared with 0).
// A group action already holds the reported value: nothing to update.
constexpr i32 kGroupValueSame = -1;
// The cloud no longer counts the rule: the whole set is downloaded again.
constexpr i32 kLinkageRuleGone = -6;
// A downloaded rule could not be turned back into text.
constexpr i32 kLinkageRuleNotPrinted = -7;

struct linkage_rule_s {
    hlist_node_s link;
    char rule_id[kRuleIdLen + 1];
    cond_set_s *conds;
    action_set_s *actions;
    // The id copy of the execution waiting in the work queue (owned by that
    // work item), or NULL.
    char *work_key;
    u32 last_trigger;
    u8 short_counting;
    u8 short_engaged;
    u32 short_start;
    timer_id rerun_timer;
    u8 long_counting;
    u8 long_engaged;
    u32 long_start;
    // Names the armed re-run timer to its callback.
    u32 rerun_token;
    // Set while the rule's action list runs (rule-trigger cycles).
    u8 running;
};

// The queue of single rule updates of one type; its own mutex guards head
// and count (taken alone, never while the module mutex is awaited).
struct ll_update_list_s {
    hlist_node_s *head;
    mutex_handle mutex;
    i32 count;
};

// The rule store, shared by the host's calls (reports, run requests, rule
// changes), the "scene" module's timer messages (tick, synchronisation),
// the work queue and the delay and re-run timers.
//
// mutex guards the rules: rules[], cond_map[], rule_map[] and every rule
// record reached through them (its conditions' states, its detection and
// running marks) are read and written only under it, and a rule found
// under it is used only while it is held; it also guards pending_localize.
// Debug builds assert it where rules are removed from the store and where a
// rule's list runs.
// update_cnt[t] is guarded by ll_update_list[t].mutex.
// Without a lock: inited, mutex and the timer messages (full_update_tm,
// localize_tm, tick_tm, single_update_tm) are set by start-up before any
// pass may run and cleared by uninit after the last one ended (see
// LinkagePass); parse_status is set and read by the loading of the stored
// rules and the synchronisation passes.
struct scene_lnkage_mag_s {
    u32 inited;
    mutex_handle mutex;
    hlist_node_s *rules[LINKAGE_RULE_NUM];
    // Keys: each condition's own zero-padded id field, which reports
    // compare whole.
    hashmap_s *cond_map[LINKAGE_RULE_NUM];
    hashmap_s *rule_map[LINKAGE_RULE_NUM];
    tm_msg_s *full_update_tm[LINKAGE_RULE_NUM];
    char *pending_localize[LINKAGE_RULE_NUM];
    u32 parse_status[LINKAGE_RULE_NUM];
    tm_msg_s *tick_tm;
    tm_msg_s *localize_tm[LINKAGE_RULE_NUM];
    u32 update_cnt[LINKAGE_RULE_NUM];
    tm_msg_s *single_update_tm;
};

extern scene_lnkage_mag_s scene_lnkage_mag;
extern ll_update_list_s ll_update_list[LINKAGE_RULE_NUM];

/* ---- store ---- */
i32 __scene_linkage_module_reinit(u8 rule_type);
void __scene_linkage_parse_status_set(u32 status, u8 rule_type);
u32 __scene_linkage_parse_status_get(u8 rule_type);
linkage_rule_s *__cr_and_init_scene_linkage(const char *rule_id, cond_set_s *conds, action_set_s *actions);
i32 __add_scene_linkage_2_manage(linkage_rule_s *rule, u8 rule_type);
i32 __delete_scene_linkage_2_manage(linkage_rule_s *rule, u8 rule_type);
void __free_scene_linkage(linkage_rule_s *rule);
linkage_rule_s *__get_ll_rule(const char *rule_id, u8 rule_type);
linkage_rule_s *__get_ll_rule_all_type(const char *rule_id);
i32 __remove_cond_hashmap(cond_set_s *conds, u8 rule_type);
void __tmm_exec_tm_task_cb(tm_msg_s *tm);

/* ---- the "scene" module ---- */
i32 scene_linkage_mod_init(void);
i32 scene_linkage_mod_release(void);
i32 scene_linkage_mod_get_free_msgid(void);
i32 scene_linkage_mod_reg_msgcb(msg_cb callback, msg_id *id);
i32 scene_linkage_mod_unreg_msgcb(msg_id id);
i32 scene_linkage_mod_post_msg(msg_id id, void *data, u32 len);
i32 scene_linkage_mod_post_msg_malloc(msg_id id, const void *data, u32 len);
i32 scene_linkage_mod_post_instancy_msg(msg_id id, void *data, u32 len);
i32 scene_linkage_mod_post_instancy_msg_malloc(msg_id id, const void *data, u32 len);
i32 scene_linkage_mod_cr_tm_msg_hand(timer_msg_cb callback, void *data, tm_msg_s **tm);
i32 scene_linkage_mod_start_tm_msg(tm_msg_s *tm, u32 period_ms, u32 type);
i32 scene_linkage_mod_stop_tm_msg(tm_msg_s *tm);
i32 scene_linkage_mod_release_tm_msg(tm_msg_s *tm);

/* ---- rule JSON ---- */
// id_buffer: NULL or kRuleIdLen + 1 bytes.
i32 __scene_linkage_parse_and_add_2_mag(const char *text, u8 rule_type, char *id_buffer);

/* ---- stored rules ---- */
i32 __is_rule_exist_in_flash(const char *rule_id, u8 rule_type);
void __delete_rule_from_nvram(const char *rule_id, u8 rule_type);
i32 __store_rule_to_nvram(const char *rule_id, const char *text, u8 rule_type);
i32 __get_total_count_from_nvram(u8 rule_type, i32 *count);
i32 __get_real_count_from_nvram(u8 rule_type, i32 *count);
i32 __get_modify_time_from_nvram(u8 rule_type, i32 *time);
i32 __set_total_count_to_nvram(i32 value, u8 rule_type);
i32 __set_real_count_to_nvram(i32 value, u8 rule_type);
i32 __set_modify_time_to_nvram(i32 value, u8 rule_type);
i32 __add_total_count_to_nvram(i32 delta, u8 rule_type);
i32 __add_real_count_to_nvram(i32 delta, u8 rule_type);
void __reset_scene_info_to_disk(u8 rule_type);
void __reset_scene_info_to_disk_compatible(void);
void __load_scene_info_from_disk(u8 rule_type);
// Hands every readable stored rule text of the type to visit, which says
// whether to go on; unreadable records are skipped.
void __scan_stored_rules(u8 rule_type, const std::function<bool(const char *text)> &visit);

/* ---- what the runtime part of the module provides (trigger detection,
 * action execution, cloud synchronisation) ---- */
i32 __scene_linkage_detect(linkage_rule_s *rule, const cond_s *trigger);
i32 __action_set_execute(action_set_s *list, u32 first, const char *rule_id);
// Runs the rule's list from first, marked running; the mutex is held.
i32 __run_rule_actions(linkage_rule_s *rule, u32 first, const char *rule_id);
// Runs the rule's list from the start, marked running, when its condition
// set holds now (or it has none); the conditions' states stay. The mutex is
// held. 0, or the list's error.
i32 __run_rule_if_due(linkage_rule_s *rule);
// Whether deferred work (work items, delay and re-run timers) may still
// touch the module; set by start-up, cleared first thing by uninit.
void __linkage_runtime_set_live(bool live);
bool __linkage_runtime_live();
// Bumped by every start-up: a delay armed before a stop carries the old one
// and continues nothing after a new start.
u32 __linkage_runtime_gen();

// A use of the module from another thread (a host report or run request,
// a work item, a delay or re-run timer, the tick, a synchronisation pass):
// counted, so that uninit frees nothing while one is on its way, and
// live() says whether the module may still be used. Made before the
// module mutex is taken, so it ends after the lock is let go.
class LinkagePass
{
   public:
    LinkagePass();
    ~LinkagePass();
    LinkagePass(const LinkagePass &) = delete;
    LinkagePass &operator=(const LinkagePass &) = delete;
    bool live() const { return __linkage_runtime_live(); }
};
// Whether the calling thread is inside a pass.
bool __linkage_in_pass();
// Waits until no pass of another thread runs (uninit, after the module is
// marked stopped).
void __linkage_runtime_quiesce();
// Asks the calling thread's outermost pass to end the stop once it is over
// (a stop from inside a pass, e.g. from a host callback that an action
// called).
void __linkage_defer_stop();
// Frees what start-up made; the module is marked stopped and no other
// pass runs. Defined with start-up.
void __linkage_finish_stop();
// Lets go of what detection holds for a rule that is being freed.
void __scene_flow_control_release_rule(linkage_rule_s *rule);
// Takes ownership of list (a Malloc text).
void __update_ruleId(char *list, u8 rule_type);
void __tmm_update_scene_lnkage_cb(tm_msg_s *tm);
void __tmm_update_ruleId_cb(tm_msg_s *tm);
void __tmm_update_scene_lnkage_single_cb(tm_msg_s *tm);

void __scene_linkage_single_update_from_server(i32 notice_type, const char *rule_id, u8 rule_type);
i32 __check_modify_time_changed(u8 rule_type, u32 gmt_modified);
i32 __delete_single_scene_lnkage(const char *rule_id, u8 rule_type);
i32 __update_single_scene_lnkage(const char *rule_id, u8 rule_type);
i32 __update_ll_ruleId_localize(const char *rule_ids, u8 rule_type);
// Drops the queued single updates (module uninit).
void __linkage_sync_release(void);

// What the synchronisation asks of the cloud: the MQTT link state (1 up)
// and the two cloud calls. The real ones by default; a test or a port may
// put its own (NULL puts the real ones back).
struct linkage_cloud_ops_s {
    i32 (*mqtt_connected)(void);
    i32 (*query)(i32 offset, i32 limit, const char *rule_ids, i32 linkage_type, cJSON **answer);
    i32 (*localize)(const char *rule_ids, i32 linkage_type);
};
void linkage_cloud_set_ops(const linkage_cloud_ops_s *ops);
