// The device registry.
#include <atomic>

#include "gw_cntl_priv.h"
#include "gw_dev_cntl.h"
#include "uni_log.h"

namespace {

constexpr u32 kSubdevMaxDefault = 200;
constexpr u32 kSubdevMaxLimit = 1024;
std::atomic<u32> subdev_max{kSubdevMaxDefault};

}  // namespace

void __tmm_dev_delete(tm_msg_s *tm) { vexo::gw::flow_pending(tm, __func__); }

extern "C" {

VEXO_API i32 gw_set_subdev_max_cnt(u32 cnt)
{
    if (cnt == 0 || cnt > kSubdevMaxLimit) {
        PR_ERR("set cnt err");
        return 0;
    }
    subdev_max.store(cnt);
    PR_NOTICE("Max sub-device count set %d", static_cast<int>(cnt));
    return 1;
}

VEXO_API u32 gw_get_subdev_max_cnt(void) { return subdev_max.load(); }

}  // extern "C"
