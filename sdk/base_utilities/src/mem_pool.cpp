// Memory pools. Each partition is one heap area cut into equal blocks whose
// free list is threaded through the free blocks themselves.
//
// Malloc and Free take no lock shared between threads, and make no atomic
// read-modify-write, on their common path: they read an immutable snapshot
// of the partitions (the first fitting partition per size class, the
// address range of each) and keep a few free blocks of each of the first
// partitions in a cache of the calling thread, counted with plain per-thread
// counters. Each pooled partition has its own lock for its free list; the
// manager's lock guards the partition list, the snapshots and every change
// of them. Heap calls and the failure log run outside every lock.
//
// Free counts. A pooled partition's memNFree counts the blocks on its free
// list; the exact count adds the blocks in the registered thread caches and
// is summed where it is read (the info dump, pool_partition_free_blocks).
// The double-free test (every block already free) rests on credits: each
// block handed out is one credit, held by the thread that took it from its
// cache, or by the partition (spare). A Free spends one: the thread's own
// when it has one (no lock), else the partition's; only when neither has
// any are the credits of every thread summed, and a Free that finds none
// at all is refused with -513. A Free admitted on another thread's credit
// leaves the partition in debt, which that thread repays before it frees
// again, so the credits never exceed the blocks in use.
//
// Changing the partitions is for start-up, or for times when no other
// thread allocates (as deleting them has always been): the snapshots a
// concurrent Malloc may still be reading are kept until the manager goes.
//
// Lock order: the manager's lock, the registry of thread caches, a partition.
#include <string.h>

#include <cstddef>
#include <new>
#include <type_traits>

#if defined(__SANITIZE_ADDRESS__)
#define VEXO_POOL_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEXO_POOL_POISON 1
#endif
#endif
#if defined(VEXO_POOL_POISON)
#include <sanitizer/asan_interface.h>
#endif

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
// Passes over the thread caches before a sum taken while they keep changing
// is given up (a Free is then admitted rather than refused).
constexpr u32 kSumAttempts = 16;

struct pooled_partition_s {
    list_head_s link;
    mem_partition_s part;  // memNFree counts the blocks on the free list
    mutex_handle lock;     // this partition's free list, counts and credits
    // Credits of blocks in use that no thread holds; below 0 a debt.
    i32 spare;
    std::atomic<bool> debt;  // spare < 0, read by Free's fast path
};

struct pool_entry_s {
    uintptr_t begin;
    uintptr_t end;
    pooled_partition_s *node;
    u32 blk_size;
    u32 cache_cap;  // blocks one thread may keep, 0 for none
};

u32 cache_cap_of(const mem_partition_s &part)
{
    const u32 share = part.memNBlks / 8;
    return share < kCacheDepth ? share : kCacheDepth;
}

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

// Free blocks and credits a thread keeps, by entry index, valid while
// generation is the current g_generation (a cache of another generation is
// empty). A slot packs the entry's block count, credit count and a count of
// its changes, so that the owner changes it with one plain load and one
// release store, and a thread summing the slots (under the registry lock)
// reads the three of one moment. One 32-bit word, so that the fast path
// stays free of locks on a 32-bit machine too. Trivial, so the fast path
// pays no initialisation check.
using slot_t = u32;
static_assert(std::atomic<slot_t>::is_always_lock_free);
struct thread_cache_s {
    u32 generation;
    bool registered;
    std::atomic<slot_t> slot[kCachedPartitions];
    void *blocks[kCachedPartitions][kCacheDepth];
    thread_cache_s *prev;
    thread_cache_s *next;
};
static_assert(std::is_trivially_default_constructible_v<thread_cache_s>);

thread_local thread_cache_s t_cache;
// Grows whenever partitions go away, which empties every cache first.
std::atomic<u32> g_generation{1};
// The registry of thread caches, so that the blocks they hold can be taken
// back when partitions go away or a thread ends, and their counts summed.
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

// Under AddressSanitizer a free block and the unused tail of a block in
// use are poisoned, so that an overflow of a pool block or a use after its
// release is reported as it would be for the heap; the pool's own access
// to a free block's link opens just that word.
void poison(const void *p, size_t n)
{
#if defined(VEXO_POOL_POISON)
    ASAN_POISON_MEMORY_REGION(p, n);
#else
    (void)p;
    (void)n;
#endif
}

