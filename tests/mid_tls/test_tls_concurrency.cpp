// The adapter under threads and many cycles: connects sharing the session
// cache, a reader and a writer on one connection, a writer facing a peer
// that stopped reading, disconnect against a write in progress, and a
// thousand connect/disconnect cycles (LeakSanitizer checks what is left).
#include <chrono>
#include <memory>
#include <thread>

#include "tls_test_env.h"
#include "wait_until.h"

namespace vexo_test {
namespace {

using TlsConcurrencyTest = TlsTest;

TEST_F(TlsConcurrencyTest, ThousandCyclesLeaveNothingBehind)
{
    MbedtlsPeer peer;
    ASSERT_TRUE(peer.ok());
    for (int i = 0; i < 1000; ++i) {
        TlsClient client(peer.port());
        ASSERT_EQ(client.ret, 0) << "cycle " << i;
    }
    EXPECT_EQ(peer.resumed(), 999);
}

TEST_F(TlsConcurrencyTest, ConnectsOnSeveralThreadsShareTheCache)
{
    MbedtlsPeer peer;
    constexpr int kThreads = 4;
    constexpr int kConnects = 10;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Two threads share a host name, two have their own.
            const std::string host = t < 2 ? "shared.example" : "own" + std::to_string(t) + ".example";
            for (int i = 0; i < kConnects; ++i) {
                TlsClient client(peer.port(), host.c_str(), 0);
                if (client.ret == 0 && client.round_trip("abc") == "abc") {
                    ++ok;
                }
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(ok.load(), kThreads * kConnects);
    EXPECT_GE(peer.resumed(), kThreads * kConnects - 4);  // a full handshake per thread and host at most
}

TEST_F(TlsConcurrencyTest, AReadDoesNotHoldUpAWrite)
{
    MbedtlsPeer peer;
    TlsClient client(peer.port());
    ASSERT_EQ(client.ret, 0);
    std::atomic<bool> reading{false};
    std::string got;
    std::thread reader([&] {
        u8 buf[16];
        reading = true;
        const i32 n = vexo_tls_read(client.conn, buf, sizeof(buf));  // waits for the echo
        if (n > 0) {
            got.assign(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
        }
    });
    ASSERT_TRUE(wait_until([&] { return reading.load(); }));
    const u8 ping[] = {'p', 'i', 'n', 'g'};
    EXPECT_EQ(vexo_tls_write(client.conn, ping, sizeof(ping)), 4);
    reader.join();
    EXPECT_EQ(got, "ping");
}

// A connection whose peer finished the handshake and then stopped reading;
// the caller's socket is non-blocking, as the MQTT client's is.
class StalledPeerTest : public TlsTest
{
   protected:
    void connect(i32 timeout_s)
    {
        peer.set_mode(MbedtlsPeer::Mode::Stall);
        client = std::make_unique<TlsClient>(peer.port(), "localhost", 1, timeout_s);
        ASSERT_EQ(client->ret, 0);
        client->tcp.set_nonblocking();
    }

    // More than the loopback socket buffers of both ends hold.
    static i32 write_big(tls_conn_s *conn)
    {
        return vexo_tls_write(conn, reinterpret_cast<const u8 *>(big().data()),
                              static_cast<u32>(big().size()));
    }
    static const std::string &big()
    {
        static const std::string payload(32u << 20, 'z');
        return payload;
    }

    MbedtlsPeer peer;
    std::unique_ptr<TlsClient> client;
};

TEST_F(StalledPeerTest, WriteWaitsForTheSocketInsteadOfSpinning)
{
    connect(1);
    EXPECT_EQ(write_big(client->conn), VEXO_TLS_HANDSHAKE_TIMEOUT);
    // Each refused send is followed by a wait on the socket: a few while the
    // buffers fill up for good, where a spinning writer would count millions.
    EXPECT_LE(client->tcp.send_would_block.load(), 50);
}

// The writer's own memory checks (AddressSanitizer) catch a record freed
// under it; the test makes sure disconnect is really waiting meanwhile.
TEST_F(StalledPeerTest, DisconnectWaitsForAWriteInProgress)
{
    connect(20);
    tls_conn_s *conn = client->conn;
    client->conn = nullptr;  // disconnected below

    std::atomic<bool> disconnecting{false};
    std::atomic<bool> disconnected{false};
    i32 written = 0;
    i32 disconnect_ret = -1;
    std::thread writer([&] { written = write_big(conn); });
    // Failed waits are only reported: the threads are released and joined below.
    EXPECT_TRUE(wait_until([&] { return client->tcp.send_would_block.load() > 0; }));  // the writer waits
    std::thread closer([&] {
        disconnecting = true;
        disconnect_ret = vexo_tls_disconnect(conn);
        disconnected = true;
    });
    EXPECT_TRUE(wait_until([&] { return disconnecting.load(); }));
    // While the writer is held up, disconnect must not get through.
    EXPECT_FALSE(wait_until([&] { return disconnected.load(); }, 200));
    peer.release_stall();
    writer.join();
    closer.join();
    EXPECT_EQ(written, static_cast<i32>(big().size()));
    EXPECT_EQ(disconnect_ret, 0);
}

}  // namespace
}  // namespace vexo_test
