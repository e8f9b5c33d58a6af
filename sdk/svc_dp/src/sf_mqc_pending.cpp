// PLACEHOLDER until the data-point engine is built: the serial counter and
// the resynchronisation request of the engine, as the cloud message layer
// uses them. Replaced in place by the engine.
#include "sf_mqc_pending.h"

#include <atomic>

#include "lazy_mutex.h"
#include "mqc_app.h"
#include "uni_log.h"
#include "vexo_guard.h"
#include "vexo_hal.h"

namespace
{
std::atomic<mutex_handle> s_serial_mutex{nullptr};
bool s_serial_started = false;  // guarded by s_serial_mutex
u32 s_serial_no = 0;            // guarded by s_serial_mutex
}  // namespace

extern "C" {

VEXO_API u32 sf_get_serial_no(void)
{
    vexo::MutexGuard lock(vexo::lazy_mutex(s_serial_mutex));
    if (!s_serial_started) {
        s_serial_no = vexo_hal_get_random_data(0xFFFF);
        s_serial_started = true;
    }
    return s_serial_no++;
}

VEXO_API i32 sf_start_sync_obj_dp(void)
{
    if (get_mqc_conn_stat() != 1) {
        return 1;
    }
    PR_DEBUG("dp resync requested");
    return OPRT_OK;
}

}  // extern "C"
