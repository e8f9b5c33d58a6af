// The session client's socket handling seen from the network table: local
// ports already taken, and teardown racing publishers. The table forwards to
// the Linux one and lets a test refuse binds or connects and watch closes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include "fake_broker.h"
#include "log_capture.h"
#include "mqtt_test_env.h"
#include "platform_tables.h"
#include "vexo_os_adapt_linux.h"
#include "wait_until.h"

namespace
{

using namespace vexo_test;

struct Hooks {
    std::atomic<int> bind_refusals{0};     // binds still to refuse (EADDRINUSE)
    std::atomic<int> connect_refusals{0};  // connects still to refuse (EADDRNOTAVAIL)
    std::atomic<int> binds{0};
    std::atomic<mqtt_hand_s *> hand{nullptr};
    std::atomic<int> closes_while_sendable{0};
    // After each close: a connection to an unrelated server takes the
    // descriptor number, and publishers get a moment to misuse it.
    std::atomic<bool> reuse_numbers{false};
    u16 unrelated_port = 0;
    std::mutex mu;
    std::vector<int> unrelated;  // client ends kept open
};
Hooks g_hooks;

i32 hook_bind(i32 fd, unw_ip_addr addr, u16 port)
{
    g_hooks.binds.fetch_add(1);
    if (g_hooks.bind_refusals.load() > 0) {
        g_hooks.bind_refusals.fetch_sub(1);
        errno = EADDRINUSE;
        return -1;
    }
    return vexo_os_adapt_net_bind(fd, addr, port);
}

i32 hook_connect(i32 fd, unw_ip_addr addr, u16 port)
{
    if (g_hooks.connect_refusals.load() > 0) {
        g_hooks.connect_refusals.fetch_sub(1);
        errno = EADDRNOTAVAIL;
        return -1;
    }
    return vexo_os_adapt_net_connect(fd, addr, port);
}

// Names under ".invalid" never resolve, as when the name servers fail.
i32 hook_gethostbyname(const char *domain, unw_ip_addr *addr)
{
    const std::string name = domain != nullptr ? domain : "";
    if (name.size() >= 8 && name.compare(name.size() - 8, 8, ".invalid") == 0) {
        return -1;
    }
    return vexo_os_adapt_net_gethostbyname(domain, addr);
}

i32 hook_close(i32 fd)
{
    mqtt_hand_s *h = g_hooks.hand.load();
    if (h != nullptr && __atomic_load_n(&h->fd, __ATOMIC_ACQUIRE) == fd &&
        __atomic_load_n(&h->can_send, __ATOMIC_ACQUIRE) == 1) {
        g_hooks.closes_while_sendable.fetch_add(1);
    }
    const i32 rc = vexo_os_adapt_net_close(fd);
    if (g_hooks.reuse_numbers.load()) {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(g_hooks.unrelated_port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) {
            std::lock_guard<std::mutex> lock(g_hooks.mu);
            g_hooks.unrelated.push_back(s);
        } else if (s >= 0) {
            ::close(s);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return rc;
}

class SocketHooks : public ::testing::Test
{
   protected:
    void SetUp() override
    {
        mqtt_env_start();
        ensure_platform();
        vexo_os_adapt_reg_network_intf();
        table_ = *static_cast<const os_network_intf_s *>(vexo_os_adapter_get_intf(INTF_NETWORK));
        table_.bind = hook_bind;
        table_.connect = hook_connect;
        table_.close = hook_close;
        table_.gethostbyname = hook_gethostbyname;
        install_table(INTF_NETWORK, &table_);
        opt_.port = broker_.port();
    }
    void TearDown() override
    {
        client_.reset();
        restore_table(INTF_NETWORK);
        g_hooks.hand = nullptr;
        g_hooks.reuse_numbers = false;
        g_hooks.bind_refusals = 0;
        g_hooks.connect_refusals = 0;
        g_hooks.binds = 0;
        g_hooks.closes_while_sendable = 0;
        std::lock_guard<std::mutex> lock(g_hooks.mu);
        for (int s : g_hooks.unrelated) {
            ::close(s);
        }
        g_hooks.unrelated.clear();
    }

    os_network_intf_s table_{};
    FakeBroker broker_;
    ClientOptions opt_;
    std::unique_ptr<Client> client_;
};

// A taken local port (bind refused, or connect refused because the same
// address pair is still in TIME_WAIT) is followed by another port at once,
// with no back-off.
TEST_F(SocketHooks, TakenLocalPortIsReplacedAtOnce)
{
    LogCapture capture;
    g_hooks.bind_refusals = 3;
    g_hooks.connect_refusals = 2;
    client_ = std::make_unique<Client>(opt_);
    ASSERT_TRUE(broker_.handshake());
    ASSERT_TRUE(client_->wait_connected());
    // Three refused binds and two refused connects, each replaced by a new
    // port; on a busy machine a random port may also be taken for real,
    // which is replaced the same way, within the eight tries.
    EXPECT_EQ(g_hooks.bind_refusals.load(), 0);
    EXPECT_EQ(g_hooks.connect_refusals.load(), 0);
    EXPECT_GE(g_hooks.binds.load(), 6);
    EXPECT_LE(g_hooks.binds.load(), 8);
    EXPECT_EQ(capture.count("mqtt fail_cnt:"), 0);
    EXPECT_EQ(capture.count("mqtt connect fail"), 0);
}

// Names that do not resolve: the address stored with the host serves.
TEST_F(SocketHooks, UnresolvedNameIsReachedAtItsStoredAddress)
{
    opt_.hosts = {"mq.broker.invalid"};
    opt_.stored_addrs = {"127.0.0.1"};
    client_ = std::make_unique<Client>(opt_);
    ASSERT_TRUE(broker_.handshake());
    EXPECT_TRUE(client_->wait_connected());
}

// Without a stored address the name is asked again after 1 s, 2 s, 4 s...
TEST_F(SocketHooks, NameRetriesBackOffWithoutStoredAddress)
{
    LogCapture capture;
    opt_.hosts = {"mq.broker.invalid"};
    opt_.stored_addrs = {""};
    client_ = std::make_unique<Client>(opt_);
    ASSERT_TRUE(capture.wait_for("next try in 8000 ms"));
    client_.reset();
    EXPECT_EQ(capture.count("next try in 1000 ms"), 1);
    EXPECT_EQ(capture.count("next try in 2000 ms"), 1);
    EXPECT_EQ(capture.count("next try in 4000 ms"), 1);
}

// Ports that stay taken end the attempt after a bounded number of tries.
TEST_F(SocketHooks, PortTriesAreBounded)
{
    LogCapture capture;
    g_hooks.bind_refusals = 1000000;
    client_ = std::make_unique<Client>(opt_);
    ASSERT_TRUE(capture.wait_for("mqtt connect fail"));
    EXPECT_EQ(capture.count("ret:-3021"), 1);
    EXPECT_LE(g_hooks.binds.load(), 9);
    client_.reset();
    g_hooks.bind_refusals = 0;
}

// Teardown while a publisher writes: the session is unable to send before
// its descriptor is closed, so no PUBLISH reaches the connection that takes
// the descriptor number next.
TEST_F(SocketHooks, NoPublishReachesTheConnectionThatReusesTheDescriptor)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(listener, 64), 0);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    g_hooks.unrelated_port = ntohs(addr.sin_port);

    client_ = std::make_unique<Client>(opt_);
    ASSERT_TRUE(broker_.handshake());
    ASSERT_TRUE(client_->wait_connected());
    g_hooks.hand = client_->h();
    g_hooks.reuse_numbers = true;
    std::atomic<bool> stop{false};
    std::thread publisher([&] {
        static const u8 data[] = {'x'};
        while (!stop.load()) {
            mqtt_publish_async(client_->h(), "smart/device/out/dev1", 0, data, 1, 0, nullptr, nullptr);
        }
    });
    for (int round = 1; round <= 4; ++round) {
        broker_.drop();
        ASSERT_TRUE(wait_until([round] { return recorder().disconns.load() == round; }));
        ASSERT_TRUE(broker_.handshake());
        ASSERT_TRUE(client_->wait_connected());
    }
    stop = true;
    publisher.join();
    client_.reset();
    g_hooks.reuse_numbers = false;

    EXPECT_EQ(g_hooks.closes_while_sendable.load(), 0);
    size_t stray = 0;
    for (;;) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) {
            break;
        }
        const int s = ::accept(listener, nullptr, nullptr);
        if (s < 0) {
            break;
        }
        char buf[4096];
        ssize_t n = 0;
        while ((n = ::recv(s, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
            stray += static_cast<size_t>(n);
        }
        ::close(s);
    }
    ::close(listener);
    EXPECT_EQ(stray, 0u);
}

}  // namespace
