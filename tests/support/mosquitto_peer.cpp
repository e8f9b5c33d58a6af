/*
 * Runs a mosquitto process from generated files and can also speak just enough MQTT to publish to
 * it. The first start creates the password file, picks ports, writes the configuration and
 * launches; later starts only launch again with what is already on disk. Users and access list
 * therefore have to be set before that first start. The publishing half builds its packets by hand
 * and uses a blocking socket of its own, apart from the broker process handling.
 */
#include "mosquitto_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "file_text.h"

namespace vexo_test
{
namespace
{

constexpr const char *kBroker = "/usr/sbin/mosquitto";
constexpr const char *kPasswdTool = "/usr/bin/mosquitto_passwd";

// Opens and at once closes a real connection, so it proves only that somebody listens on the port,
// not that it is this broker.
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
    const pid_t pid = spawn_quiet(args, SIGKILL);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// Binds to port 0 and reads back the port the system chose. The probe socket is closed before
// returning, so the number is not reserved and another process may take it before the server
// binds.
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
        // A port inside the excluded range is given back and another is asked for, at most 50
        // times in all.
        if (port != 0 && (port < 40000 || port > 40999)) {
            return port;
        }
    }
    return 0;
}

// The TLS paths are copied, so the caller's struct may go away; the files they name must still
// exist when the broker starts.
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
         << "password_file " << dir_.join("passwd") << "\n";
    // Without an access list no "acl_file" line is written, which leaves every logged-in user
    // unrestricted.
    if (!acl_.empty()) {
        std::ofstream(dir_.join("acl")) << acl_;
        conf << "acl_file " << dir_.join("acl") << "\n";
    }
    conf << "listener " << port_ << " 127.0.0.1\n";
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
    // Ports of this peer's choosing are chosen again when the broker ends
    // at its start; a restart keeps the ports it had.
    if (port_ != 0) {
        // Neither the password file nor the configuration is rewritten here, so clients can
        // reconnect to the same address with the same logins.
        return launch() == Launch::up;
    }
    // "-c" creates the password file and would overwrite an existing one, so this call comes first
    // and the extra users below are added without it.
    if (!run({kPasswdTool, "-b", "-c", dir_.join("passwd"), user_, password_})) {
        return false;
    }
    for (const auto &u : extra_users_) {
        if (!run({kPasswdTool, "-b", dir_.join("passwd"), u.first, u.second})) {
            return false;
        }
    }
    return start_on_free_ports(
        [this] {
            port_ = free_loopback_port();
            if (tls_) {
                // The first port was only probed and is free again, so the second probe may return
                // the same number; the two listeners need different ones.
                do {
                    tls_port_ = free_loopback_port();
                } while (tls_port_ == port_);
            }
            write_config();
        },
        [this] { return launch(); });
}

Launch MosquittoPeer::launch()
{
    const std::string log = dir_.join("mosquitto.log");
    // This start's lines only: an earlier start's log stays above them.
    const size_t log_from = file_text(log).size();
    // The broker logs "running" once every listener is open: a port that
    // answers before that may be another process's.
    return launch_server({kBroker, "-c", dir_.join("mosquitto.conf")}, SIGTERM,
                         [&] {
                             // Searching from log_from keeps a restart from matching the "running"
                             // line of an earlier start in the same log.
                             return file_text(log).find(" running", log_from) != std::string::npos &&
                                    accepts(port_) && (!tls_ || accepts(tls_port_));
                         },
                         pid_);
}

void MosquittoPeer::stop()
{
    stop_server(pid_, SIGTERM);
}

void MosquittoPeer::kill_hard()
{
    stop_server(pid_, SIGKILL);
}

void MosquittoPeer::add_user(const std::string &user, const std::string &password)
{
    extra_users_.emplace_back(user, password);
}

namespace
{

// An MQTT string is a two-byte length, high byte first, then the bytes: 300 characters start with
// 01 2C. The length field holds at most 65535.
void put_text(std::vector<u8> *out, const std::string &text)
{
    out->push_back(static_cast<u8>(text.size() >> 8));
    out->push_back(static_cast<u8>(text.size()));
    out->insert(out->end(), text.begin(), text.end());
}

// A whole packet: first byte, remaining length, body.
std::vector<u8> packet(u8 b0, const std::vector<u8> &body)
{
    std::vector<u8> out{b0};
    size_t rem = body.size();
    // Seven bits go into each byte, lowest first, and the top bit says another byte follows. A
    // body of 200 bytes gives 200 % 128 = 72 with 1 left, so C8 01; an empty body still gives one
    // 00 because the test comes last.
    do {
        u8 digit = rem % 128;
        rem /= 128;
        out.push_back(static_cast<u8>(digit | (rem > 0 ? 0x80 : 0)));
    } while (rem > 0);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

bool send_all(int fd, const std::vector<u8> &bytes)
{
    // MSG_NOSIGNAL turns a broker that has closed the connection into a failed send instead of a
    // SIGPIPE that would end the test process. A partial send also counts as failure.
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool recv_exact(int fd, u8 *buf, size_t len)
{
    size_t have = 0;
    while (have < len) {
        const ssize_t n = ::recv(fd, buf + have, len - have, 0);
        // Zero means the broker closed the connection, negative an error or the receive time-out;
        // either way the reply is incomplete.
        if (n <= 0) {
            return false;
        }
        have += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool MosquittoPeer::publish(const std::string &user, const std::string &password, const std::string &topic,
                            const std::string &payload, bool retain, u8 qos) const
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    // Bounds each wait for a reply to five seconds, so a silent broker fails the publish rather
    // than hanging the test.
    const timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // From here ok carries the result: once a step fails, the following sends and receives are
    // skipped, yet close is still reached.
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    // CONNECT of protocol level 4, clean session, user name and password.
    std::vector<u8> body{0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0xC2, 0x00, 0x3C};
    // The payload fields must follow in this order: client identifier, user name, password. The
    // process id keeps test processes running side by side from sharing an identifier.
    put_text(&body, "peer-pub-" + std::to_string(getpid()));
    put_text(&body, user);
    put_text(&body, password);
    u8 ack[4] = {};
    // The reply is a four-byte CONNACK: type 20, then its length, flags and a return code, where 0
    // means the login was accepted.
    ok = ok && send_all(fd, packet(0x10, body)) && recv_exact(fd, ack, 4) && ack[0] == 0x20 && ack[3] == 0;
    body.clear();
    put_text(&body, topic);
    // Only a QoS 1 message carries a packet identifier, here always 1; at QoS 0 the payload
    // directly follows the topic.
    if (qos == 1) {
        body.push_back(0x00);
        body.push_back(0x01);
    }
    body.insert(body.end(), payload.begin(), payload.end());
    // Type 3 sits in the high half, QoS in bits 1 and 2, retain in bit 0: a retained QoS 1 message
    // gives 30 | 02 | 01 = 33.
    const u8 b0 = static_cast<u8>(0x30 | (qos << 1) | (retain ? 1 : 0));
    ok = ok && send_all(fd, packet(b0, body));
    if (qos == 1) {
        // PUBACK repeats the packet identifier, whose low byte must be the 1 sent above.
        ok = ok && recv_exact(fd, ack, 4) && ack[0] == 0x40 && ack[3] == 0x01;
    }
    ok = ok && send_all(fd, {0xE0, 0x00});
    close(fd);
    return ok;
}

std::string MosquittoPeer::log() const
{
    std::ifstream in(dir_.join("mosquitto.log"));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace vexo_test
