/*
 * Asks the kernel for thread names: a walk over /proc/self/task for the whole process, prctl for
 * the caller.
 */
#include "thread_names.h"

#include <dirent.h>
#include <sys/prctl.h>

#include <fstream>

namespace vexo_test
{

std::vector<std::string> thread_names()
{
    std::vector<std::string> names;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return names;
    }
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        // A thread may end between readdir and the open; its name can then not be read and it is
        // left out.
        if (std::getline(comm, name)) {
            names.push_back(name);
        }
    }
    closedir(dir);
    return names;
}

int count_threads_named(const std::string &name)
{
    int n = 0;
    for (const std::string &t : thread_names()) {
        n += t == name ? 1 : 0;
    }
    return n;
}

std::string current_thread_name()
{
    // The kernel writes at most 16 bytes, terminator included.
    char name[17] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    return name;
}

}  // namespace vexo_test
