// A seam inside the library for the start-up tests; not part of what a host
// links against.
#ifndef VEXO_IOT_INIT_STEP_HOOK_H
#define VEXO_IOT_INIT_STEP_HOOK_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

// Called after each start-up step (1 to 12) with its result; what it returns
// is taken as the step's result. NULL removes it.
typedef i32 (*vexo_iot_init_step_hook)(u32 step, i32 result);
void vexo_iot_set_init_step_hook(vexo_iot_init_step_hook hook);

VEXO_EXTERN_C_END

#endif
