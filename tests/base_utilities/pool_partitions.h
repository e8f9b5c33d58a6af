// The pooled partitions as the pool tests look at them: through the
// manager's list, where each partition follows its list link, and in the
// info dump's lines.
#pragma once

#include <string>
#include <vector>

#include "mem_pool.h"
#include "mem_pool_internal.h"

namespace vexo_test
{

inline std::vector<mem_partition_s *> partitions()
{
    std::vector<mem_partition_s *> out;
    mem_pool_mag_s *mag = pSysMemPoolMag.load();
    if (mag == nullptr) {
        return out;
    }
    for (list_head_s *n = mag->list.next; n != &mag->list; n = n->next) {
        out.push_back(reinterpret_cast<mem_partition_s *>(n + 1));
    }
    return out;
}

// The block size of the partition holding p, or 0 for the heap.
inline u32 source_of(const void *p)
{
    for (mem_partition_s *part : partitions()) {
        if (part->begin <= p && p <= part->end) {
            return part->memBlkSize;
        }
    }
    return 0;
}

// The info dump's lines as the log hands them out, one per call.
inline std::vector<std::string> g_raw;
inline void capture_raw(const char *text)
{
    g_raw.emplace_back(text);
}

}  // namespace vexo_test
