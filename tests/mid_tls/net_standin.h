// The network-table slots the TLS adapter uses, over POSIX sockets with the
// Linux port's results, for a tree whose registered network table does not
// provide them yet. Header-only so the TLS benchmark can use it too.
#pragma once

#include <errno.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "posix_fcntl.h"
#include "vexo_hal.h"

namespace vexo_test {

namespace net_standin {

// These functions fill a network table with plain POSIX socket calls. Bit-set helpers prepare the
// sets for the select wrapper, the mode and time-out setters configure a descriptor, and send and
// receive move bytes. A failed socket call leaves its cause in errno, which this function turns
// into the platform's negative codes, so it must run on the same thread before another call
// overwrites errno.
inline unw_errno_e get_errno()
{
    switch (errno) {
        case EINTR:
            return -2;
        case EBADF:
            return -3;
        case EAGAIN:
            return -4;
        case EPIPE:
            return -11;
        case ECONNRESET:
            return -20;
        case ENOTCONN:
            return -23;
        case ETIMEDOUT:
            return -24;
        case ECONNREFUSED:
            return -25;
        default:
            // Other values land at -100 or lower, clear of the codes above: errno 0 gives -100, 1
            // gives -101.
            return -(errno + 100);
    }
}

inline i32 fd_set_bit(i32 fd, unw_fd_set_s *fds)
{
    // The bound keeps the index inside 32 words of 32 bits; fd 40 is bit 8 of word 1. Other
    // descriptors are ignored, still returning 0.
    if (fd >= 0 && fd < 1024) {
        fds->fds_bits[fd / 32] |= 1u << (fd % 32);
    }
    return 0;
}

inline i32 fd_clear_bit(i32 fd, unw_fd_set_s *fds)
{
    if (fd >= 0 && fd < 1024) {
        fds->fds_bits[fd / 32] &= ~(1u << (fd % 32));
    }
    return 0;
}

inline i32 fd_isset(i32 fd, unw_fd_set_s *fds)
{
    // The & binds tighter than &&, so the shifted word is masked to one bit before the range
    // checks combine with it.
    return fd >= 0 && fd < 1024 && (fds->fds_bits[fd / 32] >> (fd % 32)) & 1u;
}

inline i32 fd_zero(unw_fd_set_s *fds)
{
    for (u32 &word : fds->fds_bits) {
        word = 0;
    }
    return 0;
}

inline i32 select_fds(i32 maxfd, unw_fd_set_s *r, unw_fd_set_s *w, unw_fd_set_s *e, u32 ms)
{
    // maxfd is the highest descriptor plus one, so zero or less has nothing to watch; 0 returns
    // -3000.
    if (maxfd <= 0) {
        return maxfd - 3000;
    }
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    // A zero ms passes a null time-out, which waits indefinitely instead of polling.
    return select(maxfd, reinterpret_cast<fd_set *>(r), reinterpret_cast<fd_set *>(w),
                  reinterpret_cast<fd_set *>(e), ms == 0 ? nullptr : &tv);
}

inline i32 get_nonblock(i32 fd)
{
    if (fd < 0) {
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL, 0);
    // A successful F_GETFL leaves errno alone, so 1 needs both a non-blocking descriptor and a
    // would-block error left by an earlier call.
    return (flags & O_NONBLOCK) != 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 1 : 0;
}

inline i32 set_block(i32 fd, bool block)
{
    if (fd < 0) {
        return fd - 3000;
    }
    int flags = fcntl(fd, F_GETFL, 0);
    flags = block ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) < 0 ? -1 : 0;
}

inline i32 send_bytes(i32 fd, const void *buf, u32 n)
{
    return fd < 0 ? fd - 3000 : static_cast<i32>(send(fd, buf, n, 0));
}

inline i32 recv_bytes(i32 fd, void *buf, u32 n)
{
    // 0 means the peer closed its side; -1 leaves the reason in errno.
    return fd < 0 ? fd - 3000 : static_cast<i32>(recv(fd, buf, n, 0));
}

inline i32 set_timeout(i32 fd, i32 ms, unw_trans_type_e type)
{
    if (fd < 0) {
        return fd - 3000;
    }
    // 1500 ms becomes 1 s and 500000 us; 0 turns the socket's time-out off.
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    return setsockopt(fd, SOL_SOCKET, type == TRANS_RECV ? SO_RCVTIMEO : SO_SNDTIMEO, &tv, sizeof(tv)) == 0
               ? 0
               : -1;
}

inline const os_network_intf_s &table()
{
    static const os_network_intf_s t = [] {
        // Value-initialised, so slots not assigned below stay null.
        os_network_intf_s n{};
        n.get_errno = get_errno;
        n.fd_set = fd_set_bit;
        n.fd_clear = fd_clear_bit;
        n.fd_isset = fd_isset;
        n.fd_zero = fd_zero;
        n.select = select_fds;
        n.get_nonblock = get_nonblock;
        n.set_block = set_block;
        n.send = send_bytes;
        n.recv = recv_bytes;
        n.set_timeout = set_timeout;
        return n;
    }();
    return t;
}

}  // namespace net_standin

// Starts the platform layer and, when the registered network table lacks
// the slots above, installs the stand-in in its place.
inline void net_standin_install()
{
    vexo_os_intf_init();
    const auto *registered = static_cast<const os_network_intf_s *>(vexo_os_adapter_get_intf(INTF_NETWORK));
    // Only select and send are probed; a table having both stays registered.
    if (registered == nullptr || registered->select == nullptr || registered->send == nullptr) {
        vexo_os_adapt_reg_intf(INTF_NETWORK, const_cast<os_network_intf_s *>(&net_standin::table()));
        vexo_os_network_intf_init();
    }
}

}  // namespace vexo_test
