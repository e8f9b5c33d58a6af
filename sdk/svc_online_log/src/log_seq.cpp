/*
 * Passes each report entry to the observer in one atomic pointer, within the caller's own call,
 * and drops the entry when none is set.
 */
#include "log_seq.h"

#include <atomic>

namespace
{
std::atomic<log_seq_report_observer> observer{nullptr};
}  // namespace

VEXO_API i32 log_seq_insert_report_log(const char *name, u32 id, u8 type, const void *value)
{
    if (name == nullptr) {
        return -2;
    }
    if (auto fn = observer.load(std::memory_order_acquire)) {
        fn(name, id, type, value);
    }
    return 0;
}

VEXO_API void log_seq_set_report_observer(log_seq_report_observer obs)
{
    observer.store(obs, std::memory_order_release);
}
