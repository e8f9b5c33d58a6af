/* Reset by power-cycle count: a product without a reset button resets when
 * its power is cycled rst_num times in quick succession. The count lives in
 * the file "vexo_rst_cnt_key" in the working directory and is cleared once
 * the device has stayed up for 5 seconds. Host API. */
#ifndef VEXO_RST_CNT_H
#define VEXO_RST_CNT_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

typedef void (*vexo_cnt_rst_cb)(void);

/* rst_num 2 or more; 0, -2. */
VEXO_API i32 vexo_set_cnt_rst_mode(u8 rst_num, vexo_cnt_rst_cb cb);
/* Call early at every start, after vexo_set_cnt_rst_mode. */
VEXO_API void vexo_cnt_rst_judge(void);

/* The stored count (0 when absent or unreadable) and its store. */
VEXO_API u8 vexo_rst_cnt_get(void);
VEXO_API i32 vexo_rst_cnt_set(u8 count);

VEXO_EXTERN_C_END

#endif
