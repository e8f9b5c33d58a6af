// I2C wrappers over an object's ops table (hardware or software master).
#include "driver_call.h"
#include "vexo_i2c.h"

namespace
{

using vexo::drv::call_slot;

constexpr i32 kEmptySlot = OPRT_COM_ERROR;

// Checks what the driver would dereference. NULL msgs passes only with num 0, and a NULL buf only
// in a message of length 0.
bool messages_valid(const i2c_msg_s *msgs, u8 num)
{
    if (num == 0) {
        return true;
    }
    if (msgs == nullptr) {
        return false;
    }
    for (u8 i = 0; i < num; ++i) {
        if (msgs[i].buf == nullptr && msgs[i].len > 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" {

VEXO_API i32 vexo_i2c_init(i2c_dev_s *dev)
{
    // The argument is evaluated before call_slot tests dev, so the NULL case has to be handled
    // here too.
    return call_slot(dev, &i2c_intf_s::init, kEmptySlot, dev == nullptr ? nullptr : &dev->cfg);
}

VEXO_API i32 vexo_i2c_xfer(i2c_dev_s *dev, i2c_msg_s *msgs, u8 num)
{
    // Messages are checked first, so a bad list returns -2 even when the xfer slot is empty, which
    // otherwise gives -1.
    if (!messages_valid(msgs, num)) {
        return OPRT_INVALID_PARM;
    }
    return call_slot(dev, &i2c_intf_s::xfer, kEmptySlot, msgs, num);
}

VEXO_API i32 vexo_i2c_control(i2c_dev_s *dev, u8 cmd, void *arg)
{
    return call_slot(dev, &i2c_intf_s::control, kEmptySlot, cmd, arg);
}

VEXO_API i32 vexo_i2c_deinit(i2c_dev_s *dev)
{
    return call_slot(dev, &i2c_intf_s::deinit, kEmptySlot);
}

VEXO_API i32 vexo_i2c_master_send(i2c_dev_s *dev, u16 addr, u16 flags, const u8 *data, u16 len)
{
    // A write message only reads its buffer.
    i2c_msg_s msg{addr, flags, len, const_cast<u8 *>(data)};
    return vexo_i2c_xfer(dev, &msg, 1);
}

VEXO_API i32 vexo_i2c_master_recv(i2c_dev_s *dev, u16 addr, u16 flags, u8 *buf, u16 len)
{
    // The read flag is added here, so callers need not pass it. The message is a local copy, so a
    // driver that advances buf or len does not change the caller's variables.
    i2c_msg_s msg{addr, static_cast<u16>(flags | I2C_FLAG_RD), len, buf};
    return vexo_i2c_xfer(dev, &msg, 1);
}

}  // extern "C"
