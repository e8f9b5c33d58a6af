// Memory: the platform heap until the pools exist.
#include "mem_pool.h"

#include "vexo_hal.h"

extern "C" {

VEXO_API void *Malloc(u32 size) { return vexo_hal_system_malloc(size); }

VEXO_API void *Calloc(i32 count, i32 size)
{
    if (count < 0 || size < 0) {
        return nullptr;
    }
    const u64 total = static_cast<u64>(count) * static_cast<u64>(size);
    if (total > UINT32_MAX) {
        return nullptr;
    }
    return Malloc(static_cast<u32>(total));
}

VEXO_API void Free(void *ptr)
{
    if (ptr != nullptr) {
        vexo_hal_system_free(ptr);
    }
}

}  // extern "C"
