/*
 * Forwards each data report to the sink installed by lan_data_report_set_sink and returns its
 * result, or kNoClient while no sink is set.
 */
#include "lan_data_report.h"

#include <atomic>

namespace
{
std::atomic<lan_data_report_fn> sink{nullptr};
constexpr i32 kNoClient = -5378;
}  // namespace

VEXO_API i32 lan_data_report_cb(u32 frame_type, u32 ret_code, const char *data, u32 len)
{
    const lan_data_report_fn fn = sink.load(std::memory_order_acquire);
    return fn != nullptr ? fn(frame_type, ret_code, data, len) : kNoClient;
}

VEXO_API void lan_data_report_set_sink(lan_data_report_fn fn)
{
    sink.store(fn, std::memory_order_release);
}
