// Calendar helpers shared by the clock and its date parser.
#pragma once

#include "uni_time.h"

namespace vexo
{

// 0 when tm is a date the clock can hold (1970-01-01 00:00:00 up to
// 2106-02-07 06:28:15 UTC, every field in range), else -1.
i32 validate_date_time(const posix_tm_s *tm);

}  // namespace vexo
