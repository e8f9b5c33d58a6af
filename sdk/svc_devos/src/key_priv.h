// The button scan step, for the tests that drive it tick by tick.
#pragma once

#include "vexo_key.h"

namespace vexo::devos
{
// One scan of one button, period ms after the previous one; reports go to
// its callback on the calling thread.
void key_ent_proc(key_entry_s *e, u32 period);
// True while the scanner runs (CPU low power held off).
bool key_scanning();
}  // namespace vexo::devos
