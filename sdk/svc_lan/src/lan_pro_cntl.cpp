/*
 * Stands in for the server without opening a socket: init returns the installed observer's result,
 * or 0 with none, and the client count is whatever was last stored, initially 0.
 */
#include "lan_pro_cntl.h"

#include <atomic>

namespace
{
std::atomic<lan_pro_cntl_init_observer> observer{nullptr};
std::atomic<i32> clients{0};
}  // namespace

VEXO_API i32 lan_pro_cntl_init(u8 wechat)
{
    if (auto fn = observer.load(std::memory_order_acquire)) {
        return fn(wechat);
    }
    return 0;
}

VEXO_API void lan_pro_cntl_set_init_observer(lan_pro_cntl_init_observer obs)
{
    observer.store(obs, std::memory_order_release);
}

VEXO_API i32 lan_pro_cntl_get_valid_connect_cnt(void)
{
    return clients.load();
}

VEXO_API void lan_pro_cntl_set_valid_connect_cnt(i32 count)
{
    clients.store(count);
}
