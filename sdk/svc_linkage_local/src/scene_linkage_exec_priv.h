// Tells the scene-run observer of scene_linkage_exec.h about a run request.
#pragma once

void scene_linkage_exec_notify(const char *rule_id);