void unpoison(const void *p, size_t n)
{
#if defined(VEXO_POOL_POISON)
    ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
    (void)p;
    (void)n;
#endif
}

// Free-list pops and pushes with the list's count; the caller holds the
// partition's lock (or the manager's, for a private partition).
void *pop_block(mem_partition_s *part)
{
    void *block = part->pMemFreeList;
    if (block != nullptr) {
        unpoison(block, sizeof(void *));
        part->pMemFreeList = *static_cast<void **>(block);
        poison(block, part->memBlkSize);
        --part->memNFree;
    }
    return block;
}

void push_block(mem_partition_s *part, void *block)
{
    unpoison(block, sizeof(void *));
    *static_cast<void **>(block) = part->pMemFreeList;
    poison(block, part->memBlkSize);
    part->pMemFreeList = block;
    ++part->memNFree;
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
    poison(area, static_cast<size_t>(count) * size);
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
        e.cache_cap = cache_cap_of(node->part);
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

// The whole block of e that holds ptr, poisoned as it goes back.
void poison_block(const pool_entry_s &e, const void *ptr)
{
    const uintptr_t at = reinterpret_cast<uintptr_t>(ptr);
    const uintptr_t start = e.begin + (at - e.begin) / e.blk_size * e.blk_size;
    poison(reinterpret_cast<const void *>(start), e.blk_size);
}

// A partition's area goes back to the heap open, as the heap gave it.
void release_area(const mem_partition_s &part)
{
    unpoison(part.begin, static_cast<size_t>(part.memNBlks) * part.memBlkSize);
    vexo_hal_system_free(part.begin);
}

// Whether threads may keep blocks and credits of entry i.
bool is_cached(const pool_entry_s &e, u32 i)
{
    return i < kCachedPartitions && e.cache_cap != 0;
}

// ---- thread caches ------------------------------------------------------------

mutex_handle registry_lock()
{
    return vexo::lazy_mutex(g_registry_lock);
}

// A slot's fields: blocks (at most kCacheDepth), credits (at most twice
// that: a cache's blocks and credits together never exceed it) and the
// change count in the rest. The change count wraps; two sums of it are
// equal across a change only after 2^22 changes in between.
constexpr u32 kBlockBits = 4;
constexpr u32 kCreditBits = 6;
constexpr u32 kChangeShift = kBlockBits + kCreditBits;
static_assert(kCacheDepth < (1U << kBlockBits) && 2 * kCacheDepth < (1U << kCreditBits));
constexpr slot_t kBlockUnit = 1;
constexpr slot_t kCreditUnit = slot_t{1} << kBlockBits;
constexpr slot_t kChangeUnit = slot_t{1} << kChangeShift;

u32 slot_blocks(slot_t slot)
{
    return slot & (kCreditUnit - 1);
}

u32 slot_credits(slot_t slot)
{
    return (slot >> kBlockBits) & ((1U << kCreditBits) - 1);
}

u32 slot_changes(slot_t slot)
{
    return slot >> kChangeShift;
}

// The owner's view of its own slot.
slot_t mine(const thread_cache_s *cache, u32 i)
{
    return cache->slot[i].load(std::memory_order_relaxed);
}

// The owner's change of its own slot. The release store lets a thread that
// sums the slots see everything the owner did before.
void set_mine(thread_cache_s *cache, u32 i, u32 blocks, u32 credits)
{
    const slot_t changes = slot_changes(mine(cache, i)) + 1;
    cache->slot[i].store((changes << kChangeShift) | (credits << kBlockBits) | blocks, std::memory_order_release);
}

void set_debt(pooled_partition_s *node)
{
    node->debt.store(node->spare < 0, std::memory_order_relaxed);
}

struct cache_sums_s {
    u32 blocks;
    u32 credits;
    bool settled;  // false when the caches kept changing while summed
};

// What the current caches hold of entry i. The caller holds the registry
// lock. The slots are taken as they were at one moment common to all
// threads: a second pass must find every slot unchanged, which it does when
// the sum of their change counts (each only grows) is the same.
cache_sums_s cache_sums(u32 i)
{
    const u32 generation = g_generation.load(std::memory_order_relaxed);
    cache_sums_s sums{};
    for (u32 attempt = 0; attempt < kSumAttempts && !sums.settled; ++attempt) {
        sums = {};
        u64 first = 0;
        for (thread_cache_s *c = g_registry; c != nullptr; c = c->next) {
            if (c->generation == generation) {
                const slot_t slot = c->slot[i].load(std::memory_order_acquire);
                sums.blocks += slot_blocks(slot);
                sums.credits += slot_credits(slot);
                first += slot_changes(slot);
            }
        }
        u64 second = 0;
        for (thread_cache_s *c = g_registry; c != nullptr; c = c->next) {
            if (c->generation == generation) {
                second += slot_changes(c->slot[i].load(std::memory_order_acquire));
            }
        }
        sums.settled = first == second;
    }
    return sums;
}

// Hands the cache's credits of entry i to the partition while the partition
// is in debt, so that none of them is spent without the partition's lock.
// The caller holds the partition's lock.
void repay_debt(pooled_partition_s *node, thread_cache_s *cache, u32 i)
{
    const slot_t slot = mine(cache, i);
    const u32 credit = slot_credits(slot);
    if (node->spare >= 0 || credit == 0) {
        return;
    }
    const u32 owed = static_cast<u32>(-static_cast<i64>(node->spare));
    const u32 pay = credit < owed ? credit : owed;
    set_mine(cache, i, slot_blocks(slot), credit - pay);
    node->spare += static_cast<i32>(pay);
    set_debt(node);
}

enum class admit_e { ok, full, need_sums };

// Spends one credit for a block coming back to entry i: the thread's own
// (own is its cache, or nullptr when the thread keeps nothing of it), some
// of the partition's spare ones, or, with sums allowed (the caller holds the
// registry lock), one of another thread's. full when no block is in use.
// The caller holds the partition's lock.
admit_e admit_free(const pool_entry_s &e, u32 i, thread_cache_s *own, bool sums_allowed)
{
    pooled_partition_s *node = e.node;
    if (own != nullptr) {
        repay_debt(node, own, i);
        const slot_t slot = mine(own, i);
        if (slot_credits(slot) != 0) {
            set_mine(own, i, slot_blocks(slot), slot_credits(slot) - 1);
            return admit_e::ok;
        }
    }
    if (node->spare > 0) {
        // A thread that frees what others allocate takes several, so that
        // its next frees need no lock.
        const auto spare = static_cast<u32>(node->spare);
        const u32 take = own == nullptr ? 1 : spare < e.cache_cap ? spare : e.cache_cap;
        node->spare -= static_cast<i32>(take);
        if (take > 1) {
            set_mine(own, i, slot_blocks(mine(own, i)), take - 1);
        }
        return admit_e::ok;
    }
    if (!is_cached(e, i)) {
        return admit_e::full;
    }
    if (!sums_allowed) {
        return admit_e::need_sums;
    }
    const cache_sums_s sums = cache_sums(i);
    if (sums.settled && node->spare + static_cast<i64>(sums.credits) <= 0) {
        return admit_e::full;
    }
    --node->spare;
    set_debt(node);
    return admit_e::ok;
}

// An admitted block goes to the thread's cache (half of a full cache goes
// back to the list first) or to the list. The caller holds the partition's lock.
void place_freed(const pool_entry_s &e, u32 i, thread_cache_s *own, void *ptr)
{
    mem_partition_s *part = &e.node->part;
    if (own == nullptr) {
        push_block(part, ptr);
        return;
    }
    const slot_t slot = mine(own, i);
    u32 n = slot_blocks(slot);
    if (n >= e.cache_cap) {
        while (n > e.cache_cap / 2) {
            push_block(part, own->blocks[i][--n]);
        }
    }
    own->blocks[i][n] = ptr;
    set_mine(own, i, n + 1, slot_credits(slot));
}

// Returns every block and credit the cache holds to its partitions, except
// those of doomed, which goes away (every partition when table is nullptr).
// The caller holds the registry lock.
void cache_return_all(thread_cache_s *cache, const pool_table_s *table, const pooled_partition_s *doomed)
{
    for (u32 i = 0; i < kCachedPartitions; ++i) {
        const slot_t slot = mine(cache, i);
        const u32 n = slot_blocks(slot);
        const u32 credit = slot_credits(slot);
        if ((n != 0 || credit != 0) && table != nullptr && i < table->count &&
            table->entries[i].node != doomed) {
            pooled_partition_s *node = table->entries[i].node;
            vexo::MutexGuard lock(node->lock);
            for (u32 k = 0; k < n; ++k) {
                push_block(&node->part, cache->blocks[i][k]);
            }
            node->spare += static_cast<i32>(credit);
            set_debt(node);
        }
        set_mine(cache, i, 0, 0);
    }
}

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

// Makes the calling thread's cache usable: registered, empty, and of the
// current generation. False when the registry has no lock.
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
    for (u32 i = 0; i < kCachedPartitions; ++i) {
        set_mine(cache, i, 0, 0);
    }
    cache->generation = g_generation.load(std::memory_order_acquire);
    return true;
}

