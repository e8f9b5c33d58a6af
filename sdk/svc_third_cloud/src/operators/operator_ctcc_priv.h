// Inside the CTCC reports, for the fuzz target.
#pragma once

#include "vexo_types.h"

// The reply text's member must be the expected number: 0, -6 not JSON or
// not a number, -1 another value.
i32 operator_ctcc_judge_reply(const char *text, const char *member, int expected);
