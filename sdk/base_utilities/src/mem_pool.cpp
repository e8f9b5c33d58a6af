// Memory pools. Each partition is one heap area cut into equal blocks whose
// free list is threaded through the free blocks themselves.
//
// Malloc and Free take no lock shared between threads on their common path:
// they read an immutable snapshot of the partitions (the first fitting
// partition per size class, the address range of each) and keep a few free
// blocks of each of the first partitions in a cache of the calling thread.
// A partition's free count stays exact at every moment (blocks in thread
// caches count as free); it is changed with atomic operations, and the
// double-free test (every block already free) is made on it. Each pooled
// partition has its own lock for its free list; the manager's lock guards
// the partition list, the snapshots and every change of them. Heap calls
// and the failure log run outside every lock.
//
// Changing the partitions is for start-up, or for times when no other
// thread allocates (as deleting them has always been): the snapshots a
// concurrent Malloc may still be reading are kept until the manager goes.
//
// Lock order: the manager's lock, the registry of thread caches, a partition.
#include <string.h>

#include <cstddef>
#include <new>

#include "lazy_mutex.h"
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
// Requests up to this size find their first partition in one step.
constexpr u32 kDirectLimit = 4096;
constexpr u32 kDirectClasses = kDirectLimit / kBlockAlign + 1;
// The first partitions of the list have thread caches of up to this many
// blocks each, and at most an eighth of the partition's blocks.
constexpr u32 kCachedPartitions = 8;
constexpr u32 kCacheDepth = 8;

struct pooled_partition_s {
    list_head_s link;
    mem_partition_s part;
    mutex_handle lock;  // this partition's free list
};

struct pool_entry_s {
    uintptr_t begin;
    uintptr_t end;
    pooled_partition_s *node;
    u32 blk_size;
    u32 cache_cap;  // blocks one thread may keep, 0 for none
};

}  // namespace

// A snapshot of the partition list, never changed once published.
struct pool_table_s {
    pool_table_s *retired_next;
    u32 count;
    u32 max_blk_size;
    // By size class: the first entry whose blocks hold the class, count when none.
    u32 first_fit[kDirectClasses];
    pool_entry_s *entries;  // count of them, in creation order
};

