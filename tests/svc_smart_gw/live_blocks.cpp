/*
 * Wraps the platform's heap calls in a memory table that keeps the start and size of each live
 * block in a map, which live() searches by address.
 */
#include "live_blocks.h"

#include <map>
#include <mutex>

#include "platform_tables.h"
#include "vexo_os_adapt_linux.h"

namespace gw_test
{

namespace
{

std::mutex mu;
std::map<const char *, u32> blocks;

void *tracking_malloc(u32 size)
{
    void *p = vexo_os_adapt_system_malloc(size);
    if (p != nullptr) {
        std::lock_guard<std::mutex> lock(mu);
        blocks[static_cast<const char *>(p)] = size;
    }
    return p;
}

void tracking_free(void *p)
{
    {
        // Erased before the block is released; afterwards another thread could already have
        // recorded the same address.
        std::lock_guard<std::mutex> lock(mu);
        blocks.erase(static_cast<const char *>(p));
    }
    vexo_os_adapt_system_free(p);
}

constexpr os_memory_intf_s kTable = {tracking_malloc, tracking_free};

}  // namespace

LiveBlocks::LiveBlocks()
{
    vexo_test::ensure_platform();
    vexo_test::install_table(INTF_MEMORY, &kTable);
}

// Blocks allocated meanwhile may be freed after this; the heap's own free
// takes them as they are.
LiveBlocks::~LiveBlocks()
{
    vexo_test::restore_table(INTF_MEMORY);
}

bool LiveBlocks::live(const void *addr) const
{
    const auto *a = static_cast<const char *>(addr);
    std::lock_guard<std::mutex> lock(mu);
    // The last block starting at or before a is the only candidate: 16 bytes at 100 cover 100 to
    // 115.
    auto it = blocks.upper_bound(a);
    if (it == blocks.begin()) {
        return false;
    }
    --it;
    return a < it->first + it->second;
}

}  // namespace gw_test
