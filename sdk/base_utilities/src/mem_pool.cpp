// Memory pools. Each partition is one heap area cut into equal blocks whose
// free list is threaded through the free blocks themselves, so a pool
// allocation is a walk over a handful of partitions and a pointer swap. One
// manager lock guards every partition; heap calls and the failure log run
// outside it.
#include <string.h>

#include <cstddef>

#include "list_util.h"
#include "mem_pool_internal.h"
#include "uni_log.h"
#include "vexo_guard.h"
#include "vexo_hal.h"

std::atomic<mem_pool_mag_s *> pSysMemPoolMag{nullptr};

namespace
{

constexpr mem_pool_tbl_s memPoolTbl[] = {
    {16, 64},
    {32, 32},
    {64, 32},
    {256, 8},
};

constexpr u32 kMinBlocks = 2;
// A block stores the next free block's address; keeping every block size a
// multiple of this keeps every block aligned for any type.
constexpr u32 kBlockAlign = alignof(std::max_align_t);

struct pooled_partition_s {
    list_head_s link;
    mem_partition_s part;
};

pooled_partition_s *node_of(list_head_s *link)
{
    return vexo_list_entry(link, pooled_partition_s, link);
}

mem_pool_mag_s *manager()
{
    return pSysMemPoolMag.load(std::memory_order_acquire);
}

// Pops the head of the free list; the caller holds the pool lock.
void *pop_block(mem_partition_s *part)
{
    void *block = part->pMemFreeList;
    part->pMemFreeList = *static_cast<void **>(block);
    --part->memNFree;
    return block;
}

// Pushes a block; -513 when every block is already free. Caller holds the lock.
i32 push_block(mem_partition_s *part, void *block)
{
    if (part->memNFree >= part->memNBlks) {
        return OPRT_MEM_PARTITION_FULL;
    }
    *static_cast<void **>(block) = part->pMemFreeList;
    part->pMemFreeList = block;
    ++part->memNFree;
    return OPRT_OK;
}

void chain_blocks(mem_partition_s *part, void *area, u32 count, u32 size)
{
    auto *bytes = static_cast<char *>(area);
    for (u32 i = 0; i + 1 < count; ++i) {
        *reinterpret_cast<void **>(bytes + static_cast<size_t>(i) * size) =
            bytes + static_cast<size_t>(i + 1) * size;
    }
    *reinterpret_cast<void **>(bytes + static_cast<size_t>(count - 1) * size) = nullptr;
    part->begin = area;
    part->end = bytes + static_cast<size_t>(count) * size - 1;
    part->pMemFreeList = area;
    part->memBlkSize = size;
    part->memNBlks = count;
    part->memNFree = count;
}

bool holds(const mem_partition_s *part, const void *ptr)
{
    const auto p = reinterpret_cast<uintptr_t>(ptr);
    return reinterpret_cast<uintptr_t>(part->begin) <= p && p <= reinterpret_cast<uintptr_t>(part->end);
}

// The pooled node holding part, or nullptr; the caller holds the lock.
pooled_partition_s *find_pooled(mem_pool_mag_s *mag, const mem_partition_s *part)
{
    list_head_s *link =
        vexo::list_find(&mag->list, [part](list_head_s *n) { return &node_of(n)->part == part; });
    return link != nullptr ? node_of(link) : nullptr;
}

void free_pooled(mem_pool_mag_s *mag, pooled_partition_s *node)
{
    vexo_list_del(&node->link);
    --mag->cnt;
    vexo_hal_system_free(node->part.begin);
    vexo_hal_system_free(node);
}

}  // namespace

