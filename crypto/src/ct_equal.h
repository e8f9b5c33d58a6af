// The one comparison for MACs, proofs, challenge answers and tokens: its
// time depends on the length alone, never on where the bytes differ, so a
// peer that tries guesses learns nothing from how fast a refusal comes.
#pragma once

#include <stddef.h>

namespace vexo
{

// True when the n bytes at a and b are the same.
bool ct_equal(const void *a, const void *b, size_t n);

}  // namespace vexo
