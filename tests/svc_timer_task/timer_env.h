// The timer services' bench: the cloud API fixture (stand-in over plain
// HTTP, gateway record matching it), activated and connected, on the test
// tick (timer messages expire only when a test moves it), the clock set
// from the "cloud", and log lines to see what fired.
#pragma once

#include <string>

#include "api_env.h"
#include "log_capture.h"
#include "timer_api.h"

namespace timer_test
{

// Monday 2030-01-07 06:59:20 UTC. Ahead of the stand-in's clock: the
// device's clock only moves forward with the cloud's answers.
constexpr u32 kMonday0659 = 1893999560;

std::string stored(const char *key);  // "<none>" when absent
void store(const char *key, const std::string &text, bool with_nul = true);

class TimerBench : public api_test::CloudApiTest
{
   protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Sets the clock as the cloud would.
    void set_clock(u32 posix);
    // Moves the test tick by ms (and the clock with it).
    void advance(u32 ms);
    // The cloud's timer list.
    void cloud(unsigned last_fetch, const std::vector<std::string> &timers);
    int calls(const char *api) const { return count(api); }

    vexo_test::LogCapture log;
};

}  // namespace timer_test