namespace
{

// Free blocks a thread keeps, by entry index, valid while generation is the
// current g_generation (a cache of another generation is empty). Trivial,
// so the fast path pays no initialisation check.
struct thread_cache_s {
    u32 generation;
    bool registered;
    u32 count[kCachedPartitions];
    void *blocks[kCachedPartitions][kCacheDepth];
    thread_cache_s *prev;
    thread_cache_s *next;
};

thread_local thread_cache_s t_cache;
// Grows whenever partitions go away, which empties every cache first.
std::atomic<u32> g_generation{1};
// The registry of thread caches, so that the blocks they hold can be taken
// back when partitions go away or a thread ends.
std::atomic<mutex_handle> g_registry_lock{nullptr};
thread_cache_s *g_registry = nullptr;

pooled_partition_s *node_of(list_head_s *link)
{
    return vexo_list_entry(link, pooled_partition_s, link);
}

mem_pool_mag_s *manager()
{
    return pSysMemPoolMag.load(std::memory_order_acquire);
}

u32 size_class(u32 size)
{
    return (size + kBlockAlign - 1) / kBlockAlign;
}

// Counts one more free block, or -513 when every block is already free.
i32 count_freed(mem_partition_s *part)
{
    u32 n = __atomic_load_n(&part->memNFree, __ATOMIC_RELAXED);
    do {
        if (n >= part->memNBlks) {
            return OPRT_MEM_PARTITION_FULL;
        }
    } while (
        !__atomic_compare_exchange_n(&part->memNFree, &n, n + 1, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
    return OPRT_OK;
}

void count_taken(mem_partition_s *part)
{
    __atomic_fetch_sub(&part->memNFree, 1, __ATOMIC_RELAXED);
}

// Free-list pops and pushes; the caller holds the partition's lock (or the
// manager's, for a private partition). The free count is the caller's.
void *pop_block(mem_partition_s *part)
{
    void *block = part->pMemFreeList;
    if (block != nullptr) {
        part->pMemFreeList = *static_cast<void **>(block);
    }
    return block;
}

void push_block(mem_partition_s *part, void *block)
{
    *static_cast<void **>(block) = part->pMemFreeList;
    part->pMemFreeList = block;
}

void push_central(pooled_partition_s *node, void *block)
{
    vexo::MutexGuard lock(node->lock);
    push_block(&node->part, block);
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

// The pooled node holding part, or nullptr; the caller holds the lock.
pooled_partition_s *find_pooled(mem_pool_mag_s *mag, const mem_partition_s *part)
{
    list_head_s *link =
        vexo::list_find(&mag->list, [part](list_head_s *n) { return &node_of(n)->part == part; });
    return link != nullptr ? node_of(link) : nullptr;
}

// ---- snapshots ------------------------------------------------------------

// A snapshot of the list as it is, or nullptr when out of memory. The
// caller holds the manager's lock.
pool_table_s *build_table(mem_pool_mag_s *mag)
{
    const size_t bytes = sizeof(pool_table_s) + static_cast<size_t>(mag->cnt) * sizeof(pool_entry_s);
    auto *table = static_cast<pool_table_s *>(vexo_hal_system_malloc(static_cast<u32>(bytes)));
    if (table == nullptr) {
        return nullptr;
    }
    memset(table, 0, bytes);
    table->entries = reinterpret_cast<pool_entry_s *>(table + 1);
    vexo::list_find(&mag->list, [table](list_head_s *n) {
        pooled_partition_s *node = node_of(n);
        pool_entry_s &e = table->entries[table->count++];
        e.begin = reinterpret_cast<uintptr_t>(node->part.begin);
        e.end = reinterpret_cast<uintptr_t>(node->part.end);
        e.node = node;
        e.blk_size = node->part.memBlkSize;
        const u32 share = node->part.memNBlks / 8;
        e.cache_cap = share < kCacheDepth ? share : kCacheDepth;
        if (e.blk_size > table->max_blk_size) {
            table->max_blk_size = e.blk_size;
        }
        return false;
    });
    for (u32 c = 0; c < kDirectClasses; ++c) {
        u32 i = 0;
        while (i < table->count && table->entries[i].blk_size < c * kBlockAlign) {
            ++i;
        }
        table->first_fit[c] = i;
    }
    return table;
}

// Publishes a new snapshot; the old one is kept for readers still on it.
void publish_table(mem_pool_mag_s *mag, pool_table_s *table)
{
    pool_table_s *old = mag->table.exchange(table, std::memory_order_acq_rel);
    if (old != nullptr) {
        old->retired_next = mag->retired;
        mag->retired = old;
    }
}

const pool_entry_s *entry_holding(const pool_table_s *table, const void *ptr)
{
    const auto p = reinterpret_cast<uintptr_t>(ptr);
    for (u32 i = 0; table != nullptr && i < table->count; ++i) {
        const pool_entry_s &e = table->entries[i];
        if (e.begin <= p && p <= e.end) {
            return &e;
        }
    }
    return nullptr;
}

// ---- thread caches ------------------------------------------------------------

mutex_handle registry_lock()
{
    return vexo::lazy_mutex(g_registry_lock);
}

void cache_return_all(thread_cache_s *cache, const pool_table_s *table, const pooled_partition_s *doomed);

// Gives a thread's blocks back when the thread ends.
struct cache_exit_hook_s {
    bool armed = false;
    ~cache_exit_hook_s()
    {
        thread_cache_s *cache = &t_cache;
        vexo::MutexGuard guard(registry_lock());
        if (!cache->registered) {
            return;
        }
        mem_pool_mag_s *mag = manager();
        if (mag != nullptr && cache->generation == g_generation.load(std::memory_order_acquire)) {
            cache_return_all(cache, mag->table.load(std::memory_order_acquire), nullptr);
        }
        (cache->prev != nullptr ? cache->prev->next : g_registry) = cache->next;
        if (cache->next != nullptr) {
            cache->next->prev = cache->prev;
        }
        cache->registered = false;
    }
};

thread_local cache_exit_hook_s t_exit_hook;

// Returns every block the cache holds to its partition's free list, except
// the blocks of doomed, which goes away. The caller holds the registry lock.
void cache_return_all(thread_cache_s *cache, const pool_table_s *table, const pooled_partition_s *doomed)
{
    for (u32 i = 0; i < kCachedPartitions; ++i) {
        for (u32 k = 0; k < cache->count[i]; ++k) {
            if (table != nullptr && i < table->count && table->entries[i].node != doomed) {
                push_central(table->entries[i].node, cache->blocks[i][k]);
            }
        }
        cache->count[i] = 0;
    }
}

// Makes the calling thread's cache usable: registered, and of the current
// generation. False when the registry has no lock.
bool cache_sync(thread_cache_s *cache)
{
    mutex_handle lock = registry_lock();
    if (lock == nullptr) {
        return false;
    }
    vexo::MutexGuard guard(lock);
    if (!cache->registered) {
        t_exit_hook.armed = true;  // the hook of this thread now exists
        cache->prev = nullptr;
        cache->next = g_registry;
        if (g_registry != nullptr) {
            g_registry->prev = cache;
        }
        g_registry = cache;
        cache->registered = true;
    }
    cache->generation = g_generation.load(std::memory_order_acquire);
    return true;
}

// Before partitions go away: every thread's blocks go back to their
// partitions (those of doomed, or of every partition when it is nullptr, are
// dropped), and the generation moves on. Caller holds the manager's lock.
void caches_reclaim(mem_pool_mag_s *mag, const pooled_partition_s *doomed, bool all)
{
    mutex_handle lock = registry_lock();
    vexo::MutexGuard guard(lock);
    const u32 generation = g_generation.load(std::memory_order_relaxed);
    const pool_table_s *table = all ? nullptr : mag->table.load(std::memory_order_relaxed);
    for (thread_cache_s *cache = g_registry; cache != nullptr; cache = cache->next) {
        if (cache->generation == generation) {
            cache_return_all(cache, table, doomed);
        }
    }
    g_generation.store(generation + 1, std::memory_order_release);
}

// ---- the pool halves ----------------------------------------------------------

// A block from entry i's free list, moving some more into the thread's
// cache; nullptr when the list is empty.
void *take_central(const pool_entry_s &e, u32 i, thread_cache_s *cache, bool cache_ok)
{
    pooled_partition_s *node = e.node;
    vexo::MutexGuard lock(node->lock);
    void *block = pop_block(&node->part);
    if (block == nullptr) {
        return nullptr;
    }
    count_taken(&node->part);
    if (cache_ok && i < kCachedPartitions) {
        for (u32 want = e.cache_cap / 2; cache->count[i] < want;) {
            void *extra = pop_block(&node->part);
            if (extra == nullptr) {
                break;
            }
            cache->blocks[i][cache->count[i]++] = extra;
        }
    }
    return block;
}

void *pool_alloc(mem_pool_mag_s *mag, u32 size, i32 *err)
{
    const pool_table_s *table = mag->table.load(std::memory_order_acquire);
    if (table == nullptr || size > table->max_blk_size) {
        *err = OPRT_MEM_PARTITION_NOT_FOUND;
        return nullptr;
    }
    thread_cache_s *cache = &t_cache;
    bool cache_ok = cache->generation == g_generation.load(std::memory_order_acquire);
    for (u32 i = size <= kDirectLimit ? table->first_fit[size_class(size)] : 0; i < table->count; ++i) {
        const pool_entry_s &e = table->entries[i];
        if (e.blk_size < size) {
            continue;
        }
        if (cache_ok && i < kCachedPartitions && cache->count[i] != 0) {
            count_taken(&e.node->part);
            *err = OPRT_OK;
            return cache->blocks[i][--cache->count[i]];
        }
        if (!cache_ok && e.cache_cap != 0 && i < kCachedPartitions) {
            cache_ok = cache_sync(cache);
        }
        void *block = take_central(e, i, cache, cache_ok);
        if (block != nullptr) {
            *err = OPRT_OK;
            return block;
        }
    }
    *err = OPRT_MEM_PARTITION_NOT_FOUND;
    return nullptr;
}

i32 pool_free(mem_pool_mag_s *mag, void *ptr)
{
    const pool_table_s *table = mag->table.load(std::memory_order_acquire);
    const pool_entry_s *e = entry_holding(table, ptr);
    if (e == nullptr) {
        return OPRT_MEM_PARTITION_NOT_FOUND;
    }
    const i32 rc = count_freed(&e->node->part);
    if (rc != OPRT_OK) {
        return rc;
    }
    const auto i = static_cast<u32>(e - table->entries);
    thread_cache_s *cache = &t_cache;
    if (i >= kCachedPartitions || e->cache_cap == 0) {
        push_central(e->node, ptr);
        return OPRT_OK;
    }
    if (cache->generation != g_generation.load(std::memory_order_acquire) && !cache_sync(cache)) {
        push_central(e->node, ptr);
        return OPRT_OK;
    }
    if (cache->count[i] >= e->cache_cap) {
        // Half goes back, so a thread that frees what others allocate keeps
        // the list supplied without a lock per block.
        vexo::MutexGuard lock(e->node->lock);
        while (cache->count[i] > e->cache_cap / 2) {
            push_block(&e->node->part, cache->blocks[i][--cache->count[i]]);
        }
    }
    cache->blocks[i][cache->count[i]++] = ptr;
    return OPRT_OK;
}

void unlink_pooled(mem_pool_mag_s *mag, pooled_partition_s *node)
{
    vexo_list_del(&node->link);
    --mag->cnt;
}

void release_pooled(pooled_partition_s *node)
{
    vexo_hal_mutex_release(node->lock);
    vexo_hal_system_free(node->part.begin);
    vexo_hal_system_free(node);
}

void free_pooled(mem_pool_mag_s *mag, pooled_partition_s *node)
{
    unlink_pooled(mag, node);
    release_pooled(node);
}

void free_tables(mem_pool_mag_s *mag)
{
    vexo_hal_system_free(mag->table.exchange(nullptr));
    while (mag->retired != nullptr) {
        pool_table_s *next = mag->retired->retired_next;
        vexo_hal_system_free(mag->retired);
        mag->retired = next;
    }
}

}  // namespace

extern "C" {

VEXO_API i32 SysMemoryPoolManageInit(void)
{
    if (manager() != nullptr) {
        return OPRT_OK;
    }
    void *raw = vexo_hal_system_malloc(sizeof(mem_pool_mag_s));
    if (raw == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    auto *mag = new (raw) mem_pool_mag_s{};
    vexo::list_init(&mag->list);
    if (vexo_hal_mutex_create_init(&mag->mutex) != OPRT_OK) {
        mag->~mem_pool_mag_s();
        vexo_hal_system_free(raw);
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
    if (node != nullptr && area != nullptr && vexo_hal_mutex_create_init(&node->lock) != OPRT_OK) {
        vexo_hal_system_free(area);
        area = nullptr;
    }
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
    pool_table_s *table = build_table(mag);
    if (table == nullptr) {
        free_pooled(mag, node);
        return OPRT_MALLOC_FAILED;
    }
    publish_table(mag, table);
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
            unlink_pooled(mag, node);
            pool_table_s *table = build_table(mag);
            if (table == nullptr) {
                // Kept (at the end of the list) rather than freed while a
                // snapshot still names it.
                vexo_list_add_tail(&node->link, &mag->list);
                ++mag->cnt;
                return OPRT_MALLOC_FAILED;
            }
            caches_reclaim(mag, node, false);
            publish_table(mag, table);
            release_pooled(node);
            return OPRT_OK;
        }
    }
    vexo_hal_system_free(partition->begin);
    vexo_hal_system_free(partition);
    return OPRT_OK;
}

// A private partition is guarded by the manager's lock; a pooled one (which
// Malloc and Free use without that lock) by its own as well.
VEXO_API void *MemBlockGet(mem_partition_s *partition, i32 *err)
{
    if (partition == nullptr) {
        *err = OPRT_INVALID_PARM;
        return nullptr;
    }
    mem_pool_mag_s *mag = manager();
    vexo::MutexGuard lock(mag != nullptr ? mag->mutex : nullptr);
    pooled_partition_s *node = mag != nullptr ? find_pooled(mag, partition) : nullptr;
    vexo::MutexGuard part_lock(node != nullptr ? node->lock : nullptr);
    void *block = pop_block(partition);
    if (block == nullptr) {
        *err = OPRT_MEM_PARTITION_EMPTY;
        return nullptr;
    }
    count_taken(partition);
    *err = OPRT_OK;
    return block;
}

VEXO_API i32 MemBlockPut(mem_partition_s *partition, void *block)
{
    if (partition == nullptr || block == nullptr) {
        return OPRT_INVALID_PARM;
    }
    mem_pool_mag_s *mag = manager();
    vexo::MutexGuard lock(mag != nullptr ? mag->mutex : nullptr);
    pooled_partition_s *node = mag != nullptr ? find_pooled(mag, partition) : nullptr;
    vexo::MutexGuard part_lock(node != nullptr ? node->lock : nullptr);
    const i32 rc = count_freed(partition);
    if (rc == OPRT_OK) {
        push_block(partition, block);
    }
    return rc;
}

VEXO_API void *MallocFromSysMemPool(u32 size, i32 *err)
{
    mem_pool_mag_s *mag = manager();
    if (mag == nullptr || mag->mutex == nullptr) {
        *err = OPRT_INVALID_PARM;
        return nullptr;
    }
    return pool_alloc(mag, size, err);
}

VEXO_API i32 FreeFromSysMemPool(void *ptr)
{
    mem_pool_mag_s *mag = manager();
    if (mag == nullptr || mag->mutex == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return pool_free(mag, ptr);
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
        caches_reclaim(mag, nullptr, true);
        vexo::list_find(&mag->list, [mag](list_head_s *n) {
            free_pooled(mag, node_of(n));
            return false;
        });
    }
    pSysMemPoolMag.store(nullptr, std::memory_order_release);
    free_tables(mag);
    vexo_hal_mutex_release(mag->mutex);
    mag->~mem_pool_mag_s();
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
                    pooled_partition_s *node = node_of(n);
                    vexo::MutexGuard part_lock(node->lock);
                    const mem_partition_s &part = node->part;
                    batch[copied++] = {part.begin,        part.end,
                                       part.pMemFreeList, part.memBlkSize,
                                       part.memNBlks,     __atomic_load_n(&part.memNFree, __ATOMIC_RELAXED)};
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
