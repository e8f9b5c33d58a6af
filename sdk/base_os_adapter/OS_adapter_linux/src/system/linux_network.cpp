// Linux port of the network table: IPv4 sockets over the POSIX socket calls,
// select, the resolver, and the translation of errno into the unified codes
// that every network user of the library tests. Nothing here logs: callers
// read the reason of a failure through vexo_os_adapt_net_get_errno.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "linux_clock.h"
#include "linux_fd_flags.h"
#include "os_intf_register.h"
#include "settings.h"
#include "vexo_hal.h"
#include "vexo_os_adapt_linux.h"

// unw_fd_set_s goes to select unchanged: bit n of word n / 32 must be the
// system's bit for descriptor n, which holds for 32-bit words in any byte
// order and for 64-bit words in little-endian order.
static_assert(sizeof(fd_set) == sizeof(unw_fd_set_s), "descriptor sets differ in size");
// Wraps socket calls so that callers work with plain integers: make_addr and take_addr convert
// between host-order addresses and sockaddr_in, and the descriptor sets are handed to select in
// place, which the checks here make possible. Many calls turn away a negative descriptor with
// refused() before reaching the system. Other failures mostly return -1 and leave the reason in
// errno, which vexo_os_adapt_net_get_errno must read on the same thread before another call
// changes it. vexo_os_adapt_net_recv_nd_size builds on these pieces to collect a whole block.
static_assert(sizeof(long) == 4 || __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "descriptor set bit layout differs from the system's");

namespace {

constexpr i32 kFailed = -1;
constexpr i32 kRefusedBase = 3000;  // a refused descriptor d gives d - 3000
constexpr i32 kSetCapacity = 1024;
constexpr i32 kShortRead = -2;
constexpr u32 kRetryMs = 10;

// The -1 of a failed socket creation becomes -3001, distinct from the -1 of a failed system call.
// No system call was made, so errno says nothing about it.
i32 refused(i32 fd) { return fd - kRefusedBase; }

i32 status(int rc) { return rc == 0 ? OPRT_OK : kFailed; }

sockaddr_in make_addr(unw_ip_addr ip, u16 port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(ip);
    return a;
}

// Either output may be null when the caller does not want it.
void take_addr(const sockaddr_in &a, unw_ip_addr *ip, u16 *port)
{
    if (ip != nullptr) {
        *ip = ntohl(a.sin_addr.s_addr);
    }
    if (port != nullptr) {
        *port = ntohs(a.sin_port);
    }
}

i32 set_int_option(i32 fd, int level, int name, int value)
{
    return status(setsockopt(fd, level, name, &value, sizeof(value)));
}

fd_set *as_system_set(unw_fd_set_s *fds) { return reinterpret_cast<fd_set *>(fds); }

bool in_set_range(i32 fd, const unw_fd_set_s *fds) { return fds != nullptr && fd >= 0 && fd < kSetCapacity; }

// Descriptor 37 is bit 5 of word 1, as 37 % 32 = 5 and 37 / 32 = 1. Callers check in_set_range
// first, since a number from 1024 up would index past the words.
u32 bit_of(i32 fd) { return 1u << (static_cast<u32>(fd) % 32u); }

u32 &word_of(i32 fd, unw_fd_set_s *fds) { return fds->fds_bits[static_cast<u32>(fd) / 32u]; }

bool is_retry_code(unw_errno_e code) { return code == UNW_EINTR || code == UNW_EAGAIN || code == UNW_EWOULDBLOCK; }

// A blocking socket reports the expiry of its receive time-out as
// EAGAIN/EWOULDBLOCK: that is a stalled peer, not a reason to try again.
bool receive_timed_out(i32 fd, unw_errno_e code)
{
    if (code != UNW_EAGAIN && code != UNW_EWOULDBLOCK) {
        return false;
    }
    // Only 0, a descriptor known to be blocking, counts as a time-out. With 1, or -1 for
    // unreadable flags, the caller goes on to its stall limit.
    return vexo::port::fd_is_nonblocking(fd) == 0;
}

u64 stall_limit_ms()
{
    const i64 ms = vexo::settings::num(vexo::settings::Key::NetRecvStallMs);
    // A zero or negative setting gives 0, with which vexo_os_adapt_net_recv_nd_size gives up at
    // the first failed reception.
    return ms > 0 ? static_cast<u64>(ms) : 0;
}

// Filled by position, so the order must follow the fields of os_network_intf_s: set_reuse,
// disable_nagle and set_boardcast share one signature, and the compiler would not notice a swap.
constexpr os_network_intf_s m_vexo_os_network_intfs = {
    vexo_os_adapt_net_get_errno,     vexo_os_adapt_net_fd_set,        vexo_os_adapt_net_fd_clear,
    vexo_os_adapt_net_fd_isset,      vexo_os_adapt_net_fd_zero,       vexo_os_adapt_net_select,
    vexo_os_adapt_net_get_nonblock,  vexo_os_adapt_net_set_block,     vexo_os_adapt_net_close,
    vexo_os_adapt_net_shutdown,      vexo_os_adapt_net_socket_create, vexo_os_adapt_net_connect,
    vexo_os_adapt_net_connect_raw,   vexo_os_adapt_net_bind,          vexo_os_adapt_net_listen,
    vexo_os_adapt_net_send,          vexo_os_adapt_net_send_to,       vexo_os_adapt_net_recv,
    vexo_os_adapt_net_recvfrom,      vexo_os_adapt_net_set_timeout,   vexo_os_adapt_net_set_bufsize,
    vexo_os_adapt_net_set_reuse,     vexo_os_adapt_net_disable_nagle, vexo_os_adapt_net_set_boardcast,
    vexo_os_adapt_net_gethostbyname, vexo_os_adapt_net_accept,        vexo_os_adapt_net_recv_nd_size,
    vexo_os_adapt_net_str2addr,      vexo_os_adapt_net_addr2str,      vexo_os_adapt_net_set_keepalive,
    vexo_os_adapt_net_socket_bind,   vexo_os_adapt_net_set_cloexec,   vexo_os_adapt_net_get_socket_ip,
    vexo_os_adapt_net_addr,          vexo_os_adapt_net_recv_nowait,
};

}  // namespace

