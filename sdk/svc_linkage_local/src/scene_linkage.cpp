// The local linkage rule store and its "scene" module: rules per rule type
// in a list and two maps (conditions by device id, rules by id), the timer
// messages of the module, the 20-second tick for rules with time
// conditions, and running one rule on request.
#include "scene_linkage.h"

#include <atomic>
#include <cstring>
#include <initializer_list>

#include "mem_pool.h"
#include "scene_linkage_exec.h"
#include "scene_linkage_priv.h"
#include "sys_timer.h"
#include "uni_log.h"
#include "uni_module.h"
#include "vexo_guard.h"

// Holds the rules in memory and starts, ticks and stops everything around them. A rule enters the
// store through its conditions, then its id, then the list, and leaves it by the same three places
// before it is freed. The tick and the run on request first open a LinkagePass, give up when the
// module is not live, and then walk a list under the mutex of this record. Start-up makes its
// parts step by step and undoes them through release_created on failure; a stop clears the live
// flag, waits for running passes and then uses the same release.
scene_lnkage_mag_s scene_lnkage_mag;
ll_update_list_s ll_update_list[LINKAGE_RULE_NUM];

namespace
{

// NULL means not started. The init and release functions below test it, so repeated calls of
// either are harmless.
module_s *scene_linkage_mod = nullptr;

constexpr u32 kSceneStack = 10240;
constexpr u32 kScenePriority = 4;

/* ---- bucket-list operations over the rule lists ---- */

void vexo_init_hlist_node(hlist_node_s *n)
{
    // A NULL pprev marks a node that is on no list; vexo_hlist_del relies on it.
    n->next = nullptr;
    n->pprev = nullptr;
}

bool vexo_hlist_empty(hlist_node_s *const *head)
{
    return *head == nullptr;
}

// Needs no list head: pprev points at the pointer that leads to this node, which is either the
// head or the previous node's next. Storing the successor there covers both cases.
void vexo_hlist_del(hlist_node_s *n)
{
    if (n->pprev == nullptr) {
        return;
    }
    *n->pprev = n->next;
    if (n->next != nullptr) {
        n->next->pprev = n->pprev;
    }
    // Resetting the node turns a second removal into a no-op instead of a write through an old
    // pointer.
    vexo_init_hlist_node(n);
}

// The node must not be on a list already, since its old links are overwritten. The former first
// node now has its pprev in the new node.
void vexo_hlist_add_head(hlist_node_s *n, hlist_node_s **head)
{
    n->next = *head;
    if (*head != nullptr) {
        (*head)->pprev = &n->next;
    }
    *head = n;
    n->pprev = head;
}

linkage_rule_s *rule_of(hlist_node_s *n)
{
    // The node is embedded in the rule, so the rule's address follows from the node's. n must not
    // be NULL; callers test for the end of the list first.
    return vexo_list_entry(n, linkage_rule_s, link);
}

// The conditions that the condition map holds: those bound to a device (DP
// expressions and multi-control sources), not timers.
template <typename Fn>
void for_each_device_cond(cond_set_s *conds, Fn fn)
{
    for (u32 i = 0; conds != nullptr && i < conds->count; ++i) {
        // A timer condition keeps its time in the same union as the device id, so reading dev_id
        // from it as a map key would give garbage. The test passes types 1 and 2.
        if (conds->conds[i].trig_tp < CTT_TIMER) {
            fn(conds->conds[i], i);
        }
    }
}

// The caller holds the module mutex and passes a valid type. Each round takes the first rule off,
// which is what moves the loop on; with an invalid type __delete_scene_linkage_2_manage would
// return early and the loop would not end. Removal comes before freeing because it reads the
// rule's id, conditions and links.
void free_all_rules(u8 rule_type)
{
    auto &m = scene_lnkage_mag;
    while (!vexo_hlist_empty(&m.rules[rule_type])) {
        linkage_rule_s *rule = rule_of(m.rules[rule_type]);
        __delete_scene_linkage_2_manage(rule, rule_type);
        __free_scene_linkage(rule);
    }
}

// What start-up made, released again (a failed start-up and uninit). The
// timer messages go first, so that no tick runs while the rules are freed.
void release_created()
{
    auto &m = scene_lnkage_mag;
    // The same four handles as in tm_msg_tbl below. A new timer message needs an entry in both
    // places, or it is not released.
    for (tm_msg_s *tm : {m.full_update_tm[0], m.localize_tm[0], m.tick_tm, m.single_update_tm}) {
        if (tm != nullptr) {
            scene_linkage_mod_release_tm_msg(tm);
        }
    }
    {
        vexo::MutexGuard lock(m.mutex);
        for (u8 t = 0; t < LINKAGE_RULE_NUM; ++t) {
            // A rule reaches the list only after its rule map accepted it, so without a map there
            // is nothing to free.
            if (m.rule_map[t] != nullptr) {
                free_all_rules(t);
            }
            // The maps go after the rules, because each rule removes its entries from them on its
            // way out.
            hashmap_free(m.cond_map[t]);
            hashmap_free(m.rule_map[t]);
            Free(m.pending_localize[t]);
        }
    }
    __linkage_sync_release();
    if (m.mutex != nullptr) {
        // Done outside the block above, so that the guard has let go of the mutex before it is
        // destroyed.
        vexo_hal_mutex_release(m.mutex);
    }
    // Clears inited and all handles, so that a later init begins from an empty record.
    m = scene_lnkage_mag_s{};
}

// Pairs the field that receives a timer handle with the callback the message runs. Start-up walks
// the table in order and creates one message per entry.
struct TmMsgEntry {
    tm_msg_s **(*slot)();
    timer_msg_cb cb;
};

constexpr TmMsgEntry tm_msg_tbl[] = {
    {[] { return &scene_lnkage_mag.full_update_tm[0]; }, __tmm_update_scene_lnkage_cb},
    {[] { return &scene_lnkage_mag.localize_tm[0]; }, __tmm_update_ruleId_cb},
    {[] { return &scene_lnkage_mag.tick_tm; }, __tmm_exec_tm_task_cb},
    {[] { return &scene_lnkage_mag.single_update_tm; }, __tmm_update_scene_lnkage_single_cb},
};

}  // namespace

