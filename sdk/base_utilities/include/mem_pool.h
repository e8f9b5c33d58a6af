/* The library's allocator: small requests from fixed-block pools, larger
 * ones (and everything while no pools exist) from the platform heap. Every
 * component allocates through Malloc/Calloc/Free so that running out of
 * memory is a status, and a port replaces one table. */
#ifndef MEM_POOL_H
#define MEM_POOL_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

VEXO_API void *Malloc(u32 size);
/* NULL when count x size overflows; the block is not guaranteed zeroed. */
VEXO_API void *Calloc(i32 count, i32 size);
VEXO_API void Free(void *ptr);

VEXO_EXTERN_C_END

#endif
