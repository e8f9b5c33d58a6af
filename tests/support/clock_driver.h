// Moves the test tick on by itself while a library thread waits out its
// time-outs (a sender's retries, a call's deadline), so such a test neither
// sleeps for real time nor has to know each wait.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "fake_clock.h"

namespace vexo_test
{

class ClockDriver
{
   public:
    ClockDriver()
        : t_([this] {
              while (!stop_) {
                  fake_clock_advance(250);
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          })
    {
    }
    ~ClockDriver()
    {
        stop_ = true;
        t_.join();
    }
    ClockDriver(const ClockDriver &) = delete;
    ClockDriver &operator=(const ClockDriver &) = delete;

   private:
    std::atomic<bool> stop_{false};
    std::thread t_;
};

}  // namespace vexo_test
