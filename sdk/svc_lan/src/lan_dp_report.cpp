/*
 * Passes each DP report to the sink set through lan_dp_sata_report_set_sink and returns its
 * result, or kNoClient while none is set.
 */
#include "lan_dp_report.h"

#include <atomic>

namespace
{
std::atomic<lan_dp_sata_report_fn> sink{nullptr};
constexpr i32 kNoClient = -5378;
}  // namespace

VEXO_API i32 lan_dp_sata_report(rfc_data_s *message, u32 len)
{
    const lan_dp_sata_report_fn fn = sink.load(std::memory_order_acquire);
    return fn != nullptr ? fn(message, len) : kNoClient;
}

VEXO_API void lan_dp_sata_report_set_sink(lan_dp_sata_report_fn fn)
{
    sink.store(fn, std::memory_order_release);
}
