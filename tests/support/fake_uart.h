// A UART driver object for tests. The test plays the hardware: bytes it
// injects wait in a receive FIFO and are handed to the library through the
// receive interrupt handler the library installed, exactly as a driver's
// interrupt would; every byte the library sends is captured.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "vexo_uart.h"

namespace vexo_test
{

class FakeUart
{
   public:
    explicit FakeUart(u8 port);
    FakeUart(const FakeUart &) = delete;
    FakeUart &operator=(const FakeUart &) = delete;

    uart_dev_s *dev() { return &obj_.dev; }
    // Registers the object as class 2 under its port; it must then outlive
    // every lookup (keep registered fakes in static storage).
    void register_driver();

    // Hardware side. inject() queues the bytes and, while receive interrupts
    // are enabled, raises event 2: once when the driver says one interrupt
    // may deliver several bytes, else once per byte.
    void inject(const std::string &bytes);
    void raise(u32 event);
    size_t fifo_size() const;

    std::string sent() const;
    void clear_sent();
    // Waits until at least n bytes were sent since the last clear; false at
    // the deadline.
    bool wait_sent(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Knobs.
    std::atomic<bool> multi_byte{false};  // answer to control 7
    std::atomic<i32> init_result{0};
    std::atomic<i32> failing_control{-1};  // this control command fails
    std::atomic<i32> write_budget{-1};     // bytes accepted before writes fail; -1 unlimited

    // Records.
    i32 init_calls() const;
    i32 deinit_calls() const;
    std::vector<u8> control_cmds() const;
    bool irq_enabled() const;
    void clear_records();

   private:
    struct Obj {
        uart_dev_s dev;  // first: the library hands this back to the slots
        FakeUart *self;
    };
    static FakeUart *of(uart_dev_s *dev);
    static i32 op_init(uart_dev_s *dev, uart_cfg_s *cfg);
    static i32 op_read_byte(uart_dev_s *dev, u8 *byte);
    static i32 op_write_byte(uart_dev_s *dev, u8 byte);
    static i32 op_control(uart_dev_s *dev, u8 cmd, void *arg);
    static i32 op_deinit(uart_dev_s *dev);
    static const uart_intf_s kOps;

    Obj obj_;
    mutable std::mutex mu_;
    mutable std::condition_variable sent_cv_;
    std::deque<u8> fifo_;
    std::string sent_;
    uart_isr_cb isr_ = nullptr;
    bool irq_enabled_ = false;
    i32 init_calls_ = 0;
    i32 deinit_calls_ = 0;
    std::vector<u8> control_cmds_;
};

}  // namespace vexo_test
