/* The local rule engine's report pass: the DP report functions hand it
 * every report of a device on the reporting thread; due rules are queued
 * on the work queue, never run here. */
#ifndef SCENE_LINKAGE_DETECT_H
#define SCENE_LINKAGE_DETECT_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* Tests the reported DPs (an object of DP id texts and values) against the
 * conditions that watch the device. unused: callers pass 0; rule type 0 is
 * the local rules. 0 after a pass (also while the module is not started);
 * -1 no condition watches the device; -2 a NULL id or text, a rule type of
 * 2 or more, or a condition that cannot be evaluated (the other conditions
 * still are); -8 the text is not JSON. */
VEXO_API i32 dp_condition_detect(const char *dev_id, const char *dps, i32 unused, u8 rule_type);

VEXO_EXTERN_C_END

#endif
