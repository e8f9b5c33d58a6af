// Registering one of the library's constant platform tables: the registry
// holds untyped pointers to tables that live for the whole process.
#pragma once

#include "vexo_hal.h"

namespace vexo::hal {

template <typename Table>
inline i32 register_table(u32 kind, const Table &table)
{
    return vexo_os_adapt_reg_intf(kind, const_cast<Table *>(&table));
}

}  // namespace vexo::hal
