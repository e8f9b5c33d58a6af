// Debian's mosquitto as a real MQTT broker for tests: a generated
// configuration with a password file (anonymous clients refused), a plain
// listener and optionally a TLS listener on free loopback ports outside
// 40000-40999 (where the MQTT client binds its own port). Stopped by its
// process id; a restart reuses the same ports.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "server_process.h"
#include "temp_dir.h"
#include "vexo_types.h"

namespace vexo_test
{

struct MosquittoTls {
    std::string ca_file;  // PEM files of the test PKI
    std::string cert_file;
    std::string key_file;
};

class MosquittoPeer
{
   public:
    // Writes the files; with tls set a second listener speaks TLS.
    MosquittoPeer(const std::string &user, const std::string &password, const MosquittoTls *tls = nullptr);
    ~MosquittoPeer();
    MosquittoPeer(const MosquittoPeer &) = delete;
    MosquittoPeer &operator=(const MosquittoPeer &) = delete;

    // Before the first start: one more login, and an access list (the
    // text of mosquitto's "acl_file"; without one every user may do all).
    void add_user(const std::string &user, const std::string &password);
    void set_acl(const std::string &text) { acl_ = text; }

    // Publishes once as a client of its own (written from the protocol, not
    // with the library): CONNECT, PUBLISH (QoS 0 or 1, retained or not),
    // DISCONNECT. true when the broker accepted the login and, for QoS 1,
    // acknowledged the message.
    bool publish(const std::string &user, const std::string &password, const std::string &topic,
                 const std::string &payload, bool retain, u8 qos = 1) const;

    // Starts the broker and waits until its listeners accept; false when
    // mosquitto is missing or did not come up.
    bool start();
    // Ends the broker (SIGTERM, then SIGKILL) and reaps it.
    void stop();
    // Ends the broker at once, as a crash would.
    void kill_hard();
    bool running() const { return pid_ > 0; }

    u16 port() const { return port_; }
    u16 tls_port() const { return tls_port_; }
    // The broker's log, for diagnosis of a failing test.
    std::string log() const;

   private:
    // One start of the broker on port_ (and tls_port_).
    Launch launch();
    void write_config();

    TempDir dir_;
    std::string user_;
    std::string password_;
    std::vector<std::pair<std::string, std::string>> extra_users_;
    std::string acl_;
    bool tls_ = false;
    MosquittoTls tls_files_;
    u16 port_ = 0;
    u16 tls_port_ = 0;
    pid_t pid_ = -1;
};

// A free TCP port on 127.0.0.1 outside 40000-40999; 0 when none was found.
u16 free_loopback_port();

}  // namespace vexo_test
