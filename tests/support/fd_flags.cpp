/*
 * Reads one flag of a descriptor through fcntl; a failed call, as on a closed descriptor, gives
 * false.
 */
#include "fd_flags.h"

#include <fcntl.h>

namespace vexo_test {

bool fd_is_nonblocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

bool fd_is_cloexec(int fd)
{
    const int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

}  // namespace vexo_test
