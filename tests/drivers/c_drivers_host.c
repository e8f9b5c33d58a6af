/* A host written in C compiles the driver and console headers and drives a
 * UART object of its own through the shared library. */
#include <stdio.h>
#include <string.h>

#include "vexo_cli.h"
#include "vexo_driver.h"
#include "vexo_hal.h"
#include "vexo_i2c.h"
#include "vexo_periph.h"
#include "vexo_pin.h"
#include "vexo_spi.h"
#include "vexo_uart.h"

/* Supplies a fake UART whose write callback captures bytes in this buffer, so main can see what
   the library sent. The order in main matters: OS interface, registration, device init, then
   write. A failed step ends the program with 1. */
static char sent[16];
static unsigned sent_len;

static i32 u_init(uart_dev_s *dev, uart_cfg_s *cfg)
{
    (void)dev;
    (void)cfg;
    return 0;
}
static i32 u_read(uart_dev_s *dev, u8 *byte)
{
    (void)dev;
    (void)byte;
    return -1;
}
static i32 u_write(uart_dev_s *dev, u8 byte)
{
    (void)dev;
    /* Bytes beyond the 16 that fit are dropped but still reported as written. */
    if (sent_len < sizeof(sent)) {
        sent[sent_len++] = (char)byte;
    }
    return 0;
}
static i32 u_deinit(uart_dev_s *dev)
{
    (void)dev;
    return 0;
}

static const uart_intf_s uart_ops = {u_init, u_read, u_write, NULL, u_deinit};
static uart_dev_s uart;

int main(void)
{
    const u8 text[] = {'h', 'i'};
    pwm_dev_s pwm;
    if (vexo_os_intf_init() != 0) {
        return 1;
    }
    uart.ops = &uart_ops;
    /* The cast from node back to device holds only while node is the first member of uart_dev_s. */
    if (vexo_driver_register(&uart.node, DRIVER_CLASS_UART, 0) != 0 ||
        (uart_dev_s *)(void *)vexo_driver_find(DRIVER_CLASS_UART, 0) != &uart) {
        fprintf(stderr, "registry\n");
        return 1;
    }
    /* The buffer is compared only after the write has reported both bytes. */
    if (vx_uart_init(1, 9600, 3, 0, 1, 64, false) != -1 || vexo_uart_init(&uart) != 0 ||
        vexo_uart_write(&uart, text, 2) != 2 || memcmp(sent, "hi", 2) != 0) {
        fprintf(stderr, "uart\n");
        return 1;
    }
    /* Zeroing leaves the PWM device without operations, so setting it must be refused. */
    memset(&pwm, 0, sizeof(pwm));
    if (vexo_pwm_set(&pwm, 0.0f, 0.5f) != -2 || vexo_cli_cmd_register(NULL, 1) != -2) {
        fprintf(stderr, "pwm/cli\n");
        return 1;
    }
    printf("c driver host ok\n");
    return 0;
}
