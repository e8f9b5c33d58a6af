/*
 * Passes each start call to a shared counter whose count can be read.
 */
#include "lan_linkage.h"

#include "call_count.h"

namespace
{
vexo::CallCount calls;
}  // namespace

VEXO_API i32 lan_scene_linkage_init(const char *)
{
    return calls.called();
}

VEXO_API u32 lan_scene_linkage_init_count(void)
{
    return calls.count();
}
