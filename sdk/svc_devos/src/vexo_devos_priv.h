// Seams of the flags record for the tests.
#pragma once

namespace vexo::devos
{
void clear_udf_active_for_test();
}  // namespace vexo::devos
