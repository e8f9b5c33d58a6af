/*
 * Passes a status byte from setter to getter through one atomic, so threads may mix calls.
 */
#include "iot_httpc_catalogue_neighbours.h"

#include <atomic>

namespace
{
std::atomic<u8> g_nw_status{0};
}  // namespace

// Once a strong definition is linked, set_nw_status no longer affects what callers read.
extern "C" __attribute__((weak)) u8 get_gw_nw_status(void)
{
    return g_nw_status.load();
}

namespace vexo::httpc_catalogue_neighbours
{
void set_nw_status(u8 status)
{
    g_nw_status.store(status);
}
}  // namespace vexo::httpc_catalogue_neighbours
