// Linux port of the output and system tables.
#include <pthread.h>
#include <stdio.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "linux_clock.h"
#include "os_intf_register.h"
#include "vexo_hal.h"
#include "vexo_os_adapt_linux.h"

u8 cpu_lp_flag = 0;

namespace {

constexpr u32 kWatchdogMaxSeconds = 60;
constexpr i32 kLowPowerModeUnsupported = -4;

constexpr os_output_intf_s m_vexo_os_output_intfs = {
    vexo_os_adapt_output_log,
    vexo_os_adapt_log_close,
    vexo_os_adapt_log_open,
};

constexpr os_system_intf_s m_vexo_os_system_intfs = {
    vexo_os_adapt_get_systemtickcount,
    vexo_os_adapt_get_tickratems,
    vexo_os_adapt_system_sleep,
    vexo_os_adapt_system_reset,
    vexo_os_adapt_watchdog_init_start,
    vexo_os_adapt_watchdog_refresh,
    vexo_os_adapt_watchdog_stop,
    vexo_os_adapt_system_getheapsize,
    vexo_os_adapt_system_get_rst_info,
    nullptr,  // no restart text on Linux
    vexo_os_adapt_get_random_data,
    vexo_os_adapt_set_cpu_lp_mode,
};

// Fills buf from the kernel's secure source; a short or interrupted read is
// continued so no byte is left uninitialised.
void fill_secure(unsigned char *buf, size_t len)
{
    size_t got = 0;
    while (got < len) {
        const ssize_t n = getrandom(buf + got, len - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // getrandom cannot fail once the pool is initialised; fall back on
            // the device rather than return a predictable number.
            FILE *f = fopen("/dev/urandom", "rb");
            if (f != nullptr) {
                got += fread(buf + got, 1, len - got, f);
                fclose(f);
            }
        }
    }
}

// Random words are drawn a batch at a time per thread (TLS asks for one
// byte per call). A fork bumps the generation so a child never hands out
// words its parent also holds.
std::atomic<u32> g_fork_generation{0};
pthread_once_t g_atfork_once = PTHREAD_ONCE_INIT;

void on_fork_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }
void register_atfork() { pthread_atfork(nullptr, nullptr, on_fork_child); }

struct RandomBatch {
    u32 words[64];
    u32 next = 64;
    u32 generation = 0;
};
thread_local RandomBatch t_random;

u32 secure_random_word()
{
    pthread_once(&g_atfork_once, register_atfork);
    RandomBatch &b = t_random;
    const u32 generation = g_fork_generation.load(std::memory_order_relaxed);
    if (b.next >= 64 || b.generation != generation) {
        fill_secure(reinterpret_cast<unsigned char *>(b.words), sizeof(b.words));
        b.next = 0;
        b.generation = generation;
    }
    const u32 word = b.words[b.next];
    b.words[b.next++] = 0;  // a handed-out word does not linger in memory
    return word;
}

}  // namespace

extern "C" {

VEXO_API i32 vexo_os_adapt_reg_output_intf(void)
{
    return vexo::hal::register_table(INTF_OUTPUT, m_vexo_os_output_intfs);
}

VEXO_API i32 vexo_os_adapt_reg_system_intf(void)
{
    return vexo::hal::register_table(INTF_SYSTEM, m_vexo_os_system_intfs);
}

VEXO_API void vexo_os_adapt_output_log(const char *str)
{
    printf("%s", str);
    fflush(stdout);
}

VEXO_API i32 vexo_os_adapt_log_close(void) { return OPRT_OK; }
VEXO_API i32 vexo_os_adapt_log_open(void) { return OPRT_OK; }

VEXO_API u64 vexo_os_adapt_get_systemtickcount(void)
{
    return vexo::port::monotonic_us() / 1000u;
}

VEXO_API u32 vexo_os_adapt_get_tickratems(void) { return 1; }

// Sleeps the whole time even when a host's signal handler (installed without
// SA_RESTART) interrupts it: callers pace retries and polls on it and have
// no result to tell a short sleep by.
VEXO_API void vexo_os_adapt_system_sleep(u32 ms)
{
    if (ms == 0) {
        return;
    }
    const timespec deadline = vexo::port::monotonic_deadline(ms);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

VEXO_API void vexo_os_adapt_system_reset(void) {}

VEXO_API u32 vexo_os_adapt_watchdog_init_start(u32 timeval)
{
    return timeval > kWatchdogMaxSeconds ? kWatchdogMaxSeconds : timeval;
}

VEXO_API void vexo_os_adapt_watchdog_refresh(void) {}
VEXO_API void vexo_os_adapt_watchdog_stop(void) {}
VEXO_API i32 vexo_os_adapt_system_getheapsize(void) { return -1; }
VEXO_API i32 vexo_os_adapt_system_get_rst_info(void) { return 255; }

// Uniform over [0, range): words at or above the largest multiple of range
// are drawn again, so no value is favoured. A range of 0 gives 0.
VEXO_API u32 vexo_os_adapt_get_random_data(u32 range)
{
    if (range == 0) {
        return 0;
    }
    const u32 limit = UINT32_MAX - (UINT32_MAX % range + 1) % range;
    u32 word;
    do {
        word = secure_random_word();
    } while (word > limit);
    return word % range;
}

VEXO_API i32 vexo_os_adapt_set_cpu_lp_mode(bool en, u32 mode)
{
    if (mode != 0) {
        return kLowPowerModeUnsupported;
    }
    // Only ever moves from 0 to 1; several threads may race to set it.
    if (en && __atomic_load_n(&cpu_lp_flag, __ATOMIC_RELAXED) == 0) {
        __atomic_store_n(&cpu_lp_flag, 1, __ATOMIC_RELAXED);
    }
    return OPRT_OK;
}

}  // extern "C"

namespace vexo::port {

u64 monotonic_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<u64>(ts.tv_sec) * 1000000u + static_cast<u64>(ts.tv_nsec) / 1000u;
}

timespec monotonic_deadline(u32 ms)
{
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

u64 us_until(const timespec &deadline)
{
    const u64 end = static_cast<u64>(deadline.tv_sec) * 1000000u + static_cast<u64>(deadline.tv_nsec) / 1000u;
    const u64 now = monotonic_us();
    return end > now ? end - now : 0;
}

bool tick_is_monotonic()
{
    const auto *table = static_cast<const os_system_intf_s *>(vexo_os_adapter_get_intf(INTF_SYSTEM));
    return table != nullptr && table->get_systemtickcount == vexo_os_adapt_get_systemtickcount;
}

}  // namespace vexo::port
