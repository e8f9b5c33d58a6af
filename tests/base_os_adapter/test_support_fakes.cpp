// The fault-injecting stand-ins that other suites build on: the failing
// memory table and the faulty network table.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "concurrency_helpers.h"
#include "failing_memory.h"
#include "fake_host_tables.h"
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
    // The count starts at this call: request 1 passes, request 2 gets null, and request 3 passes
    // again because a failure is one-shot unless asked otherwise.
    FailingMemory::fail_nth(2);
    void *first = vexo_hal_system_malloc(16);
    void *second = vexo_hal_system_malloc(16);
    void *third = vexo_hal_system_malloc(16);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    // A refused request still counts as an allocation, so three requests with one refusal give 3
    // and 1.
    EXPECT_EQ(FailingMemory::allocations(), 3u);
    EXPECT_EQ(FailingMemory::failures(), 1u);
    vexo_hal_system_free(first);
    vexo_hal_system_free(third);

    // With the second argument true the failure lasts: request 1 after this call and the ones
    // after it return null until disarm(). The three requests made earlier do not count.
    FailingMemory::fail_nth(1, true);
    EXPECT_EQ(vexo_hal_system_malloc(8), nullptr);
    EXPECT_EQ(vexo_hal_system_malloc(8), nullptr);
    FailingMemory::disarm();
    void *p = vexo_hal_system_malloc(8);
    EXPECT_NE(p, nullptr);
    vexo_hal_system_free(p);
    FailingMemory::uninstall();
}

// The fault rules are static state shared by the whole process, so they are reset on both sides of
// a test. Resetting before install() means that no rule left from earlier is in force when the
// faulty table takes over.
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
    // The last two arguments are the value the refused call returns and how many calls to refuse.
    // The refusal does not use up the socket, so the same one can connect afterwards.
    FaultyNet::refuse(NetOp::Connect, ETIMEDOUT, -1, 1);
    EXPECT_EQ(vexo_hal_net_connect(s.fd(), vexo_test::kLoopback, port), -1);
    // The rule is given the host's errno, while the library reports its own UNW_ code, so this
    // also checks the translation between them.
    EXPECT_EQ(vexo_hal_net_get_errno(), UNW_ETIMEDOUT);
    // Only once: the next attempt reaches the system.
    EXPECT_EQ(vexo_hal_net_connect(s.fd(), vexo_test::kLoopback, port), 0);
    // Two connects were made but only the refused one is counted.
    EXPECT_EQ(FaultyNet::refused(NetOp::Connect), 1);

    FaultyNet::refuse(NetOp::Send, EPIPE);
    EXPECT_EQ(vexo_hal_net_send(s.fd(), "x", 1), -1);
    EXPECT_EQ(vexo_hal_net_get_errno(), UNW_EPIPE);
    FaultyNet::allow(NetOp::Send);
    EXPECT_EQ(vexo_hal_net_send(s.fd(), "x", 1), 1);

    // No count is given, so the rule outlasts one call: a single Recv rule refuses both receive
    // variants below. Each fails with its own value, -1 for the plain call and -2 for the sized
    // one.
    FaultyNet::refuse(NetOp::Recv, ECONNRESET);
    char buf[8];
    EXPECT_EQ(vexo_hal_net_recv(s.fd(), buf, sizeof(buf)), -1);
    EXPECT_EQ(vexo_hal_net_recv_nd_size(s.fd(), buf, sizeof(buf), 4), -2);
    EXPECT_EQ(vexo_hal_net_get_errno(), UNW_ECONNRESET);
}

TEST_F(FaultyNetTest, StalledReceiverWaitsForRelease)
{
    auto pair = vexo_test::tcp_pair();
    // The bytes are sent before the stall begins, so the receiver has data waiting and only the
    // stall can hold it back.
    ASSERT_EQ(vexo_hal_net_send(pair.client.fd(), "data", 4), 4);
    FaultyNet::stall_receivers();
    // A plain integer is enough: the thread writes it and the test reads it only after join().
    i32 got = 0;
    std::thread receiver([&] {
        char buf[8];
        got = vexo_hal_net_recv(pair.server.fd(), buf, sizeof(buf));
    });
    // EXPECT rather than ASSERT matters here. An early return would destroy a thread that is still
    // joinable, which ends the process, and would skip the release that lets it finish.
    EXPECT_TRUE(vexo_test::wait_until([] { return FaultyNet::stalled_receivers() == 1; }));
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
    // A name without a mapping still resolves while another one is mapped.
    EXPECT_EQ(vexo_hal_net_gethostbyname("localhost", &ip), 0);
    EXPECT_EQ(ip, vexo_test::kLoopback);
    // A refusal wins over a mapping: the name that resolved a moment ago now fails.
    FaultyNet::refuse(NetOp::Resolve, EAGAIN);
    EXPECT_EQ(vexo_hal_net_gethostbyname("cloud.example", &ip), -1);
}

}  // namespace

