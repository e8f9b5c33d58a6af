// A memory table (kind 0) over the C heap that knows which heap blocks are
// live, so a test can tell whether a record has really been freed.
#pragma once

namespace gw_test
{

class LiveBlocks
{
   public:
    LiveBlocks();
    ~LiveBlocks();
    LiveBlocks(const LiveBlocks &) = delete;
    LiveBlocks &operator=(const LiveBlocks &) = delete;
    // True while addr lies inside a block allocated since construction and
    // not freed yet.
    bool live(const void *addr) const;
};

}  // namespace gw_test
