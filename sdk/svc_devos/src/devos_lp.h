// The CPU low-power holds of the Wi-Fi layer, reached through one seam so
// the button service builds and is tested before that layer exists: the
// default holds only count.
#pragma once

#include "vexo_types.h"

namespace vexo::devos
{

using lp_fn = i32 (*)(void);

i32 lp_disable();
i32 lp_enable();
// Replaces the two calls; nullptr puts the counting default back.
void set_lp_hooks(lp_fn disable, lp_fn enable);
// Holds taken minus holds released by the default.
i32 lp_holds();

}  // namespace vexo::devos
