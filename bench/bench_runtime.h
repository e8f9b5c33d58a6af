// The runtime the services under measurement need: allocations counted
// (bench_calls.h), the log, the DNS cache, the clock, "sys_timer" and
// "cmmod", without the small-block pools so that every Malloc reaches the
// counter. Log lines are formatted but not printed: the terminal is not
// measured.
#pragma once

#include "bench_calls.h"
#include "sys_timer.h"
#include "uni_dns_cache.h"
#include "uni_log.h"
#include "uni_module.h"
#include "uni_time.h"

namespace bench
{

inline void counted_runtime()
{
    count_allocations();
    CreateLogManageAndInit(LOG_LEVEL_ERR, 1024, [](const char *) {});
    check(unw_init_dns_cache(nullptr, nullptr) == 0 && uni_time_init() == 0, "base utilities");
    check(system_timer_init() == 0 && cmmod_init() == 0, "runtime");
}

}  // namespace bench