/* ---- the "scene" module ---- */

i32 scene_linkage_mod_init(void)
{
    // A module that is still held from an earlier start is used again.
    if (scene_linkage_mod != nullptr) {
        return 0;
    }
    i32 rc = system_timer_init();
    if (rc != 0) {
        return rc;
    }
    const thrd_param_s param = {kSceneStack, kScenePriority, "scene"};
    return CreateModuleAndStart(&scene_linkage_mod, nullptr, nullptr, &param);
}

i32 scene_linkage_mod_release(void)
{
    if (scene_linkage_mod == nullptr) {
        return 0;
    }
    const i32 rc = ReleaseModule(scene_linkage_mod);
    // The handle is dropped whatever ReleaseModule returned, so the next init creates a new
    // module.
    scene_linkage_mod = nullptr;
    return rc;
}

i32 scene_linkage_mod_get_free_msgid(void)
{
    return -1;
}

i32 scene_linkage_mod_reg_msgcb(msg_cb callback, msg_id *id)
{
    return ModuleRegisterMsgCb(scene_linkage_mod, callback, id);
}

i32 scene_linkage_mod_unreg_msgcb(msg_id id)
{
    return ModuleUnregisterMsgCb(scene_linkage_mod, id);
}

i32 scene_linkage_mod_post_msg(msg_id id, void *data, u32 len)
{
    return ModulePostMessage(scene_linkage_mod, id, data, len);
}

i32 scene_linkage_mod_post_msg_malloc(msg_id id, const void *data, u32 len)
{
    return ModPostMsgMalloc(scene_linkage_mod, id, data, len);
}

i32 scene_linkage_mod_post_instancy_msg(msg_id id, void *data, u32 len)
{
    return ModulePostInstancyMsg(scene_linkage_mod, id, data, len);
}

i32 scene_linkage_mod_post_instancy_msg_malloc(msg_id id, const void *data, u32 len)
{
    return ModPostInstancyMsgMalloc(scene_linkage_mod, id, data, len);
}

