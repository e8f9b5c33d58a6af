// The names of the process's threads as the kernel shows them
// (/proc/self/task/*/comm), to check that the library names its threads.
#pragma once

#include <string>
#include <vector>

namespace vexo_test
{

std::vector<std::string> thread_names();
int count_threads_named(const std::string &name);
// The calling thread's kernel name.
std::string current_thread_name();

}  // namespace vexo_test
