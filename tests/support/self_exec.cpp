/*
 * Starts this program as a child that only lists tests, and reports whether it ran and exited with
 * status 0. The answer is kept in a static, so only the first call starts a child.
 */
#include "self_exec.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/wait.h>

extern char **environ;

namespace vexo_test
{

bool can_exec_self()
{
    static const bool can = [] {
        // The program as it was started: under emulation /proc/self/exe
        // names the emulator, not this program.
        const char *self = reinterpret_cast<const char *>(getauxval(AT_EXECFN));
        if (self == nullptr) {
            return false;
        }
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
        char arg0[] = "self";
        char list[] = "--gtest_list_tests";
        // The pattern after the minus sign excludes every test, so the list comes out empty.
        char none[] = "--gtest_filter=-*";
        char *argv[] = {arg0, list, none, nullptr};
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, self, &quiet, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&quiet);
        int status = 0;
        // The spawn result is tested first because pid is only meaningful after a successful
        // spawn.
        return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }();
    return can;
}

}  // namespace vexo_test
