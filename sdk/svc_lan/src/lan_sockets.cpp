#include "lan_sockets.h"

#include <atomic>

namespace
{
std::atomic<u32> closes{0};
}  // namespace

VEXO_API i32 lan_disconnect_all_sockets(void)
{
    closes.fetch_add(1, std::memory_order_acq_rel);
    return 0;
}

VEXO_API u32 lan_disconnect_all_count(void)
{
    return closes.load(std::memory_order_acquire);
}