extern "C" {

// Where EWOULDBLOCK equals EAGAIN (Linux) the EAGAIN row matches first.
const unw_errno_trans_s unw_errno_trans[UNW_ERRNO_TRANS_ROWS] = {
    {EINTR, UNW_EINTR},
    {EBADF, UNW_EBADF},
    {EAGAIN, UNW_EAGAIN},
    {EFAULT, UNW_EFAULT},
    {EBUSY, UNW_EBUSY},
    {EINVAL, UNW_EINVAL},
    {ENFILE, UNW_ENFILE},
    {EMFILE, UNW_EMFILE},
    {ENOSPC, UNW_ENOSPC},
    {EPIPE, UNW_EPIPE},
    {EWOULDBLOCK, UNW_EWOULDBLOCK},
    {ENOTSOCK, UNW_ENOTSOCK},
    {ENOPROTOOPT, UNW_ENOPROTOOPT},
    {EADDRINUSE, UNW_EADDRINUSE},
    {EADDRNOTAVAIL, UNW_EADDRNOTAVAIL},
    {ENETDOWN, UNW_ENETDOWN},
    {ENETUNREACH, UNW_ENETUNREACH},
    {ENETRESET, UNW_ENETRESET},
    {ECONNRESET, UNW_ECONNRESET},
    {ENOBUFS, UNW_ENOBUFS},
    {EISCONN, UNW_EISCONN},
    {ENOTCONN, UNW_ENOTCONN},
    {ETIMEDOUT, UNW_ETIMEDOUT},
    {ECONNREFUSED, UNW_ECONNREFUSED},
    {EHOSTDOWN, UNW_EHOSTDOWN},
    {EHOSTUNREACH, UNW_EHOSTUNREACH},
    {ENOMEM, UNW_ENOMEM},
    {EMSGSIZE, UNW_EMSGSIZE},
};

VEXO_API i32 vexo_os_adapt_reg_network_intf(void)
{
    return vexo::hal::register_table(INTF_NETWORK, m_vexo_os_network_intfs);
}

VEXO_API unw_errno_e vexo_os_adapt_net_get_errno(void)
{
    const int e = errno;
    for (const unw_errno_trans_s &row : unw_errno_trans) {
        if (row.sys_err == e) {
            return row.unw_err;
        }
    }
    // An errno without a row still yields a distinct negative code: EINPROGRESS, 115 on x86 Linux,
    // gives -215, and errno 0 gives -100.
    return -(e + 100);
}

// ---- descriptor sets -------------------------------------------------------

VEXO_API i32 vexo_os_adapt_net_fd_set(i32 fd, unw_fd_set_s *fds)
{
    if (!in_set_range(fd, fds)) {
        return OPRT_INVALID_PARM;
    }
    word_of(fd, fds) |= bit_of(fd);
    return OPRT_OK;
}

VEXO_API i32 vexo_os_adapt_net_fd_clear(i32 fd, unw_fd_set_s *fds)
{
    if (!in_set_range(fd, fds)) {
        return OPRT_INVALID_PARM;
    }
    word_of(fd, fds) &= ~bit_of(fd);
    return OPRT_OK;
}

VEXO_API i32 vexo_os_adapt_net_fd_isset(i32 fd, unw_fd_set_s *fds)
{
    // An out-of-range descriptor or a null set reads as not set, not as an error.
    if (!in_set_range(fd, fds)) {
        return 0;
    }
    return (word_of(fd, fds) & bit_of(fd)) != 0 ? 1 : 0;
}

VEXO_API i32 vexo_os_adapt_net_fd_zero(unw_fd_set_s *fds)
{
    if (fds == nullptr) {
        return OPRT_INVALID_PARM;
    }
    *fds = unw_fd_set_s{};
    return OPRT_OK;
}

// The sets hold 1024 descriptors, so a larger count would let the system
// read and write past them.
VEXO_API i32 vexo_os_adapt_net_select(i32 maxfd, unw_fd_set_s *readfds, unw_fd_set_s *writefds,
                                      unw_fd_set_s *errorfds, u32 ms_timeout)
{
    // maxfd is the highest descriptor plus one, so 0 names no descriptor and is refused with
    // -3000.
    if (maxfd <= 0) {
        return refused(maxfd);
    }
    if (maxfd > kSetCapacity) {
        maxfd = kSetCapacity;
    }
    // A host's signal handler (without SA_RESTART) interrupts select: the
    // wait goes on with the sets as given and towards its first deadline, so
    // a signal is neither a failure nor a time-out for the caller.
    unw_fd_set_s *const given[] = {readfds, writefds, errorfds};
    // select overwrites the sets, and after a failure their contents cannot be relied on, so a
    // retry needs the originals back.
    unw_fd_set_s kept[3] = {};
    for (int i = 0; i < 3; ++i) {
        if (given[i] != nullptr) {
            kept[i] = *given[i];
        }
    }
    const timespec deadline = vexo::port::monotonic_deadline(ms_timeout);
    for (;;) {
        timeval tv{};
        // Recomputed for each round: 1500 ms starts as about 1 s and 500000 us, and after an
        // interruption at 600 ms about 0 s and 900000 us are left. Once the deadline has passed, 0
        // makes select check the sets without waiting.
        const u64 left_us = vexo::port::us_until(deadline);
        tv.tv_sec = static_cast<time_t>(left_us / 1000000u);
        tv.tv_usec = static_cast<suseconds_t>(left_us % 1000000u);
        // A time-out of 0 passes no timeval, so select waits without limit instead of polling; the
        // deadline then plays no part.
        const int rc = select(maxfd, as_system_set(readfds), as_system_set(writefds), as_system_set(errorfds),
                              ms_timeout == 0 ? nullptr : &tv);
        if (rc >= 0 || errno != EINTR) {
            return rc;
        }
        for (int i = 0; i < 3; ++i) {
            if (given[i] != nullptr) {
                *given[i] = kept[i];
            }
        }
    }
}

// ---- descriptor modes ------------------------------------------------------

VEXO_API i32 vexo_os_adapt_net_get_nonblock(i32 fd)
{
    if (fd < 0) {
        return kFailed;
    }
    const int err = errno;
    const int nonblocking = vexo::port::fd_is_nonblocking(fd);
    errno = err;  // the caller still reads the reason of its own failure
    // Answers whether the caller's last failure was a would-block, not merely how the descriptor
    // is set: a non-blocking descriptor gives 0 when errno on entry was anything else. It
    // therefore has to be called straight after the failed transfer.
    return nonblocking == 1 && (err == EAGAIN || err == EWOULDBLOCK) ? 1 : 0;
}

VEXO_API i32 vexo_os_adapt_net_set_block(i32 fd, bool block)
{
    if (fd < 0) {
        return refused(fd);
    }
    return status(vexo::port::fd_set_nonblocking(fd, !block));
}

VEXO_API i32 vexo_os_adapt_net_set_cloexec(i32 fd)
{
    if (fd < 0) {
        return refused(fd);
    }
    return status(vexo::port::fd_set_cloexec(fd));
}

// ---- socket life -----------------------------------------------------------

VEXO_API i32 vexo_os_adapt_net_close(i32 fd) { return close(fd); }

VEXO_API i32 vexo_os_adapt_net_shutdown(i32 fd, i32 how) { return shutdown(fd, how); }

VEXO_API i32 vexo_os_adapt_net_socket_create(unw_protocol_type_e type)
{
    // Any type other than PROTOCOL_TCP gets a datagram socket.
    if (type == PROTOCOL_TCP) {
        return socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    }
    return socket(AF_INET, SOCK_DGRAM, 0);
}

VEXO_API i32 vexo_os_adapt_net_connect(i32 fd, unw_ip_addr addr, u16 port)
{
    const sockaddr_in peer = make_addr(addr, port);
    // On a non-blocking socket, -1 with EINPROGRESS means that the connection is still being made,
    // not that it failed.
    return connect(fd, reinterpret_cast<const sockaddr *>(&peer), sizeof(peer));
}

VEXO_API i32 vexo_os_adapt_net_connect_raw(i32 fd, const void *sockaddr, i32 len)
{
    return connect(fd, static_cast<const struct sockaddr *>(sockaddr), static_cast<socklen_t>(len));
}

VEXO_API i32 vexo_os_adapt_net_bind(i32 fd, unw_ip_addr addr, u16 port)
{
    if (fd < 0) {
        return refused(fd);
    }
    const sockaddr_in local = make_addr(addr, port);
    return bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof(local));
}

