/* UART driver objects. The host registers one uart_dev_s per UART (class 2,
 * port = UART number) with a five-slot table; the library adds a receive
 * ring filled from the driver's receive interrupt, blocking or non-blocking
 * reads from it, polled writes, and a port-indexed API for ports 0 to 2.
 *
 * Usage errors (NULL object, table, data or buffer; an empty slot without a
 * documented fallback; a ring size below 2 with interrupt receive; a ring
 * operation without a ring) return -2 without calling the driver. */
#ifndef VEXO_UART_H
#define VEXO_UART_H

#include "vexo_driver.h"

VEXO_EXTERN_C_BEGIN

/* uart_cfg_s.flags; the other bits belong to the driver. */
#define UART_FLAG_INT_RX 0x0001u   /* receive through the interrupt into a ring */
#define UART_FLAG_NONBLOCK 0x0010u /* reads return at once when the ring is empty */

/* The library reads only flags and ring_size; the rest is the driver's. */
typedef struct {
    u16 flags;
    u16 ring_size; /* bytes; the ring holds at most ring_size - 1 */
    u32 baud;
    u32 data_bits; /* 5 to 8 */
    u32 stop_bits;
    u32 parity; /* 0 none */
} uart_cfg_s;

typedef struct uart_dev_s uart_dev_s;
/* Private to the library: the receive ring and its hand-off state. */
typedef struct uart_ring_s uart_ring_s;

typedef void (*uart_rx_notify_cb)(uart_dev_s *dev, u16 count);
/* The receive handler the driver calls from its receive context; event 2
 * (bytes received) is the only one it acts on. */
typedef void (*uart_isr_cb)(uart_dev_s *dev, u32 event);

/* UART control commands the library issues. Command 6 is the library's own
 * (reconfigure) and never reaches the driver. */
enum {
    UART_CMD_RX_IRQ_ENABLE = 3,  /* argument (void *)1 */
    UART_CMD_RX_IRQ_DISABLE = 4, /* argument (void *)1 */
    UART_CMD_SET_ISR = 5,        /* argument: the uart_isr_cb */
    UART_CMD_RECONFIG = 6,       /* argument: a uart_cfg_s */
    UART_CMD_MULTI_BYTE_IRQ = 7, /* argument: u8 the driver sets to 1 when one
                                    interrupt may deliver several bytes */
};
#define UART_EVENT_RX 2u

/* Slots 0, 1, 2 and 4 are required; slot 3 as well for interrupt receive.
 * read_byte and write_byte return 0 when they moved a byte. */
typedef struct {
    i32 (*init)(uart_dev_s *dev, uart_cfg_s *cfg);
    i32 (*read_byte)(uart_dev_s *dev, u8 *byte);
    i32 (*write_byte)(uart_dev_s *dev, u8 byte);
    i32 (*control)(uart_dev_s *dev, u8 cmd, void *arg);
    i32 (*deinit)(uart_dev_s *dev);
} uart_intf_s;

struct uart_dev_s {
    driver_node_s node;
    uart_cfg_s cfg;
    uart_rx_notify_cb rx_notify; /* set by vexo_uart_init */
    const uart_intf_s *ops;
    uart_ring_s *ring; /* NULL unless interrupt receive is set up */
};

/* 0; the driver's init result; -3 no memory for the ring; -1 a control step
 * or the receive semaphore failed (the ring stays attached until
 * vexo_uart_deinit). */
VEXO_API i32 vexo_uart_init(uart_dev_s *dev);
/* 0: driver deinit, then the ring and its semaphore are released. */
VEXO_API i32 vexo_uart_deinit(uart_dev_s *dev);
/* Bytes written (polled, stops at the first byte the driver refuses). */
VEXO_API i32 vexo_uart_write(uart_dev_s *dev, const u8 *data, u16 len);
/* Bytes read. With interrupt receive: blocks until at least one byte is
 * waiting unless the UART is non-blocking; without it: what the driver has
 * right now. A length of 0 returns 0 at once. */
VEXO_API i32 vexo_uart_read(uart_dev_s *dev, u8 *buf, u16 len);
/* -2 when the driver has no control slot; command 6 reconfigures. */
VEXO_API i32 vexo_uart_control(uart_dev_s *dev, u8 cmd, void *arg);
/* Bytes waiting in the ring (0 without a ring). */
VEXO_API u16 vexo_uart_int_bufsize(uart_dev_s *dev);
/* Drops every waiting byte. */
VEXO_API void vexo_uart_int_flush(uart_dev_s *dev);

/* Port-indexed API over the class-2 objects of ports 0 to 2. data_bits is a
 * code: 0 to 3 for 5 to 8 bits; ring_size is used modulo 65536. -2 for a port
 * above 2, -1 when no object is registered for the port. */
VEXO_API i32 vx_uart_init(u32 port, u32 baud, u32 data_bits, u32 parity, u32 stop_bits, u32 ring_size,
                          bool non_blocking);
VEXO_API i32 vx_uart_free(u32 port);
/* Bytes written; 0 for a bad or closed port. */
VEXO_API i32 vx_uart_send_data(u32 port, const u8 *data, u32 len);
/* Bytes read; -2 for a bad port, -1 for a closed one. */
VEXO_API i32 vx_uart_read_data(u32 port, u8 *buf, u32 len);

VEXO_EXTERN_C_END

#endif
