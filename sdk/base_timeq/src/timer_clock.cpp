/*
 * Supplies the timer queues with microseconds, whichever clock the platform ticks on.
 */
#include "timer_clock.h"

#include "linux_clock.h"
#include "uni_time.h"

namespace vexo
{

u64 timer_clock_us()
{
    if (port::tick_is_monotonic()) {
        return port::monotonic_us();
    }
    u32 sec = 0;
    u32 ms = 0;
    uni_get_system_time(&sec, &ms);
    // Widened before multiplying: 5000 s gives 5000000000 us, beyond 32 bits.
    return (static_cast<u64>(sec) * 1000u + ms) * 1000u;
}

}  // namespace vexo
