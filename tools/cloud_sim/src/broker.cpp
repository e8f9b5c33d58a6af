// Debian's mosquitto as the cloud's broker: a generated configuration and
// password file, started and stopped by its process id. The password file
// is written here in the broker's own PBKDF2 form, so no password ever
// stands on a command line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "cloud_sim/cloud_sim.h"
#include "http_test_server.h"
#include "sim_wire.h"

extern char **environ;

namespace cloud_sim
{

namespace
{

constexpr int kIterations = 101;  // what mosquitto_passwd writes by default
constexpr size_t kSaltLen = 12;   // the broker refuses other salt lengths
constexpr int kReadyMs = 10000;

bool accepts(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return ok;
}

std::string broker_program()
{
    for (const char *path : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto", "/usr/local/sbin/mosquitto"}) {
        if (access(path, X_OK) == 0) {
            return path;
        }
    }
    return "mosquitto";
}

// Written with owner-only rights: the file holds password hashes.
bool write_private(const std::string &path, const std::string &text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    fchmod(fd, 0600);
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

}  // namespace

Broker::Broker(std::string dir, std::string pki_dir, bool strict)
    : dir_(std::move(dir)), pki_dir_(std::move(pki_dir)), strict_(strict)
{
    if (pki_dir_.empty()) {
        const std::string ca = vexo_test::HttpTestServer::pki_path("ca.pem");
        pki_dir_ = ca.substr(0, ca.find_last_of('/'));
    }
}

Broker::~Broker()
{
    stop();
}

void Broker::set_accounts(const std::vector<Account> &accounts)
{
    accounts_ = accounts;
}

std::vector<Broker::Account> Broker::device_accounts(const std::vector<Device> &devices)
{
    std::vector<Account> out;
    for (const Device &d : devices) {
        out.push_back({d.dev_id, md5_mid(d.sec_key), true});
    }
    return out;
}

std::string Broker::password_line(const std::string &user, const std::string &password)
{
    std::string salt;
    hex_decode(random_hex(kSaltLen), &salt);
    unsigned char hash[64];
    mbedtls_md_context_t md;
    mbedtls_md_init(&md);
    mbedtls_md_setup(&md, mbedtls_md_info_from_type(MBEDTLS_MD_SHA512), 1);
    mbedtls_pkcs5_pbkdf2_hmac(&md, reinterpret_cast<const unsigned char *>(password.data()), password.size(),
                              reinterpret_cast<const unsigned char *>(salt.data()), salt.size(), kIterations,
                              sizeof(hash), hash);
    mbedtls_md_free(&md);
    return user + ":$7$" + std::to_string(kIterations) + "$" + base64_encode(salt) + "$" +
           base64_encode(std::string(reinterpret_cast<char *>(hash), sizeof(hash)));
}

bool Broker::start(uint16_t port, uint16_t tls_port)
{
    if (running()) {
        return true;
    }
    // A port found free may be taken by another process before the broker
    // binds it; the broker then ends, and ports of its own choosing are
    // chosen again.
    const bool choosing = port == 0 && tls_port == 0 && port_ == 0 && tls_port_ == 0;
    for (int attempt = 0;; ++attempt) {
        port_ = port != 0 ? port : (port_ != 0 ? port_ : free_port());
        tls_port_ = tls_port != 0 ? tls_port : (tls_port_ != 0 ? tls_port_ : free_port());
        const Launch result = launch();
        if (result == Launch::up) {
            return true;
        }
        if (result != Launch::ended || !choosing || attempt == 2) {
            return false;
        }
        port_ = 0;
        tls_port_ = 0;
    }
}

Broker::Launch Broker::launch()
{
    std::string passwords;
    for (const Account &a : accounts_) {
        passwords += password_line(a.user, a.password) + "\n";
    }
    // A listener's own option: the client id is the user name on both.
    const char *const ids = strict_ ? "use_username_as_clientid true\n" : "";
    std::ostringstream conf;
    conf << "per_listener_settings false\n"
         << "allow_anonymous false\n"
         << "password_file " << dir_ << "/passwd\n"
         << "persistence false\n"
         << "log_dest stderr\n"
         << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
         << "listener " << port_ << " 127.0.0.1\n"
         << ids << "listener " << tls_port_ << " 127.0.0.1\n"
         << ids
         << "cafile " << pki_dir_ << "/ca.pem\n"
         << "certfile " << pki_dir_ << "/server.pem\n"
         << "keyfile " << pki_dir_ << "/server.key\n";
    if (geteuid() == 0) {
        conf << "user root\n";  // else it switches to "mosquitto", who cannot read the files here
    }
    std::string acl;
    if (strict_) {
        conf << "acl_file " << dir_ << "/acl\n";
        for (const Account &a : accounts_) {
            if (!a.device) {
                acl += "user " + a.user + "\ntopic readwrite #\n\n";
            }
        }
        // Every account, the devices' own topics by their user name.
        acl += "pattern write smart/device/out/%u\n"
               "pattern write d/m/o/%u/#\n"
               "pattern read smart/device/in/%u\n"
               "pattern read d/w/%u\n";
    }
    const std::string conf_path = dir_ + "/mosquitto.conf";
    if (!write_private(dir_ + "/passwd", passwords) || !write_private(conf_path, conf.str()) ||
        (strict_ && !write_private(dir_ + "/acl", acl))) {
        return Launch::late;
    }

    const std::string program = broker_program();
    const std::string log_path = dir_ + "/broker.log";
    std::string arg_c = "-c";
    std::vector<char *> argv = {const_cast<char *>(program.c_str()), &arg_c[0],
                                const_cast<char *>(conf_path.c_str()), nullptr};
    const pid_t parent = getpid();
    // Forked rather than spawned: the broker must die with the process that
    // started it, even when that process is killed. Only async-signal-safe
    // calls between fork and exec.
    // This start's lines only: an earlier start's log stays above them.
    const size_t log_from = log_text().size();
    const pid_t pid = fork();
    if (pid < 0) {
        return Launch::late;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) {
            _exit(127);
        }
        const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (log_fd >= 0) {
            dup2(log_fd, 1);
            dup2(log_fd, 2);
        }
        if (program[0] == '/') {
            execve(program.c_str(), argv.data(), environ);
        } else {
            execvp(program.c_str(), argv.data());
        }
        _exit(127);
    }
    pid_ = pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyMs);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;  // it ended: a bad configuration or a port taken
            return Launch::ended;
        }
        // The broker says "running" once every listener is open: a port that
        // answers before that may be another process's.
        if (log_text().find(" running", log_from) != std::string::npos && accepts(port_) && accepts(tls_port_)) {
            return Launch::up;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop();
    return Launch::late;
}

void Broker::stop()
{
    if (pid_ <= 0) {
        return;
    }
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

std::string Broker::log_text() const
{
    std::ifstream in(dir_ + "/broker.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace cloud_sim
