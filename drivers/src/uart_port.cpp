// The port-indexed UART API: ports 0 to 2 mapped onto the registered class-2
// objects of those ports.
#include "vexo_uart.h"

namespace
{

constexpr u32 kPorts = 3;
// Callers pass data bits as an offset from this base: 3 is stored as 8.
constexpr u32 kDataBitsBase = 5;

uart_dev_s *s_uart_handle[kPorts] = {nullptr, nullptr, nullptr};

}  // namespace

extern "C" {

VEXO_API i32 vx_uart_init(u32 port, u32 baud, u32 data_bits, u32 parity, u32 stop_bits, u32 ring_size,
                          bool non_blocking)
{
    if (port >= kPorts) {
        return OPRT_INVALID_PARM;
    }
    auto *dev = reinterpret_cast<uart_dev_s *>(vexo_driver_find(DRIVER_CLASS_UART, static_cast<u8>(port)));
    // Stored even when null, so a failed lookup leaves the port marked as not open for the other
    // calls.
    s_uart_handle[port] = dev;
    if (dev == nullptr) {
        return OPRT_COM_ERROR;
    }
    dev->cfg.baud = baud;
    dev->cfg.data_bits = data_bits + kDataBitsBase;
    dev->cfg.stop_bits = stop_bits;
    dev->cfg.parity = parity;
    dev->cfg.ring_size = static_cast<u16>(ring_size);
    // Interrupt receive is always on, so vexo_uart_init insists on a control slot and a ring size
    // of at least 2.
    dev->cfg.flags = static_cast<u16>(UART_FLAG_INT_RX | (non_blocking ? UART_FLAG_NONBLOCK : 0));
    // The handle stays set if this fails, so vx_uart_free can still release a ring that a partial
    // setup attached.
    return vexo_uart_init(dev);
}

VEXO_API i32 vx_uart_free(u32 port)
{
    if (port >= kPorts) {
        return OPRT_INVALID_PARM;
    }
    // Freeing a port that is not open, or freeing it twice, succeeds and does nothing.
    if (s_uart_handle[port] == nullptr) {
        return OPRT_OK;
    }
    const i32 rc = vexo_uart_deinit(s_uart_handle[port]);
    s_uart_handle[port] = nullptr;
    return rc;
}

VEXO_API i32 vx_uart_send_data(u32 port, const u8 *data, u32 len)
{
    if (port >= kPorts || s_uart_handle[port] == nullptr) {
        // A bad or unopened port reads as nothing sent, whereas vx_uart_read_data returns an error
        // code for each case.
        return 0;
    }
    return vexo_uart_write(s_uart_handle[port], data, static_cast<u16>(len));
}

VEXO_API i32 vx_uart_read_data(u32 port, u8 *buf, u32 len)
{
    if (port >= kPorts) {
        return OPRT_INVALID_PARM;
    }
    if (s_uart_handle[port] == nullptr) {
        return OPRT_COM_ERROR;
    }
    return vexo_uart_read(s_uart_handle[port], buf, static_cast<u16>(len));
}

}  // extern "C"
