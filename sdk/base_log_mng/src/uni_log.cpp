// Log manager. Until a manager is created every call reports -2 and prints
// nothing, so any component can log from its first line.
#include <stddef.h>

#include "uni_log.h"

namespace {
constexpr i32 kNoManager = OPRT_INVALID_PARM;
}

extern "C" {

VEXO_API i32 PrintLog(const char *, i32, const char *, i32, const char *, const char *, ...)
{
    return kNoManager;
}

VEXO_API i32 PrintLogRaw(const char *, ...) { return kNoManager; }

}  // extern "C"