VEXO_API i32 vexo_os_adapt_net_socket_bind(i32 fd, const char *ip)
{
    if (ip == nullptr) {
        return -kRefusedBase;
    }
    sockaddr_in local = make_addr(0, 0);
    // inet_addr already gives network order, so the value is stored directly; passing it through
    // make_addr would swap it again on a little-endian host. Port 0 lets the system choose one.
    local.sin_addr.s_addr = inet_addr(ip);
    return status(bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof(local)));
}

VEXO_API i32 vexo_os_adapt_net_listen(i32 fd, i32 backlog)
{
    if (fd < 0) {
        return refused(fd);
    }
    return listen(fd, backlog);
}

VEXO_API i32 vexo_os_adapt_net_accept(i32 fd, unw_ip_addr *addr, u16 *port)
{
    if (fd < 0) {
        return refused(fd);
    }
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    const int conn = accept(fd, reinterpret_cast<sockaddr *>(&peer), &len);
    if (conn < 0) {
        return kFailed;
    }
    // Reached only with a connection, so after a failure addr and port keep their old values. The
    // new descriptor is the caller's to close.
    take_addr(peer, addr, port);
    return conn;
}

VEXO_API i32 vexo_os_adapt_net_get_socket_ip(i32 fd, unw_ip_addr *addr)
{
    if (addr == nullptr) {
        return OPRT_INVALID_PARM;
    }
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) != 0) {
        return kFailed;
    }
    take_addr(local, addr, nullptr);
    return OPRT_OK;
}

