// JSON numbers into fixed-width integers: the integer part when it fits,
// false for anything else (not a number, NaN, infinite, out of range), so
// that no out-of-range double is ever converted.
#pragma once

#include <cjson/cJSON.h>
#include <math.h>

#include "vexo_types.h"

namespace vexo
{

inline bool num_to_i32(const cJSON *item, i32 *out)
{
    if (!cJSON_IsNumber(item) || !isfinite(item->valuedouble)) {
        return false;
    }
    const double v = trunc(item->valuedouble);
    if (v < -2147483648.0 || v > 2147483647.0) {
        return false;
    }
    *out = static_cast<i32>(v);
    return true;
}

inline bool num_to_u32(const cJSON *item, u32 *out)
{
    if (!cJSON_IsNumber(item) || !isfinite(item->valuedouble)) {
        return false;
    }
    const double v = trunc(item->valuedouble);
    if (v < 0.0 || v > 4294967295.0) {
        return false;
    }
    *out = static_cast<u32>(v);
    return true;
}

}  // namespace vexo
