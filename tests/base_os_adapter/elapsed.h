// How long a call took, in whole milliseconds as the adapter's timeouts are
// given.
#pragma once

#include <chrono>

#include "vexo_types.h"

namespace os_adapter_test
{

inline i64 ms_since(std::chrono::steady_clock::time_point start)
{
    using std::chrono::steady_clock;
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start).count();
}

}  // namespace os_adapter_test