// ---- data ------------------------------------------------------------------

// MSG_NOSIGNAL: a peer that has gone away yields EPIPE (-11) here rather than
// a SIGPIPE that would end the host process.
VEXO_API i32 vexo_os_adapt_net_send(i32 fd, const void *buf, u32 nbytes)
{
    if (fd < 0) {
        return refused(fd);
    }
    // The count sent may be smaller than nbytes, for instance on a non-blocking socket, and
    // sending the rest is left to the caller.
    return static_cast<i32>(send(fd, buf, nbytes, MSG_NOSIGNAL));
}

VEXO_API i32 vexo_os_adapt_net_send_to(i32 fd, const void *buf, u32 nbytes, unw_ip_addr addr, u16 port)
{
    const sockaddr_in peer = make_addr(addr, port);
    return static_cast<i32>(
        sendto(fd, buf, nbytes, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&peer), sizeof(peer)));
}

VEXO_API i32 vexo_os_adapt_net_recv(i32 fd, void *buf, u32 nbytes)
{
    if (fd < 0) {
        return refused(fd);
    }
    return static_cast<i32>(recv(fd, buf, nbytes, 0));
}

VEXO_API i32 vexo_os_adapt_net_recv_nowait(i32 fd, void *buf, u32 nbytes)
{
    if (fd < 0) {
        return refused(fd);
    }
    // MSG_DONTWAIT holds for this one call and leaves the socket's own mode unchanged; with
    // nothing to read the result is -1 and errno is EAGAIN.
    return static_cast<i32>(recv(fd, buf, nbytes, MSG_DONTWAIT));
}

