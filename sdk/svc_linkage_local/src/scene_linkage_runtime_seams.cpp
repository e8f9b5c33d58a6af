// Stand-ins for the runtime part of the linkage module (trigger detection,
// action execution, cloud synchronisation): they record what the store asks
// of them so that the store's side can be tested before the runtime exists.
#include <atomic>

#include "mem_pool.h"
#include "scene_linkage_priv.h"
#include "uni_log.h"

namespace
{
std::atomic<const linkage_seam_hooks_s *> hooks{nullptr};
}  // namespace

void linkage_seams_set_hooks(const linkage_seam_hooks_s *h)
{
    hooks.store(h, std::memory_order_release);
}

i32 __scene_linkage_detect(linkage_rule_s *rule, const cond_s *)
{
    const linkage_seam_hooks_s *h = hooks.load(std::memory_order_acquire);
    if (h != nullptr && h->detect != nullptr && rule != nullptr) {
        h->detect(rule->rule_id);
    }
    return 0;
}

i32 __action_set_execute(action_set_s *list, u32 first, const char *rule_id)
{
    if (list == nullptr) {
        return -2;
    }
    const linkage_seam_hooks_s *h = hooks.load(std::memory_order_acquire);
    if (h != nullptr && h->execute != nullptr) {
        h->execute(rule_id, first);
    }
    return 0;
}

void __update_ruleId(char *list, u8 rule_type)
{
    const linkage_seam_hooks_s *h = hooks.load(std::memory_order_acquire);
    if (h != nullptr && h->localize != nullptr) {
        h->localize(list != nullptr ? list : "", rule_type);
    }
    PR_DEBUG("localize type:%d ids:%s", rule_type, list != nullptr ? list : "");
    Free(list);
}

void __tmm_update_scene_lnkage_cb(tm_msg_s *) {}

void __tmm_update_ruleId_cb(tm_msg_s *) {}

void __tmm_update_scene_lnkage_single_cb(tm_msg_s *) {}
