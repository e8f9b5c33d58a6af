#include "server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "wait_until.h"

namespace vexo_test
{

Launch launch_server(const std::vector<std::string> &argv, int death_signal, const std::function<bool()> &ready,
                     pid_t &pid)
{
    std::vector<char *> args;
    for (const std::string &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    const pid_t parent = getpid();
    pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, death_signal);
        // The test process may have ended before the line above.
        if (getppid() != parent) {
            _exit(127);
        }
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        execv(args[0], args.data());
        _exit(127);
    }
    if (pid < 0) {
        pid = -1;
        return Launch::late;
    }
    bool ended = false;
    const bool up = wait_until([&] {
        int status = 0;
        ended = waitpid(pid, &status, WNOHANG) == pid;
        return ended || ready();
    });
    if (up && !ended) {
        return Launch::up;
    }
    if (!ended) {
        ::kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    pid = -1;
    return ended ? Launch::ended : Launch::late;
}

bool start_on_free_ports(const std::function<void()> &choose, const std::function<Launch()> &launch)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        choose();
        const Launch result = launch();
        if (result != Launch::ended) {
            return result == Launch::up;
        }
    }
    return false;
}

}  // namespace vexo_test
