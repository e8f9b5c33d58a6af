// The multicast credential sender on the test tick, its datagrams recorded
// by the network table: the packets against the phone-side encoder, the
// cadence and the end of a run, refusals, socket failures, the command.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "fake_clock.h"
#include "gw_intf.h"
#include "log_capture.h"
#include "mc_key.h"
#include "pairing_encoders.h"
#include "recording_udp.h"
#include "sys_timer.h"
#include "tick_env.h"
#include "runtime_base.h"
#include "uni_module.h"
#include "vexo_iot_internal_api.h"
#include "vexo_settings.h"
#include "wait_until.h"
#include "zelth_config.h"

using namespace vexo_test;

namespace
{

// Defined first: the resources must not exist yet (each test runs in a
// process of its own under CTest; run whole, nothing earlier makes them).
TEST(ZelthConfigResources, StartBeforeTheyExistIsRefused)
{
    start_runtime_base();
    EXPECT_EQ(zelth_config_start("net", "pw", "tok", 30), -1);
    zelth_config_stop();
}

McPacket packet_of(const Datagram &d)
{
    return {static_cast<uint8_t>(d.addr >> 16), static_cast<uint8_t>(d.addr >> 8), static_cast<uint8_t>(d.addr)};
}

std::atomic<int> g_marks{0};
msg_id g_mark_id = 0;

// Returns once "cmmod" has run everything posted before: a timer callback
// seen sending has then re-armed its timer too.
bool cmmod_sync()
{
    const int want = g_marks.load() + 1;
    return cmmod_post_msg(g_mark_id, nullptr, 0) == 0 && wait_until([&] { return g_marks.load() >= want; });
}

// The runtime on the test tick, "cmmod" with the marker, the sender's
// resources; once per process.
bool sender_env()
{
    static const bool ready = [] {
        return tick_env() && cmmod_reg_msgcb([](msg_entry_s *) { ++g_marks; }, &g_mark_id) == 0 &&
               zelth_config_env_init() == 0;
    }();
    return ready;
}

class ZelthConfig : public ::testing::Test
{
   protected:
    static void SetUpTestSuite() { ASSERT_TRUE(sender_env()); }
    void SetUp() override
    {
        vexo_settings_set("netcfg.mc_key", kMcKey);
        zelth_config_init(nullptr);
    }
    void TearDown() override { zelth_config_stop(); }

    // Advances the tick by ms and waits for the next datagram.
    bool step(u32 ms = 10)
    {
        const size_t before = udp_.count();
        fake_clock_advance(ms);
        return wait_until([&] { return udp_.count() > before; }) && cmmod_sync();
    }

