// The flags record is made by whichever caller comes first; a caller that
// loses the race to publish its record frees it and uses the winner's. The
// two activation texts are replaced together under one lock so that a
// reader never sees one setting's API with another's version.
#include "vexo_devos.h"

#include <string.h>

#include <atomic>

#include "lazy_mutex.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "vexo_guard.h"

namespace
{

std::atomic<devos_s *> g_devos{nullptr};
std::atomic<mutex_handle> g_mu{nullptr};

}  // namespace

extern "C" {

VEXO_API devos_s *_devos_get_instance(void)
{
    devos_s *cur = g_devos.load(std::memory_order_acquire);
    if (cur != nullptr) {
        return cur;
    }
    auto *fresh = static_cast<devos_s *>(Malloc(sizeof(devos_s)));
    if (fresh == nullptr) {
        PR_ERR("%s null", "g_devos");
        return nullptr;
    }
    memset(fresh, 0, sizeof(*fresh));
    if (!g_devos.compare_exchange_strong(cur, fresh, std::memory_order_acq_rel)) {
        Free(fresh);
        return cur;
    }
    return fresh;
}

VEXO_API i32 devos_set_udf_ignore_upgrade(i32 flag)
{
    devos_s *d = _devos_get_instance();
    if (d == nullptr) {
        PR_ERR("%s null", "devos");
        return OPRT_DEVOS_NO_MEMORY;
    }
    __atomic_store_n(&d->ignore_upgrade, static_cast<u32>(flag), __ATOMIC_RELEASE);
    return OPRT_OK;
}

VEXO_API i32 devos_get_udf_ignore_upgrade(void)
{
    devos_s *d = _devos_get_instance();
    return d == nullptr ? 0 : static_cast<i32>(__atomic_load_n(&d->ignore_upgrade, __ATOMIC_ACQUIRE));
}

VEXO_API i32 devos_set_udf_active(const char *active_api, const char *active_ver)
{
    devos_s *d = _devos_get_instance();
    if (d == nullptr) {
        PR_ERR("%s null", "devos");
        return OPRT_DEVOS_NO_MEMORY;
    }
    if (active_api == nullptr) {
        PR_ERR("%s null", "active_api");
        return OPRT_INVALID_PARM;
    }
    if (active_ver == nullptr) {
        PR_ERR("%s null", "active_ver");
        return OPRT_INVALID_PARM;
    }
    {
        vexo::MutexGuard lock(vexo::lazy_mutex(g_mu));
        d->active_api = active_api;
        d->active_ver = active_ver;
        d->udf_active = 1;
    }
    PR_NOTICE("udf_active %s:%s", active_api, active_ver);
    return OPRT_OK;
}

VEXO_API i32 devos_get_udf_active(const char **active_api, const char **active_ver)
{
    devos_s *d = _devos_get_instance();
    if (d == nullptr || active_api == nullptr || active_ver == nullptr) {
        return 0;
    }
    vexo::MutexGuard lock(vexo::lazy_mutex(g_mu));
    if (d->udf_active != 1) {
        return 0;
    }
    *active_api = d->active_api;
    *active_ver = d->active_ver;
    return 1;
}

}  // extern "C"

namespace vexo::devos
{

// Test seam: back to no user-defined activation API.
void clear_udf_active_for_test()
{
    devos_s *d = _devos_get_instance();
    if (d == nullptr) {
        return;
    }
    vexo::MutexGuard lock(vexo::lazy_mutex(g_mu));
    d->udf_active = 0;
    d->active_api = nullptr;
    d->active_ver = nullptr;
}

}  // namespace vexo::devos