extern "C" {

VEXO_API i32 SysMemoryPoolManageInit(void)
{
    if (manager() != nullptr) {
        return OPRT_OK;
    }
    auto *mag = static_cast<mem_pool_mag_s *>(vexo_hal_system_malloc(sizeof(mem_pool_mag_s)));
    if (mag == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    memset(mag, 0, sizeof(*mag));
    vexo::list_init(&mag->list);
    if (vexo_hal_mutex_create_init(&mag->mutex) != OPRT_OK) {
        vexo_hal_system_free(mag);
        return OPRT_MEM_POOL_MUTEX_FAILED;
    }
    pSysMemPoolMag.store(mag, std::memory_order_release);
    return OPRT_OK;
}

VEXO_API i32 MemPartitionCreate(u32 blk_cnt, u32 blk_size, mem_partition_s **out)
{
    mem_pool_mag_s *mag = manager();
    if (blk_cnt < kMinBlocks || blk_size < sizeof(void *) || (out == nullptr && mag == nullptr)) {
        return OPRT_INVALID_PARM;
    }
    const u64 size = (static_cast<u64>(blk_size) + kBlockAlign - 1) / kBlockAlign * kBlockAlign;
    if (size * blk_cnt > UINT32_MAX) {
        return OPRT_INVALID_PARM;
    }
    pooled_partition_s *node = nullptr;
    mem_partition_s *part = nullptr;
    if (out == nullptr) {
        node = static_cast<pooled_partition_s *>(vexo_hal_system_malloc(sizeof(pooled_partition_s)));
        part = node != nullptr ? &node->part : nullptr;
    } else {
        part = static_cast<mem_partition_s *>(vexo_hal_system_malloc(sizeof(mem_partition_s)));
    }
    void *area = part != nullptr ? vexo_hal_system_malloc(static_cast<u32>(size * blk_cnt)) : nullptr;
    if (area == nullptr) {
        vexo_hal_system_free(node != nullptr ? static_cast<void *>(node) : part);
        return OPRT_MALLOC_FAILED;
    }
    chain_blocks(part, area, blk_cnt, static_cast<u32>(size));
    if (out != nullptr) {
        *out = part;
        return OPRT_OK;
    }
    vexo::MutexGuard lock(mag->mutex);
    vexo_list_add_tail(&node->link, &mag->list);
    ++mag->cnt;
    return OPRT_OK;
}

VEXO_API i32 MemPartitionDelete(mem_partition_s *partition)
{
    if (partition == nullptr) {
        return OPRT_INVALID_PARM;
    }
    mem_pool_mag_s *mag = manager();
    if (mag != nullptr) {
        vexo::MutexGuard lock(mag->mutex);
        pooled_partition_s *node = find_pooled(mag, partition);
        if (node != nullptr) {
            free_pooled(mag, node);
            return OPRT_OK;
        }
    }
    vexo_hal_system_free(partition->begin);
    vexo_hal_system_free(partition);
    return OPRT_OK;
}

VEXO_API void *MemBlockGet(mem_partition_s *partition, i32 *err)
{
    if (partition == nullptr) {
        *err = OPRT_INVALID_PARM;
        return nullptr;
    }
    mem_pool_mag_s *mag = manager();
    vexo::MutexGuard lock(mag != nullptr ? mag->mutex : nullptr);
    if (partition->memNFree == 0) {
        *err = OPRT_MEM_PARTITION_EMPTY;
        return nullptr;
    }
    *err = OPRT_OK;
    return pop_block(partition);
}

VEXO_API i32 MemBlockPut(mem_partition_s *partition, void *block)
{
    if (partition == nullptr || block == nullptr) {
        return OPRT_INVALID_PARM;
    }
    mem_pool_mag_s *mag = manager();
    vexo::MutexGuard lock(mag != nullptr ? mag->mutex : nullptr);
    return push_block(partition, block);
}

VEXO_API void *MallocFromSysMemPool(u32 size, i32 *err)
{
    mem_pool_mag_s *mag = manager();
    if (mag == nullptr || mag->mutex == nullptr) {
        *err = OPRT_INVALID_PARM;
        return nullptr;
    }
    vexo::MutexGuard lock(mag->mutex);
    list_head_s *link = vexo::list_find(&mag->list, [size](list_head_s *n) {
        const mem_partition_s &part = node_of(n)->part;
        return part.memBlkSize >= size && part.memNFree != 0;
    });
    if (link == nullptr) {
        *err = OPRT_MEM_PARTITION_NOT_FOUND;
        return nullptr;
    }
    *err = OPRT_OK;
    return pop_block(&node_of(link)->part);
}

VEXO_API i32 FreeFromSysMemPool(void *ptr)
{
    mem_pool_mag_s *mag = manager();
    if (mag == nullptr || mag->mutex == nullptr) {
        return OPRT_INVALID_PARM;
    }
    vexo::MutexGuard lock(mag->mutex);
    list_head_s *link =
        vexo::list_find(&mag->list, [ptr](list_head_s *n) { return holds(&node_of(n)->part, ptr); });
    return link != nullptr ? push_block(&node_of(link)->part, ptr) : OPRT_MEM_PARTITION_NOT_FOUND;
}

VEXO_API void *Malloc(u32 size)
{
    i32 err = OPRT_OK;
    void *block = MallocFromSysMemPool(size, &err);
    if (block != nullptr) {
        return block;
    }
    block = vexo_hal_system_malloc(size);
    if (block == nullptr) {
        PR_ERR("malloc failed:0x%x free:0x%x", size, static_cast<u32>(vexo_hal_system_getheapsize()));
    }
    return block;
}

VEXO_API void *Calloc(i32 count, i32 size)
{
    if (count < 0 || size < 0) {
        return nullptr;
    }
    const u64 total = static_cast<u64>(count) * static_cast<u64>(size);
    if (total > UINT32_MAX) {
        return nullptr;
    }
    void *block = Malloc(static_cast<u32>(total));
    if (block != nullptr) {
        memset(block, 0, static_cast<size_t>(total));
    }
    return block;
}

VEXO_API void Free(void *ptr)
{
    if (ptr == nullptr) {
        return;
    }
    const i32 rc = FreeFromSysMemPool(ptr);
    // A pool address never reaches the heap, not even on a double free.
    if (rc == OPRT_INVALID_PARM || rc == OPRT_MEM_PARTITION_NOT_FOUND) {
        vexo_hal_system_free(ptr);
    }
}

VEXO_API i32 SysMemPoolSetupUserDef(const mem_pool_tbl_s *tbl, i32 cnt)
{
    const i32 rc = SysMemoryPoolManageInit();
    if (rc != OPRT_OK) {
        return rc;
    }
    for (i32 i = 0; i < cnt; ++i) {
        const i32 row_rc = tbl == nullptr ? OPRT_INVALID_PARM
                                          : MemPartitionCreate(tbl[i].memNBlks, tbl[i].memBlkSize, nullptr);
        if (row_rc != OPRT_OK) {
            SysMemoryPoolDelete();
            return row_rc;
        }
    }
    return OPRT_OK;
}

VEXO_API i32 SysMemoryPoolSetup(void)
{
    return SysMemPoolSetupUserDef(memPoolTbl, static_cast<i32>(sizeof(memPoolTbl) / sizeof(memPoolTbl[0])));
}

VEXO_API void SysMemoryPoolDelete(void)
{
    mem_pool_mag_s *mag = manager();
    if (mag == nullptr) {
        return;
    }
    {
        vexo::MutexGuard lock(mag->mutex);
        vexo::list_find(&mag->list, [mag](list_head_s *n) {
            free_pooled(mag, node_of(n));
            return false;
        });
    }
    pSysMemPoolMag.store(nullptr, std::memory_order_release);
    vexo_hal_mutex_release(mag->mutex);
    vexo_hal_system_free(mag);
}

// The partitions are copied out a few at a time and printed with the pool
// lock released: an output term may allocate, so printing under the pool
// lock could deadlock against a thread that logs while allocating.
VEXO_API void ShowSysMemPoolInfo(void)
{
    constexpr int kBatch = 8;
    mem_partition_s batch[kBatch];
    for (int first = 0;; first += kBatch) {
        int copied = 0;
        {
            mem_pool_mag_s *mag = manager();
            if (mag == nullptr) {
                return;
            }
            vexo::MutexGuard lock(mag->mutex);
            int index = 0;
            vexo::list_find(&mag->list, [&](list_head_s *n) {
                if (index++ >= first) {
                    batch[copied++] = node_of(n)->part;
                }
                return copied == kBatch;
            });
        }
        for (int i = 0; i < copied; ++i) {
            const mem_partition_s &part = batch[i];
            PrintLogRaw("mem partition index:%d\r\n", first + i);
            PrintLogRaw("begin:%p\r\n", part.begin);
            PrintLogRaw("end:%p\r\n", part.end);
            PrintLogRaw("pMemFreeList:%p\r\n", part.pMemFreeList);
            PrintLogRaw("memBlkSize:%d\r\n", static_cast<int>(part.memBlkSize));
            PrintLogRaw("memNBlks:%d\r\n", static_cast<int>(part.memNBlks));
            PrintLogRaw("memNFree:%d\r\n", static_cast<int>(part.memNFree));
            PrintLogRaw("******************\r\n");
        }
        if (copied < kBatch) {
            return;
        }
    }
}

}  // extern "C"
