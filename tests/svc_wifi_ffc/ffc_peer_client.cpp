/*
 * Runs one device in a child process and turns its control socket into blocking calls and waitable
 * event lists. The constructor spawns the child and starts a reader thread; that thread sorts each
 * message into results, statuses or payloads under one mutex and wakes the waiters, so test
 * threads do not read the socket themselves. Results carry no command name and are matched to
 * commands by order alone, so issue one command at a time per peer.
 */
#include "ffc_peer_client.h"
#include "target_exec.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

extern char **environ;

namespace ffc_test {

std::string hex(const Bytes &b)
{
    std::string out;
    // Two digits and the terminator, which is all that "%02x" writes for a u8.
    char x[3];
    for (u8 v : b) {
        std::snprintf(x, sizeof(x), "%02x", v);
        out += x;
    }
    return out;
}

namespace {

Bytes unhex(const std::string &h)
{
    Bytes out;
    // Steps over whole pairs, so a trailing odd digit is dropped: "0a1" gives the single byte
    // 0x0a.
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        out.push_back(static_cast<u8>(std::stoul(h.substr(i, 2), nullptr, 16)));
    }
    return out;
}

}  // namespace

Peer::Peer(vexo_test::RadioHub &hub, const Mac &mac, const std::string &dir, u8 channel)
    : hub_(hub), mac_(mac), dir_(dir)
{
    // Read before add_device, so the count of devices already in the hub becomes this peer's
    // index.
    index_ = static_cast<int>(hub_.devices());
    const int radio = hub_.add_device();
    // SOCK_SEQPACKET keeps message boundaries, so one send is one command or reply and no framing
    // is needed. sv[0] stays here and is close-on-exec; sv[1] is inherited by the child.
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
    ::fcntl(sv[0], F_SETFD, FD_CLOEXEC);
    ctrl_ = sv[0];
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    env.push_back("FFC_RADIO_FD=" + std::to_string(radio));
    env.push_back("FFC_CTRL_FD=" + std::to_string(sv[1]));
    env.push_back("FFC_DIR=" + dir);
    env.push_back("FFC_MAC=" + hex(Bytes(mac.begin(), mac.end())));
    env.push_back("FFC_CHANNEL=" + std::to_string(channel));
    std::vector<char *> envp;
    // Pointers are taken only once env is complete: a later push_back could move the strings and
    // leave these dangling.
    for (auto &s : env) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string out = dir + "/peer.out";
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> cmd = vexo_test::target_command({FFC_PEER_PATH});
    std::vector<char *> argv = vexo_test::argv_of(cmd);
    pid_t pid = -1;
    posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // With its own copy of sv[1] still open, the parent would not get end of file from recv when
    // the child exits, and gone_ would stay false.
    pid_ = pid;
    ::close(sv[1]);
    hub_.release_device_end(index_);
    reader_ = std::thread([this] { reader(); });
    std::unique_lock<std::mutex> lock(mu_);
    // gone_ ends the wait early when the child dies before it says "ready".
    cv_.wait_for(lock, std::chrono::seconds(60), [this] { return ready_ || gone_; });
}

Peer::~Peer()
{
    (void)!::send(ctrl_, "exit", 4, MSG_NOSIGNAL);
    int status = 0;
    // waitpid gives 0 while the child runs. After 20 seconds the child is killed and reaped.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::shutdown(ctrl_, SHUT_RDWR);
    // The shutdown wakes the reader out of recv. The descriptor is closed only after the join, so
    // the reader cannot touch a reused number.
    reader_.join();
    ::close(ctrl_);
}

void Peer::reader()
{
    std::vector<char> buf(65536);
    for (;;) {
        const ssize_t n = ::recv(ctrl_, buf.data(), buf.size(), 0);
        // Locked after recv, so callers can use the lists while the reader is blocked.
        std::lock_guard<std::mutex> lock(mu_);
        if (n <= 0) {
            gone_ = true;
            cv_.notify_all();
            return;
        }
        const std::string msg(buf.data(), static_cast<size_t>(n));
        if (msg == "ready") {
            ready_ = true;
        } else if (msg.rfind("rc ", 0) == 0) {
            rcs_.push_back(std::stoi(msg.substr(3)));
        } else if (msg.rfind("status ", 0) == 0) {
            statuses_.push_back(std::stoi(msg.substr(7)));
        } else if (msg.rfind("data ", 0) == 0) {
            data_.push_back(unhex(msg.substr(5)));
        }
        cv_.notify_all();
    }
}

int Peer::call(const std::string &cmd, int timeout_ms)
{
    ::send(ctrl_, cmd.data(), cmd.size(), MSG_NOSIGNAL);
    std::unique_lock<std::mutex> lock(mu_);
    // A result that arrived before the device went is still returned; -9999 means timeout or loss.
    if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return !rcs_.empty() || gone_; }) ||
        rcs_.empty()) {
        return -9999;
    }
    const int rc = rcs_.front();
    rcs_.pop_front();
    return rc;
}

std::vector<int> Peer::statuses() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return statuses_;
}

bool Peer::wait_status(int state, int timeout_ms, size_t count) const
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        // Counts over the whole history, so waiting for a second 3 needs count 2.
        size_t c = 0;
        for (int s : statuses_) {
            c += s == state ? 1 : 0;
        }
        return c >= count;
    });
}

std::vector<Bytes> Peer::data() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return data_;
}

bool Peer::wait_data(size_t count, int timeout_ms) const
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return data_.size() >= count; });
}

std::vector<std::string> Peer::logs()
{
    // The device closes the file before it answers, so the file is complete once call returns.
    const std::string file = dir_ + "/peer.log";
    call("logs " + file);
    std::ifstream in(file);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        out.push_back(line);
    }
    return out;
}

std::string Peer::sanitizer_reports() const
{
    std::ifstream in(dir_ + "/peer.out");
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string all = ss.str();
    for (const char *marker : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "runtime error:"}) {
        const size_t at = all.find(marker);
        if (at != std::string::npos) {
            return all.substr(at, 4000);
        }
    }
    return "";
}

}  // namespace ffc_test
