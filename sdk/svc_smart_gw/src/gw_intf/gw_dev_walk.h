// Walks over the registry that must not hold the device mutex for their
// whole length (they call the cloud or the host): the ids are copied under
// the mutex first, and each is looked up again when its turn comes.
#pragma once

#include <string.h>

#include "gw_dev_cntl.h"
#include "gw_intf.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "uni_module.h"
#include "uni_time_queue.h"

namespace vexo::gw
{

// (Re)starts one of the sub-device flows' one-shot timer messages; a
// failure is only logged, the flow's next trigger starts it again.
inline void start_subdev_tm(tm_msg_s *tm, u32 ms)
{
    const i32 rc = cmmod_start_tm_msg(tm, ms, TIMER_ONCE);
    if (rc != OPRT_OK) {
        PR_ERR("start tm err:%d", rc);
    }
}

// Holds the device mutex for its lifetime.
class DevMutex
{
   public:
    DevMutex() { gw_dev_lock(); }
    ~DevMutex() { gw_dev_unlock(); }
    DevMutex(const DevMutex &) = delete;
    DevMutex &operator=(const DevMutex &) = delete;
};

// The ids of the live sub-device records (never the gateway's own) that
// pick accepts, in list order.
class DevIdSnapshot
{
   public:
    using Id = char[sizeof(dev_desc_if_s::id)];

    template <typename Pick>
    explicit DevIdSnapshot(Pick pick)
    {
        char gw_id[sizeof(gw_desc_if_s::id)];
        gw_cntl_copy_dev_id(gw_id);
        DevMutex lock;
        auto wanted = [&](const dev_cntl_s *d) {
            return d->deleted == 0 && strncmp(d->dev_if.id, gw_id, sizeof(gw_id)) != 0 && pick(d);
        };
        u32 n = 0;
        for (const dev_cntl_s *d = get_gw_cntl()->dev_list; d != nullptr; d = d->next) {
            n += wanted(d) ? 1 : 0;
        }
        if (n == 0) {
            return;
        }
        ids_ = static_cast<Id *>(Malloc(n * static_cast<u32>(sizeof(Id))));
        if (ids_ == nullptr) {
            ok_ = false;
            return;
        }
        for (const dev_cntl_s *d = get_gw_cntl()->dev_list; d != nullptr; d = d->next) {
            if (wanted(d)) {
                memcpy(ids_[count_++], d->dev_if.id, sizeof(Id));
            }
        }
    }
    ~DevIdSnapshot() { Free(ids_); }
    DevIdSnapshot(const DevIdSnapshot &) = delete;
    DevIdSnapshot &operator=(const DevIdSnapshot &) = delete;

    // false when the copy could not be made (no memory).
    bool ok() const { return ok_; }
    u32 count() const { return count_; }
    const char *id(u32 i) const { return ids_[i]; }

   private:
    Id *ids_ = nullptr;
    u32 count_ = 0;
    bool ok_ = true;
};

}  // namespace vexo::gw
