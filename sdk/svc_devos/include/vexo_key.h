/* Push buttons on GPIO pins: pin interrupts wake a scanning thread that
 * debounces every button and reports presses, press sequences, long presses
 * and auto-repeat to per-button callbacks, holding CPU low power off while
 * it scans. Host API; the host registers the pin driver first. */
#ifndef VEXO_KEY_H
#define VEXO_KEY_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* Report kinds. */
#define KEY_NORMAL 0 /* count 0 */
#define KEY_SEQ 1    /* count: presses in the sequence, 2 or more */
#define KEY_LONG 2   /* count 0 */

/* Button types. */
#define KEY_TP_NORMAL 0     /* press after release and the sequence gap; sequences */
#define KEY_TP_LONG 1       /* as 0, plus a long press while held */
#define KEY_TP_REPEAT 2     /* as 0, plus a press every 300 ms while held */
#define KEY_TP_PUSH 3       /* a press at every push; sequences */
#define KEY_TP_PUSH_LONG 4  /* as 3, plus a long press while held */

typedef void (*key_cb)(i32 pin, int kind, int count);

typedef struct {
    i32 pin;
    u32 low_level_active; /* 1: pressed pulls the pin low */
    u32 type;
    u16 long_time_ms;
    u16 seq_gap_ms;
    key_cb call_back;
} key_cfg_s;

typedef struct {
    key_cfg_s cfg;
    u32 state; /* 0-5 */
    u32 long_reported;
    i32 held_ms;
    i32 released_ms;
    i32 count;
} key_entry_s;

/* Starts the service once; period_ms 0 means 20, above 100 gives -2.
 * 0, -2, -3, or the pin, mutex, timer, semaphore or thread error. */
VEXO_API i32 key_init(const key_cfg_s *cfg, i32 count, i32 period_ms);
/* Adds a button, or reconfigures the added button on the same pin.
 * 0; -2 NULL entry or callback, or before key_init; -3; the pin error. */
VEXO_API i32 reg_proc_key(const key_cfg_s *cfg);

VEXO_EXTERN_C_END

#endif