    RecordingUdp udp_;
};

TEST_F(ZelthConfig, PacketsAreTheFormatsHeadThenFivePassesOfTheSections)
{
    struct Case {
        const char *name;
        std::string ssid;
        std::string password;
        std::string token;
        size_t password_packets;
    };
    const Case cases[] = {
        {"16-character password, odd ssid", "HomeNet", "0123456789abcdef", "AY1234567890", 19},
        {"no password", "ab", "", "tk", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingUdp &udp = udp_;
        udp.clear();
        ASSERT_EQ(vexo_iot_zelth_config_start(c.ssid.c_str(), c.password.c_str(), c.token.c_str(), 30), 0);
        const auto pwd = mc_section(0, mc_password_cipher(c.password, kMcKey),
                                    ieee_crc32(reinterpret_cast<const uint8_t *>(c.password.data()),
                                               c.password.size()));
        ASSERT_EQ(pwd.size(), c.password_packets);
        const auto ssid = mc_section(2, c.ssid, ieee_crc32(reinterpret_cast<const uint8_t *>(c.ssid.data()),
                                                           c.ssid.size()));
        const auto token = mc_section(1, c.token, ieee_crc32(reinterpret_cast<const uint8_t *>(c.token.data()),
                                                             c.token.size()));
        std::vector<McPacket> want;
        for (int i = 0; i < 60; ++i) {
            want.push_back(mc_head()[i % 3]);
        }
        for (int pass = 0; pass < 5; ++pass) {
            for (const auto *section : {&ssid, &pwd, &token}) {
                want.insert(want.end(), section->begin(), section->end());
            }
        }
        want.push_back(mc_head()[0]);  // then the head again
        while (udp.count() < want.size()) {
            ASSERT_TRUE(step());
        }
        const auto sent = udp.sent();
        for (size_t i = 0; i < want.size(); ++i) {
            ASSERT_EQ(packet_of(sent[i]), want[i]) << "packet " << i;
            ASSERT_EQ(sent[i].port, 30012);
            ASSERT_EQ(sent[i].bytes, std::vector<u8>{'2'});
        }
        EXPECT_EQ(ssid.back()[1], c.ssid.size() % 2 == 1 ? 0 : ssid.back()[1]);
        vexo_iot_zelth_config_stop();
    }
}

TEST_F(ZelthConfig, CadencePausesAfterEvery500AndEndsAfterTheTimeOut)
{
    // A time-out below 30 s runs for 30: 3001 packets.
    ASSERT_EQ(zelth_config_start("net", "password", "tok", 10), 0);
    EXPECT_FALSE(wait_until([&] { return udp_.count() > 0; }, 50)) << "nothing before the first 10 ms";
    for (int i = 0; i < 3001; ++i) {
        if (i > 0 && i % 500 == 0) {
            fake_clock_advance(990);
            ASSERT_FALSE(wait_until([&] { return udp_.count() > static_cast<size_t>(i); }, 20))
                << "a pause of one second after packet " << i;
            ASSERT_TRUE(step(10)) << i;
        } else {
            ASSERT_TRUE(step()) << i;
        }
    }
    LogCapture log;
    fake_clock_advance(10);
    fake_clock_advance(1000);
    EXPECT_FALSE(wait_until([&] { return udp_.count() > 3001; }, 100));
    EXPECT_EQ(udp_.count(), 3001u);
    // The run is over: a new start is a new run.
    ASSERT_EQ(zelth_config_start("other", "", "tok", 30), 0);
    ASSERT_TRUE(step());
}

// A timer pass that comes late delays one packet, not the ones after it:
// they keep to the 10 ms deadlines.
TEST_F(ZelthConfig, PacketsKeepTheirDeadlinesWhenAPassIsLate)
{
    ASSERT_EQ(zelth_config_start("net", "password", "tok", 30), 0);
    ASSERT_TRUE(step(13)) << "the first packet, 3 ms late";
    ASSERT_TRUE(step(7)) << "the second at its deadline, 20 ms";
    ASSERT_TRUE(step(35)) << "the third, 25 ms late";
    fake_clock_advance(4);
    EXPECT_FALSE(wait_until([&] { return udp_.count() > 3; }, 50)) << "deadlines 40 and 50 are skipped";
    ASSERT_TRUE(step(1)) << "the fourth at its deadline, 60 ms";
    EXPECT_EQ(udp_.count(), 4u);
}

TEST_F(ZelthConfig, ASecondStartKeepsTheFirstRun)
{
    ASSERT_EQ(zelth_config_start("first", "", "t1", 30), 0);
    EXPECT_EQ(zelth_config_start("second", "", "t2", 30), 0);
    for (int i = 0; i < 61; ++i) {
        ASSERT_TRUE(step());
    }
    const auto first = mc_section(2, "first", ieee_crc32(reinterpret_cast<const uint8_t *>("first"), 5));
    EXPECT_EQ(packet_of(udp_.sent()[60]), first[0]);
}

TEST_F(ZelthConfig, StartsTheReceiversCouldNotHoldAreRefused)
{
    LogCapture log;
    struct Case {
        const char *ssid;
        const char *password;
        const char *token;
    };
    const std::string s33(33, 's');
    const std::string t17(17, 't');
    const std::string p48(48, 'p');
    const Case cases[] = {
        {nullptr, "", "t"}, {"s", "", nullptr}, {s33.c_str(), "", "t"}, {"s", "", t17.c_str()}, {"s", p48.c_str(), "t"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(zelth_config_start(c.ssid, c.password, c.token, 30), -2);
    }
    fake_clock_advance(10);
    EXPECT_FALSE(wait_until([&] { return udp_.count() > 0; }, 50));
    // The longest of each still goes, and no password is logged.
    const std::string p47(47, 'p');
    ASSERT_EQ(zelth_config_start(std::string(32, 's').c_str(), p47.c_str(), std::string(16, 't').c_str(), 30), 0);
    ASSERT_TRUE(step());
    EXPECT_EQ(log.count(p47), 0);
}

TEST_F(ZelthConfig, SocketFailuresSkipOnePacketAndTheNextTriesANewSocket)
{
    // Creation fails once; the host's callback refuses the next socket; a
    // send fails once: each costs one packet, and the run goes on.
    static std::atomic<int> callbacks{0};
    callbacks = 0;
    zelth_config_init([](i32) { return ++callbacks == 1 ? i32{-7} : i32{0}; });
    udp_.fail_sockets(1);
    LogCapture log;
    ASSERT_EQ(zelth_config_start("net", "", "tok", 30), 0);
    fake_clock_advance(10);
    ASSERT_TRUE(log.wait_for("socket create fail"));
    ASSERT_TRUE(cmmod_sync());
    fake_clock_advance(10);
    EXPECT_TRUE(wait_until([&] { return udp_.sockets_created() == 1 && callbacks == 1; }));
    EXPECT_TRUE(wait_until([&] { return udp_.sockets_closed() == 1; })) << "the refused socket is closed";
    ASSERT_TRUE(cmmod_sync());
    ASSERT_TRUE(step());
    EXPECT_EQ(udp_.sockets_created(), 2);
    udp_.fail_sends(1);
    fake_clock_advance(10);
    EXPECT_TRUE(wait_until([&] { return udp_.sockets_closed() == 2; })) << "a failed send drops the socket";
    ASSERT_TRUE(cmmod_sync());
    ASSERT_TRUE(step());
    EXPECT_EQ(udp_.sockets_created(), 3);
    // Packets 0-1 and 3 were lost: the recorded ones continue the cycle.
    const auto sent = udp_.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(packet_of(sent[0]), mc_head()[2]);
    EXPECT_EQ(packet_of(sent[1]), mc_head()[1]);
}

cJSON *command(const char *text)
{
    return cJSON_Parse(text);
}

TEST_F(ZelthConfig, CommandStartsWithTheGatewaysRouterCredentialsAndStops)
{
    gw_wsm_s wsm{};
    strcpy(wsm.ssid, "RouterNet");
    strcpy(wsm.passwd, "router-secret");
    gw_cntl_set_wsm(&wsm);
    LogCapture log;
    // Commands that lack a member, or carry one of another kind, do nothing.
    for (const char *bad : {R"({})", R"({"data":1})", R"({"data":{"stat":5}})",
                            R"({"data":{"stat":"start","timeout":30}})",
                            R"({"data":{"stat":"start","token":"tok","timeout":"30"}})",
                            R"({"data":{"stat":"start","token":7,"timeout":30}})"}) {
        cJSON *c = command(bad);
        EXPECT_EQ(zelth_config_mqc_handle(c), -2) << bad;
        cJSON_Delete(c);
    }
    fake_clock_advance(10);
    EXPECT_FALSE(wait_until([&] { return udp_.count() > 0; }, 50));

    cJSON *start = command(R"({"data":{"stat":"start","token":"AYtoken123","timeout":60}})");
    EXPECT_EQ(zelth_config_mqc_handle(start), 0);
    cJSON_Delete(start);
    for (int i = 0; i < 61; ++i) {
        ASSERT_TRUE(step());
    }
    const auto ssid = mc_section(2, "RouterNet", ieee_crc32(reinterpret_cast<const uint8_t *>("RouterNet"), 9));
    EXPECT_EQ(packet_of(udp_.sent()[60]), ssid[0]);
    EXPECT_EQ(log.count("router-secret"), 0);
    EXPECT_EQ(log.count("AYtoken123"), 0);

    // Another "stat" leaves the run; "stop" ends it.
    cJSON *other = command(R"({"data":{"stat":"pause"}})");
    EXPECT_EQ(zelth_config_mqc_handle(other), 0);
    cJSON_Delete(other);
    ASSERT_TRUE(step());
    cJSON *stop = command(R"({"data":{"stat":"stop"}})");
    EXPECT_EQ(zelth_config_mqc_handle(stop), 0);
    cJSON_Delete(stop);
    const size_t after = udp_.count();
    fake_clock_advance(10);
    EXPECT_FALSE(wait_until([&] { return udp_.count() > after; }, 50));
}

}  // namespace

namespace
{

// A receiver of one group, as a device would listen: a member on the
// interface the multicast route leaves by, so datagrams reach it through
// the multicast loop-back whatever the veth peer's path checks say.
class GroupListener
{
   public:
    explicit GroupListener(const char *group)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        const int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(30012);
        a.sin_addr.s_addr = inet_addr(group);
        ok_ = bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
        ip_mreq m{};
        m.imr_multiaddr.s_addr = inet_addr(group);
        m.imr_interface.s_addr = inet_addr("10.77.0.1");
        ok_ = ok_ && setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)) == 0;
    }
    ~GroupListener() { close(fd_); }
    bool ok() const { return ok_; }
    // Datagrams read so far, each checked to be the one byte '2'.
    int drain()
    {
        char buf[16];
        ssize_t n;
        while ((n = recv(fd_, buf, sizeof(buf), 0)) >= 0) {
            bad_ += n == 1 && buf[0] == '2' ? 0 : 1;
            ++got_;
        }
        return got_;
    }
    int bad() const { return bad_; }

   private:
    int fd_ = -1;
    bool ok_ = false;
    int got_ = 0;
    int bad_ = 0;
};

TEST(ZelthConfigOnTheAir, HeadPacketsReachListenersOfTheirGroups)
{
    ASSERT_TRUE(sender_env());
    GroupListener heads[] = {GroupListener("226.120.88.86"), GroupListener("226.121.84.83"),
                             GroupListener("226.122.49.48")};
    for (GroupListener &l : heads) {
        ASSERT_TRUE(l.ok());
    }
    ASSERT_EQ(zelth_config_start("net", "pw", "tok", 30), 0);
    for (int i = 0; i < 6; ++i) {
        fake_clock_advance(10);
        ASSERT_TRUE(wait_until([&] { return heads[i % 3].drain() > i / 3; })) << "packet " << i;
        ASSERT_TRUE(cmmod_sync());
    }
    zelth_config_stop();
    for (GroupListener &l : heads) {
        EXPECT_GE(l.drain(), 1);
        EXPECT_EQ(l.bad(), 0);
    }
}

}  // namespace
