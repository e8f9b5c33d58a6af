// Key-value front while no store is open: every operation fails as a store
// that has not been opened does.
#include "kvs.h"
#include "mem_pool.h"

namespace {
constexpr i32 kNotOpen = OPRT_COM_ERROR;
}

extern "C" {

VEXO_API i32 kvs_read(const char *, u8 **, u32 *) { return kNotOpen; }
VEXO_API i32 kvs_write(const char *, const u8 *, u32) { return kNotOpen; }
VEXO_API i32 kvs_fuzzy_read(const char *, u32 *, u8 **, u32 *) { return kNotOpen; }

VEXO_API i32 kvs_free_data(u8 *value)
{
    if (value == nullptr) {
        return OPRT_INVALID_PARM;
    }
    Free(value);
    return OPRT_OK;
}

VEXO_API i32 kvs_delete(const char *) { return kNotOpen; }
VEXO_API i32 kvs_fuzzy_delete(const char *) { return kNotOpen; }
VEXO_API i32 kvs_format(void) { return kNotOpen; }

}  // extern "C"