VEXO_API i32 vexo_os_adapt_net_recvfrom(i32 fd, void *buf, u32 nbytes, unw_ip_addr *addr, u16 *port)
{
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    const ssize_t n = recvfrom(fd, buf, nbytes, 0, reinterpret_cast<sockaddr *>(&peer), &len);
    // An empty datagram gives 0 and, like a failure, leaves addr and port as they were.
    if (n <= 0) {
        return static_cast<i32>(n);
    }
    take_addr(peer, addr, port);
    return static_cast<i32>(n);
}

// Retries would-block, try-again and interrupted receptions every 10 ms, but
// only while the peer keeps making progress: after the setting
// "net.recv_stall_ms" without a byte, or once a blocking socket's own receive
// time-out has expired, the peer counts as stalled and the call fails.
VEXO_API i32 vexo_os_adapt_net_recv_nd_size(i32 fd, void *buf, u32 buf_size, u32 nd_size)
{
    // The last test keeps the byte count representable in the i32 result. An nd_size of 0 passes
    // and returns 0 without receiving anything.
    if (buf == nullptr || buf_size < nd_size || nd_size > static_cast<u32>(INT32_MAX)) {
        return kFailed;
    }
    auto *bytes = static_cast<u8 *>(buf);
    const u64 stall_ms = stall_limit_ms();
    u64 last_progress = vexo_os_adapt_get_systemtickcount();
    u32 got = 0;
    while (got < nd_size) {
        // Asks only for what is missing, so that later data stays in the socket: with nd_size 100
        // and 60 bytes received, this wants 40 more at bytes + 60.
        const ssize_t n = recv(fd, bytes + got, nd_size - got, 0);
        if (n > 0) {
            got += static_cast<u32>(n);
            // Progress restarts the stall clock, so a slow but steady transfer may take longer in
            // total than the limit.
            last_progress = vexo_os_adapt_get_systemtickcount();
            continue;
        }
        if (n == 0) {
            break;  // the peer closed
        }
        // Taken before anything else runs, since the fcntl behind receive_timed_out may change
        // errno.
        const unw_errno_e code = vexo_os_adapt_net_get_errno();
        // An interrupted call is retried on a blocking socket too, because receive_timed_out
        // reacts to the would-block codes alone.
        if (!is_retry_code(code) || receive_timed_out(fd, code) ||
            vexo_os_adapt_get_systemtickcount() - last_progress >= stall_ms) {
            break;
        }
        vexo_os_adapt_system_sleep(kRetryMs);
    }
    // After a short read the bytes that did arrive are in buf, but their number is not reported;
    // the caller learns only that the block is incomplete.
    return got == nd_size ? static_cast<i32>(got) : kShortRead;
}

