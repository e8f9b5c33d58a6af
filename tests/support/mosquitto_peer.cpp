#include "mosquitto_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "wait_until.h"

namespace vexo_test
{
namespace
{

constexpr const char *kBroker = "/usr/sbin/mosquitto";
constexpr const char *kPasswdTool = "/usr/bin/mosquitto_passwd";

bool accepts(u16 port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
}

// Runs argv to its end with output discarded; true on exit status 0.
bool run(const std::vector<std::string> &args)
{
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv;
        for (const std::string &a : args) {
            argv.push_back(const_cast<char *>(a.c_str()));
        }
        argv.push_back(nullptr);
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

u16 free_loopback_port()
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) {
            return 0;
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        u16 port = 0;
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
            port = ntohs(addr.sin_port);
        }
        close(fd);
        if (port != 0 && (port < 40000 || port > 40999)) {
            return port;
        }
    }
    return 0;
}

MosquittoPeer::MosquittoPeer(const std::string &user, const std::string &password, const MosquittoTls *tls)
    : user_(user), password_(password), tls_(tls != nullptr)
{
    if (tls != nullptr) {
        tls_files_ = *tls;
    }
}

MosquittoPeer::~MosquittoPeer()
{
    stop();
}

void MosquittoPeer::write_config()
{
    std::ofstream conf(dir_.join("mosquitto.conf"));
    // Run as root the broker would switch to its own user, which cannot
    // read the generated files.
    conf << "user root\n"
         << "persistence false\n"
         << "log_dest file " << dir_.join("mosquitto.log") << "\n"
         << "log_type all\n"
         << "per_listener_settings false\n"
         << "allow_anonymous false\n"
         << "password_file " << dir_.join("passwd") << "\n"
         << "listener " << port_ << " 127.0.0.1\n";
    if (tls_) {
        conf << "listener " << tls_port_ << " 127.0.0.1\n"
             << "cafile " << tls_files_.ca_file << "\n"
             << "certfile " << tls_files_.cert_file << "\n"
             << "keyfile " << tls_files_.key_file << "\n"
             << "tls_version tlsv1.2\n";
    }
}

bool MosquittoPeer::start()
{
    if (pid_ > 0) {
        return true;
    }
    if (access(kBroker, X_OK) != 0) {
        return false;
    }
    if (port_ == 0) {
        port_ = free_loopback_port();
        if (tls_) {
            do {
                tls_port_ = free_loopback_port();
            } while (tls_port_ == port_);
        }
        if (!run({kPasswdTool, "-b", "-c", dir_.join("passwd"), user_, password_})) {
            return false;
        }
        write_config();
    }
    const std::string conf = dir_.join("mosquitto.conf");
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // The broker dies with the test process, however that ends.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) {
            _exit(127);
        }
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        execl(kBroker, kBroker, "-c", conf.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    if (pid_ < 0) {
        return false;
    }
    const bool up = wait_until([this] { return accepts(port_) && (!tls_ || accepts(tls_port_)); });
    if (!up) {
        stop();
    }
    return up;
}

void MosquittoPeer::reap(int signal)
{
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, signal);
    int status = 0;
    const bool gone = wait_until([this, &status] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 5000);
    if (!gone) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
}

void MosquittoPeer::stop()
{
    reap(SIGTERM);
}

void MosquittoPeer::kill_hard()
{
    reap(SIGKILL);
}

std::string MosquittoPeer::log() const
{
    std::ifstream in(dir_.join("mosquitto.log"));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace vexo_test
