// Calling one slot of a driver object's ops table. Every wrapper refuses a
// missing object or table with -2 and answers an empty slot with its
// family's default, so no wrapper dereferences what the host left out.
#pragma once

#include <stdint.h>

#include <type_traits>
#include <utility>

#include "vexo_types.h"

namespace vexo::drv
{

template <typename Dev>
using ops_of = std::remove_cv_t<std::remove_pointer_t<decltype(std::declval<Dev &>().ops)>>;

// Calls fn(dev, args...): -2 without an object or table, empty_result for an
// empty slot.
template <typename Dev, typename Fn, typename... Args>
i32 call_slot(Dev *dev, Fn ops_of<Dev>::*member, i32 empty_result, Args &&...args)
{
    if (dev == nullptr || dev->ops == nullptr) {
        return OPRT_INVALID_PARM;
    }
    Fn fn = dev->ops->*member;
    if (fn == nullptr) {
        return empty_result;
    }
    return fn(dev, std::forward<Args>(args)...);
}

// Small integers travel to a driver's control slot in its pointer argument.
inline void *int_arg(uintptr_t value)
{
    return reinterpret_cast<void *>(value);
}

}  // namespace vexo::drv
