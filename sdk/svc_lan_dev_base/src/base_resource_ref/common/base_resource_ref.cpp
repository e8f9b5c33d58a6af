/*
 * Puts a reference count on a heap block and frees the block when the last holder lets go.
 * base_resource_ref_alloc wraps the block with a count of 1, further holders add to it, and the
 * release that brings it to 0 frees both block and handle. One mutex serves the counts of all
 * handles, so base_resource_ref_init must succeed before references are added or released.
 */
#include "base_resource_ref.h"

#include "mem_pool.h"
#include "uni_log.h"
#include "vexo_guard.h"
#include "vexo_hal.h"

namespace
{

struct ref_mag_s {
    u32 inited;
    mutex_handle mutex;
};

ref_mag_s ref_mag = {};

bool valid(const base_resource_ref_s *hdl) { return hdl != nullptr && hdl->tag == BASE_RESOURCE_REF_TAG; }

}  // namespace

VEXO_API i32 base_resource_ref_init(void)
{
    if (ref_mag.inited == 1) {
        return OPRT_OK;
    }
    const i32 rc = vexo_hal_mutex_create_init(&ref_mag.mutex);
    if (rc != OPRT_OK) {
        PR_ERR("vexo_hal_mutex_create_init error:%d", rc);
        return rc;
    }
    ref_mag.inited = 1;
    return OPRT_OK;
}

// On success the handle owns resource, which must come from the allocator that Free serves; on
// failure it stays the caller's.
VEXO_API i32 base_resource_ref_alloc(void *resource, base_resource_ref_s **out)
{
    if (resource == nullptr || out == nullptr) {
        PR_ERR("param is invalid ");
        return OPRT_INVALID_PARM;
    }
    auto *h = static_cast<base_resource_ref_s *>(Malloc(sizeof(base_resource_ref_s)));
    if (h == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    h->tag = BASE_RESOURCE_REF_TAG;
    h->ref_count = 1;
    h->resource = resource;
    *out = h;
    return OPRT_OK;
}

// The pointer is lent: no reference is added, so the caller must hold one for as long as it uses
// the resource.
VEXO_API i32 base_resource_ref_get(base_resource_ref_s *hdl, void **out)
{
    if (!valid(hdl) || out == nullptr) {
        PR_ERR("hdl is invalid ");
        return OPRT_INVALID_PARM;
    }
    *out = hdl->resource;
    return OPRT_OK;
}

VEXO_API i32 base_resource_ref_addref(base_resource_ref_s *hdl)
{
    if (!valid(hdl)) {
        return OPRT_INVALID_PARM;
    }
    vexo::MutexGuard g(ref_mag.mutex);
    if (hdl->tag != BASE_RESOURCE_REF_TAG) {
        PR_ERR("hdl is invalid ");
        return OPRT_INVALID_PARM;
    }
    ++hdl->ref_count;
    return OPRT_OK;
}

VEXO_API i32 base_resource_ref_release(base_resource_ref_s *hdl)
{
    if (!valid(hdl)) {
        return OPRT_INVALID_PARM;
    }
    bool last = false;
    {
        vexo::MutexGuard g(ref_mag.mutex);
        if (hdl->tag != BASE_RESOURCE_REF_TAG) {
            PR_ERR("hdl is invalid ");
            return OPRT_INVALID_PARM;
        }
        if (hdl->ref_count > 0) {
            --hdl->ref_count;
        }
        if (hdl->ref_count == 0) {
            last = true;
            Free(hdl->resource);
            hdl->resource = nullptr;
            hdl->tag = BASE_RESOURCE_REF_FREED;
        }
    }
    if (last) {
        Free(hdl);
    }
    return OPRT_OK;
}
