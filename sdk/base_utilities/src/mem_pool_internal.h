// The pool manager, shared with tests and the pool benchmark.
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