// ---- socket options --------------------------------------------------------

VEXO_API i32 vexo_os_adapt_net_set_timeout(i32 fd, i32 ms_timeout, unw_trans_type_e type)
{
    if (fd < 0) {
        return refused(fd);
    }
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms_timeout / 1000);
    // The remainder becomes microseconds: 1500 ms gives 1 s and 500000 us. A time-out of 0 clears
    // the limit, so the socket may block indefinitely.
    tv.tv_usec = static_cast<suseconds_t>((ms_timeout % 1000) * 1000);
    const int name = type == TRANS_RECV ? SO_RCVTIMEO : SO_SNDTIMEO;
    return status(setsockopt(fd, SOL_SOCKET, name, &tv, sizeof(tv)));
}

VEXO_API i32 vexo_os_adapt_net_set_bufsize(i32 fd, i32 buf_size, unw_trans_type_e type)
{
    if (fd < 0) {
        return refused(fd);
    }
    return set_int_option(fd, SOL_SOCKET, type == TRANS_RECV ? SO_RCVBUF : SO_SNDBUF, buf_size);
}

VEXO_API i32 vexo_os_adapt_net_set_reuse(i32 fd)
{
    if (fd < 0) {
        return refused(fd);
    }
    return set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1);
}

VEXO_API i32 vexo_os_adapt_net_disable_nagle(i32 fd)
{
    if (fd < 0) {
        return refused(fd);
    }
    return set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
}

VEXO_API i32 vexo_os_adapt_net_set_boardcast(i32 fd)
{
    if (fd < 0) {
        return refused(fd);
    }
    return set_int_option(fd, SOL_SOCKET, SO_BROADCAST, 1);
}

// Every option is attempted, whatever the earlier ones gave.
VEXO_API i32 vexo_os_adapt_net_set_keepalive(i32 fd, bool alive, u32 idle, u32 intr, u32 cnt)
{
    if (fd < 0) {
        return refused(fd);
    }
    // The initializer runs the four calls in order before the loop looks at their results. Linux
    // takes idle and intr in seconds, and they are set even when alive is false.
    const i32 results[] = {
        set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, alive ? 1 : 0),
        set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(idle)),
        set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(intr)),
        set_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT, static_cast<int>(cnt)),
    };
    for (const i32 r : results) {
        if (r != OPRT_OK) {
            return kFailed;
        }
    }
    return OPRT_OK;
}

// ---- names and addresses ---------------------------------------------------

// getaddrinfo keeps its answer in memory of this call alone, so concurrent
// lookups cannot overwrite each other's result.
VEXO_API i32 vexo_os_adapt_net_gethostbyname(const char *domain, unw_ip_addr *addr)
{
    if (domain == nullptr || addr == nullptr) {
        return OPRT_INVALID_PARM;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;  // one answer per address
    addrinfo *found = nullptr;
    if (getaddrinfo(domain, nullptr, &hints, &found) != 0 || found == nullptr) {
        return kFailed;
    }
    // The first address wins. The cast holds because the hints admit only AF_INET, and the value
    // is copied out before freeaddrinfo releases the list.
    take_addr(*reinterpret_cast<const sockaddr_in *>(found->ai_addr), addr, nullptr);
    freeaddrinfo(found);
    return OPRT_OK;
}

VEXO_API unw_ip_addr vexo_os_adapt_net_str2addr(const char *ip_str)
{
    if (ip_str == nullptr) {
        return INADDR_NONE;
    }
    return ntohl(inet_addr(ip_str));
}

VEXO_API u32 vexo_os_adapt_net_addr(const char *ip_str)
{
    return ip_str == nullptr ? INADDR_NONE : inet_addr(ip_str);
}

VEXO_API const char *vexo_os_adapt_net_addr2str(unw_ip_addr addr)
{
    // One buffer per thread: the caller does not free it, and the next call on the same thread
    // overwrites it, so two results used in one statement would show the same address.
    thread_local char text[INET_ADDRSTRLEN];
    in_addr a{};
    a.s_addr = htonl(addr);
    inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
}

}  // extern "C"
