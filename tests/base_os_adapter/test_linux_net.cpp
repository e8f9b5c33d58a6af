// The Linux network table on loopback sockets, reached through the dispatch
// functions: error translation, the negative-descriptor conventions,
// descriptor sets, TCP and UDP traffic, options and the resolver.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "concurrency_helpers.h"
#include "fd_flags.h"
#include "loopback.h"
#include "platform_tables.h"
#include "vexo_hal.h"
#include "vexo_os_adapt_linux.h"

namespace {

using vexo_test::kLoopback;
using vexo_test::Socket;

class LinuxNet : public ::testing::Test {
protected:
    // Until the tables are in place the dispatch functions answer only with fixed defaults, so the
    // platform comes first in each test.
    void SetUp() override { vexo_test::ensure_platform(); }
};

// Reads the option straight from the system, not through the dispatch functions, so a setter is
// checked against what the kernel holds. If getsockopt fails, the initial -1 comes back, which
// none of the callers here expects as a value.
int int_option(i32 fd, int level, int name)
{
    int value = -1;
    socklen_t len = sizeof(value);
    getsockopt(fd, level, name, &value, &len);
    return value;
}

// Checks the table twice: row by row for its contents and order, then through
// vexo_hal_net_get_errno with errno set by hand, which shows how a lookup picks its row.
TEST_F(LinuxNet, TranslatesErrnoByTheFirstMatchingRow)
{
    struct Row {
        int sys;
        i32 code;
    };
    // The order matters as much as the pairs. The codes run without a gap from -2 to -29, which
    // makes 28 rows, and a system error listed twice is answered by its earlier row.
    constexpr Row kRows[] = {
        {EINTR, -2},         {EBADF, -3},         {EAGAIN, -4},       {EFAULT, -5},        {EBUSY, -6},
        {EINVAL, -7},        {ENFILE, -8},        {EMFILE, -9},       {ENOSPC, -10},       {EPIPE, -11},
        {EWOULDBLOCK, -12},  {ENOTSOCK, -13},     {ENOPROTOOPT, -14}, {EADDRINUSE, -15},   {EADDRNOTAVAIL, -16},
        {ENETDOWN, -17},     {ENETUNREACH, -18},  {ENETRESET, -19},   {ECONNRESET, -20},   {ENOBUFS, -21},
        {EISCONN, -22},      {ENOTCONN, -23},     {ETIMEDOUT, -24},   {ECONNREFUSED, -25}, {EHOSTDOWN, -26},
        {EHOSTUNREACH, -27}, {ENOMEM, -28},       {EMSGSIZE, -29},
    };
    // A row added to or taken from the table stops the build here until this copy follows.
    static_assert(std::size(kRows) == UNW_ERRNO_TRANS_ROWS);
    for (size_t i = 0; i < std::size(kRows); ++i) {
        EXPECT_EQ(unw_errno_trans[i].sys_err, kRows[i].sys) << "row " << i + 1;
        EXPECT_EQ(unw_errno_trans[i].unw_err, kRows[i].code) << "row " << i + 1;
        // Set directly before the lookup, after the two checks above, so nothing in between can
        // change errno.
        errno = kRows[i].sys;
        // EWOULDBLOCK is EAGAIN here, whose row comes first.
        const i32 want = kRows[i].sys == EWOULDBLOCK ? UNW_EAGAIN : kRows[i].code;
        EXPECT_EQ(vexo_hal_net_get_errno(), want) << "errno " << kRows[i].sys;
    }
    // EINPROGRESS has no row. Such an error comes back as -(errno + 100), so 115 gives -215,
    // outside the range of the table's codes.
    errno = EINPROGRESS;
    EXPECT_EQ(vexo_hal_net_get_errno(), -(EINPROGRESS + 100));
    // The same rule holds for errno 0: the answer is -100, not 0, so the result cannot be read as
    // "no error" by comparing it with zero.
    errno = 0;
    EXPECT_EQ(vexo_hal_net_get_errno(), -100);
}

// These refuse a negative descriptor before any system call.
TEST_F(LinuxNet, NegativeDescriptorsAreRefusedWithoutASystemCall)
{
    char buf[4] = {};
    // The lambdas capture nothing, so they convert to plain function pointers, and calls with
    // different parameters fit one signature. A new function with this convention needs only a new
    // row.
    struct Case {
        const char *name;
        i32 (*call)(i32 fd, char *buf);
    };
    const Case kCases[] = {
        {"set_block", [](i32 fd, char *) { return vexo_hal_net_set_block(fd, false); }},
        {"bind", [](i32 fd, char *) { return vexo_hal_net_bind(fd, kLoopback, 0); }},
        {"listen", [](i32 fd, char *) { return vexo_hal_net_listen(fd, 1); }},
        {"send", [](i32 fd, char *b) { return vexo_hal_net_send(fd, b, 4); }},
        {"recv", [](i32 fd, char *b) { return vexo_hal_net_recv(fd, b, 4); }},
        {"set_timeout", [](i32 fd, char *) { return vexo_hal_net_set_timeout(fd, 10, TRANS_RECV); }},
        {"set_bufsize", [](i32 fd, char *) { return vexo_hal_net_set_bufsize(fd, 4096, TRANS_SEND); }},
        {"set_reuse", [](i32 fd, char *) { return vexo_hal_net_set_reuse(fd); }},
        {"disable_nagle", [](i32 fd, char *) { return vexo_hal_net_disable_nagle(fd); }},
        {"set_boardcast", [](i32 fd, char *) { return vexo_hal_net_set_boardcast(fd); }},
        {"accept", [](i32 fd, char *) { return vexo_hal_net_accept(fd, nullptr, nullptr); }},
        {"set_keepalive", [](i32 fd, char *) { return vexo_hal_net_set_keepalive(fd, true, 1, 1, 1); }},
        {"set_cloexec", [](i32 fd, char *) { return vexo_hal_net_set_cloexec(fd); }},
    };
    for (const Case &c : kCases) {
        for (const i32 fd : {-1, -7}) {
            // A system call on a negative descriptor would fail and set errno to EBADF. Starting
            // from 0 and still finding 0 shows that the refusal came earlier.
            errno = 0;
            // The descriptor is carried in the code: -1 gives -3001 and -7 gives -3007.
            EXPECT_EQ(c.call(fd, buf), fd - 3000) << c.name << " fd " << fd;
            EXPECT_EQ(errno, 0) << c.name << " reached the system";
        }
    }

    // The first argument of select is a count, not a descriptor, so 0 is refused too: 0 - 3000 is
    // -3000, and -2 gives -3002.
    EXPECT_EQ(vexo_hal_net_select(0, nullptr, nullptr, nullptr, 10), -3000);
    EXPECT_EQ(vexo_hal_net_select(-2, nullptr, nullptr, nullptr, 10), -3002);
    // Descriptor 3 is not negative; the null second argument is what gets refused here, and the
    // code does not carry the descriptor.
    EXPECT_EQ(vexo_hal_net_socket_bind(3, nullptr), -3000);
    // This query does not follow the -3000 convention: its failure is a plain -1, next to 0 for
    // blocking and 1 for non-blocking.
    EXPECT_EQ(vexo_hal_net_get_nonblock(-1), -1);
    // close hands a negative descriptor to the system, which fails it.
    EXPECT_EQ(vexo_hal_net_close(-1), -1);
    EXPECT_EQ(vexo_hal_net_get_errno(), UNW_EBADF);
}

TEST_F(LinuxNet, DescriptorSetsTouchOnlyTheirOwnBits)
{
    auto set = std::make_unique<unw_fd_set_s>();  // on the heap, so a stray write is caught
    // Descriptor fd lives in word fd / 32 at bit fd % 32. These four are the edges: 0 and 31 are
    // the ends of word 0, 33 is bit 1 of word 1, and 1023 is bit 31 of word 31, the last one.
    for (const i32 fd : {0, 31, 33, 1023}) {
        EXPECT_EQ(vexo_hal_net_fd_set(fd, set.get()), 0);
    }
    EXPECT_EQ(set->fds_bits[0], 0x80000001u);
    EXPECT_EQ(set->fds_bits[1], 0x2u);
    EXPECT_EQ(set->fds_bits[31], 0x80000000u);
    EXPECT_EQ(vexo_hal_net_fd_isset(33, set.get()), 1);
    // 32 shares its word with 33, which is set, so this fails if the test looks at the whole word
    // instead of one bit.
    EXPECT_EQ(vexo_hal_net_fd_isset(32, set.get()), 0);
    EXPECT_EQ(vexo_hal_net_fd_clear(33, set.get()), 0);
    EXPECT_EQ(vexo_hal_net_fd_isset(33, set.get()), 0);

    // The snapshot is compared after the refused calls below, to show that none of them changed a
    // bit.
    const unw_fd_set_s before = *set;
    // Values whose word index would leave the array or whose bit would be wrong: 1024 / 32 is 32,
    // one past the last word, -32 gives word -1, and -1 divides to word 0 with a negative bit
    // number.
    for (const i32 fd : {-1, -32, 1024, 1056, INT_MAX, INT_MIN}) {
        EXPECT_LT(vexo_hal_net_fd_set(fd, set.get()), 0) << fd;
        EXPECT_LT(vexo_hal_net_fd_clear(fd, set.get()), 0) << fd;
        // Set and clear report a bad descriptor with a negative code, but isset answers 0, so
        // callers can use its result as a plain condition.
        EXPECT_EQ(vexo_hal_net_fd_isset(fd, set.get()), 0) << fd;
    }
    EXPECT_EQ(std::memcmp(&before, set.get(), sizeof(before)), 0);
    EXPECT_LT(vexo_hal_net_fd_set(1, nullptr), 0);
    EXPECT_EQ(vexo_hal_net_fd_isset(1, nullptr), 0);
    EXPECT_LT(vexo_hal_net_fd_zero(nullptr), 0);

    EXPECT_EQ(vexo_hal_net_fd_zero(set.get()), 0);
    const unw_fd_set_s empty{};
    EXPECT_EQ(std::memcmp(set.get(), &empty, sizeof(empty)), 0);
}

TEST_F(LinuxNet, SocketTypes)
{
    // Type 0 makes a stream socket. The other two both make a datagram socket, so 7 is not refused
    // as unknown.
    for (const u32 type : {0u, 1u, 7u}) {
        Socket s(vexo_hal_net_socket_create(type));
        ASSERT_GE(s.fd(), 0);
        EXPECT_EQ(int_option(s.fd(), SOL_SOCKET, SO_TYPE), type == 0 ? SOCK_STREAM : SOCK_DGRAM) << type;
    }
}

TEST_F(LinuxNet, TcpOnLoopback)
{
    u16 port = 0;
    Socket listener = vexo_test::tcp_listener(&port);
    Socket client(vexo_hal_net_socket_create(PROTOCOL_TCP));
    // One thread is enough: the kernel completes the handshake for a listening socket on its own,
    // so connect returns before accept is called.
    ASSERT_EQ(vexo_hal_net_connect(client.fd(), kLoopback, port), 0);

    unw_ip_addr peer = 0;
    u16 peer_port = 0;
    Socket server(vexo_hal_net_accept(listener.fd(), &peer, &peer_port));
    ASSERT_GE(server.fd(), 0);
    EXPECT_EQ(peer, kLoopback);
    // The client never bound a port, so the system picked one. Comparing with the client's own
    // view shows that accept reports the port in host byte order.
    EXPECT_EQ(peer_port, vexo_test::local_port(client.fd()));

    unw_ip_addr local = 0;
    EXPECT_EQ(vexo_hal_net_get_socket_ip(client.fd(), &local), 0);
    EXPECT_EQ(local, kLoopback);

    EXPECT_EQ(vexo_hal_net_send(client.fd(), "hello", 5), 5);
    // Zero-filled, so the five received bytes are followed by a terminator for the string
    // comparison.
    char buf[16] = {};
    EXPECT_EQ(vexo_hal_net_recv(server.fd(), buf, sizeof(buf)), 5);
    EXPECT_STREQ(buf, "hello");

    // This ends the client's sending direction. The server then reads 0, the mark of an orderly
    // end of stream, and not -1.
    EXPECT_EQ(vexo_hal_net_shutdown(client.fd(), 1), 0);
    EXPECT_EQ(vexo_hal_net_recv(server.fd(), buf, sizeof(buf)), 0);
    // release gives up the wrapper's ownership, so the descriptor is closed here and not a second
    // time by the wrapper.
    EXPECT_EQ(vexo_hal_net_close(client.release()), 0);

    // A send to a peer that has gone fails with EPIPE instead of a signal.
    const char chunk[4096] = {};
    i32 sent = 0;
    // The first send after the close can still succeed, because it only fills the local buffer.
    // The peer's reset makes a later one fail, so the loop goes on until a negative result, for at
    // most 64 chunks.
    for (int i = 0; i < 64 && sent >= 0; ++i) {
        sent = vexo_hal_net_send(server.fd(), chunk, sizeof(chunk));
    }
    EXPECT_EQ(sent, -1);
    const i32 code = vexo_hal_net_get_errno();
    // Which of the two errors appears depends on how the reset is met, so both are accepted.
    EXPECT_TRUE(code == UNW_EPIPE || code == UNW_ECONNRESET) << code;
}

TEST_F(LinuxNet, ConnectToAClosedPortIsRefused)
{
    u16 port = 0;
    {
        // The listener is opened only to learn a port number. It is closed at the end of this
        // block, which leaves a port on which nobody listens.
        Socket gone = vexo_test::tcp_listener(&port);
    }
    Socket s(vexo_hal_net_socket_create(PROTOCOL_TCP));
    EXPECT_EQ(vexo_hal_net_connect(s.fd(), kLoopback, port), -1);
    EXPECT_EQ(vexo_hal_net_get_errno(), UNW_ECONNREFUSED);

    // A fresh socket, because the state of one whose connect has failed is not specified by POSIX.
    Socket raw(vexo_hal_net_socket_create(PROTOCOL_TCP));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // The raw variant takes a ready sockaddr, so address and port must be in network byte order
    // here, whereas vexo_hal_net_connect takes both in host order.
    addr.sin_addr.s_addr = htonl(kLoopback);
    EXPECT_EQ(vexo_hal_net_connect_raw(raw.fd(), &addr, sizeof(addr)), -1);
    EXPECT_EQ(vexo_hal_net_get_errno(), UNW_ECONNREFUSED);
}

TEST_F(LinuxNet, UdpOnLoopback)
{
    u16 rx_port = 0;
    u16 tx_port = 0;
    Socket rx = vexo_test::udp_socket(&rx_port);
    Socket tx = vexo_test::udp_socket(&tx_port);
    ASSERT_NE(rx_port, 0);

    EXPECT_EQ(vexo_hal_net_send_to(tx.fd(), "ping", 4, kLoopback, rx_port), 4);
    unw_fd_set_s readable{};
    vexo_hal_net_fd_set(rx.fd(), &readable);
    // The first argument is the highest descriptor plus one. A time-out of 0 means waiting without
    // limit, not polling, so this returns once the datagram can be read.
    ASSERT_EQ(vexo_hal_net_select(rx.fd() + 1, &readable, nullptr, nullptr, 0), 1);
    EXPECT_EQ(vexo_hal_net_fd_isset(rx.fd(), &readable), 1);

    char buf[8] = {};
    unw_ip_addr from = 0;
    u16 from_port = 0;
    EXPECT_EQ(vexo_hal_net_recvfrom(rx.fd(), buf, sizeof(buf), &from, &from_port), 4);
    EXPECT_STREQ(buf, "ping");
    EXPECT_EQ(from, kLoopback);
    // The sender's port comes from the datagram itself and must match the one tx was bound to,
    // again in host order.
    EXPECT_EQ(from_port, tx_port);

    EXPECT_EQ(vexo_hal_net_send_to(tx.fd(), "x", 1, kLoopback, rx_port), 1);
    // A caller that does not care about the sender may pass null for both outputs.
    EXPECT_EQ(vexo_hal_net_recvfrom(rx.fd(), buf, sizeof(buf), nullptr, nullptr), 1);
}

TEST_F(LinuxNet, SelectTimesOutWithTheSetsCleared)
{
    auto pair = vexo_test::tcp_pair();
    unw_fd_set_s readable{};
    vexo_hal_net_fd_set(pair.server.fd(), &readable);
    // Nothing was sent, so the 30 ms run out. The result is 0, and the bit set before the call
    // must be gone afterwards, or a caller that looks only at the set would read from an idle
    // socket.
    EXPECT_EQ(vexo_hal_net_select(pair.server.fd() + 1, &readable, nullptr, nullptr, 30), 0);
    EXPECT_EQ(vexo_hal_net_fd_isset(pair.server.fd(), &readable), 0);

    // A count past the sets' 1024 descriptors is cut to what they hold.
    auto writable = std::make_unique<unw_fd_set_s>();
    vexo_hal_net_fd_set(pair.client.fd(), writable.get());
    // A freshly connected socket has room in its send buffer, so it is writable at once; the 1000
    // ms only bound a failure.
    EXPECT_EQ(vexo_hal_net_select(INT_MAX, nullptr, writable.get(), nullptr, 1000), 1);
}

TEST_F(LinuxNet, NonBlockingReceiveReportsTryAgain)
{
    auto pair = vexo_test::tcp_pair();
    ASSERT_EQ(vexo_hal_net_set_block(pair.server.fd(), false), 0);
    // Read from the descriptor's own flags, so set_block and get_nonblock are not checked only
    // against each other.
    EXPECT_TRUE(vexo_test::fd_is_nonblocking(pair.server.fd()));
    char buf[4];
    EXPECT_EQ(vexo_hal_net_recv(pair.server.fd(), buf, sizeof(buf)), -1);
    EXPECT_EQ(vexo_hal_net_get_errno(), UNW_EAGAIN);
    EXPECT_EQ(vexo_hal_net_get_nonblock(pair.server.fd()), 1);
    // The question does not disturb the answer to the caller's failure.
    EXPECT_EQ(vexo_hal_net_get_errno(), UNW_EAGAIN);

    ASSERT_EQ(vexo_hal_net_set_block(pair.server.fd(), true), 0);
    EXPECT_FALSE(vexo_test::fd_is_nonblocking(pair.server.fd()));
    EXPECT_EQ(vexo_hal_net_get_nonblock(pair.server.fd()), 0);
}

// The receive that never waits returns at once on a blocking socket and
// leaves its mode as it was; data that is there comes whole.
TEST_F(LinuxNet, NonWaitingReceiveKeepsTheSocketsMode)
{
    auto pair = vexo_test::tcp_pair();
    const i32 fd = pair.server.fd();
    char buf[4];
    // Nothing has been sent and the socket is blocking, so an ordinary receive would hang here.
    EXPECT_EQ(vexo_hal_net_recv_nowait(fd, buf, sizeof(buf)), -1);
    EXPECT_EQ(vexo_hal_net_get_errno(), UNW_EAGAIN);
    EXPECT_FALSE(vexo_test::fd_is_nonblocking(fd));
    ASSERT_EQ(vexo_hal_net_send(pair.client.fd(), "abc", 3), 3);
    unw_fd_set_s fds;
    vexo_hal_net_fd_zero(&fds);
    vexo_hal_net_fd_set(fd, &fds);
    // Waits for the bytes to arrive. Without this, the non-waiting receive below could run first
    // and report -1.
    ASSERT_EQ(vexo_hal_net_select(fd + 1, &fds, nullptr, nullptr, 5000), 1);
    EXPECT_EQ(vexo_hal_net_recv_nowait(fd, buf, sizeof(buf)), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    // The same convention as for the other calls: -1 gives -3001 without a look at the buffer.
    EXPECT_EQ(vexo_hal_net_recv_nowait(-1, buf, sizeof(buf)), -1 - 3000);
}

TEST_F(LinuxNet, SocketOptions)
{
    auto pair = vexo_test::tcp_pair();
    const i32 fd = pair.client.fd();

    ASSERT_EQ(vexo_hal_net_set_timeout(fd, 1500, TRANS_RECV), 0);
    ASSERT_EQ(vexo_hal_net_set_timeout(fd, 250, TRANS_SEND), 0);
    timeval tv{};
    socklen_t len = sizeof(tv);
    // The system keeps time-outs in its own clock ticks. (With 64-bit time_t
    // on a 32-bit C library these reads are SO_RCVTIMEO_NEW/SO_SNDTIMEO_NEW,
    // which qemu-user 7.2 answers wrongly: the target script leaves this
    // test out there.)
    getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    // 1500 ms must be split into 1 s and 500000 us. The tolerance is 10000 us, one tick of a 100
    // Hz clock, for the kernel's rounding.
    EXPECT_NEAR(tv.tv_sec * 1000000.0 + tv.tv_usec, 1500000, 10000);
    getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len);
    EXPECT_NEAR(tv.tv_sec * 1000000.0 + tv.tv_usec, 250000, 10000);

    ASSERT_EQ(vexo_hal_net_set_bufsize(fd, 32768, TRANS_RECV), 0);
    ASSERT_EQ(vexo_hal_net_set_bufsize(fd, 16384, TRANS_SEND), 0);
    // At least, not equal: Linux doubles the requested size for its own bookkeeping and reports
    // the doubled figure.
    EXPECT_GE(int_option(fd, SOL_SOCKET, SO_RCVBUF), 32768);
    EXPECT_GE(int_option(fd, SOL_SOCKET, SO_SNDBUF), 16384);

    ASSERT_EQ(vexo_hal_net_set_reuse(fd), 0);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEADDR), 1);
    ASSERT_EQ(vexo_hal_net_disable_nagle(fd), 0);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    ASSERT_EQ(vexo_hal_net_set_cloexec(fd), 0);
    EXPECT_TRUE(vexo_test::fd_is_cloexec(fd));

    // The three numbers are, in order, the idle seconds before the first probe, the seconds
    // between probes and the number of probes, as the reads below show.
    ASSERT_EQ(vexo_hal_net_set_keepalive(fd, true, 30, 5, 4), 0);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 5);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPCNT), 4);
    // Switching keep-alive off still sets the timings.
    ASSERT_EQ(vexo_hal_net_set_keepalive(fd, false, 60, 6, 3), 0);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 60);

    u16 port = 0;
    Socket udp = vexo_test::udp_socket(&port);
    ASSERT_EQ(vexo_hal_net_set_boardcast(udp.fd()), 0);
    EXPECT_EQ(int_option(udp.fd(), SOL_SOCKET, SO_BROADCAST), 1);
    // The TCP timings fail on a datagram socket, after keep-alive was set.
    EXPECT_EQ(vexo_hal_net_set_keepalive(udp.fd(), true, 30, 5, 4), -1);
    // The call reported -1 and yet SO_KEEPALIVE stays on: a failure does not undo the steps
    // already taken.
    EXPECT_EQ(int_option(udp.fd(), SOL_SOCKET, SO_KEEPALIVE), 1);
}

