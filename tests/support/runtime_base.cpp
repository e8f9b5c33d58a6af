/*
 * Runs the platform start-up and then the base utilities, once per process.
 */
#include "runtime_base.h"

#include "uni_base.h"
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
    vexo_base_utilities_init(nullptr, nullptr);
}

}  // namespace vexo_test
