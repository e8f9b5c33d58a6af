// Starts a peer process with extra environment and its output in a file
// (kept apart from the library's headers, whose file_handle clashes with
// fcntl.h).
#include <fcntl.h>
#include <spawn.h>

#include <string>
#include <vector>

#include "target_exec.h"

extern char **environ;

int orv_spawn_peer(const char *path, const std::vector<std::string> &extra_env, const std::string &log)
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char *> envp;
    for (auto &s : env) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> words = vexo_test::target_command({path});
    std::vector<char *> argv = vexo_test::argv_of(words);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}
