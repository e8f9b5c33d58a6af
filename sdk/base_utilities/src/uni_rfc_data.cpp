// Reference-counted buffers: one data-point report travels to the LAN and
// to MQTT in one of these, and whichever drops the last reference frees it.
#include <string.h>

#include "mem_pool.h"
#include "uni_base.h"
#include "vexo_hal.h"

namespace
{

// The lock is released before the memory that holds it is freed.
void destroy(rfc_data_s *rfc)
{
    vexo_hal_mutex_release(rfc->mutex);
    if (rfc->copy == 0) {
        Free(rfc->data);
    }
    Free(rfc);
}

}  // namespace

extern "C" {

VEXO_API rfc_data_s *cr_rfc_data(void *data, u32 length, i32 copy, u32 count)
{
    if (data == nullptr || length == 0) {
        return nullptr;
    }
    const bool inline_copy = copy == 1;
    const u64 size = sizeof(rfc_data_s) + (inline_copy ? static_cast<u64>(length) : 0);
    if (size > UINT32_MAX) {
        return nullptr;
    }
    auto *rfc = static_cast<rfc_data_s *>(Malloc(static_cast<u32>(size)));
    if (rfc == nullptr) {
        return nullptr;
    }
    memset(rfc, 0, sizeof(*rfc));
    if (vexo_hal_mutex_create_init(&rfc->mutex) != OPRT_OK) {
        Free(rfc);
        return nullptr;
    }
    if (inline_copy) {
        rfc->data = rfc + 1;
        memcpy(rfc->data, data, length);
    } else {
        rfc->data = data;
    }
    rfc->copy = inline_copy ? 1 : 0;
    rfc->len = length;
    rfc->ref_cnt = count;
    return rfc;
}

VEXO_API void get_rfc_data(rfc_data_s *rfc)
{
    if (rfc == nullptr) {
        return;
    }
    vexo_hal_mutex_lock(rfc->mutex);
    ++rfc->ref_cnt;
    vexo_hal_mutex_unlock(rfc->mutex);
}

VEXO_API void put_rfc_data(rfc_data_s *rfc)
{
    if (rfc == nullptr) {
        return;
    }
    vexo_hal_mutex_lock(rfc->mutex);
    const u32 left = --rfc->ref_cnt;
    vexo_hal_mutex_unlock(rfc->mutex);
    if (left == 0) {
        destroy(rfc);
    }
}

VEXO_API void del_rfc_data(rfc_data_s *rfc)
{
    if (rfc != nullptr) {
        destroy(rfc);
    }
}

}  // extern "C"
