// UART objects: polled writes, and reads either polled from the driver or
// from a receive ring that the driver's receive interrupt fills.
//
// The ring is single-producer (the receive handler moves only the write
// index) and single-consumer (the reader moves only the read index), so it
// needs no lock and the handler may run in an interrupt context. A blocking
// reader that finds the ring empty raises the waiting mark and then looks
// again before it sleeps; the handler publishes a byte and then takes the
// mark. With both sides sequentially consistent, either the reader sees the
// byte or the handler sees the mark and posts, so no wake-up is lost.
#include <string.h>

#include <atomic>
#include <new>

#include "driver_call.h"
#include "vexo_hal.h"
#include "vexo_uart.h"

struct uart_ring_s {
    sem_handle sem;  // only for blocking reads
    std::atomic<u8> waiting;
    u8 multi;  // 1: one interrupt may deliver several bytes
    std::atomic<u16> rd;
    std::atomic<u16> wr;
    u16 size;  // fixed at allocation, whatever the host later does to cfg
    // size data bytes follow
};

namespace
{

using vexo::drv::int_arg;

constexpr u16 kMinRingSize = 2;

u8 *ring_data(uart_ring_s *ring)
{
    return reinterpret_cast<u8 *>(ring + 1);
}

u16 ring_count(u16 wr, u16 rd, u16 size)
{
    return static_cast<u16>(wr >= rd ? wr - rd : wr + size - rd);
}

u16 ring_next(u16 index, u16 size)
{
    return static_cast<u16>(index + 1 == size ? 0 : index + 1);
}

// The slots every UART object must have; slot 3 only matters for interrupt
// receive and is checked there.
bool uart_usable(const uart_dev_s *dev)
{
    return dev != nullptr && dev->ops != nullptr && dev->ops->init != nullptr &&
           dev->ops->read_byte != nullptr && dev->ops->write_byte != nullptr && dev->ops->deinit != nullptr;
}

bool int_rx(const uart_dev_s *dev)
{
    return (dev->cfg.flags & UART_FLAG_INT_RX) != 0;
}
bool non_blocking(const uart_dev_s *dev)
{
    return (dev->cfg.flags & UART_FLAG_NONBLOCK) != 0;
}

i32 uart_ctrl(uart_dev_s *dev, u8 cmd, void *arg)
{
    return dev->ops->control(dev, cmd, arg);
}

uart_ring_s *ring_create(u16 size)
{
    void *mem = vexo_hal_system_malloc(static_cast<u32>(sizeof(uart_ring_s)) + size);
    if (mem == nullptr) {
        return nullptr;
    }
    auto *ring = new (mem) uart_ring_s;
    ring->sem = nullptr;
    ring->waiting.store(0);
    ring->multi = 0;
    ring->rd.store(0);
    ring->wr.store(0);
    ring->size = size;
    return ring;
}

void ring_destroy(uart_ring_s *ring)
{
    if (ring->sem != nullptr) {
        vexo_hal_semaphore_release(ring->sem);
    }
    ring->~uart_ring_s();
    vexo_hal_system_free(ring);
}

i32 uart_poll_write(uart_dev_s *dev, const u8 *data, u16 len)
{
    i32 sent = 0;
    while (sent < len && dev->ops->write_byte(dev, data[sent]) == 0) {
        ++sent;
    }
    return sent;
}

i32 uart_poll_read(uart_dev_s *dev, u8 *buf, u16 len)
{
    i32 got = 0;
    while (got < len && dev->ops->read_byte(dev, &buf[got]) == 0) {
        ++got;
    }
    return got;
}

// Copies what is waiting (at most len bytes); raises the waiting mark when
// there was nothing.
u16 uart_int_read(uart_ring_s *ring, u8 *buf, u16 len)
{
    u16 rd = ring->rd.load(std::memory_order_relaxed);
    const u16 wr = ring->wr.load();
    u16 n = ring_count(wr, rd, ring->size);
    if (n > len) {
        n = len;
    }
    const u8 *data = ring_data(ring);
    for (u16 i = 0; i < n; ++i) {
        buf[i] = data[rd];
        rd = ring_next(rd, ring->size);
    }
    if (n > 0) {
        ring->rd.store(rd, std::memory_order_release);
    } else {
        ring->waiting.store(1);
    }
    return n;
}

void vexo_uart_rx_notify(uart_dev_s *dev, u16 /*count*/)
{
    uart_ring_s *ring = dev->ring;
    if (ring != nullptr && ring->waiting.exchange(0) == 1) {
        vexo_hal_semaphore_post(ring->sem);
    }
}

// Called by the driver in its receive context.
void vexo_uart_isr_process(uart_dev_s *dev, u32 event)
{
    if (event != UART_EVENT_RX || dev == nullptr || dev->ring == nullptr || !uart_usable(dev)) {
        return;
    }
    uart_ring_s *ring = dev->ring;
    do {
        u8 byte = 0;
        if (dev->ops->read_byte(dev, &byte) != 0) {
            return;
        }
        const u16 wr = ring->wr.load(std::memory_order_relaxed);
        const u16 count = ring_count(wr, ring->rd.load(std::memory_order_acquire), ring->size);
        if (count < ring->size - 1) {
            ring_data(ring)[wr] = byte;
            ring->wr.store(ring_next(wr, ring->size));
        }
        // A full ring drops the byte but still wakes the reader.
        if (dev->rx_notify != nullptr) {
            dev->rx_notify(dev, static_cast<u16>(count + 1));
        }
    } while (ring->multi == 1);
}

// Steps 3 onwards of init: ring, handler, interrupts, and the hand-off for
// blocking reads. The semaphore and the notify hook exist before receive
// interrupts are enabled, so the handler never sees them half made.
i32 uart_int_setup(uart_dev_s *dev)
{
    uart_ring_s *ring = ring_create(dev->cfg.ring_size);
    if (ring == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    dev->ring = ring;
    dev->rx_notify = nullptr;
    if (uart_ctrl(dev, UART_CMD_MULTI_BYTE_IRQ, &ring->multi) != 0) {
        ring->multi = 0;
    }
    if (uart_ctrl(dev, UART_CMD_SET_ISR, reinterpret_cast<void *>(&vexo_uart_isr_process)) != 0) {
        return OPRT_COM_ERROR;
    }
    if (!non_blocking(dev)) {
        // The mark starts raised: the first byte posts even when nobody
        // waits, and the reader then sees one spurious wake-up.
        ring->waiting.store(1);
        if (vexo_hal_semaphore_create_init(&ring->sem, 0, 1) != 0) {
            ring->sem = nullptr;
            return OPRT_COM_ERROR;
        }
        dev->rx_notify = vexo_uart_rx_notify;
    }
    if (uart_ctrl(dev, UART_CMD_RX_IRQ_ENABLE, int_arg(1)) != 0) {
        return OPRT_COM_ERROR;
    }
    return OPRT_OK;
}

}  // namespace

extern "C" {

VEXO_API i32 vexo_uart_init(uart_dev_s *dev)
{
    if (!uart_usable(dev)) {
        return OPRT_INVALID_PARM;
    }
    if (int_rx(dev) && (dev->ops->control == nullptr || dev->cfg.ring_size < kMinRingSize)) {
        return OPRT_INVALID_PARM;
    }
    const i32 rc = dev->ops->init(dev, &dev->cfg);
    if (rc != 0) {
        return rc;
    }
    return int_rx(dev) ? uart_int_setup(dev) : OPRT_OK;
}

VEXO_API i32 vexo_uart_deinit(uart_dev_s *dev)
{
    if (!uart_usable(dev)) {
        return OPRT_INVALID_PARM;
    }
    dev->ops->deinit(dev);
    // Whatever the flags say now, a ring that is attached is released.
    if (dev->ring != nullptr) {
        uart_ring_s *ring = dev->ring;
        dev->ring = nullptr;
        dev->rx_notify = nullptr;
        ring_destroy(ring);
    }
    return OPRT_OK;
}

VEXO_API i32 vexo_uart_write(uart_dev_s *dev, const u8 *data, u16 len)
{
    if (!uart_usable(dev) || data == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return uart_poll_write(dev, data, len);
}

VEXO_API i32 vexo_uart_read(uart_dev_s *dev, u8 *buf, u16 len)
{
    if (!uart_usable(dev) || buf == nullptr) {
        return OPRT_INVALID_PARM;
    }
    if (len == 0) {
        return 0;
    }
    if (!int_rx(dev)) {
        return uart_poll_read(dev, buf, len);
    }
    uart_ring_s *ring = dev->ring;
    if (ring == nullptr) {
        return OPRT_INVALID_PARM;
    }
    for (;;) {
        const u16 n = uart_int_read(ring, buf, len);
        if (n > 0 || non_blocking(dev) || ring->sem == nullptr) {
            return n;
        }
        // The mark is up: a byte published from now on posts the semaphore,
        // and one published before it is seen here.
        if (ring_count(ring->wr.load(), ring->rd.load(std::memory_order_relaxed), ring->size) > 0) {
            continue;
        }
        vexo_hal_semaphore_wait(ring->sem);
    }
}

VEXO_API i32 vexo_uart_control(uart_dev_s *dev, u8 cmd, void *arg)
{
    if (dev == nullptr || dev->ops == nullptr || dev->ops->control == nullptr) {
        return OPRT_INVALID_PARM;
    }
    if (cmd != UART_CMD_RECONFIG) {
        return uart_ctrl(dev, cmd, arg);
    }
    if (arg == nullptr || !uart_usable(dev)) {
        return OPRT_INVALID_PARM;
    }
    if (int_rx(dev)) {
        const i32 rc = uart_ctrl(dev, UART_CMD_RX_IRQ_DISABLE, int_arg(1));
        if (rc != 0) {
            return rc;
        }
    }
    vexo_uart_deinit(dev);
    memcpy(&dev->cfg, arg, sizeof(dev->cfg));
    return vexo_uart_init(dev);
}

VEXO_API u16 vexo_uart_int_bufsize(uart_dev_s *dev)
{
    if (dev == nullptr || dev->ring == nullptr) {
        return 0;
    }
    uart_ring_s *ring = dev->ring;
    return ring_count(ring->wr.load(std::memory_order_acquire), ring->rd.load(std::memory_order_relaxed),
                      ring->size);
}

VEXO_API void vexo_uart_int_flush(uart_dev_s *dev)
{
    if (dev == nullptr || dev->ring == nullptr) {
        return;
    }
    uart_ring_s *ring = dev->ring;
    ring->rd.store(ring->wr.load(std::memory_order_acquire), std::memory_order_release);
}

}  // extern "C"