namespace {

using vexo_test::FakeOta;
using vexo_test::FakeStorage;
using vexo_test::FakeWifi;

// The three fakes are singletons, so their state outlives a test. SetUp clears it before
// installing the tables, and TearDown only takes the tables out, leaving the state until the next
// SetUp.
class HostFakes : public ::testing::Test {
protected:
    void SetUp() override
    {
        vexo_test::ensure_platform();
        FakeWifi::instance().reset();
        FakeStorage::instance().reset();
        FakeOta::instance().reset();
        FakeWifi::instance().install();
        FakeStorage::instance().install();
        FakeOta::instance().install();
    }
    void TearDown() override
    {
        FakeWifi::instance().uninstall();
        FakeStorage::instance().uninstall();
        FakeOta::instance().uninstall();
    }
};

TEST_F(HostFakes, WifiScansAreCountedUntilReleased)
{
    vexo_test::WifiState s;
    wifi_ap_info_s ap{};
    std::strcpy(ap.ssid, "home");
    ap.channel = 6;
    // Both entries are copies of ap, so they share channel 6 and only the second is renamed.
    s.aps = {ap, ap};
    std::strcpy(s.aps[1].ssid, "cafe");
    FakeWifi::instance().set_state(s);

    wifi_ap_info_s *all = nullptr;
    u32 n = 0;
    ASSERT_EQ(vexo_hal_wifi_all_ap_scan(&all, &n), 0);
    EXPECT_EQ(n, 2u);
    EXPECT_STREQ(all[1].ssid, "cafe");
    wifi_ap_info_s *one = nullptr;
    ASSERT_EQ(vexo_hal_wifi_assign_ap_scan("home", &one), 0);
    EXPECT_EQ(one->channel, 6);
    EXPECT_EQ(vexo_hal_wifi_assign_ap_scan("elsewhere", &one), -1);
    // Two scans succeeded and each must be released once. The scan for the unknown name failed and
    // adds nothing to the count.
    EXPECT_EQ(FakeWifi::instance().state().scans_outstanding, 2);
    vexo_hal_wifi_release_ap(all);
    vexo_hal_wifi_release_ap(one);
    EXPECT_EQ(FakeWifi::instance().state().scans_outstanding, 0);

    // Mode and channel follow what the library sets.
    EXPECT_EQ(vexo_hal_wifi_set_work_mode(WWM_SNIFFER), 0);
    // Starts at a different mode, so the check below passes only if the call wrote the variable.
    wifi_work_mode_e mode = WWM_STATION;
    EXPECT_EQ(vexo_hal_wifi_get_work_mode(&mode), 0);
    EXPECT_EQ(mode, WWM_SNIFFER);
    // Static because the callback is a plain function pointer: a lambda can convert to one only if
    // it captures nothing.
    static int frames = 0;
    EXPECT_EQ(vexo_hal_wifi_sniffer_set(true, [](const u8 *, u16, s8) { ++frames; }), 0);
    // Plays the part of the radio by calling the stored callback directly. The lambda ignores its
    // arguments, so a null frame of length 0 will do.
    FakeWifi::instance().state().sniffer(nullptr, 0, -40);
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(vexo_hal_wifi_sniffer_set(false, nullptr), 0);
    EXPECT_EQ(FakeWifi::instance().state().sniffer, nullptr);
}

TEST_F(HostFakes, StorageRecordsWithoutKeepingData)
{
    static u32 words[6];  // stands for a description: only the pointer crosses the table
    auto *desc = reinterpret_cast<flash_storage_desc_s *>(words);
    vexo_test::StorageState s;
    s.read_fill = 0x5A;
    s.storage_desc = desc;
    FakeStorage::instance().set_state(s);

    const u8 data[3] = {1, 2, 3};
    EXPECT_EQ(vexo_hal_flash_write(0x1000, data, 3), 0);
    u8 back[3] = {};
    EXPECT_EQ(vexo_hal_flash_read(0x1000, back, 3), 0);
    // The read returns the fill byte 0x5A and not the 1 just written, since the fake records
    // writes without storing them.
    EXPECT_EQ(back[0], 0x5A);
    EXPECT_EQ(vexo_hal_storage_get_desc(), desc);
    EXPECT_EQ(vexo_hal_uf_get_desc(), nullptr);
    const auto writes = FakeStorage::instance().calls("storage_write");
    // ASSERT, because the lines below index the first record.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].nums, (std::vector<i64>{0x1000, 3}));
    EXPECT_EQ(writes[0].bytes, (std::vector<u8>{1, 2, 3}));

    FakeStorage::instance().set_result("storage_erase", -1);
    EXPECT_EQ(vexo_hal_flash_erase(0x1000, 4096), -1);
}

TEST_F(HostFakes, OtaCollectsTheImage)
{
    EXPECT_EQ(vexo_hal_ota_start_inform(6), 0);
    // A start value other than 0 shows that the call really writes the remainder.
    u32 remain = 99;
    EXPECT_EQ(vexo_hal_ota_data_process(6, 0, reinterpret_cast<const u8 *>("abc"), 3, &remain, nullptr), 0);
    EXPECT_EQ(remain, 0u);
    // Queued results are used up one per call: the next call answers -3 and its "xyz" is not
    // collected. The retry at the same offset 3 succeeds, which is why the image ends up as
    // "abcdef".
    FakeOta::instance().queue_results("ota_data_process", {-3});
    EXPECT_EQ(vexo_hal_ota_data_process(6, 3, reinterpret_cast<const u8 *>("xyz"), 3, &remain, nullptr), -3);
    EXPECT_EQ(vexo_hal_ota_data_process(6, 3, reinterpret_cast<const u8 *>("def"), 3, &remain, nullptr), 0);
    EXPECT_EQ(vexo_hal_ota_end_inform(true), 0);
    EXPECT_EQ(FakeOta::instance().state().image, (std::vector<u8>{'a', 'b', 'c', 'd', 'e', 'f'}));
    EXPECT_EQ(FakeOta::instance().calls("ota_end_inform")[0].nums, (std::vector<i64>{1}));
}

}  // namespace
