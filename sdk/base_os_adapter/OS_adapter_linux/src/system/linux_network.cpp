// Linux port of the network table.
#include "vexo_os_adapt_linux.h"
#include "vexo_hal.h"

namespace {
constexpr os_network_intf_s m_vexo_os_network_intfs = {};
}  // namespace

extern "C" VEXO_API i32 vexo_os_adapt_reg_network_intf(void)
{
    return vexo_os_adapt_reg_intf(INTF_NETWORK, const_cast<os_network_intf_s *>(&m_vexo_os_network_intfs));
}
