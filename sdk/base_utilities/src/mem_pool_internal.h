// The pool manager, shared with tests and the pool benchmark, and the tests'
// gate on pooled allocations.
#pragma once

#include <atomic>

#include "mem_pool.h"
#include "uni_list.h"
#include "vexo_os_intf.h"

struct pool_table_s;

struct mem_pool_mag_s {
    u32 cnt;           // partitions on the list
    list_head_s list;  // pooled partitions in creation order
    mutex_handle mutex;
    // What Malloc and Free read without the manager's lock: a snapshot of
    // the list, replaced (never changed) under the lock.
    std::atomic<pool_table_s *> table;
    pool_table_s *retired;  // replaced snapshots, freed with the manager
};

// NULL while there are no pools; Malloc reads it on every call.
extern std::atomic<mem_pool_mag_s *> pSysMemPoolMag;

// The blocks of partition that are free: for a pooled partition those on its
// free list (its memNFree) and those kept in thread caches, at one moment.
u32 pool_partition_free_blocks(mem_partition_s *partition);

namespace vexo
{

// For the allocation-failure tests: consulted on every Malloc that a pool
// serves (the heap's allocations are failed through the memory table
// instead, so each allocation meets one of the two). A gate that answers
// false fails the call as if the pools and the heap were both exhausted.
// nullptr, the default, removes it. Not part of the exported interface.
using pool_alloc_gate_fn = bool (*)(u32 size);
void set_pool_alloc_gate(pool_alloc_gate_fn gate);

}  // namespace vexo
