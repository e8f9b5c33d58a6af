// Descriptor flags for the network port. Kept apart because <fcntl.h>
// declares a struct file_handle that clashes, in C++, with the platform
// handle type of the same name.
#pragma once

namespace vexo::port {

// -1 when the flags cannot be read.
int fd_is_nonblocking(int fd);
// 0, or -1 when the flags cannot be read or written.
int fd_set_nonblocking(int fd, bool nonblocking);
int fd_set_cloexec(int fd);

}  // namespace vexo::port
