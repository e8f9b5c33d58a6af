/*
 * Plays a serial port in memory, with the test on one side and the driver slots on the other.
 * Injected bytes go into a FIFO and the installed handler is called on the injecting thread, from
 * which the library may read them back one at a time; written bytes collect in a string that tests
 * can wait on. One mutex guards the FIFO, the records and the handler, and is released before the
 * handler is called.
 */
#include "fake_uart.h"

#include <string.h>

namespace vexo_test
{

const uart_intf_s FakeUart::kOps = {op_init, op_read_byte, op_write_byte, op_control, op_deinit};

FakeUart::FakeUart(u8 port)
{
    memset(&obj_.dev, 0, sizeof(obj_.dev));
    obj_.dev.node.port = port;
    obj_.dev.ops = &kOps;
    // The slots receive only the device pointer, so this back pointer is how they find their
    // object.
    obj_.self = this;
}

FakeUart *FakeUart::of(uart_dev_s *dev)
{
    // The cast works because dev is the first member of Obj and so shares its address; it must
    // stay first.
    return reinterpret_cast<Obj *>(dev)->self;
}

void FakeUart::register_driver()
{
    vexo_driver_register(&obj_.dev.node, DRIVER_CLASS_UART, obj_.dev.node.port);
}

void FakeUart::inject(const std::string &bytes)
{
    uart_isr_cb isr = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu_);
        fifo_.insert(fifo_.end(), bytes.begin(), bytes.end());
        // The handler is picked under the lock but called after it is released: op_read_byte takes
        // the same non-recursive mutex, so a handler that reads would deadlock otherwise. With
        // interrupts disabled the bytes just stay queued.
        isr = irq_enabled_ ? isr_ : nullptr;
    }
    if (isr == nullptr) {
        return;
    }
    if (multi_byte.load()) {
        isr(dev(), UART_EVENT_RX);
        return;
    }
    // Three bytes give three events, even if the first handler call already drained the FIFO;
    // later reads then return -1.
    for (size_t i = 0; i < bytes.size(); ++i) {
        isr(dev(), UART_EVENT_RX);
    }
}

void FakeUart::raise(u32 event)
{
    uart_isr_cb isr = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu_);
        isr = irq_enabled_ ? isr_ : nullptr;
    }
    if (isr != nullptr) {
        isr(dev(), event);
    }
}

size_t FakeUart::fifo_size() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return fifo_.size();
}

std::string FakeUart::sent() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
}

void FakeUart::clear_sent()
{
    std::lock_guard<std::mutex> lock(mu_);
    sent_.clear();
}

bool FakeUart::wait_sent(size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mu_);
    // The size is checked before waiting, so bytes already sent count and no wake-up is missed.
    return sent_cv_.wait_for(lock, timeout, [&] { return sent_.size() >= n; });
}

i32 FakeUart::init_calls() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return init_calls_;
}

i32 FakeUart::deinit_calls() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return deinit_calls_;
}

std::vector<u8> FakeUart::control_cmds() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return control_cmds_;
}

bool FakeUart::irq_enabled() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return irq_enabled_;
}

void FakeUart::clear_records()
{
    // Leaves the FIFO, the sent bytes and the installed handler alone.
    std::lock_guard<std::mutex> lock(mu_);
    init_calls_ = 0;
    deinit_calls_ = 0;
    control_cmds_.clear();
}

i32 FakeUart::op_init(uart_dev_s *dev, uart_cfg_s * /*cfg*/)
{
    FakeUart *self = of(dev);
    std::lock_guard<std::mutex> lock(self->mu_);
    ++self->init_calls_;
    return self->init_result.load();
}

i32 FakeUart::op_read_byte(uart_dev_s *dev, u8 *byte)
{
    FakeUart *self = of(dev);
    std::lock_guard<std::mutex> lock(self->mu_);
    if (self->fifo_.empty()) {
        return -1;
    }
    *byte = self->fifo_.front();
    self->fifo_.pop_front();
    return 0;
}

i32 FakeUart::op_write_byte(uart_dev_s *dev, u8 byte)
{
    FakeUart *self = of(dev);
    {
        std::lock_guard<std::mutex> lock(self->mu_);
        // With a budget of 2, two bytes are accepted and the third returns -1 without being
        // captured. A negative budget is never decremented.
        i32 budget = self->write_budget.load();
        if (budget == 0) {
            return -1;
        }
        if (budget > 0) {
            self->write_budget.store(budget - 1);
        }
        self->sent_.push_back(static_cast<char>(byte));
    }
    self->sent_cv_.notify_all();
    return 0;
}

i32 FakeUart::op_control(uart_dev_s *dev, u8 cmd, void *arg)
{
    FakeUart *self = of(dev);
    std::lock_guard<std::mutex> lock(self->mu_);
    // Recorded before the failure check, so a refused command is listed but changes no state. The
    // default of -1 matches no command, as cmd is unsigned.
    self->control_cmds_.push_back(cmd);
    if (static_cast<i32>(cmd) == self->failing_control.load()) {
        return -1;
    }
    switch (cmd) {
        case UART_CMD_RX_IRQ_ENABLE:
            self->irq_enabled_ = true;
            break;
        case UART_CMD_RX_IRQ_DISABLE:
            self->irq_enabled_ = false;
            break;
        case UART_CMD_SET_ISR:
            self->isr_ = reinterpret_cast<uart_isr_cb>(arg);
            break;
        case UART_CMD_MULTI_BYTE_IRQ:
            // The output is written only to answer yes; otherwise the caller's own initial value
            // stands.
            if (self->multi_byte.load()) {
                *static_cast<u8 *>(arg) = 1;
            }
            break;
        default:
            break;
    }
    return 0;
}

i32 FakeUart::op_deinit(uart_dev_s *dev)
{
    FakeUart *self = of(dev);
    std::lock_guard<std::mutex> lock(self->mu_);
    ++self->deinit_calls_;
    // Dropping the handler means a later inject only queues bytes until the handler is set and
    // interrupts are enabled again.
    self->irq_enabled_ = false;
    self->isr_ = nullptr;
    return 0;
}

}  // namespace vexo_test
