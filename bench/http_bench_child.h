// The HTTP benchmarks' servers run in a forked child, as curl's peer does:
// the threads a server starts must not disturb the measured client's
// address space.
#pragma once

#include <signal.h>
#include <stdint.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace vexo_bench
{

// Called by the child once its servers listen: hands their ports to the
// parent and waits, with the servers alive, until the parent kills it.
using AnnouncePorts = std::function<void(const std::vector<uint16_t> &ports)>;

class ChildServers
{
   public:
    // body builds the servers on its stack and calls announce with count ports.
    ChildServers(size_t count, const std::function<void(const AnnouncePorts &announce)> &body)
    {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            body([fd = fds[1]](const std::vector<uint16_t> &ports) {
                (void)!write(fd, ports.data(), ports.size() * sizeof(uint16_t));
                close(fd);
                for (;;) {
                    pause();
                }
            });
            _exit(1);
        }
        close(fds[1]);
        ports_.assign(count, 0);
        const ssize_t want = static_cast<ssize_t>(count * sizeof(uint16_t));
        if (pid_ < 0 || read(fds[0], ports_.data(), static_cast<size_t>(want)) != want) {
            ports_.clear();
        }
        close(fds[0]);
    }
    ~ChildServers()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    ChildServers(const ChildServers &) = delete;
    ChildServers &operator=(const ChildServers &) = delete;

    // Empty when the child did not come up.
    const std::vector<uint16_t> &ports() const { return ports_; }

   private:
    pid_t pid_ = -1;
    std::vector<uint16_t> ports_;
};

}  // namespace vexo_bench
