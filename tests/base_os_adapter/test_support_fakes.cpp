// The fault-injecting stand-ins that other suites build on: the failing
// memory table and the faulty network table.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "concurrency_helpers.h"
#include "failing_memory.h"
#include "faulty_net.h"
#include "loopback.h"
#include "platform_tables.h"
#include "vexo_hal.h"

namespace {

using vexo_test::FailingMemory;
using vexo_test::FaultyNet;
using vexo_test::NetOp;

TEST(FailingMemory, FailsTheChosenAllocation)
{
    FailingMemory::install();
    FailingMemory::fail_nth(2);
    void *first = vexo_hal_system_malloc(16);
    void *second = vexo_hal_system_malloc(16);
    void *third = vexo_hal_system_malloc(16);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    EXPECT_EQ(FailingMemory::allocations(), 3u);
    EXPECT_EQ(FailingMemory::failures(), 1u);
    vexo_hal_system_free(first);
    vexo_hal_system_free(third);

    FailingMemory::fail_nth(1, true);
    EXPECT_EQ(vexo_hal_system_malloc(8), nullptr);
    EXPECT_EQ(vexo_hal_system_malloc(8), nullptr);
    FailingMemory::disarm();
    void *p = vexo_hal_system_malloc(8);
    EXPECT_NE(p, nullptr);
    vexo_hal_system_free(p);
    FailingMemory::uninstall();
}

class FaultyNetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        vexo_test::ensure_platform();
        FaultyNet::reset();
        FaultyNet::install();
    }
    void TearDown() override
    {
        FaultyNet::uninstall();
        FaultyNet::reset();
    }
};

TEST_F(FaultyNetTest, RefusesWithTheChosenError)
{
    u16 port = 0;
    vexo_test::Socket listener = vexo_test::tcp_listener(&port);
    vexo_test::Socket s(vexo_hal_net_socket_create(PROTOCOL_TCP));
    FaultyNet::refuse(NetOp::Connect, ETIMEDOUT, -1, 1);
    EXPECT_EQ(vexo_hal_net_connect(s.fd(), vexo_test::kLoopback, port), -1);
    EXPECT_EQ(vexo_hal_net_get_errno(), UNW_ETIMEDOUT);
    // Only once: the next attempt reaches the system.
    EXPECT_EQ(vexo_hal_net_connect(s.fd(), vexo_test::kLoopback, port), 0);
    EXPECT_EQ(FaultyNet::refused(NetOp::Connect), 1);

    FaultyNet::refuse(NetOp::Send, EPIPE);
    EXPECT_EQ(vexo_hal_net_send(s.fd(), "x", 1), -1);
    EXPECT_EQ(vexo_hal_net_get_errno(), UNW_EPIPE);
    FaultyNet::allow(NetOp::Send);
    EXPECT_EQ(vexo_hal_net_send(s.fd(), "x", 1), 1);

    FaultyNet::refuse(NetOp::Recv, ECONNRESET);
    char buf[8];
    EXPECT_EQ(vexo_hal_net_recv(s.fd(), buf, sizeof(buf)), -1);
    EXPECT_EQ(vexo_hal_net_recv_nd_size(s.fd(), buf, sizeof(buf), 4), -2);
    EXPECT_EQ(vexo_hal_net_get_errno(), UNW_ECONNRESET);
}

TEST_F(FaultyNetTest, StalledReceiverWaitsForRelease)
{
    auto pair = vexo_test::tcp_pair();
    ASSERT_EQ(vexo_hal_net_send(pair.client.fd(), "data", 4), 4);
    FaultyNet::stall_receivers();
    i32 got = 0;
    std::thread receiver([&] {
        char buf[8];
        got = vexo_hal_net_recv(pair.server.fd(), buf, sizeof(buf));
    });
    EXPECT_TRUE(vexo_test::eventually([] { return FaultyNet::stalled_receivers() == 1; }));
    FaultyNet::release_receivers();
    receiver.join();
    EXPECT_EQ(got, 4);
}

TEST_F(FaultyNetTest, ResolvesMappedHosts)
{
    FaultyNet::map_host("cloud.example", 0xC0000201u);
    unw_ip_addr ip = 0;
    EXPECT_EQ(vexo_hal_net_gethostbyname("cloud.example", &ip), 0);
    EXPECT_EQ(ip, 0xC0000201u);
    EXPECT_EQ(vexo_hal_net_gethostbyname("localhost", &ip), 0);
    EXPECT_EQ(ip, vexo_test::kLoopback);
    FaultyNet::refuse(NetOp::Resolve, EAGAIN);
    EXPECT_EQ(vexo_hal_net_gethostbyname("cloud.example", &ip), -1);
}

}  // namespace
