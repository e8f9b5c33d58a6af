// The runtime once per process, logging errors only: the targets that call
// library services without a platform of their own.
#pragma once

#include "runtime_base.h"
#include "uni_log.h"

namespace fuzz
{

inline void quiet_runtime()
{
    static const bool started = [] {
        vexo_test::start_runtime_base();
        SetLogManageAttr(LOG_LEVEL_ERR);
        return true;
    }();
    (void)started;
}

}  // namespace fuzz