// Before partitions go away: every thread's blocks and credits go back to
// their partitions (those of doomed, or of every partition when all is set,
// are dropped), and the generation moves on. Caller holds the manager's lock.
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

// Blocks free in entry i: on its list and in every thread's cache. The
// caller holds the registry lock and the partition's.
u32 exact_free(const pool_entry_s &e, u32 i)
{
    return e.node->part.memNFree + (is_cached(e, i) ? cache_sums(i).blocks : 0);
}

// ---- the pool halves ----------------------------------------------------------

// A block from entry i's free list, moving some more into the thread's
// cache (own, or nullptr when the thread keeps nothing of the entry);
// nullptr when the list is empty.
void *take_central(const pool_entry_s &e, u32 i, thread_cache_s *own)
{
    pooled_partition_s *node = e.node;
    vexo::MutexGuard lock(node->lock);
    void *block = pop_block(&node->part);
    if (block == nullptr) {
        return nullptr;
    }
    if (own == nullptr) {
        ++node->spare;
        set_debt(node);
        return block;
    }
    repay_debt(node, own, i);
    // A thread that allocates what others free hands its surplus credits to
    // the partition, where the freeing threads find them.
    const slot_t slot = mine(own, i);
    u32 credit = slot_credits(slot) + 1;
    if (credit > e.cache_cap) {
        node->spare += static_cast<i32>(credit - e.cache_cap);
        set_debt(node);
        credit = e.cache_cap;
    }
    u32 n = slot_blocks(slot);
    for (const u32 want = e.cache_cap / 2; n < want;) {
        void *extra = pop_block(&node->part);
        if (extra == nullptr) {
            break;
        }
        own->blocks[i][n++] = extra;
    }
    set_mine(own, i, n, credit);
    return block;
}