i32 scene_linkage_mod_cr_tm_msg_hand(timer_msg_cb callback, void *data, tm_msg_s **tm)
{
    // The module function takes data before the callback, the other way round from this wrapper.
    return module_cr_tm_msg_hand(scene_linkage_mod, data, callback, tm);
}

i32 scene_linkage_mod_start_tm_msg(tm_msg_s *tm, u32 period_ms, u32 type)
{
    return tm == nullptr ? OPRT_INVALID_PARM : module_start_tm_msg(tm, period_ms, type);
}

i32 scene_linkage_mod_stop_tm_msg(tm_msg_s *tm)
{
    return tm == nullptr ? OPRT_INVALID_PARM : module_stop_tm_msg(tm);
}

i32 scene_linkage_mod_release_tm_msg(tm_msg_s *tm)
{
    // Passes tm on untested, unlike start and stop above; release_created tests for NULL before it
    // calls.
    return module_release_tm_msg(tm);
}

/* ---- rules ---- */

void __scene_linkage_parse_status_set(u32 status, u8 rule_type)
{
    if (rule_type < LINKAGE_RULE_NUM) {
        scene_lnkage_mag.parse_status[rule_type] = status;
    }
}

u32 __scene_linkage_parse_status_get(u8 rule_type)
{
    // A type out of range reads as 0, the same as a cleared status.
    return rule_type < LINKAGE_RULE_NUM ? scene_lnkage_mag.parse_status[rule_type] : 0;
}

// On success the rule owns conds and actions, and __free_scene_linkage frees them with it. On NULL
// they stay with the caller. conds may be NULL, actions may not. An id of exactly kRuleIdLen
// characters still fits; a longer one is refused, not cut.
linkage_rule_s *__cr_and_init_scene_linkage(const char *rule_id, cond_set_s *conds, action_set_s *actions)
{
    if (rule_id == nullptr || actions == nullptr) {
        return nullptr;
    }
    const size_t len = strlen(rule_id);
    if (len > kRuleIdLen) {
        PR_ERR("rule_id %s %u is to long.", rule_id, static_cast<unsigned>(kRuleIdLen));
        return nullptr;
    }
    auto *rule = static_cast<linkage_rule_s *>(Calloc(1, sizeof(linkage_rule_s)));
    if (rule == nullptr) {
        PR_ERR("malloc error");
        return nullptr;
    }
    memcpy(rule->rule_id, rule_id, len + 1);
    rule->conds = conds;
    rule->actions = actions;
    if (conds != nullptr) {
        // The back pointer leads from a condition through its set to the rule.
        conds->owner = rule;
    }
    return rule;
}

// Takes the rule's device conditions out of the map. A failure for one condition is logged and the
// rest are still tried, so the result is 0 whenever the arguments are valid.
i32 __remove_cond_hashmap(cond_set_s *conds, u8 rule_type)
{
    if (conds == nullptr || rule_type >= LINKAGE_RULE_NUM) {
        return OPRT_INVALID_PARM;
    }
    vexo::assert_held(scene_lnkage_mag.mutex);
    hashmap_s *map = scene_lnkage_mag.cond_map[rule_type];
    for_each_device_cond(conds, [map](cond_s &c, u32 i) {
        // Several conditions can name the same device, so the id alone does not identify an entry;
        // the condition's address is passed along with it.
        const i32 rc = map == nullptr ? OPRT_INVALID_PARM : hashmap_remove(map, c.u.dev_id, &c);
        if (rc != 0) {
            PR_ERR("hashmap_remove err:%d trig_tp:%d id:%s", rc, c.trig_tp, c.u.dev_id);
        } else {
            PR_DEBUG("cond[%u] dev_id:%s dpid:%d remove from hashmap.", static_cast<unsigned>(i), c.u.dev_id, c.dp_id);
        }
    });
    return 0;
}

