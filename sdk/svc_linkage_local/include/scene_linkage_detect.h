/* The local rule engine's report pass, as far as the DP report functions
 * need it: the engine is not built yet, so the pass finds no condition and
 * returns 0 (what it returns while the rule module is not started). */
#ifndef SCENE_LINKAGE_DETECT_H
#define SCENE_LINKAGE_DETECT_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* Tests the reported DPs (an object of DP id texts and values) against the
 * conditions that watch the device. unused: callers pass 0; rule type 0 is
 * the local rules. -2 for a NULL id or text or a rule type of 2 or more. */
VEXO_API i32 dp_condition_detect(const char *dev_id, const char *dps, i32 unused, u8 rule_type);

/* Test seam: sees every pass that got past the argument checks (NULL
 * removes it). */
typedef void (*dp_condition_detect_observer)(const char *dev_id, const char *dps);
VEXO_API void dp_condition_detect_set_observer(dp_condition_detect_observer obs);

VEXO_EXTERN_C_END

#endif
