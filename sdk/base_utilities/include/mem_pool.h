/* The library's allocator: small requests from fixed-block pools, larger
 * ones (and everything while no pools exist) from the platform heap. Every
 * component allocates through Malloc/Calloc/Free so that running out of
 * memory is a status, and a port replaces one table. Free tells pool blocks
 * from heap blocks by address, so either may be freed at any time. */
#ifndef MEM_POOL_H
#define MEM_POOL_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

#define OPRT_MEM_POOL_MUTEX_FAILED (-10)    /* the manager's mutex was not created */
#define OPRT_MEM_PARTITION_EMPTY (-512)     /* MemBlockGet: no free block */
#define OPRT_MEM_PARTITION_FULL (-513)      /* every block is already free */
#define OPRT_MEM_PARTITION_NOT_FOUND (-514) /* no partition serves the size or holds the address */

/* One row of a pool table. */
typedef struct {
    u32 memBlkSize;
    u32 memNBlks;
} mem_pool_tbl_s;

/* One partition of equal blocks. A free block holds the address of the next
 * free block in its first word, so a block is at least a pointer wide. */
typedef struct {
    void *begin;        /* first byte of the block area */
    void *end;          /* last byte of the block area */
    void *pMemFreeList; /* first free block, NULL when none */
    u32 memBlkSize;
    u32 memNBlks;
    u32 memNFree;
} mem_partition_s;

/* At least size bytes, or NULL. Requests up to the largest block size come
 * from the smallest pool that has a free block, the rest from the heap. */
VEXO_API void *Malloc(u32 size);
/* Malloc of count x size, zero-filled; NULL when a factor is negative or the
 * product does not fit in 32 bits. */
VEXO_API void *Calloc(i32 count, i32 size);
/* NULL is ignored. Only pointers that Malloc or Calloc returned. */
VEXO_API void Free(void *ptr);

/* The default pools: 64 x 16, 32 x 32, 32 x 64 and 8 x 256 bytes. */
VEXO_API i32 SysMemoryPoolSetup(void);
/* Pools from the caller's rows, appended to those that exist. Block sizes
 * are rounded up to keep every block aligned for any type. On a failing row
 * every pool and the manager are removed and that row's status returned. */
VEXO_API i32 SysMemPoolSetupUserDef(const mem_pool_tbl_s *tbl, i32 cnt);
/* 0 (also when the manager exists), -3, or -10 when its mutex failed. */
VEXO_API i32 SysMemoryPoolManageInit(void);
/* With out NULL a pooled partition on the manager's list; otherwise a
 * private partition stored in *out. -2 for a count below 2, a block size
 * below a pointer's size, a block area above 4 GiB, or out NULL without a
 * manager; -3 out of memory. */
VEXO_API i32 MemPartitionCreate(u32 blk_cnt, u32 blk_size, mem_partition_s **out);
VEXO_API i32 MemPartitionDelete(mem_partition_s *partition);
/* A block, with *err 0; NULL with *err -512 (none free) or -2. */
VEXO_API void *MemBlockGet(mem_partition_s *partition, i32 *err);
/* 0, -2 for a NULL argument, -513 when every block is already free. */
VEXO_API i32 MemBlockPut(mem_partition_s *partition, void *block);
/* The pool halves of Malloc and Free. */
VEXO_API void *MallocFromSysMemPool(u32 size, i32 *err);
VEXO_API i32 FreeFromSysMemPool(void *ptr);
/* Deletes every partition and the manager; only while no block is in use. */
VEXO_API void SysMemoryPoolDelete(void);
/* Prints every partition through the raw log. */
VEXO_API void ShowSysMemPoolInfo(void);

VEXO_EXTERN_C_END

#endif
