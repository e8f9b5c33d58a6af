// The cloud's protocol-13 notice, published by the stand-in's cloud client
// through the broker, reaches the timer tasks: the refresh is due at the
// second tick after it.
#include <gtest/gtest.h>

#include "mqc_env.h"
#include "timer_task.h"
#include "timer_task_priv.h"
#include "wait_until.h"

namespace
{

class TimerNotice : public mqc_test::CloudSuite
{
   protected:
    void SetUp() override
    {
        CloudSuite::SetUp();
        timer_task::stop();
        ASSERT_EQ(vexo_svc_timer_task_init(10), 0);
        mqc_test::Gateway gw;
        gw.tls_mode = 0;
        gw.mq_url = "127.0.0.1:" + std::to_string(cloud_->port());
        mqc_test::set_gateway(gw);
        ASSERT_TRUE(mqc_test::start_session());
    }
    void TearDown() override
    {
        timer_task::stop();
        CloudSuite::TearDown();
    }
};

TEST_F(TimerNotice, ProtocolThirteenRaisesTheQueryCounterTo98)
{
    EXPECT_EQ(timer_task::query_counter(), 0u);
    ASSERT_GT(cloud_->cloud.publish_command(mqc_test::kDevId, 13, R"({})"), 0);
    EXPECT_TRUE(vexo_test::wait_until([] { return timer_task::query_counter() == 98; }));
}

}  // namespace
