#include "sys_timer_probe.h"

#include <gtest/gtest.h>

#include "wait_until.h"

namespace timeq_test
{

PassCounter::PassCounter()
{
    EXPECT_EQ(system_timer_init(), 0);
    EXPECT_EQ(sys_add_timer(tick, this, &id_), 0);
    EXPECT_EQ(sys_start_timer(id_, 0, TIMER_CYCLE), 0);
}

PassCounter::~PassCounter()
{
    sys_delete_timer(id_);
}

void PassCounter::tick(timer_id, void *arg)
{
    ++static_cast<PassCounter *>(arg)->passes_;
}

bool PassCounter::wait_full_pass()
{
    // The pass of the next firing may have read its now before the call; the
    // one after it did not, and a third firing shows that it has ended.
    const u32 seen = passes_.load();
    return vexo_test::wait_until([&] { return passes_.load() >= seen + 3; });
}

}  // namespace timeq_test
