// Descriptor flags for tests. <fcntl.h> declares a struct file_handle that
// clashes, in C++, with the platform handle type of that name, so a test
// that includes the library's headers asks here instead.
#pragma once

namespace vexo_test {

bool fd_is_nonblocking(int fd);
bool fd_is_cloexec(int fd);

}  // namespace vexo_test
