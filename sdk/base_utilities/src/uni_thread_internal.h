// What the library's own thread bodies need of the managed-thread layer
// beyond the exported calls.
#pragma once

#include "uni_thread.h"

namespace vexo
{

// The managed thread that calls, or nullptr on a thread the library did not
// start. A looping body tests its own state through this rather than
// through a global that a release may clear or a restart may overwrite.
thrd_handle_s *thrd_self();

// Requests the deletion of a thread that may not have entered its body yet
// (state 0 refuses the request), asking again every millisecond until the
// request is taken. The thread must be about to enter its body, which every
// thread the library starts itself is. Returns DeleteThrdHandle's result.
i32 thrd_delete_when_started(thrd_handle_s *handle);

}  // namespace vexo
