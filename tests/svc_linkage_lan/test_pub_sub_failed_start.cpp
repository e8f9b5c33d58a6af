// Publish/subscribe after a start that failed (no LAN RPC here, so the
// "LAN_PUSH" receive cannot be registered): what it registered already
// stays, and a push or a retried start works on the kept state.
#include <gtest/gtest.h>

#include "lan_pub_sub_mq.h"
#include "lan_simple_mq.h"
#include "log_capture.h"

namespace
{

TEST(PubSubFailedStart, KeepsItsStateForWhatItRegistered)
{
    ASSERT_EQ(lan_simple_mq_init(), 0);
    vexo_test::LogCapture log;
    EXPECT_NE(lan_pub_sub_mq_init(), 0);
    EXPECT_EQ(log.count("lan_simple_mq_add_recv_service error"), 1);
    // The send services are not added twice by a second try, which fails
    // at the same step.
    EXPECT_NE(lan_pub_sub_mq_init(), 0);
    EXPECT_EQ(log.count("lan_simple_mq_add_send_service: LAN_SUBSCRIBE"), 1);
    // A push reaching the handler now finds live state (no subscriptions:
    // not delivered); malformed ones are refused as ever.
    EXPECT_EQ(lan_pub_sub_mq_push_local(R"({"topic":"t","content":{},"src_id":"m"})"), 0);
    EXPECT_EQ(log.count("recv push topic. but no cb func"), 1);
    EXPECT_EQ(lan_pub_sub_mq_push_local(R"({"topic":"t","content":1,"src_id":"m"})"), -9);
    // The operations that need a started service refuse.
    lan_sub_cfg_s c = {};
    snprintf(c.topic, sizeof(c.topic), "t");
    c.handler = [](const char *, void *) { return 0; };
    EXPECT_EQ(lan_pub_sub_mq_add_subscribe_service(&c), -2);
    lan_pub_node_s *pub = nullptr;
    EXPECT_EQ(lan_pub_sub_mq_add_publish_service("t", &pub), -2);
}

}  // namespace
