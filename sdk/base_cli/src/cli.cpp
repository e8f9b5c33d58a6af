// Console start-up and its thread: one context per process, a UART in
// blocking interrupt-receive mode, and a thread that feeds every received
// byte to the line editor, forever.
#include <string.h>

#include <atomic>

#include "cli_cmd_table.h"
#include "cli_editor.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "vexo_hal.h"

namespace vexo::cli
{
namespace
{

constexpr u16 kRingSize = 256;
constexpr u32 kBaud = 115200;
constexpr u32 kDataBits = 8;
constexpr u32 kStopBits = 1;
constexpr u32 kParityNone = 0;
constexpr u32 kStackSize = 2048;
constexpr u32 kPriority = 2;
constexpr u32 kReadRetryMs = 100;
constexpr char kThreadName[] = "cli";

std::atomic<cli_handle_s *> s_cli_handle{nullptr};

i32 cli_hello(i32 /*argc*/, char * /*argv*/[])
{
    cli_handle_s *h = s_cli_handle.load();
    if (h != nullptr) {
        cli_print_string(h, "helo world");
    }
    return 0;
}

constexpr cli_cmd_s s_cli_cmd[] = {{"hello", "print helo world", cli_hello}};

void cli_task(cli_handle_s *h)
{
    cli_editor_start(h);
    for (;;) {
        u8 byte = 0;
        const i32 got = vexo_uart_read(h->uart, &byte, 1);
        if (got == 1) {
            cli_editor_feed(h, byte);
        } else if (got < 0) {
            // The UART was taken away under the console; do not spin.
            vexo_hal_system_sleep(kReadRetryMs);
        }
    }
}

void cli_thread_entry(void *arg) { cli_task(static_cast<cli_handle_s *>(arg)); }

i32 cli_start_failed(cli_handle_s *h)
{
    s_cli_handle.store(nullptr);
    Free(h);
    return OPRT_COM_ERROR;
}

}  // namespace
}  // namespace vexo::cli

extern "C" {

VEXO_API i32 vexo_cli_init_with_uart(u8 port)
{
    using namespace vexo::cli;
    if (s_cli_handle.load() != nullptr) {
        return OPRT_OK;
    }
    auto *h = static_cast<cli_handle_s *>(Malloc(sizeof(cli_handle_s)));
    if (h == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    memset(h, 0, sizeof(*h));
    auto *uart = reinterpret_cast<uart_dev_s *>(vexo_driver_find(DRIVER_CLASS_UART, port));
    if (uart == nullptr) {
        PR_ERR("vexo cli find uart failed");
        return cli_start_failed(h);
    }
    uart->cfg.flags = UART_FLAG_INT_RX;
    uart->cfg.ring_size = kRingSize;
    uart->cfg.baud = kBaud;
    uart->cfg.data_bits = kDataBits;
    uart->cfg.stop_bits = kStopBits;
    uart->cfg.parity = kParityNone;
    if (vexo_uart_init(uart) != 0) {
        PR_ERR("uart init failed");
        // A ring left attached by a late failure would leak on the next try.
        if (uart->ring != nullptr) {
            vexo_uart_deinit(uart);
        }
        return cli_start_failed(h);
    }
    h->uart = uart;
    vexo_cli_cmd_register(s_cli_cmd, 1);
    s_cli_handle.store(h);
    const thrd_param_s param = {kStackSize, kPriority, kThreadName};
    const i32 rc = CreateAndStart(&h->thread, nullptr, nullptr, cli_thread_entry, h, &param);
    if (rc != 0) {
        PR_ERR("vexo cli create thread failed %d", rc);
        vexo_uart_deinit(uart);
        return cli_start_failed(h);
    }
    return OPRT_OK;
}

VEXO_API i32 vexo_cli_init(void)
{
    return vexo_cli_init_with_uart(0);
}

}  // extern "C"
