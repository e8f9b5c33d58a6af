// The count file's parser (shared with the fuzz target) and a test seam.
#pragma once

#include <stddef.h>

#include "vexo_types.h"

namespace vexo::devos
{
// The low 8 bits of a numeric "cnt" in len bytes of JSON; 0 otherwise.
u8 parse_rst_cnt(const char *buf, size_t len);
// Back to disabled.
void rst_cnt_reset_for_test();
}  // namespace vexo::devos
