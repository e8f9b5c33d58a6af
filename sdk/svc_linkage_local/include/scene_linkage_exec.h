/* The local linkage module's entries that the gateway's cloud commands
 * call. Until the module exists they only tell an observer. */
#ifndef SCENE_LINKAGE_EXEC_H
#define SCENE_LINKAGE_EXEC_H

#include <cjson/cJSON.h>

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* Schedules the rule download or update a rules-changed message asks for;
 * does not take over data. 0; -2 NULL. */
VEXO_API i32 scene_linkage_rule_update(cJSON *data);
/* Runs that local linkage rule now. 0; -2 NULL. */
VEXO_API i32 scene_linkage_scene_exe(const char *rule_id);

/* Observers of the two calls (NULL removes one): the compact text of the
 * data, the rule id. */
typedef struct {
    void (*rule_update)(const char *data_json);
    void (*scene_exe)(const char *rule_id);
} scene_linkage_exec_observer_s;
VEXO_API void scene_linkage_exec_set_observer(const scene_linkage_exec_observer_s *obs);

VEXO_EXTERN_C_END

#endif
