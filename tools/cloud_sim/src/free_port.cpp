// Free loopback ports for the stand-in's listeners.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cloud_sim/cloud_sim.h"

namespace cloud_sim
{

// Returns a port that was free a moment ago, or 0 on failure. Nothing holds it after the return,
// so the caller should bind it promptly.
uint16_t free_port()
{
    constexpr uint16_t kClientLow = 40000;  // the device's MQTT client binds here
    constexpr uint16_t kClientHigh = 40999;
    for (int attempt = 0; attempt < 64; ++attempt) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return 0;
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        uint16_t port = 0;
        // Binding to port 0 lets the kernel choose; getsockname() then tells which port it chose.
        // A pick such as 40500 falls in the client range and is tried again.
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
            port = ntohs(addr.sin_port);
        }
        close(fd);
        if (port != 0 && (port < kClientLow || port > kClientHigh)) {
            return port;
        }
    }
    return 0;
}

}  // namespace cloud_sim
