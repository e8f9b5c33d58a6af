/*
 * Fills the driver tables with slots that turn each call into a line of text, append it to one
 * shared log and return the result the test chose. Bus and device arguments are ignored, so calls
 * on different devices land in the same log, in the order in which they took the lock. A test
 * clears the state, sets a result or samples, drives the wrappers and then takes the log; clearing
 * later would drop those settings.
 */
#include "recording_drivers.h"

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

namespace vexo_test
{
namespace
{

// Guards g_calls, g_samples and g_sample_pos; the result and the transfer counts are atomics
// instead. The mutex is not recursive, so a slot must release it before it calls record.
std::mutex g_mu;
std::vector<std::string> g_calls;
std::atomic<i32> g_result{0};
std::vector<u16> g_samples;
size_t g_sample_pos = 0;
std::atomic<i32> g_in_flight{0};
std::atomic<i32> g_max_in_flight{0};

// The line is logged even when the chosen result is an error code.
i32 record(const std::string &line)
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_calls.push_back(line);
    return g_result.load();
}

// Callers widen u8 values to u32 first, because a stream prints a u8 as a character: 35 would come
// out as "#".
template <typename... Parts>
std::string join(const Parts &...parts)
{
    std::ostringstream out;
    (out << ... << parts);
    return out.str();
}

// Recovers an integer that was passed in the pointer argument itself; nothing is dereferenced, and
// bits above the low 32 are dropped.
u32 int_of(void *arg)
{
    return static_cast<u32>(reinterpret_cast<uintptr_t>(arg));
}

// SPI ------------------------------------------------------------------------
i32 spi_init(spi_bus_s *, spi_cfg_s *cfg)
{
    return record(join("spi.init cs_per_device=", cfg->cs_per_device));
}
i32 spi_xfer(spi_bus_s *, spi_msg_s *msg)
{
    const i32 now = ++g_in_flight;
    i32 seen = g_max_in_flight.load();
    // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once
    // this value is stored or another thread has stored one at least as high. If two transfers
    // overlap they get 1 and 2, and the maximum becomes 2.
    while (now > seen && !g_max_in_flight.compare_exchange_weak(seen, now)) {
    }
    // Give another transfer the chance to overlap if the bus lock let it.
    std::this_thread::yield();
    // A null send buffer is logged as first=0, just like a real zero byte. A buffer that is not
    // null must hold at least one byte.
    const u8 first = msg->send != nullptr ? *static_cast<const u8 *>(msg->send) : 0;
    const i32 rc = record(join("spi.xfer len=", msg->len, " first=", static_cast<u32>(first)));
    // Lowered only after recording, so the time spent waiting for the log counts as part of the
    // transfer.
    --g_in_flight;
    return rc;
}
i32 spi_control(spi_bus_s *, u8 cmd, void *)
{
    return record(join("spi.control cmd=", static_cast<u32>(cmd)));
}
i32 spi_deinit(spi_bus_s *)
{
    return record("spi.deinit");
}

// I2S ------------------------------------------------------------------------
i32 i2s_init(i2s_dev_s *, i2s_cfg_s *)
{
    return record("i2s.init");
}
i32 i2s_write(i2s_dev_s *, const void *, u32 len)
{
    return record(join("i2s.write len=", len));
}
i32 i2s_read(i2s_dev_s *, void *, u32 len)
{
    return record(join("i2s.read len=", len));
}
i32 i2s_control(i2s_dev_s *, u8 cmd, void *)
{
    return record(join("i2s.control cmd=", static_cast<u32>(cmd)));
}
i32 i2s_deinit(i2s_dev_s *)
{
    return record("i2s.deinit");
}

// ADC ------------------------------------------------------------------------
i32 adc_init(adc_dev_s *, adc_cfg_s *)
{
    return record("adc.init");
}
i32 adc_convert(adc_dev_s *, u16 *sample)
{
    {
        // This lock ends with the block, before record takes the same mutex; holding it longer
        // would deadlock. Once the samples run out the position stays put and each conversion
        // gives 0.
        std::lock_guard<std::mutex> lock(g_mu);
        *sample = g_sample_pos < g_samples.size() ? g_samples[g_sample_pos++] : 0;
    }
    return record("adc.convert");
}
i32 adc_control(adc_dev_s *, u8 cmd, void *)
{
    return record(join("adc.control cmd=", static_cast<u32>(cmd)));
}
i32 adc_deinit(adc_dev_s *)
{
    return record("adc.deinit");
}

// PWM ------------------------------------------------------------------------
i32 pwm_init(pwm_dev_s *, pwm_cfg_s *)
{
    return record("pwm.init");
}
i32 pwm_start(pwm_dev_s *)
{
    return record("pwm.start");
}
i32 pwm_stop(pwm_dev_s *)
{
    return record("pwm.stop");
}
i32 pwm_control(pwm_dev_s *, u8 cmd, void *arg)
{
    // Here arg carries the value itself, not a pointer to it. The 35 is fixed text in the logged
    // line.
    if (cmd == PWM_CMD_SET_POLARITY) {
        return record(join("pwm.control cmd=35 arg=", int_of(arg)));
    }
    // Commands in this range pass a pwm_cfg_s, which must not be null because its fields are read.
    // The remaining commands ignore arg.
    if (cmd >= PWM_CMD_SET_PERIOD_PULSE && cmd <= PWM_CMD_SET_PULSE) {
        const auto *cfg = static_cast<const pwm_cfg_s *>(arg);
        return record(
            join("pwm.control cmd=", static_cast<u32>(cmd), " period=", cfg->period, " pulse=", cfg->pulse));
    }
    return record(join("pwm.control cmd=", static_cast<u32>(cmd)));
}
i32 pwm_deinit(pwm_dev_s *)
{
    return record("pwm.deinit");
}

// Timer ----------------------------------------------------------------------
i32 timer_init(timer_dev_s *, timer_cfg_s *)
{
    return record("timer.init");
}
i32 timer_start(timer_dev_s *, u32 value)
{
    return record(join("timer.start ", value));
}
i32 timer_stop(timer_dev_s *)
{
    return record("timer.stop");
}
i32 timer_control(timer_dev_s *, u8 cmd, void *)
{
    return record(join("timer.control cmd=", static_cast<u32>(cmd)));
}
i32 timer_deinit(timer_dev_s *)
{
    return record("timer.deinit");
}

// RTC ------------------------------------------------------------------------
i32 rtc_init()
{
    return record("rtc.init");
}
// Gives the same time on every call, whatever rtc_time_set was given, and writes it even when the
// chosen result is an error.
i32 rtc_time_get(u32 *time)
{
    *time = 1700000000u;
    return record("rtc.time_get");
}
i32 rtc_time_set(u32 time)
{
    return record(join("rtc.time_set ", time));
}
i32 rtc_control(u8 cmd, void *)
{
    return record(join("rtc.control cmd=", static_cast<u32>(cmd)));
}
i32 rtc_deinit()
{
    return record("rtc.deinit");
}

}  // namespace

