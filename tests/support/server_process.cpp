/*
 * Forks and execs a server with its output discarded, polls until it is ready, and stops and reaps
 * it. An early exit is reported apart from a timeout, because start_on_free_ports picks new ports
 * only after an early exit, for three attempts in all.
 */
#include "server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "wait_until.h"

namespace vexo_test
{

pid_t spawn_quiet(const std::vector<std::string> &argv, int death_signal)
{
    // Built before the fork: the child of a threaded process may only make
    // async-signal-safe calls.
    std::vector<char *> args;
    for (const std::string &a : argv) {
        // These pointers borrow from argv, which must not be empty. execv does not search PATH, so
        // the first entry has to be a usable path.
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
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
    return pid < 0 ? -1 : pid;
}

Launch launch_server(const std::vector<std::string> &argv, int death_signal, const std::function<bool()> &ready,
                     pid_t &pid)
{
    pid = spawn_quiet(argv, death_signal);
    if (pid < 0) {
        // A failed fork counts as late, so it is not retried.
        return Launch::late;
    }
    bool ended = false;
    const bool up = wait_until([&] {
        int status = 0;
        // This also reaps the child, and ready is not asked about a server that has ended.
        ended = waitpid(pid, &status, WNOHANG) == pid;
        return ended || ready();
    });
    if (ended) {
        // Already reaped, so its number may be reused and must not be signalled later.
        pid = -1;
        return Launch::ended;
    }
    if (!up) {
        stop_server(pid, SIGKILL);
        return Launch::late;
    }
    return Launch::up;
}

void stop_server(pid_t &pid, int signal)
{
    // To kill, 0 or -1 would mean a whole group of processes.
    if (pid <= 0) {
        return;
    }
    ::kill(pid, signal);
    int status = 0;
    if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 5000)) {
        ::kill(pid, SIGKILL);
        // Blocking is fine here, since SIGKILL cannot be caught or ignored.
        waitpid(pid, &status, 0);
    }
    pid = -1;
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