TEST_F(LinuxNet, AddressTexts)
{
    // The result is in host byte order: 192 is 0xC0 in the top byte, 168 is 0xA8, then 1 and 2.
    EXPECT_EQ(vexo_hal_net_str2addr("192.168.1.2"), 0xC0A80102u);
    EXPECT_EQ(vexo_hal_net_str2addr(nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(vexo_hal_net_str2addr("not an address"), 0xFFFFFFFFu);
    // The broadcast address has the same value as the error result, so a caller cannot tell this
    // valid text from a bad one by the number.
    EXPECT_EQ(vexo_hal_net_str2addr("255.255.255.255"), 0xFFFFFFFFu);

    // This variant returns network byte order, so the first octet is first in memory. Looking at
    // the bytes keeps the check independent of the machine's endianness.
    const u32 net_order = vexo_hal_net_addr("192.168.1.2");
    u8 bytes[4];
    std::memcpy(bytes, &net_order, sizeof(bytes));
    EXPECT_EQ(bytes[0], 192);
    EXPECT_EQ(bytes[3], 2);
    EXPECT_EQ(vexo_hal_net_addr("999.1.1.1"), 0xFFFFFFFFu);
    EXPECT_EQ(vexo_hal_net_addr(nullptr), 0xFFFFFFFFu);

    // Takes host order, so it is the inverse of str2addr and not of vexo_hal_net_addr.
    EXPECT_STREQ(vexo_hal_net_addr2str(0xC0A80102u), "192.168.1.2");
    EXPECT_STREQ(vexo_hal_net_addr2str(0), "0.0.0.0");
}

// Each thread keeps its own text: another thread's conversions do not
// overwrite it.
TEST_F(LinuxNet, AddressTextBelongsToItsThread)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    // One counter per thread, each written by its own thread only, so no lock is needed; the sums
    // are read after the threads have run.
    std::vector<int> mismatches(kThreads, 0);
    vexo_test::run_threads(kThreads, [&mismatches](int t) {
        const unw_ip_addr mine = 0x0A000001u + static_cast<u32>(t);
        const std::string want = "10.0.0." + std::to_string(t + 1);
        for (int i = 0; i < kRounds; ++i) {
            const char *text = vexo_hal_net_addr2str(mine);
            // Gives the other threads a chance to convert between the call and the comparison,
            // where a buffer shared by all would be overwritten.
            std::this_thread::yield();
            mismatches[t] += want != text;
        }
    });
    EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

TEST_F(LinuxNet, ResolvesNamesConcurrently)
{
    unw_ip_addr ip = 0;
    EXPECT_EQ(vexo_hal_net_gethostbyname("localhost", &ip), 0);
    EXPECT_EQ(ip, kLoopback);
    EXPECT_EQ(vexo_hal_net_gethostbyname("", &ip), -1);
    EXPECT_LT(vexo_hal_net_gethostbyname(nullptr, &ip), 0);
    EXPECT_LT(vexo_hal_net_gethostbyname("localhost", nullptr), 0);

    constexpr int kThreads = 6;
    constexpr int kRounds = 200;
    std::vector<int> wrong(kThreads, 0);
    vexo_test::run_threads(kThreads, [&wrong](int t) {
        const std::string name = "127.0.0." + std::to_string(t + 2);
        const unw_ip_addr want = kLoopback + 1 + static_cast<u32>(t);
        for (int i = 0; i < kRounds; ++i) {
            // Reset in each round, so a call that returns 0 without writing the address is counted
            // as wrong.
            unw_ip_addr got = 0;
            // Alternates a numeric address with a name, so different answers are in flight at once
            // and a result shared between threads would show up as a foreign address.
            const char *host = (i % 2 == 0) ? name.c_str() : "localhost";
            const i32 rc = vexo_hal_net_gethostbyname(host, &got);
            wrong[t] += rc != 0 || got != (i % 2 == 0 ? want : kLoopback);
        }
    });
    EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

}  // namespace
