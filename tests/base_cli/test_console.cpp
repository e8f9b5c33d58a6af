// The console started on its own thread over a fake UART: start-up results
// and a typed session compared byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console_env.h"
#include "vexo_cli.h"

namespace
{

using console_test::kNoCommand;
using console_test::kPrompt;

TEST(ConsoleStart, FailedStartsLeaveNothingBehind)
{
    const console_test::StartResults &r = console_test::start_results();
    EXPECT_EQ(r.missing_uart, -1);
    EXPECT_EQ(r.refused_uart, -1);
    EXPECT_EQ(r.late_failure, -1);
    EXPECT_TRUE(r.late_ring_released);
    EXPECT_EQ(r.thread_failure, -1);
    EXPECT_TRUE(r.thread_uart_released);
    EXPECT_EQ(r.started, 0);

    // The console logs one error line per failure, without a module name.
    std::vector<std::string> console_lines;
    for (const std::string &line : r.logs) {
        if (line.find("][cli.cpp:") != std::string::npos) {
            console_lines.push_back(line);
        }
    }
    // In the order of the set-up: no UART on port 9, init refused on port 8, receive interrupts
    // refused on port 6, thread refused on port 5. The second and third failures log the same
    // text.
    const char *const texts[] = {"vexo cli find uart failed", "uart init failed", "uart init failed",
                                 "vexo cli create thread failed -274"};
    // Asserted, because the loop below indexes texts by this count.
    ASSERT_EQ(console_lines.size(), 4u) << ::testing::PrintToString(r.logs);
    for (size_t i = 0; i < console_lines.size(); ++i) {
        const std::string &line = console_lines[i];
        EXPECT_NE(line.find(" VEXO Err][cli.cpp:"), std::string::npos) << line;
        // Only the marker and the end of the line are compared, so the source line number may
        // change. The size check keeps the subtraction for substr from wrapping.
        const std::string tail = std::string("] ") + texts[i] + "\r\n";
        ASSERT_GE(line.size(), tail.size()) << line;
        EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
    }
}

TEST(ConsoleStart, SecondStartChangesNothing)
{
    vexo_test::FakeUart &uart = console_test::console_uart();
    const i32 inits = uart.init_calls();
    // Port 6 failed to start in the set-up, so a 0 here shows that the call returned without
    // trying it. The unchanged init count shows the same for port 0.
    EXPECT_EQ(vexo_cli_init_with_uart(6), 0);
    EXPECT_EQ(vexo_cli_init(), 0);
    EXPECT_EQ(uart.init_calls(), inits);
    EXPECT_EQ(uart.dev()->cfg.baud, 115200u);
    EXPECT_EQ(uart.dev()->cfg.ring_size, 256);
    EXPECT_EQ(uart.dev()->cfg.flags, 0x0001);
    EXPECT_EQ(uart.dev()->cfg.data_bits, 8u);
    EXPECT_EQ(uart.dev()->cfg.stop_bits, 1u);
}

TEST(ConsoleStart, RegistrationRefusesEmptyTables)
{
    const cli_cmd_s row = {"x", "y", nullptr};
    EXPECT_EQ(vexo_cli_cmd_register(nullptr, 1), -2);
    // The row itself is valid here, so the count of 0 alone causes the refusal.
    EXPECT_EQ(vexo_cli_cmd_register(&row, 0), -2);
}

// Concurrency: keys arrive through the UART's receive interrupt and the
// console thread answers on the same UART.
TEST(ConsoleSession, TranscriptMatchesByteForByte)
{
    vexo_test::FakeUart &uart = console_test::console_uart();
    console_test::set_command_uart(uart.dev());
    uart.clear_sent();
    // "cmd" and 17 spaces fill the same 20 columns as the name in a listing row.
    const std::string title = "\r\ncmd" + std::string(17, ' ') + "\thelp\r\n" + std::string(40, '-');

    const std::string keys = std::string("hel\t") +  // "hello" is registered twice: a listing
                             "lo\r" +                // run it
                             "xyz\r" +               // unknown command
                             "\x1b[A" +              // recall "xyz"
                             "\b" +                  // "xy"
                             "\x1b[D" + "Q" +        // "xQy"
                             "\r" +                  //
                             "ec\t one  two\r" +     // complete, then arguments
                             "\t";                   // list everything
    const std::string hello_row = "\r\nhello" + std::string(15, ' ') + "\tprint helo world";
    // "hel" matches two rows, so Tab lists them and prints the line again; "ec" matches one, so
    // Tab completes it. Up on an empty line wipes the five characters of the prompt and prints it
    // again with "xyz". Q typed before the y is printed together with it, then the cursor steps
    // back. The double space makes no empty argument, hence argc=3.
    const std::string expected = "hel" + title + hello_row + hello_row + kPrompt + "hel" +  //
                                 "lo" + "\r\nhelo world" + kPrompt +                        //
                                 "xyz" + kNoCommand + kPrompt +                             //
                                 "\r" + std::string(5, ' ') + "\r" + "vexo>" + "xyz" +      //
                                 "\b \b" +                                                  //
                                 "\b" + "Qy\b" +                                            //
                                 kNoCommand + kPrompt +                                     //
                                 "ec" + kPrompt + "echo" + " one  two" + "\r\nargc=3 echo|one|two" + kPrompt +
                                 title + console_test::listing_rows() + kPrompt;
    uart.inject(keys);
    // The console thread answers in its own time, so the test waits for the expected number of
    // bytes before it compares them.
    ASSERT_TRUE(uart.wait_sent(expected.size())) << uart.sent();
    EXPECT_EQ(uart.sent(), expected);
}

}  // namespace
