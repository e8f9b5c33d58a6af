// Inside the carrier registration core, for the fuzz target.
#pragma once

#include <cjson/cJSON.h>

#include "vexo_operator.h"

// Fills out (zeroed by the caller) from the cloud's "vexo.device.sn.info.get"
// answer; the defaults when "code" or "cteiCode" is missing.
void operator_code_from_reply(const cJSON *reply, operator_code_info_s *out);
