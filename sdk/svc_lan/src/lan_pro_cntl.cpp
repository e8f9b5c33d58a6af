#include "lan_pro_cntl.h"

#include <atomic>

namespace
{
std::atomic<i32> clients{0};
}  // namespace

VEXO_API i32 lan_pro_cntl_get_valid_connect_cnt(void)
{
    return clients.load();
}

VEXO_API void lan_pro_cntl_set_valid_connect_cnt(i32 count)
{
    clients.store(count);
}
