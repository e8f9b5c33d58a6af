// A semaphore table whose semaphores honour their maximum count, as an RTOS
// port's do: a post at the maximum is refused and counted. Handles it did
// not create (made by the Linux table before it was installed) are passed
// on to the Linux table, so threads already running are unaffected.
//
//   vexo_test::BoundedSemaphores sems;   // installed until destroyed
//   ... create the object under test, drive it ...
//   EXPECT_GT(sems.refused_posts(), 0u);
//
// Destroy it only once no thread will call into a bounded semaphore again
// (for instance, its only waiter is parked: see parked()), because the Linux
// table then receives those handles.
#pragma once

#include "vexo_types.h"

namespace vexo_test
{

class BoundedSemaphores
{
   public:
    BoundedSemaphores();
    ~BoundedSemaphores();
    BoundedSemaphores(const BoundedSemaphores &) = delete;
    BoundedSemaphores &operator=(const BoundedSemaphores &) = delete;

    // Posts refused at the maximum since installation.
    u32 refused_posts() const;
    // True when every bounded semaphore has count 0 and `waiters` threads in
    // all wait inside them.
    bool parked(u32 waiters) const;
};

}  // namespace vexo_test
