// The pin driver object and the GPIO layer over it. The GPIO functions only
// choose mode codes; what a code means is the host pin driver's business.
#include <atomic>

#include "vexo_pin.h"

namespace
{

struct vexo_pin_s {
    // Registration hands out the address of this member, not of the whole object.
    driver_node_s node;
    // The release store in vexo_pin_register pairs with the acquire load in pin_ops, so a thread
    // that sees the pointer also sees the table contents written before registration.
    std::atomic<const pin_intf_s *> ops;
};

// Until a driver registers, ops is null and the pin calls return OPRT_INVALID_PARM.
vexo_pin_s s_vexo_pin{{nullptr, 0, 0}, {nullptr}};

constexpr i32 kBadType = -4;

// Codes by vexo_gpio_mode_set type; 0 marks a type without a code.
constexpr u32 kModeCodes[] = {0x0200, 0x0400, 0, 0x0014, 0x0008};
// Codes by vexo_gpio_irq_init trigger type; type 0 has none.
constexpr u32 kIrqCodes[] = {0, 0x022C, 0x024C, 0x026C, 0x02AC, 0x028C};

constexpr u32 kInputBit = 0x0004;
constexpr u32 kOutputBit = 0x0010;

// Callers load the pointer once and keep it, so the null check and the call use the same table
// even if another is registered in between.
const pin_intf_s *pin_ops()
{
    return s_vexo_pin.ops.load(std::memory_order_acquire);
}

}  // namespace

extern "C" {

VEXO_API i32 vexo_pin_register(const pin_intf_s *intf)
{
    if (intf == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // Published before the node is registered, so code that finds the node also finds a table.
    s_vexo_pin.ops.store(intf, std::memory_order_release);
    return vexo_driver_register(&s_vexo_pin.node, DRIVER_CLASS_PIN, 1);
}

VEXO_API i32 vexo_pin_init(u32 pin, u32 mode)
{
    const pin_intf_s *ops = pin_ops();
    if (ops == nullptr || ops->init == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return ops->init(pin, mode);
}

VEXO_API i32 vexo_pin_write(u32 pin, u32 level)
{
    const pin_intf_s *ops = pin_ops();
    if (ops == nullptr || ops->write == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return ops->write(pin, level);
}

VEXO_API i32 vexo_pin_read(u32 pin)
{
    const pin_intf_s *ops = pin_ops();
    if (ops == nullptr || ops->read == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return ops->read(pin);
}

VEXO_API i32 vexo_pin_control(u32 pin, u8 cmd, void *arg)
{
    const pin_intf_s *ops = pin_ops();
    if (ops == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // A missing control slot counts as success, unlike a missing init, write or read, so the
    // interrupt calls below then return OPRT_OK without doing anything.
    return ops->control == nullptr ? OPRT_OK : ops->control(pin, cmd, arg);
}

VEXO_API i32 vexo_pin_irq_init(u32 pin, u32 mode, pin_irq_cb cb, void *arg)
{
    // This lives on the stack, so the driver must copy what it needs before control returns.
    pin_irq_s irq{mode, cb, arg};
    return vexo_pin_control(pin, PIN_CMD_IRQ_INIT, &irq);
}

VEXO_API i32 vexo_pin_irq_enable(u32 pin)
{
    return vexo_pin_control(pin, PIN_CMD_IRQ_ENABLE, nullptr);
}

VEXO_API i32 vexo_pin_irq_disable(u32 pin)
{
    return vexo_pin_control(pin, PIN_CMD_IRQ_DISABLE, nullptr);
}

VEXO_API i32 vexo_gpio_inout_set(u32 pin, bool input)
{
    return vexo_pin_init(pin, input ? GPIO_MODE_INPUT : GPIO_MODE_OUTPUT);
}

VEXO_API i32 vexo_gpio_mode_set(u32 pin, u32 type)
{
    // The range test comes first to keep the index inside the table. Type 3 gives 0x0014, while
    // type 2 (code 0) and type 5 (past the end) give kBadType.
    if (type >= sizeof(kModeCodes) / sizeof(kModeCodes[0]) || kModeCodes[type] == 0) {
        return kBadType;
    }
    return vexo_pin_init(pin, kModeCodes[type]);
}

VEXO_API i32 vexo_gpio_inout_set_select(u32 pin, bool input, bool selector)
{
    // Input gives 0x0204, or 0x0404 with selector; output gives 0x0212, or 0x0411 with selector.
    const u32 mode =
        input ? (kInputBit | (selector ? 0x0400u : 0x0200u)) : (kOutputBit | (selector ? 0x0401u : 0x0202u));
    return vexo_pin_init(pin, mode);
}

VEXO_API i32 vexo_gpio_read(u32 pin)
{
    return vexo_pin_read(pin);
}

VEXO_API i32 vexo_gpio_write(u32 pin, u32 level)
{
    // Any nonzero level becomes 1, so 8 is written as 1; vexo_pin_write itself passes the level
    // through unchanged.
    return vexo_pin_write(pin, level != 0 ? 1 : 0);
}

VEXO_API i32 vexo_gpio_irq_init(u32 pin, pin_irq_cb cb, u32 type, void *arg)
{
    if (type >= sizeof(kIrqCodes) / sizeof(kIrqCodes[0]) || kIrqCodes[type] == 0) {
        return kBadType;
    }
    return vexo_pin_irq_init(pin, kIrqCodes[type], cb, arg);
}

}  // extern "C"