// Takes the rule out of both maps and the list but does not free it. The caller must hold the
// mutex, unlike with __add_scene_linkage_2_manage, which locks for itself. A failed map removal is
// only logged, and the rule is unlinked all the same, so the list does not keep a rule that is
// about to be freed.
i32 __delete_scene_linkage_2_manage(linkage_rule_s *rule, u8 rule_type)
{
    if (rule == nullptr || rule_type >= LINKAGE_RULE_NUM) {
        return OPRT_INVALID_PARM;
    }
    vexo::assert_held(scene_lnkage_mag.mutex);
    if (rule->conds != nullptr) {
        __remove_cond_hashmap(rule->conds, rule_type);
    }
    hashmap_s *map = scene_lnkage_mag.rule_map[rule_type];
    const i32 rc = map == nullptr ? OPRT_INVALID_PARM : hashmap_remove(map, rule->rule_id, rule);
    if (rc != 0) {
        PR_ERR("hashmap_remove err:%d , ruleId:%s", rc, rule->rule_id);
    }
    vexo_hlist_del(&rule->link);
    return 0;
}

// The rule must be out of the store by now, since the maps and the list hold plain pointers to it
// and its conditions. Flow control is released first, while the rule is still complete.
void __free_scene_linkage(linkage_rule_s *rule)
{
    if (rule == nullptr) {
        return;
    }
    __scene_flow_control_release_rule(rule);
    free_cond_set(rule->conds);
    free_action_set(rule->actions);
    Free(rule);
}

i32 __add_scene_linkage_2_manage(linkage_rule_s *rule, u8 rule_type)
{
    if (rule == nullptr || rule->actions == nullptr || rule_type >= LINKAGE_RULE_NUM) {
        return OPRT_INVALID_PARM;
    }
    auto &m = scene_lnkage_mag;
    // Puts the links in the unlinked state, so removing this rule is harmless even if adding it
    // fails before it gets on the list.
    vexo_init_hlist_node(&rule->link);
    vexo::MutexGuard lock(m.mutex);
    PR_DEBUG("add scene[%s] to scene-list.", rule->rule_id);
    hashmap_s *cond_map = m.cond_map[rule_type];
    for_each_device_cond(rule->conds, [cond_map](cond_s &c, u32 i) {
        // The map holds the address of the condition inside its set, so the set must not move or
        // be freed while the rule is stored. A failed put is logged and does not stop the rule
        // from being added.
        const i32 rc = cond_map == nullptr ? OPRT_INVALID_PARM : hashmap_put(cond_map, c.u.dev_id, &c);
        if (rc != 0) {
            PR_ERR("hashmap_put err:%d trig_tp:%d id:%s", rc, c.trig_tp, c.u.dev_id);
        } else {
            PR_DEBUG("cond[%u] dev_id:%s dpid:%d add to hashmap.", static_cast<unsigned>(i), c.u.dev_id, c.dp_id);
        }
    });
    hashmap_s *rule_map = m.rule_map[rule_type];
    const i32 rc = rule_map == nullptr ? OPRT_INVALID_PARM : hashmap_put(rule_map, rule->rule_id, rule);
    if (rc != 0) {
        PR_ERR("hashmap_put err:%d,ruleId:%s ", rc, rule->rule_id);
        // The rule stays with the caller on failure, who may free it, so no condition of it may
        // remain in the map.
        if (rule->conds != nullptr) {
            __remove_cond_hashmap(rule->conds, rule_type);
        }
        return OPRT_COM_ERROR;
    }
    vexo_hlist_add_head(&rule->link, &m.rules[rule_type]);
    PR_DEBUG("ruleId:%s add to hashmap.", rule->rule_id);
    // An id lives in one rule type at a time. Adding rule A to type 1 while type 0 also has an A
    // removes and frees the one in type 0, so pointers to that older rule are invalid after this
    // call.
    const u8 other = rule_type == 0 ? 1 : 0;
    linkage_rule_s *old = __get_ll_rule(rule->rule_id, other);
    if (old != nullptr) {
        PR_WARN("ruleId:%s also in type:%d. delete", rule->rule_id, other);
        __delete_scene_linkage_2_manage(old, other);
        __free_scene_linkage(old);
    }
    return 0;
}

