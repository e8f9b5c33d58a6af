#include "loopback.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace vexo_test {
namespace {

// Test set-up that cannot go on: stop here rather than fail later.
void require(bool ok)
{
    if (!ok) {
        std::abort();
    }
}

}  // namespace

void Socket::reset(i32 fd)
{
    // A negative value means no descriptor is held.
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

u16 local_port(i32 fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        return 0;
    }
    return ntohs(a.sin_port);
}

Socket tcp_listener(u16 *port)
{
    Socket s(vexo_hal_net_socket_create(PROTOCOL_TCP));
    require(s.fd() >= 0);
    require(vexo_hal_net_bind(s.fd(), kLoopback, 0) == 0);
    require(vexo_hal_net_listen(s.fd(), 8) == 0);
    *port = local_port(s.fd());
    return s;
}

TcpPair tcp_pair()
{
    u16 port = 0;
    Socket listener = tcp_listener(&port);
    TcpPair pair;
    pair.client = Socket(vexo_hal_net_socket_create(PROTOCOL_TCP));
    require(pair.client.fd() >= 0);
    require(vexo_hal_net_connect(pair.client.fd(), kLoopback, port) == 0);
    // The kernel completes the connection in the listen backlog, so connect and accept can run one
    // after the other on one thread.
    pair.server = Socket(vexo_hal_net_accept(listener.fd(), nullptr, nullptr));
    require(pair.server.fd() >= 0);
    return pair;
}

Socket udp_socket(u16 *port)
{
    Socket s(vexo_hal_net_socket_create(PROTOCOL_UDP));
    require(s.fd() >= 0);
    require(vexo_hal_net_socket_bind(s.fd(), "127.0.0.1") == 0);
    *port = local_port(s.fd());
    return s;
}

}  // namespace vexo_test
