// Loopback sockets for tests, made through the dispatch functions and
// closed when their holder goes.
#pragma once

#include "vexo_hal.h"

namespace vexo_test {

constexpr unw_ip_addr kLoopback = 0x7F000001;  // 127.0.0.1

// A descriptor closed on destruction.
class Socket {
public:
    explicit Socket(i32 fd = -1) : fd_(fd) {}
    ~Socket() { reset(); }
    Socket(Socket &&other) noexcept : fd_(other.release()) {}
    Socket &operator=(Socket &&other) noexcept
    {
        reset(other.release());
        return *this;
    }

    i32 fd() const { return fd_; }
    i32 release()
    {
        const i32 fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(i32 fd = -1);

private:
    i32 fd_;
};

// The local port a socket is bound to, 0 when it has none.
u16 local_port(i32 fd);

// A TCP listener on 127.0.0.1 with a port of the system's choosing.
Socket tcp_listener(u16 *port);

// A connected TCP pair on loopback: client connected, server accepted.
struct TcpPair {
    Socket client;
    Socket server;
};
TcpPair tcp_pair();

// A UDP socket bound to 127.0.0.1 with a port of the system's choosing.
Socket udp_socket(u16 *port);

}  // namespace vexo_test