// Takes no lock and hands out the stored rule, not a copy. The pointer is good only as long as the
// caller keeps the rule from being deleted, as the add function does by holding the mutex. A
// missing map gives NULL, like an unknown id.
linkage_rule_s *__get_ll_rule(const char *rule_id, u8 rule_type)
{
    if (rule_id == nullptr || rule_type >= LINKAGE_RULE_NUM || scene_lnkage_mag.rule_map[rule_type] == nullptr) {
        return nullptr;
    }
    void *value = nullptr;
    return hashmap_get(scene_lnkage_mag.rule_map[rule_type], rule_id, &value) == 0
               ? static_cast<linkage_rule_s *>(value)
               : nullptr;
}

linkage_rule_s *__get_ll_rule_all_type(const char *rule_id)
{
    // Type 0 is asked first and wins if both types should hold the id.
    linkage_rule_s *rule = __get_ll_rule(rule_id, 0);
    return rule != nullptr ? rule : __get_ll_rule(rule_id, 1);
}

// Empties one rule type and gives it new maps; the other types are not touched. After a failure
// both maps are NULL, in which state lookups find nothing and adding a rule returns an error.
i32 __scene_linkage_module_reinit(u8 rule_type)
{
    if (rule_type >= LINKAGE_RULE_NUM) {
        return OPRT_INVALID_PARM;
    }
    PR_DEBUG("scene linkage is re-init, rule_type[%d]", rule_type);
    auto &m = scene_lnkage_mag;
    vexo::MutexGuard lock(m.mutex);
    // Must precede hashmap_free, as the rules take their entries out of the old maps.
    free_all_rules(rule_type);
    m.rules[rule_type] = nullptr;
    hashmap_free(m.cond_map[rule_type]);
    m.cond_map[rule_type] = hashmap_new(kCondMapBuckets);
    hashmap_free(m.rule_map[rule_type]);
    // Cleared before the check below can return, so the freed map is not left behind in the
    // record.
    m.rule_map[rule_type] = nullptr;
    if (m.cond_map[rule_type] == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    m.rule_map[rule_type] = hashmap_new(kRuleMapBuckets);
    if (m.rule_map[rule_type] == nullptr) {
        hashmap_free(m.cond_map[rule_type]);
        m.cond_map[rule_type] = nullptr;
        return OPRT_MALLOC_FAILED;
    }
    return 0;
}

void __tmm_exec_tm_task_cb(tm_msg_s *tm)
{
    auto &m = scene_lnkage_mag;
    const LinkagePass pass;
    // Returning here also skips the restart at the end, which is how the tick dies out once the
    // module stops.
    if (!pass.live()) {
        return;
    }
    {
        vexo::MutexGuard lock(m.mutex);
        for (u8 t = 0; t < LINKAGE_RULE_NUM; ++t) {
            // n->next is read after the detection, so whatever the detection runs must not take
            // this rule off the list.
            for (hlist_node_s *n = m.rules[t]; n != nullptr; n = n->next) {
                linkage_rule_s *rule = rule_of(n);
                if (rule->conds != nullptr && rule->conds->has_timer == 1) {
                    PR_DEBUG("linkage:%s has timer. detect", rule->rule_id);
                    (void)__scene_linkage_detect(rule, nullptr);
                }
            }
        }
    }
    // Each run arms the next one, after the rules are done and the mutex is free again.
    const i32 rc = scene_linkage_mod_start_tm_msg(tm, kTickMs, 0);
    PR_DEBUG("timer-condition tick re-armed:%d", rc);
}

/* ---- exported entries ---- */

VEXO_API i32 scene_linkage_module_init(void)
{
    auto &m = scene_lnkage_mag;
    if (m.inited == 1) {
        PR_DEBUG("the scene linkage is inited");
        return 0;
    }
    __reset_scene_info_to_disk_compatible();
    // Has to come before anything is created, since it wipes every handle in the record.
    m = scene_lnkage_mag_s{};
    i32 rc = scene_linkage_mod_init();
    if (rc != 0) {
        // Nothing has been made yet at this point; from the next step on, each failure goes
        // through release_created.
        return rc;
    }
    rc = vexo_hal_mutex_create_init(&m.mutex);
    if (rc != 0) {
        PR_ERR("mutex inited fail");
        // release_created takes a non-NULL mutex for one to be destroyed, so a failed creation
        // must leave NULL.
        m.mutex = nullptr;
        release_created();
        return rc;
    }
    for (u8 t = 0; t < LINKAGE_RULE_NUM; ++t) {
        m.cond_map[t] = hashmap_new(kCondMapBuckets);
        m.rule_map[t] = hashmap_new(kRuleMapBuckets);
        if (m.cond_map[t] == nullptr || m.rule_map[t] == nullptr) {
            PR_ERR("hashmap inited fail");
            release_created();
            return OPRT_MALLOC_FAILED;
        }
    }
    for (const TmMsgEntry &e : tm_msg_tbl) {
        rc = scene_linkage_mod_cr_tm_msg_hand(e.cb, nullptr, e.slot());
        if (rc != 0) {
            *e.slot() = nullptr;
            release_created();
            return rc;
        }
    }
    for (ll_update_list_s &l : ll_update_list) {
        // A list that already has its mutex keeps it, together with its entries and count.
        if (l.mutex != nullptr) {
            continue;
        }
        l.head = nullptr;
        l.count = 0;
        rc = vexo_hal_mutex_create_init(&l.mutex);
        if (rc != 0) {
            PR_ERR("mutex inited fail");
            l.mutex = nullptr;
            release_created();
            return rc;
        }
    }
    m.inited = 1;
    // Must be set before the tick is started, because a tick that finds the module not live
    // returns without arming the next one.
    __linkage_runtime_set_live(true);
    PR_NOTICE("the scene linkage init success");
    scene_linkage_mod_start_tm_msg(m.tick_tm, kTickMs, 0);
    __load_scene_info_from_disk(0);
    scene_linkage_update_from_server(0, kFirstDownloadMs);
    return 0;
}

// The second half of a stop. It destroys the mutex and the rules, so no pass may be running when
// it is called.
void __linkage_finish_stop()
{
    release_created();
    PR_NOTICE("the scene linkage stopped");
}

VEXO_API void scene_linkage_module_uninit(void)
{
    // The live flag falls at the start of a stop and inited at its end. Testing both makes a
    // second call do nothing while a deferred stop is still waiting.
    if (scene_lnkage_mag.inited != 1 || !__linkage_runtime_live()) {
        return;
    }
    // Running lists end at their next action and pending delays find the
    // module gone; what they use is freed once every pass is over. A stop
    // from inside a pass of this thread (a host callback an action called)
    // cannot wait for it: that pass ends the stop when it is over.
    __linkage_runtime_set_live(false);
    if (__linkage_in_pass()) {
        __linkage_defer_stop();
        return;
    }
    // Waiting comes after the flag is cleared, so that passes opened meanwhile give up at their
    // live test.
    __linkage_runtime_quiesce();
    __linkage_finish_stop();
}

// Looks through rule type 0 only. The result is 0 for an unknown id, a module that is not live and
// a run that failed, which is just logged; only a NULL id gives an error.
VEXO_API i32 scene_linkage_scene_exe(const char *rule_id)
{
    if (rule_id == nullptr) {
        PR_ERR("sceneId is null.");
        return OPRT_INVALID_PARM;
    }
    PR_DEBUG("scene:%s run on request", rule_id);
    // Declared before the guard, so it ends after the mutex is unlocked. The end of a pass may
    // carry out a deferred stop, which destroys that mutex.
    const LinkagePass pass;
    if (!pass.live()) {
        return 0;
    }
    auto &m = scene_lnkage_mag;
    vexo::MutexGuard lock(m.mutex);
    for (hlist_node_s *n = m.rules[0]; n != nullptr; n = n->next) {
        linkage_rule_s *rule = rule_of(n);
        if (strcmp(rule->rule_id, rule_id) != 0) {
            continue;
        }
        PR_DEBUG("Will exe scene:%s.", rule_id);
        // Runs with the module mutex held, so the rule cannot be removed by a concurrent add or
        // re-init meanwhile.
        const i32 rc = __run_rule_if_due(rule);
        if (rc != 0) {
            PR_ERR("__action_set_execute error:%d.", rc);
        }
        break;
    }
    return 0;
}
