// Whether this test program can start itself anew with execve, as a
// "threadsafe" death test does. Under user-mode emulation (qemu-mips
// without the kernel's binfmt_misc entry for it) the kernel cannot start a
// program of the target's machine, so such tests are skipped there.
#pragma once

namespace vexo_test
{

bool can_exec_self();

// The reason a test skipped for it gives.
constexpr const char *kNoSelfExec =
    "this program cannot start itself anew (a program of another machine under user-mode emulation, "
    "without binfmt_misc): a threadsafe death test needs that";

}  // namespace vexo_test