// The fast halves: the thread's own cache, no lock and no shared write.
void *cache_pop(thread_cache_s *cache, u32 i)
{
    const slot_t slot = mine(cache, i);
    const u32 n = slot_blocks(slot);
    if (n == 0) {
        return nullptr;
    }
    cache->slot[i].store(slot - kBlockUnit + kCreditUnit + kChangeUnit, std::memory_order_release);
    return cache->blocks[i][n - 1];
}

bool cache_push(thread_cache_s *cache, const pool_entry_s &e, u32 i, void *ptr)
{
    const slot_t slot = mine(cache, i);
    const u32 n = slot_blocks(slot);
    if (slot_credits(slot) == 0 || n >= e.cache_cap || e.node->debt.load(std::memory_order_relaxed)) {
        return false;
    }
    cache->blocks[i][n] = ptr;
    cache->slot[i].store(slot + kBlockUnit - kCreditUnit + kChangeUnit, std::memory_order_release);
    return true;
}

// The pool half of Malloc: each fitting entry in turn, from the thread's
// cache or the free list.
void *pool_alloc(u32 size, i32 *err)
{
    mem_pool_mag_s *mag = manager();
    if (mag == nullptr || mag->mutex == nullptr) {
        *err = OPRT_INVALID_PARM;
        return nullptr;
    }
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
        const bool cached = is_cached(e, i);
        if (cached && cache_ok) {
            if (void *block = cache_pop(cache, i)) {
                *err = OPRT_OK;
                return block;
            }
        }
        if (cached && !cache_ok) {
            cache_ok = cache_sync(cache);
        }
        void *block = take_central(e, i, cached && cache_ok ? cache : nullptr);
        if (block != nullptr) {
            *err = OPRT_OK;
            return block;
        }
    }
    *err = OPRT_MEM_PARTITION_NOT_FOUND;
    return nullptr;
}

