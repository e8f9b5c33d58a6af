#include "runtime_base.h"

#include "mem_pool.h"
#include "uni_log.h"
#include "uni_time.h"
#include "vexo_hal.h"

namespace vexo_test
{

void start_runtime_base()
{
    static bool started = false;
    if (started) {
        return;
    }
    started = true;
    vexo_os_intf_init();
    CreateLogManageAndInit(LOG_LEVEL_DEBUG, 1024, vexo_hal_output_log);
    SysMemoryPoolSetup();
    uni_time_init();
}

}  // namespace vexo_test