namespace calls
{

// The in-flight count is left alone, since a transfer still running will lower it on its way out;
// resetting it could drive it below zero.
void clear()
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_calls.clear();
    g_result.store(0);
    g_samples.clear();
    g_sample_pos = 0;
    g_max_in_flight.store(0);
}

// Swapping under the lock hands each line out once; lines recorded afterwards wait for the next
// take.
std::vector<std::string> take()
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::vector<std::string> out;
    out.swap(g_calls);
    return out;
}

void set_result(i32 rc)
{
    g_result.store(rc);
}

// Replaces samples not yet read and starts again from the first one.
void set_adc_samples(const std::vector<u16> &samples)
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_samples = samples;
    g_sample_pos = 0;
}

// A value of 1 means that no transfers overlapped since the last clear, 0 that none ran.
i32 spi_max_in_flight()
{
    return g_max_in_flight.load();
}

}  // namespace calls

// The initialisers are positional, so their order must follow the slots of each table type.
const spi_intf_s kRecordingSpi = {spi_init, spi_xfer, spi_control, spi_deinit};
const i2s_intf_s kRecordingI2s = {i2s_init, i2s_write, i2s_read, i2s_control, i2s_deinit};
const adc_intf_s kRecordingAdc = {adc_init, adc_convert, adc_control, adc_deinit};
const pwm_intf_s kRecordingPwm = {pwm_init, pwm_start, pwm_stop, pwm_control, pwm_deinit};
const timer_intf_s kRecordingTimer = {timer_init, timer_start, timer_stop, timer_control, timer_deinit};
const rtc_intf_s kRecordingRtc = {rtc_init, rtc_time_get, rtc_time_set, rtc_control, rtc_deinit};

const spi_intf_s kEmptySpi = {};
const i2s_intf_s kEmptyI2s = {};
const adc_intf_s kEmptyAdc = {};
const pwm_intf_s kEmptyPwm = {};
const timer_intf_s kEmptyTimer = {};
const rtc_intf_s kEmptyRtc = {};

}  // namespace vexo_test
