// The suite's start: the runtime base, and a store opened on a fresh
// directory whose delayed backup never runs (nothing here needs it).
#pragma once

#include <string>

namespace gw_test
{

// Empties the store between tests.
void clear_store();
// The directory the store lives in.
const std::string &store_dir();

}  // namespace gw_test
