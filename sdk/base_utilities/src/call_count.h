// The count of calls a not-yet-built service's entry point received: the
// entry succeeds and records, and tests read how often it was reached.
#pragma once

#include <atomic>

#include "vexo_types.h"

namespace vexo
{

class CallCount
{
   public:
    i32 called()
    {
        n_.fetch_add(1, std::memory_order_acq_rel);
        return 0;
    }
    u32 count() const { return n_.load(std::memory_order_acquire); }

   private:
    std::atomic<u32> n_{0};
};

}  // namespace vexo
