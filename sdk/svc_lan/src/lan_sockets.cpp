/*
 * Disconnect requests go to one file-local call counter, which the count getter reads.
 */
#include "lan_sockets.h"

#include "call_count.h"

namespace
{
vexo::CallCount closes;
}  // namespace

VEXO_API i32 lan_disconnect_all_sockets(void)
{
    return closes.called();
}

VEXO_API u32 lan_disconnect_all_count(void)
{
    return closes.count();
}
