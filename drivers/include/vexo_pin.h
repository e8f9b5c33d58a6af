/* Pins and GPIO. The host registers one pin driver (a table of five slots);
 * the pin wrappers call it, and the GPIO functions turn directions, types and
 * interrupt triggers into the mode codes the pin driver interprets.
 *
 * Usage errors (no pin driver registered, or an empty slot that has no
 * documented fallback) return -2 without calling anything. */
#ifndef VEXO_PIN_H
#define VEXO_PIN_H

#include "vexo_driver.h"

VEXO_EXTERN_C_BEGIN

typedef void (*pin_irq_cb)(void *arg);

/* Handed to control command 5 for the duration of the call; the pin driver
 * copies what it keeps. */
typedef struct {
    u32 mode;
    pin_irq_cb cb;
    void *arg;
} pin_irq_s;

/* Pin control commands the library issues. */
enum {
    PIN_CMD_IRQ_ENABLE = 3,
    PIN_CMD_IRQ_DISABLE = 4,
    PIN_CMD_IRQ_INIT = 5,
};

/* Mode codes are 16-bit values that only the pin driver interprets. */
typedef struct {
    i32 (*init)(u32 pin, u32 mode);
    i32 (*write)(u32 pin, u32 level);
    i32 (*read)(u32 pin);
    void (*reserved)(void); /* never called by the library */
    i32 (*control)(u32 pin, u8 cmd, void *arg);
} pin_intf_s;

/* Stores the table (a later call replaces it) and registers the pin object
 * as class 1, port 1; 0, or -2 for a NULL table. */
VEXO_API i32 vexo_pin_register(const pin_intf_s *intf);

VEXO_API i32 vexo_pin_init(u32 pin, u32 mode);
VEXO_API i32 vexo_pin_write(u32 pin, u32 level);
/* The level, 0 or 1. */
VEXO_API i32 vexo_pin_read(u32 pin);
/* 0 when the driver has no control slot. */
VEXO_API i32 vexo_pin_control(u32 pin, u8 cmd, void *arg);
VEXO_API i32 vexo_pin_irq_init(u32 pin, u32 mode, pin_irq_cb cb, void *arg);
VEXO_API i32 vexo_pin_irq_enable(u32 pin);
VEXO_API i32 vexo_pin_irq_disable(u32 pin);

/* GPIO mode codes. */
#define GPIO_MODE_INPUT 0x0204u
#define GPIO_MODE_OUTPUT 0x0610u

VEXO_API i32 vexo_gpio_inout_set(u32 pin, bool input);
/* Types 0, 1, 3 and 4; -4 for any other type, without calling the driver. */
VEXO_API i32 vexo_gpio_mode_set(u32 pin, u32 type);
VEXO_API i32 vexo_gpio_inout_set_select(u32 pin, bool input, bool selector);
VEXO_API i32 vexo_gpio_read(u32 pin);
/* Any non-zero level writes 1. */
VEXO_API i32 vexo_gpio_write(u32 pin, u32 level);
/* Trigger types 1 to 5; -4 for any other type (0 has no mode code), without
 * calling the driver. */
VEXO_API i32 vexo_gpio_irq_init(u32 pin, pin_irq_cb cb, u32 type, void *arg);

VEXO_EXTERN_C_END

#endif
