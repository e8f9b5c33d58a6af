// PWM wrappers and setters. The setters turn a frequency and a duty cycle
// into period and pulse widths in nanoseconds (single precision, truncated)
// and store them in the object before asking the driver to apply them.
#include "driver_call.h"
#include "vexo_periph.h"

namespace
{

using vexo::drv::call_slot;
using vexo::drv::int_arg;

constexpr i32 kEmptySlot = OPRT_OK;
constexpr i32 kSetterEmpty = OPRT_COM_ERROR;
constexpr float kNsPerSecond = 1000000000.0f;
// 2^32: the first value a u32 cannot hold.
constexpr float kU32Limit = 4294967296.0f;

bool usable(const pwm_dev_s *dev)
{
    return dev != nullptr && dev->ops != nullptr;
}

// Truncates toward zero when the result fits a u32; false otherwise (also
// for NaN), since an out-of-range conversion is undefined.
bool to_u32(float value, u32 *out)
{
    if (!(value > -1.0f && value < kU32Limit)) {
        return false;
    }
    *out = static_cast<u32>(value);
    return true;
}

bool period_of(float frequency, u32 *period)
{
    return frequency > 0.0f && to_u32(kNsPerSecond / frequency, period);
}

i32 apply(pwm_dev_s *dev, u8 cmd, void *arg)
{
    return call_slot(dev, &pwm_intf_s::control, kSetterEmpty, cmd, arg);
}

}  // namespace

extern "C" {

VEXO_API i32 vexo_pwm_init(pwm_dev_s *dev)
{
    return call_slot(dev, &pwm_intf_s::init, kEmptySlot, dev == nullptr ? nullptr : &dev->cfg);
}
VEXO_API i32 vexo_pwm_start(pwm_dev_s *dev)
{
    return call_slot(dev, &pwm_intf_s::start, kEmptySlot);
}
VEXO_API i32 vexo_pwm_stop(pwm_dev_s *dev)
{
    return call_slot(dev, &pwm_intf_s::stop, kEmptySlot);
}
VEXO_API i32 vexo_pwm_control(pwm_dev_s *dev, u8 cmd, void *arg)
{
    return call_slot(dev, &pwm_intf_s::control, kEmptySlot, cmd, arg);
}
VEXO_API i32 vexo_pwm_deinit(pwm_dev_s *dev)
{
    return call_slot(dev, &pwm_intf_s::deinit, kEmptySlot);
}

VEXO_API i32 vexo_pwm_set(pwm_dev_s *dev, float frequency, float duty)
{
    u32 period = 0;
    u32 pulse = 0;
    if (!usable(dev) || !period_of(frequency, &period) ||
        !to_u32(static_cast<float>(period) * duty, &pulse)) {
        return OPRT_INVALID_PARM;
    }
    dev->cfg.duty = duty;
    dev->cfg.period = period;
    dev->cfg.pulse = pulse;
    return apply(dev, PWM_CMD_SET_PERIOD_PULSE, &dev->cfg);
}

VEXO_API i32 vexo_pwm_frequency_set(pwm_dev_s *dev, float frequency)
{
    u32 period = 0;
    if (!usable(dev) || !period_of(frequency, &period)) {
        return OPRT_INVALID_PARM;
    }
    dev->cfg.period = period;
    return apply(dev, PWM_CMD_SET_PERIOD, &dev->cfg);
}

VEXO_API i32 vexo_pwm_duty_set(pwm_dev_s *dev, float duty)
{
    u32 pulse = 0;
    if (!usable(dev) || !to_u32(static_cast<float>(dev->cfg.period) * duty, &pulse)) {
        return OPRT_INVALID_PARM;
    }
    dev->cfg.duty = duty;
    dev->cfg.pulse = pulse;
    return apply(dev, PWM_CMD_SET_PULSE, &dev->cfg);
}

VEXO_API i32 vexo_pwm_polarity_set(pwm_dev_s *dev, u8 polarity)
{
    if (!usable(dev)) {
        return OPRT_INVALID_PARM;
    }
    dev->cfg.polarity = polarity;
    return apply(dev, PWM_CMD_SET_POLARITY, int_arg(polarity));
}

}  // extern "C"