// Free's way past the thread's cache: a credit spent under the partition's
// lock, with the registry's lock as well when credits must be summed.
i32 pool_free_slow(const pool_entry_s &e, u32 i, void *ptr)
{
    thread_cache_s *own = nullptr;
    if (is_cached(e, i)) {
        thread_cache_s *cache = &t_cache;
        if (cache->generation == g_generation.load(std::memory_order_acquire) || cache_sync(cache)) {
            own = cache;
        }
    }
    {
        vexo::MutexGuard lock(e.node->lock);
        const admit_e verdict = admit_free(e, i, own, false);
        if (verdict != admit_e::need_sums) {
            if (verdict == admit_e::ok) {
                place_freed(e, i, own, ptr);
            }
            return verdict == admit_e::ok ? OPRT_OK : OPRT_MEM_PARTITION_FULL;
        }
    }
    vexo::MutexGuard registry(registry_lock());
    vexo::MutexGuard lock(e.node->lock);
    if (admit_free(e, i, own, true) != admit_e::ok) {
        return OPRT_MEM_PARTITION_FULL;
    }
    place_freed(e, i, own, ptr);
    return OPRT_OK;
}

// The pool half of Free.
i32 pool_free(void *ptr)
{
    mem_pool_mag_s *mag = manager();
    if (mag == nullptr || mag->mutex == nullptr) {
        return OPRT_INVALID_PARM;
    }
    const pool_table_s *table = mag->table.load(std::memory_order_acquire);
    const pool_entry_s *e = entry_holding(table, ptr);
    if (e == nullptr) {
        return OPRT_MEM_PARTITION_NOT_FOUND;
    }
    const auto i = static_cast<u32>(e - table->entries);
    poison_block(*e, ptr);
    if (i < kCachedPartitions && cache_push(&t_cache, *e, i, ptr)) {
        return OPRT_OK;
    }
    return pool_free_slow(*e, i, ptr);
}

// ---- the common paths -----------------------------------------------------------
//
// Neither checks the cache's generation: when a generation ends every cache
// of it is emptied of blocks and credits, so an old cache simply has none.

// The tests' gate on pooled allocations (see set_pool_alloc_gate); while
// one is installed every Malloc takes the slow way, which consults it.
std::atomic<vexo::pool_alloc_gate_fn> g_pool_gate{nullptr};

// A block of the first entry fitting size from the thread's cache, or
// nullptr (always while a test's gate is installed).
void *alloc_cached(u32 size)
{
    mem_pool_mag_s *mag = manager();
    const pool_table_s *table = mag != nullptr ? mag->table.load(std::memory_order_acquire) : nullptr;
    if (table == nullptr || size > kDirectLimit || g_pool_gate.load(std::memory_order_relaxed) != nullptr) {
        return nullptr;
    }
    // No fitting entry: count, whose slot is empty.
    const u32 i = table->first_fit[size_class(size)];
    return i < kCachedPartitions ? cache_pop(&t_cache, i) : nullptr;
}

// Whether ptr went into the thread's cache on a credit of the thread's own.
bool free_cached(void *ptr)
{
    mem_pool_mag_s *mag = manager();
    const pool_table_s *table = mag != nullptr ? mag->table.load(std::memory_order_acquire) : nullptr;
    const pool_entry_s *e = entry_holding(table, ptr);
    if (e == nullptr) {
        return false;
    }
    const auto i = static_cast<u32>(e - table->entries);
    if (i >= kCachedPartitions) {
        return false;
    }
    poison_block(*e, ptr);
    return cache_push(&t_cache, *e, i, ptr);
}

void log_malloc_failed(u32 size)
{
    PR_ERR("malloc failed:0x%x free:0x%x", size, static_cast<u32>(vexo_hal_system_getheapsize()));
}

[[gnu::noinline]] void *malloc_slow(u32 size)
{
    i32 err = OPRT_OK;
    void *block = pool_alloc(size, &err);
    if (block == nullptr) {
        block = vexo_hal_system_malloc(size);
        if (block == nullptr) {
            log_malloc_failed(size);
        }
        return block;
    }
    // A pooled block that a test's gate refuses goes back, and the call
    // fails as it would with no memory anywhere.
    const vexo::pool_alloc_gate_fn gate = g_pool_gate.load(std::memory_order_relaxed);
    if (gate != nullptr && !gate(size)) {
        Free(block);
        log_malloc_failed(size);
        return nullptr;
    }
    unpoison(block, size);
    return block;
}

