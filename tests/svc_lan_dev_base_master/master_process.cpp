/*
 * Runs the master program as a child in a saved network namespace and talks to it over two pipes.
 * A reader thread collects the lines it prints under a mutex, and the query calls work on copies
 * of that list. A command finds its reply there by number. The namespace must be kept before the
 * first process is started, since the child enters it before exec.
 */
#include "master_process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "target_exec.h"
#include "wait_until.h"

namespace master_test
{

namespace
{
int g_master_ns = -1;
}  // namespace

bool keep_master_namespace()
{
    // A network namespace belongs to a thread, so the path names the calling thread, not the
    // process.
    g_master_ns = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    return g_master_ns >= 0;
}

MasterProcess::MasterProcess(const std::vector<std::string> &args)
{
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        return;
    }
    // Built before the fork: the child only makes system calls.
    std::vector<std::string> words = {LAN_MASTER_NODE_CHILD};
    words.insert(words.end(), args.begin(), args.end());
    words = vexo_test::target_command(words);
    std::vector<char *> argv = vexo_test::argv_of(words);
    pid_ = fork();
    if (pid_ == 0) {
        // The forked child has one thread, so this moves all of it, and exec keeps the namespace.
        if (setns(g_master_ns, CLONE_NEWNET) != 0) {
            _exit(126);
        }
        // dup2 leaves 0 and 1 without close-on-exec; the original pipe ends close at exec.
        dup2(in[0], 0);
        dup2(out[1], 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    // While this copy stayed open, the reader would get no end of file after the child's exit.
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = out[0];
    reader_ = std::thread([this] { read_lines(); });
}

MasterProcess::~MasterProcess()
{
    if (to_ != nullptr) {
        fputs("0 q\n", to_);
        fclose(to_);
    }
    if (pid_ > 0) {
        // The master ends at "q"; one that hangs is not waited for.
        if (!vexo_test::wait_until([this] { return done_.load(); }, 20000)) {
            kill(pid_, SIGKILL);
        }
        int st = 0;
        waitpid(pid_, &st, 0);
    }
    // Joined before from_ is closed, as the thread reads from it.
    if (reader_.joinable()) {
        reader_.join();
    }
    if (from_ >= 0) {
        close(from_);
    }
}

int MasterProcess::cmd(const std::string &c)
{
    const int n = ++n_;
    if (to_ == nullptr) {
        return -1000;
    }
    fprintf(to_, "%d %s\n", n, c.c_str());
    fflush(to_);
    // The trailing space keeps command 1 from taking "#12 0" as its reply.
    const std::string head = "#" + std::to_string(n) + " ";
    std::string reply;
    const bool answered = vexo_test::wait_until(
        [&] {
            for (const auto &l : lines()) {
                if (l.rfind(head, 0) == 0) {
                    reply = l.substr(head.size());
                    return true;
                }
            }
            return false;
        },
        20000);
    return answered ? std::stoi(reply) : -1000;
}

std::vector<std::string> MasterProcess::lines() const
{
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
}

int MasterProcess::count(const std::string &line) const
{
    const auto all = lines();
    return int(std::count(all.begin(), all.end(), line));
}

bool MasterProcess::wait_line(const std::string &line, int timeout_ms) const
{
    return vexo_test::wait_until([&] { return count(line) > 0; }, timeout_ms);
}

std::vector<std::string> MasterProcess::with(const std::string &prefix) const
{
    std::vector<std::string> out;
    for (const auto &l : lines()) {
        if (l.rfind(prefix, 0) == 0) {
            out.push_back(l);
        }
    }
    return out;
}

void MasterProcess::read_lines()
{
    std::string cur;
    char buf[512];
    for (;;) {
        const ssize_t n = read(from_, buf, sizeof(buf));
        if (n <= 0) {
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] != '\n') {
                cur += buf[i];
                continue;
            }
            // cur outlives a read, so a line split across two reads is stored whole.
            std::lock_guard<std::mutex> l(mu_);
            lines_.push_back(cur);
            cur.clear();
        }
    }
    done_ = true;
}

}  // namespace master_test
