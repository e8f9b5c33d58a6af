// The process-wide console set-up every test of this suite shares: a fixed
// set of command tables (static slots and heap nodes), the failed starts, and
// the console started on a fake UART of port 0. Command tables cannot be
// removed, so every test sees exactly this set whatever runs first.
#pragma once

#include <string>
#include <vector>

#include "fake_uart.h"
#include "vexo_uart.h"

namespace console_test
{

// What the console writes after every line: the prompt, and the answer to a
// line that names no command.
inline const std::string kPrompt = "\r\nvexo>";
inline const std::string kNoCommand = "\r\nNo command or file name";

// Where the test commands write ("\r\nargc=N w0|w1|..." for "echo").
void set_command_uart(uart_dev_s *uart);

// The console's UART (port 0).
vexo_test::FakeUart &console_uart();

// Results of the starts the set-up tried before the real one.
struct StartResults {
    int missing_uart = 0;  // no UART object for the port
    int refused_uart = 0;  // the UART driver's init failed
    int late_failure = 0;  // enabling receive interrupts failed
    bool late_ring_released = false;
    int thread_failure = 0;  // the platform refused the thread
    bool thread_uart_released = false;
    int started = 0;
    // Log lines of the failed starts, in order.
    std::vector<std::string> logs;
};
const StartResults &start_results();

// The listing rows in search order, as the console prints them.
std::string listing_rows();

// The name of the one command too long for the line (120 characters).
std::string long_name();

}  // namespace console_test
