/*
 * Passes module init calls to one shared counter and reports its count.
 */
#include "lan_dev_base.h"

#include "call_count.h"

namespace
{
vexo::CallCount calls;
}  // namespace

VEXO_API i32 lan_dev_base_module_init(const char *)
{
    return calls.called();
}

VEXO_API u32 lan_dev_base_init_count(void)
{
    return calls.count();
}
