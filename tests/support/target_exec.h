// Starting a program of this build from a test. In a cross build run under
// user-mode emulation (qemu-mips) the kernel cannot start a program of the
// target's machine by itself (without binfmt_misc), so the emulator the
// build runs its tests with starts it.
#pragma once

#include <string>
#include <vector>

namespace vexo_test
{

// The command line that runs program with args: the emulator's words
// first in a cross build, else the same.
std::vector<std::string> target_command(const std::vector<std::string> &program_and_args);

// The words as an argv array (ending in nullptr) for exec and spawn calls;
// valid while words lives.
std::vector<char *> argv_of(std::vector<std::string> &words);

// execv of target_command; returns only on failure.
void exec_target(const std::vector<std::string> &program_and_args);

}  // namespace vexo_test
