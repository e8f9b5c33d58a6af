// Stand-ins for the cloud synchronisation of the linkage module (rule
// download, change notices, localize report): they record what the store
// asks of them until that part exists.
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
