/*
 * Builds the one console that the whole suite shares. A global test environment, added during
 * static initialisation, runs before the tests: it registers command tables, tries four starts
 * that are meant to fail, then starts the console on port 0 and registers the remaining tables.
 * Results are kept in g_results and the fake UARTs in port_uart, where the accessors find them.
 * The order matters, because it fixes each row's place in the listing.
 */
#include "console_env.h"

#include <gtest/gtest.h>

#include <atomic>

#include "log_capture.h"
#include "runtime_base.h"
#include "vexo_cli.h"
#include "vexo_hal.h"

namespace console_test
{
namespace
{

std::atomic<uart_dev_s *> g_command_uart{nullptr};

// Joins the words with bars to show how the line was split: "echo one two" gives argc=3
// echo|one|two. set_command_uart must have been called before it runs.
i32 cmd_echo(i32 argc, char *argv[])
{
    std::string out = "\r\nargc=" + std::to_string(argc) + " ";
    for (i32 i = 0; i < argc; ++i) {
        out += (i > 0 ? "|" : "") + std::string(argv[i]);
    }
    vexo_uart_write(g_command_uart.load(), reinterpret_cast<const u8 *>(out.data()),
                    static_cast<u16>(out.size()));
    return 0;
}

i32 cmd_noop(i32, char *[])
{
    return 0;
}

const std::string kLongName(120, 'z');

const cli_cmd_s kEcho[] = {{"echo", "print the words", cmd_echo}};
// A row without a name is skipped by lookups and listings.
const cli_cmd_s kSet[] = {{"set_alpha", "alpha setter", cmd_noop},
                          {"set_beta", "beta setter", cmd_noop},
                          {nullptr, "nameless", nullptr}};
// Eight tables of one row, because each registration takes a slot. Echo, set and two hello tables
// leave six of the ten static slots, so pad6, pad7 and kLong go to the heap list.
const cli_cmd_s kPads[8][1] = {
    {{"pad0", "p", cmd_noop}}, {{"pad1", "p", cmd_noop}}, {{"pad2", "p", cmd_noop}},
    {{"pad3", "p", cmd_noop}}, {{"pad4", "p", cmd_noop}}, {{"pad5", "p", cmd_noop}},
    {{"pad6", "p", cmd_noop}}, {{"pad7", "p", cmd_noop}},
};
const cli_cmd_s kLong[] = {{kLongName.c_str(), "too long to type", cmd_noop}};

StartResults g_results;

i32 refuse_thread(os_thread_handle *, const char *, u32, u32, os_thread_entry, void *)
{
    return -9;
}

// Creates and registers a port's UART on first use. Port 9 must not be asked for before the
// missing-UART start, or that start would find one.
vexo_test::FakeUart &port_uart(u8 port)
{
    // Registered objects must outlive every lookup.
    static vexo_test::FakeUart *uarts[10] = {};
    if (uarts[port] == nullptr) {
        uarts[port] = new vexo_test::FakeUart(port);
        uarts[port]->register_driver();
    }
    return *uarts[port];
}

class ConsoleEnvironment : public ::testing::Environment
{
   public:
    void SetUp() override
    {
        vexo_test::start_runtime_base();
        vexo_os_intf_init();
        ASSERT_EQ(vexo_cli_cmd_register(kEcho, 1), 0);
        vexo_test::LogCapture capture;
        ASSERT_EQ(vexo_cli_cmd_register(kSet, 3), 0);

        // The failing starts come first, as a start after a successful one returns 0 and tries
        // nothing.
        g_results.missing_uart = vexo_cli_init_with_uart(9);

        vexo_test::FakeUart &refusing = port_uart(8);
        refusing.init_result = -5;
        g_results.refused_uart = vexo_cli_init_with_uart(8);

        vexo_test::FakeUart &late = port_uart(6);
        // Here init succeeds and a later step fails, so the ring already exists and has to be
        // given back.
        late.failing_control = UART_CMD_RX_IRQ_ENABLE;
        g_results.late_failure = vexo_cli_init_with_uart(6);
        g_results.late_ring_released = late.dev()->ring == nullptr && late.deinit_calls() == 1;

        // The platform refuses the thread: "hello" was already registered.
        auto *linux_threads = static_cast<os_thread_intf_s *>(vexo_os_adapter_get_intf(INTF_THREAD));
        // A copy is changed, so the platform's own table keeps its create function.
        os_thread_intf_s refusing_threads = *linux_threads;
        refusing_threads.create = refuse_thread;
        vexo_os_adapt_reg_intf(INTF_THREAD, &refusing_threads);
        vexo_os_thread_intf_init();
        vexo_test::FakeUart &orphan = port_uart(5);
        g_results.thread_failure = vexo_cli_init_with_uart(5);
        g_results.thread_uart_released = orphan.dev()->ring == nullptr && orphan.deinit_calls() == 1;
        vexo_os_intf_init();
        g_results.logs = capture.lines();

        vexo_test::FakeUart &console = port_uart(0);
        g_results.started = vexo_cli_init();
        ASSERT_EQ(g_results.started, 0);
        ASSERT_TRUE(console.wait_sent(7));  // "\r\nvexo>"
        console.clear_sent();

        // Registered after the start, which puts both hello rows ahead of the pads.
        for (const auto &pad : kPads) {
            ASSERT_EQ(vexo_cli_cmd_register(pad, 1), 0);
        }
        ASSERT_EQ(vexo_cli_cmd_register(kLong, 1), 0);
    }
};

const ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new ConsoleEnvironment);

}  // namespace

void set_command_uart(uart_dev_s *uart)
{
    g_command_uart.store(uart);
}

vexo_test::FakeUart &console_uart()
{
    return port_uart(0);
}

const StartResults &start_results()
{
    return g_results;
}

std::string long_name()
{
    return kLongName;
}

std::string listing_rows()
{
    // Static slots in order (echo, set, hello from the failed start, hello,
    // pad0-pad5), then the heap list from its head (newest first).
    const char *rows[][2] = {
        {"echo", "print the words"},
        {"set_alpha", "alpha setter"},
        {"set_beta", "beta setter"},
        {"hello", "print helo world"},
        {"hello", "print helo world"},
        {"pad0", "p"},
        {"pad1", "p"},
        {"pad2", "p"},
        {"pad3", "p"},
        {"pad4", "p"},
        {"pad5", "p"},
        {"zzzzzzzzzzzzzzzzzzzz", "too long to type"},
        {"pad7", "p"},
        {"pad6", "p"},
    };
    std::string out;
    for (const auto &row : rows) {
        // The column is 20 wide, so pad0 gets 16 spaces. A longer name would wrap the subtraction,
        // so the long command is listed already cut to 20.
        std::string name = row[0];
        out += "\r\n" + name + std::string(20 - name.size(), ' ') + "\t" + row[1];
    }
    return out;
}

}  // namespace console_test
