// Wrappers over the host's I2S, ADC, timer and RTC drivers: each forwards to
// one slot and answers an empty slot with its family's default.
#include <atomic>

#include "driver_call.h"
#include "vexo_periph.h"

namespace
{

using vexo::drv::call_slot;

constexpr i32 kI2sEmpty = OPRT_COM_ERROR;
constexpr i32 kAdcEmpty = OPRT_OK;
// Convert has its own default because 0 would tell the caller that a sample had been stored.
constexpr i32 kAdcConvertEmpty = OPRT_COM_ERROR;
constexpr i32 kTimerEmpty = OPRT_OK;
constexpr i32 kRtcEmpty = OPRT_COM_ERROR;

// The RTC table pointer is atomic, unlike ops in the other device objects, because
// vexo_rtc_register may replace it while another thread makes a call.
struct vexo_rtc_s {
    driver_node_s node;
    std::atomic<const rtc_intf_s *> ops;
};

// A NULL ops marks the RTC as not registered; rtc_call tests this pointer and does not search the
// driver list.
vexo_rtc_s s_vexo_rtc{{nullptr, 0, 0}, {nullptr}};

// The RTC slots take no device: -2 before registration, the default for an
// empty slot.
template <typename Fn, typename... Args>
i32 rtc_call(Fn rtc_intf_s::*member, Args... args)
{
    // The table is loaded once, so the NULL test and the slot lookup use the same table even if it
    // is replaced meanwhile. Acquire pairs with the release store in vexo_rtc_register, making the
    // table's contents visible along with its address.
    const rtc_intf_s *ops = s_vexo_rtc.ops.load(std::memory_order_acquire);
    if (ops == nullptr) {
        return OPRT_INVALID_PARM;
    }
    Fn fn = ops->*member;
    return fn == nullptr ? kRtcEmpty : fn(args...);
}

}  // namespace

extern "C" {

// ---- I2S -------------------------------------------------------------------

VEXO_API i32 vexo_i2s_init(i2s_dev_s *dev)
{
    // dev is tested here as well because this argument is evaluated before call_slot can refuse a
    // NULL object.
    return call_slot(dev, &i2s_intf_s::init, kI2sEmpty, dev == nullptr ? nullptr : &dev->cfg);
}
VEXO_API i32 vexo_i2s_start(i2s_dev_s *dev)
{
    // The I2S table has no start or stop slot; both requests travel through control as commands 32
    // and 33 without an argument.
    return call_slot(dev, &i2s_intf_s::control, kI2sEmpty, static_cast<u8>(I2S_CMD_START), nullptr);
}
VEXO_API i32 vexo_i2s_stop(i2s_dev_s *dev)
{
    return call_slot(dev, &i2s_intf_s::control, kI2sEmpty, static_cast<u8>(I2S_CMD_STOP), nullptr);
}
VEXO_API i32 vexo_i2s_write(i2s_dev_s *dev, const void *data, u32 len)
{
    return call_slot(dev, &i2s_intf_s::write, kI2sEmpty, data, len);
}
VEXO_API i32 vexo_i2s_read(i2s_dev_s *dev, void *buf, u32 len)
{
    return call_slot(dev, &i2s_intf_s::read, kI2sEmpty, buf, len);
}
VEXO_API i32 vexo_i2s_control(i2s_dev_s *dev, u8 cmd, void *arg)
{
    return call_slot(dev, &i2s_intf_s::control, kI2sEmpty, cmd, arg);
}
VEXO_API i32 vexo_i2s_deinit(i2s_dev_s *dev)
{
    return call_slot(dev, &i2s_intf_s::deinit, kI2sEmpty);
}

// ---- ADC -------------------------------------------------------------------

VEXO_API i32 vexo_adc_init(adc_dev_s *dev)
{
    return call_slot(dev, &adc_intf_s::init, kAdcEmpty, dev == nullptr ? nullptr : &dev->cfg);
}

VEXO_API i32 vexo_adc_convert(adc_dev_s *dev, u16 *samples, u16 count)
{
    // The object and table are checked up front because with count 0 the loop makes no call, and a
    // NULL dev would then return 0 instead of -2.
    if (dev == nullptr || dev->ops == nullptr || (samples == nullptr && count > 0)) {
        return OPRT_INVALID_PARM;
    }
    i32 result = 0;
    for (u16 i = 0; i < count; ++i) {
        // A failed conversion does not end the loop; later cells are still tried. The OR is 0 only
        // if every result was 0, but it can differ from each single code: -2 | -3 is -1. It
        // therefore tells that something failed, not which cell or why.
        result |= call_slot(dev, &adc_intf_s::convert, kAdcConvertEmpty, &samples[i]);
    }
    return result;
}

VEXO_API i32 vexo_adc_control(adc_dev_s *dev, u8 cmd, void *arg)
{
    return call_slot(dev, &adc_intf_s::control, kAdcEmpty, cmd, arg);
}
VEXO_API i32 vexo_adc_deinit(adc_dev_s *dev)
{
    return call_slot(dev, &adc_intf_s::deinit, kAdcEmpty);
}

// ---- hardware timer --------------------------------------------------------

VEXO_API i32 vexo_timer_init(timer_dev_s *dev)
{
    return call_slot(dev, &timer_intf_s::init, kTimerEmpty, dev == nullptr ? nullptr : &dev->cfg);
}
VEXO_API i32 vexo_timer_start(timer_dev_s *dev, u32 value)
{
    return call_slot(dev, &timer_intf_s::start, kTimerEmpty, value);
}
VEXO_API i32 vexo_timer_stop(timer_dev_s *dev)
{
    return call_slot(dev, &timer_intf_s::stop, kTimerEmpty);
}
VEXO_API i32 vexo_timer_control(timer_dev_s *dev, u8 cmd, void *arg)
{
    return call_slot(dev, &timer_intf_s::control, kTimerEmpty, cmd, arg);
}
VEXO_API i32 vexo_timer_deinit(timer_dev_s *dev)
{
    return call_slot(dev, &timer_intf_s::deinit, kTimerEmpty);
}

// ---- RTC -------------------------------------------------------------------

VEXO_API i32 vexo_rtc_register(const rtc_intf_s *intf)
{
    if (intf == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // The table is stored before the node is registered, so a first registration cannot expose the
    // object without its table. Only the pointer is kept, so the table must outlive its use. On a
    // later call the store alone takes effect, since registering class 7, port 7 again returns 0
    // without adding a node.
    s_vexo_rtc.ops.store(intf, std::memory_order_release);
    return vexo_driver_register(&s_vexo_rtc.node, DRIVER_CLASS_RTC, 7);
}

VEXO_API i32 vexo_rtc_init(void)
{
    return rtc_call(&rtc_intf_s::init);
}
VEXO_API i32 vexo_rtc_time_get(u32 *time)
{
    return rtc_call(&rtc_intf_s::time_get, time);
}
VEXO_API i32 vexo_rtc_time_set(u32 time)
{
    return rtc_call(&rtc_intf_s::time_set, time);
}
VEXO_API i32 vexo_rtc_control(u8 cmd, void *arg)
{
    return rtc_call(&rtc_intf_s::control, cmd, arg);
}
VEXO_API i32 vexo_rtc_deinit(void)
{
    // Only the driver's slot runs; the table stays stored, so later RTC calls still reach the
    // driver.
    return rtc_call(&rtc_intf_s::deinit);
}

}  // extern "C"
