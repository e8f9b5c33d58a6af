/* Indicator LEDs on GPIO pins: on, off or flashing, all driven by one 100 ms
 * system timer. Host API; the host registers the pin driver first. */
#ifndef VEXO_LED_H
#define VEXO_LED_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

typedef enum {
    OL_LOW = 0,        /* off: pin low */
    OL_HIGH = 1,       /* on: pin high */
    OL_FLASH_LOW = 2,  /* flashing, the next toggle drives the pin low */
    OL_FLASH_HIGH = 3, /* flashing, the next toggle drives the pin high */
} led_lt_e;

#define LED_FLASH_FOREVER 0xFFFFu

typedef struct led_handle_s {
    struct led_handle_s *next;
    i32 pin;
    u32 lt;            /* led_lt_e; above 3 flashes like 3 */
    u16 flh_ms;        /* flash interval */
    u16 flh_ms_sum;    /* elapsed since the last toggle */
    u16 flh_sum_time;  /* remaining flash time; 0xFFFF for ever */
} led_handle_s;

/* Pin mode code 18 when flag is set, else 17. 0, -2, -3, or the mutex or
 * timer error. The handle lives for the life of the process. */
VEXO_API i32 vexo_create_led_handle(i32 pin, bool flag, led_handle_s **handle);
/* The pin as an output through vexo_gpio_inout_set_select. */
VEXO_API i32 vexo_create_led_handle_select(i32 pin, bool select, led_handle_s **handle);
/* flh_mstime and flh_time matter for the flashing types only. */
VEXO_API i32 vexo_set_led_light_type(led_handle_s *handle, led_lt_e type, u16 flh_mstime, u16 flh_time);

VEXO_EXTERN_C_END

#endif
