/* The local linkage module: the gateway's linkage rules kept in memory and
 * in the record store so that they run without the cloud, with the module
 * thread "scene" that re-checks time conditions every 20 s. */
#ifndef SCENE_LINKAGE_H
#define SCENE_LINKAGE_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* What the linkage calls return besides the general OPRT_* codes (named in
 * vexo_err.h). */
/* dp_condition_detect(): no condition watches the reporting device. */
#define LINKAGE_NO_CONDITION (-1)
/* dp_condition_detect(): a condition could not be evaluated against the
 * report (its DP unknown, a value of the wrong kind, no room to keep it);
 * the other conditions still are. */
#define LINKAGE_COND_NOT_EVALUATED (-2)

/* Downloads the rules of type 0 from the cloud delay_ms later (replacing a
 * download already asked for). Nothing before start-up; type 1 has no
 * download (logged). */
VEXO_API void scene_linkage_update_from_server(u8 type, u32 delay_ms);

/* Starts the module once: the "scene" thread, the rule maps, the timer
 * messages, then loads the stored rules. 0 (also when already started), or
 * the failing step's error. */
VEXO_API i32 scene_linkage_module_init(void);
/* Releases what start-up made (rules, maps, timer messages). */
VEXO_API void scene_linkage_module_uninit(void);

/* Adds the rules of a rule JSON text (one rule object or an array of them)
 * to memory only; nothing is stored. 0 while the module is not started.
 * Otherwise 0, OPRT_NOT_JSON the text is not JSON or a rule's actions or
 * conditions are not a non-empty array, OPRT_COM_ERROR an empty array or a
 * missing "expr", OPRT_JSON_MEMBER_INVALID a malformed rule,
 * OPRT_MALLOC_FAILED, or a condition or action error; rules before a
 * failing one stay added. */
VEXO_API i32 scene_linkage_parse_and_add_2_mag(const char *text);

VEXO_EXTERN_C_END

#endif
