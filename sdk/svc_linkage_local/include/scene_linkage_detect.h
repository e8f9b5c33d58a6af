/* The local rule engine's report pass: the DP report functions hand it
 * every report of a device on the reporting thread; due rules are queued
 * on the work queue, never run here. */
#ifndef SCENE_LINKAGE_DETECT_H
#define SCENE_LINKAGE_DETECT_H

#include "scene_linkage.h"

VEXO_EXTERN_C_BEGIN

/* Tests the reported DPs (an object of DP id texts and values) against the
 * conditions that watch the device. unused: callers pass 0; rule type 0 is
 * the local rules. 0 after a pass (also while the module is not started);
 * LINKAGE_NO_CONDITION no condition watches the device; OPRT_INVALID_PARM a
 * NULL id or text or a rule type of 2 or more; LINKAGE_COND_NOT_EVALUATED
 * (the same value) a condition that cannot be evaluated (the other
 * conditions still are); OPRT_NOT_JSON the text is not JSON. */
VEXO_API i32 dp_condition_detect(const char *dev_id, const char *dps, i32 unused, u8 rule_type);

VEXO_EXTERN_C_END

#endif
