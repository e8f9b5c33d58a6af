// The driver registry, the pin wrappers and the GPIO mode codes.
#include <gtest/gtest.h>

#include <vector>

#include "pin_sim.h"
#include "vexo_hal.h"
#include "vexo_pin.h"

namespace
{

using vexo_test::PinCall;
using vexo_test::PinSim;

// Classes 200 and up are never used by the library, so these tests do not
// meet the objects of other tests in the same process.
TEST(DriverRegistry, FirstObjectOfAKeyStays)
{
    // Static, because the registry links the nodes themselves and keeps pointing at them after the
    // test returns.
    static driver_node_s first{};
    static driver_node_s second{};
    EXPECT_EQ(vexo_driver_register(&first, 200, 1), 0);
    // A second object under the same key also gets 0, so success does not mean that a lookup will
    // return it.
    EXPECT_EQ(vexo_driver_register(&second, 200, 1), 0);
    EXPECT_EQ(vexo_driver_find(200, 1), &first);
    // Registration writes the key into the node, which started out zeroed.
    EXPECT_EQ(first.cls, 200);
    EXPECT_EQ(first.port, 1);
    EXPECT_EQ(vexo_driver_find(200, 2), nullptr);
    EXPECT_EQ(vexo_driver_find(201, 1), nullptr);
}

TEST(DriverRegistry, RefusesNullAndANodeAlreadyLinked)
{
    static driver_node_s node{};
    static driver_node_s other{};
    EXPECT_EQ(vexo_driver_register(nullptr, 202, 1), -2);
    ASSERT_EQ(vexo_driver_register(&node, 202, 1), 0);
    // With another node registered later, the refusal below cannot rest on a check of the latest
    // entry alone.
    ASSERT_EQ(vexo_driver_register(&other, 202, 3), 0);
    // Linking the node again would turn the list into a cycle.
    EXPECT_EQ(vexo_driver_register(&node, 202, 2), -2);
    // The refused call must not have rewritten the key: port 2 stays unknown and the node is still
    // found under port 1.
    EXPECT_EQ(vexo_driver_find(202, 2), nullptr);
    EXPECT_EQ(vexo_driver_find(202, 1), &node);
    EXPECT_EQ(vexo_driver_find(202, 3), &other);
}

TEST(PinDriver, CallsBeforeRegistrationAreRefused)
{
    // Registrations outlive the test that made them, so these refusals can only be seen while no
    // pin driver exists. Skipping keeps the result independent of test order.
    if (vexo_driver_find(DRIVER_CLASS_PIN, 1) != nullptr) {
        GTEST_SKIP() << "a pin driver is already registered in this process";
    }
    EXPECT_EQ(vexo_pin_init(1, 0x0204), -2);
    EXPECT_EQ(vexo_pin_write(1, 1), -2);
    EXPECT_EQ(vexo_pin_read(1), -2);
    EXPECT_EQ(vexo_pin_control(1, 3, nullptr), -2);
    EXPECT_EQ(vexo_gpio_write(1, 1), -2);
}

TEST(PinDriver, RegistrationAndPartialTables)
{
    EXPECT_EQ(vexo_pin_register(nullptr), -2);

    // No control slot: control and the interrupt calls answer 0.
    static const pin_intf_s no_control = {[](u32, u32) { return 0; }, [](u32, u32) { return 0; },
                                          [](u32) { return 1; }, nullptr, nullptr};
    ASSERT_EQ(vexo_pin_register(&no_control), 0);
    EXPECT_NE(vexo_driver_find(DRIVER_CLASS_PIN, 1), nullptr);
    EXPECT_EQ(vexo_pin_control(3, 9, nullptr), 0);
    EXPECT_EQ(vexo_pin_irq_enable(3), 0);
    EXPECT_EQ(vexo_gpio_read(3), 1);

    // Empty slots that have no fallback are refused, not called.
    static const pin_intf_s hollow = {};
    // A new table replaces the one before, unlike a second object in the registry: reading pin 3
    // gave 1 above and gives -2 from here on.
    ASSERT_EQ(vexo_pin_register(&hollow), 0);
    EXPECT_EQ(vexo_pin_init(3, 0x0204), -2);
    EXPECT_EQ(vexo_pin_write(3, 1), -2);
    EXPECT_EQ(vexo_pin_read(3), -2);
    // Type 0 is a valid mode, so this -2 comes from the empty init slot and not from the argument
    // check, which answers -4.
    EXPECT_EQ(vexo_gpio_mode_set(3, 0), -2);
}

class Gpio : public ::testing::Test
{
   protected:
    // The tests above leave their own tables registered, so each Gpio test installs the simulator
    // again.
    void SetUp() override { sim_ = &PinSim::install(); }
    PinSim *sim_ = nullptr;
};

enum class GpioOp { kInOut, kMode, kSelect, kIrq };

// One call and what it must cause. A refused argument pairs result -4 with code 0, meaning the
// driver must not be reached at all.
struct GpioCase {
    GpioOp op;
    u32 a;  // direction (1 input), type or trigger type
    u32 b;  // selector
    i32 result;
    u32 code;  // mode code the pin driver receives; 0 when it is not called
};

// The codes follow no steady step: mode type 2 is refused between the valid 1 and 3, and trigger
// types 4 and 5 give 0x02AC and 0x028C, in falling order. The 0xFFFFFFFF row checks a type far
// outside the range.
constexpr GpioCase kGpioCases[] = {
    {GpioOp::kInOut, 1, 0, 0, 0x0204},     {GpioOp::kInOut, 0, 0, 0, 0x0610},
    {GpioOp::kMode, 0, 0, 0, 0x0200},      {GpioOp::kMode, 1, 0, 0, 0x0400},
    {GpioOp::kMode, 3, 0, 0, 0x0014},      {GpioOp::kMode, 4, 0, 0, 0x0008},
    {GpioOp::kMode, 2, 0, -4, 0},          {GpioOp::kMode, 5, 0, -4, 0},
    {GpioOp::kMode, 0xFFFFFFFF, 0, -4, 0}, {GpioOp::kSelect, 1, 0, 0, 0x0204},
    {GpioOp::kSelect, 1, 1, 0, 0x0404},    {GpioOp::kSelect, 0, 0, 0, 0x0212},
    {GpioOp::kSelect, 0, 1, 0, 0x0411},    {GpioOp::kIrq, 1, 0, 0, 0x022C},
    {GpioOp::kIrq, 2, 0, 0, 0x024C},       {GpioOp::kIrq, 3, 0, 0, 0x026C},
    {GpioOp::kIrq, 4, 0, 0, 0x02AC},       {GpioOp::kIrq, 5, 0, 0, 0x028C},
    {GpioOp::kIrq, 0, 0, -4, 0},           {GpioOp::kIrq, 6, 0, -4, 0},
};

// The test never calls this; only its address is compared, to show that the callback reaches the
// driver unchanged.
void irq_cb(void *) {}

TEST_F(Gpio, ModeCodeTable)
{
    int marker = 0;
    for (const GpioCase &c : kGpioCases) {
        // Installed anew for each row, since the check for exactly one call needs a recording
        // without the calls of earlier rows.
        sim_ = &PinSim::install();
        constexpr u32 kPin = 12;
        i32 rc = 0;
        switch (c.op) {
            case GpioOp::kInOut:
                rc = vexo_gpio_inout_set(kPin, c.a != 0);
                break;
            case GpioOp::kMode:
                rc = vexo_gpio_mode_set(kPin, c.a);
                break;
            case GpioOp::kSelect:
                rc = vexo_gpio_inout_set_select(kPin, c.a != 0, c.b != 0);
                break;
            case GpioOp::kIrq:
                rc = vexo_gpio_irq_init(kPin, irq_cb, c.a, &marker);
                break;
        }
        SCOPED_TRACE(::testing::Message() << "op " << static_cast<int>(c.op) << " a=" << c.a << " b=" << c.b);
        EXPECT_EQ(rc, c.result);
        const std::vector<PinCall> calls = sim_->calls_off_bus();
        if (c.code == 0) {
            EXPECT_TRUE(calls.empty());
            // Nothing was recorded for a refused argument, so there is no first call to inspect.
            continue;
        }
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].pin, kPin);
        if (c.op == GpioOp::kIrq) {
            // Interrupt setup travels through the control slot as a command, with mode, callback
            // and argument in one structure, while the other three operations end in the init
            // slot.
            EXPECT_EQ(calls[0].kind, PinCall::kControl);
            EXPECT_EQ(calls[0].value, static_cast<u32>(PIN_CMD_IRQ_INIT));
            EXPECT_EQ(calls[0].irq.mode, c.code);
            EXPECT_EQ(calls[0].irq.cb, &irq_cb);
            EXPECT_EQ(calls[0].irq.arg, &marker);
        } else {
            EXPECT_EQ(calls[0].kind, PinCall::kInit);
            EXPECT_EQ(calls[0].value, c.code);
        }
    }
}

TEST_F(Gpio, WriteReadAndInterruptSwitches)
{
    EXPECT_EQ(vexo_gpio_write(9, 5), 0);
    EXPECT_EQ(vexo_gpio_write(9, 0), 0);
    sim_->set_input(10, 1);
    EXPECT_EQ(vexo_gpio_read(10), 1);
    EXPECT_EQ(vexo_pin_irq_enable(11), 0);
    EXPECT_EQ(vexo_pin_irq_disable(11), 0);

    const std::vector<PinCall> calls = sim_->calls_off_bus();
    // Two writes, one read and two interrupt switches, in call order. The assertion is fatal
    // because the indexing below needs all five entries.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].kind, PinCall::kWrite);
    EXPECT_EQ(calls[0].value, 1u);  // any non-zero level writes 1
    EXPECT_EQ(calls[1].value, 0u);
    EXPECT_EQ(calls[2].kind, PinCall::kRead);
    EXPECT_EQ(calls[3].kind, PinCall::kControl);
    EXPECT_EQ(calls[3].value, static_cast<u32>(PIN_CMD_IRQ_ENABLE));
    EXPECT_EQ(calls[4].value, static_cast<u32>(PIN_CMD_IRQ_DISABLE));
}

}  // namespace
