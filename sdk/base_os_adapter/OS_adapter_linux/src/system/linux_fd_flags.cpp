// Descriptor flags for the network port (see linux_fd_flags.h).
#include "linux_fd_flags.h"

#include <fcntl.h>

namespace vexo::port {

// Reads and changes descriptor flags through fcntl. The blocking mode is changed by reading the
// status flags, altering O_NONBLOCK and writing them back, so that others such as O_APPEND
// survive.
int fd_is_nonblocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        return -1;
    }
    return (flags & O_NONBLOCK) != 0 ? 1 : 0;
}

int fd_set_nonblocking(int fd, bool nonblocking)
{
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        return -1;
    }
    const int wanted = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(fd, F_SETFL, wanted) < 0 ? -1 : 0;
}

int fd_set_cloexec(int fd) { return fcntl(fd, F_SETFD, FD_CLOEXEC) < 0 ? -1 : 0; }

}  // namespace vexo::port
