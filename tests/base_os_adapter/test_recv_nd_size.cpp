// recv_nd_size: exactly the bytes asked for, and a bounded wait for a peer
// that closes early or stops sending.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "elapsed.h"
#include "loopback.h"
#include "platform_tables.h"
#include "vexo_hal.h"
#include "vexo_settings.h"

namespace {

using Clock = std::chrono::steady_clock;

using os_adapter_test::ms_since;

class RecvNdSize : public ::testing::Test {
protected:
    void SetUp() override
    {
        vexo_test::ensure_platform();
        pair_ = vexo_test::tcp_pair();
    }
    // Drops the stall limit a test may have set, so that it does not carry over to the next test.
    void TearDown() override { vexo_settings_set("net.recv_stall_ms", nullptr); }

    void send_text(const char *text)
    {
        const u32 len = static_cast<u32>(std::strlen(text));
        // A fatal assertion leaves only this helper, so the calling test still goes on to its
        // receive.
        ASSERT_EQ(vexo_hal_net_send(pair_.client.fd(), text, len), static_cast<i32>(len));
    }
    // Takes the room in the buffer and the wanted count separately, and reads on the server's end,
    // while send_text writes on the client's.
    i32 receive(char *buf, u32 size, u32 needed)
    {
        return vexo_hal_net_recv_nd_size(pair_.server.fd(), buf, size, needed);
    }

    vexo_test::TcpPair pair_;
};

TEST_F(RecvNdSize, RefusesBuffersThatCannotHoldTheCount)
{
    char buf[8];
    EXPECT_EQ(receive(nullptr, 8, 8), -1);
    // Room for 4 bytes cannot take 8. Bad arguments give -1, while a stream that ends or stalls
    // gives -2. A count of 0 succeeds at once, although nothing was sent.
    EXPECT_EQ(receive(buf, 4, 8), -1);
    EXPECT_EQ(receive(buf, 8, 0), 0);
}

TEST_F(RecvNdSize, TakesExactlyTheCountAcrossPieces)
{
    // Non-blocking, so the receiver meets "try again" in the gap and has to wait by itself.
    ASSERT_EQ(vexo_hal_net_set_block(pair_.server.fd(), false), 0);
    std::thread peer([this] {
        send_text("abc");
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a gap the receiver retries over
        send_text("defghij");
    });
    char buf[16] = {};
    // Ten bytes come in two pieces and eight are asked for: "abc" and the first five of the second
    // piece. The other two must stay in the socket.
    EXPECT_EQ(receive(buf, sizeof(buf), 8), 8);
    peer.join();
    EXPECT_EQ(std::string(buf, 8), "abcdefgh");
    char rest[4] = {};
    EXPECT_EQ(vexo_hal_net_recv(pair_.server.fd(), rest, sizeof(rest)), 2);  // nothing read beyond
}

TEST_F(RecvNdSize, PeerClosingShortFails)
{
    send_text("abc");
    pair_.client.reset();
    char buf[8];
    EXPECT_EQ(receive(buf, sizeof(buf), 8), -2);
}

TEST_F(RecvNdSize, StallingPeerFailsWithinTheSetting)
{
    ASSERT_EQ(vexo_settings_set("net.recv_stall_ms", "200"), 0);
    ASSERT_EQ(vexo_hal_net_set_block(pair_.server.fd(), false), 0);
    send_text("abc");  // and then nothing, with the connection open
    char buf[8];
    const auto start = Clock::now();
    // Three bytes have arrived and no more will, so only the setting of 200 ms can end the wait.
    // The bounds leave 10 ms for clock granularity below and much room for a slow machine above.
    EXPECT_EQ(receive(buf, sizeof(buf), 8), -2);
    const i64 waited = ms_since(start);
    EXPECT_GE(waited, 190);
    EXPECT_LT(waited, 10000);
}

TEST_F(RecvNdSize, BlockingReceiveTimeOutIsAStall)
{
    // Ten minutes, so the setting cannot be what ends this wait. The socket stays blocking, and
    // its own 100 ms receive time-out must count as the stall.
    ASSERT_EQ(vexo_settings_set("net.recv_stall_ms", "600000"), 0);
    ASSERT_EQ(vexo_hal_net_set_timeout(pair_.server.fd(), 100, TRANS_RECV), 0);
    send_text("abc");
    char buf[8];
    const auto start = Clock::now();
    EXPECT_EQ(receive(buf, sizeof(buf), 8), -2);
    EXPECT_LT(ms_since(start), 30000);
}

TEST_F(RecvNdSize, ProgressKeepsTheWaitGoing)
{
    // The last piece is sent about 5 * 400 = 2000 ms after the first. A limit counted from the
    // start would fail at 1500 ms, so it must start anew whenever bytes arrive.
    ASSERT_EQ(vexo_settings_set("net.recv_stall_ms", "1500"), 0);
    ASSERT_EQ(vexo_hal_net_set_block(pair_.server.fd(), false), 0);
    // Six pieces 400 ms apart: longer in all than the setting, never
    // longer than it between two pieces.
    std::thread peer([this] {
        for (const char *piece : {"a", "b", "c", "d", "e", "f"}) {
            send_text(piece);
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        }
    });
    char buf[8] = {};
    EXPECT_EQ(receive(buf, sizeof(buf), 6), 6);
    peer.join();
    EXPECT_STREQ(buf, "abcdef");
}

}  // namespace
