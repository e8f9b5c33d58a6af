// Linux port of the file-system table.
#include "vexo_os_adapt_linux.h"
#include "vexo_hal.h"

namespace {
constexpr os_fs_intf_s m_vexo_os_fs_intfs = {};
}  // namespace

extern "C" VEXO_API i32 vexo_os_adapt_reg_fs_intf(void)
{
    return vexo_os_adapt_reg_intf(INTF_FILE_SYSTEM, const_cast<os_fs_intf_s *>(&m_vexo_os_fs_intfs));
}