[[gnu::noinline]] void free_slow(void *ptr)
{
    const i32 rc = pool_free(ptr);
    // A pool address never reaches the heap, not even on a double free.
    if (rc == OPRT_INVALID_PARM || rc == OPRT_MEM_PARTITION_NOT_FOUND) {
        vexo_hal_system_free(ptr);
    }
}

// The entry of a pooled partition in the current snapshot and its index,
// nullptr for a private partition (or no manager). The caller holds the
// manager's lock, under which the snapshot is current.
const pool_entry_s *entry_of(mem_pool_mag_s *mag, const mem_partition_s *part, u32 *index)
{
    const pool_table_s *table = mag != nullptr ? mag->table.load(std::memory_order_relaxed) : nullptr;
    for (u32 i = 0; table != nullptr && i < table->count; ++i) {
        if (&table->entries[i].node->part == part) {
            *index = i;
            return &table->entries[i];
        }
    }
    return nullptr;
}

void unlink_pooled(mem_pool_mag_s *mag, pooled_partition_s *node)
{
    vexo_list_del(&node->link);
    --mag->cnt;
}

void release_pooled(pooled_partition_s *node)
{
    vexo_hal_mutex_release(node->lock);
    release_area(node->part);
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
        void *raw = vexo_hal_system_malloc(sizeof(pooled_partition_s));
        node = raw != nullptr ? new (raw) pooled_partition_s{} : nullptr;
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
    release_area(*partition);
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
    if (node != nullptr) {
        ++node->spare;  // no thread holds the block's credit
        set_debt(node);
    }
    unpoison(block, partition->memBlkSize);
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
    u32 index = 0;
    const pool_entry_s *e = entry_of(mag, partition, &index);
    if (e == nullptr) {
        if (partition->memNFree >= partition->memNBlks) {
            return OPRT_MEM_PARTITION_FULL;
        }
        push_block(partition, block);
        return OPRT_OK;
    }
    vexo::MutexGuard registry(registry_lock());
    vexo::MutexGuard part_lock(e->node->lock);
    if (admit_free(*e, index, nullptr, true) != admit_e::ok) {
        return OPRT_MEM_PARTITION_FULL;
    }
    push_block(partition, block);
    return OPRT_OK;
}

VEXO_API void *MallocFromSysMemPool(u32 size, i32 *err)
{
    void *block = alloc_cached(size);
    if (block != nullptr) {
        *err = OPRT_OK;
    } else {
        block = pool_alloc(size, err);
    }
    unpoison(block, block != nullptr ? size : 0);
    return block;
}

VEXO_API i32 FreeFromSysMemPool(void *ptr)
{
    return pool_free(ptr);
}

VEXO_API void *Malloc(u32 size)
{
    if (void *block = alloc_cached(size)) {
        unpoison(block, size);
        return block;
    }
    return malloc_slow(size);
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
    if (ptr != nullptr && !free_cached(ptr)) {
        free_slow(ptr);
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
            const pool_table_s *table = mag->table.load(std::memory_order_relaxed);
            vexo::MutexGuard registry(registry_lock());
            for (u32 i = static_cast<u32>(first); table != nullptr && i < table->count && copied < kBatch; ++i) {
                const pool_entry_s &e = table->entries[i];
                vexo::MutexGuard part_lock(e.node->lock);
                batch[copied] = e.node->part;
                batch[copied++].memNFree = exact_free(e, i);
            }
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

u32 pool_partition_free_blocks(mem_partition_s *partition)
{
    mem_pool_mag_s *mag = manager();
    vexo::MutexGuard lock(mag != nullptr ? mag->mutex : nullptr);
    u32 index = 0;
    const pool_entry_s *e = entry_of(mag, partition, &index);
    if (e == nullptr) {
        return partition->memNFree;
    }
    vexo::MutexGuard registry(registry_lock());
    vexo::MutexGuard part_lock(e->node->lock);
    return exact_free(*e, index);
}

void vexo::set_pool_alloc_gate(pool_alloc_gate_fn gate)
{
    g_pool_gate.store(gate, std::memory_order_relaxed);
}
