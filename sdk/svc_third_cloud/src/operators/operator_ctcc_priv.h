// Inside the CTCC reports, for the fuzz target.
#pragma once

#include "operator_ctcc.h"

// The reply text's member must be the expected number: 0,
// CTCC_REPLY_UNREADABLE not JSON or not a number, OPRT_COM_ERROR another
// value.
i32 operator_ctcc_judge_reply(const char *text, const char *member, int expected);
