/* The local linkage module's entries that the gateway's cloud commands
 * call. */
#ifndef SCENE_LINKAGE_EXEC_H
#define SCENE_LINKAGE_EXEC_H

#include <cjson/cJSON.h>

#include "scene_linkage.h"

VEXO_EXTERN_C_BEGIN

/* A rules-changed notice (the message's "data"): queues the single-rule
 * update or asks for the full download it names; does not take over data.
 * 0; OPRT_JSON_MEMBER_INVALID a member missing or invalid;
 * OPRT_INVALID_PARM NULL. */
VEXO_API i32 scene_linkage_rule_update(cJSON *data);
/* Runs that local linkage rule now on the caller's thread when its
 * conditions hold (or it has none). 0; OPRT_INVALID_PARM NULL. */
VEXO_API i32 scene_linkage_scene_exe(const char *rule_id);

VEXO_EXTERN_C_END

#endif
