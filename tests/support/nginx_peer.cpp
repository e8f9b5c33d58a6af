/*
 * Writes an nginx configuration into a temporary directory, starts the server on it and gives
 * tests access to its document root and logs. The directories exist from construction, so files
 * can be put in place before or after the start. Each start that launches nginx chooses a new port
 * and rewrites the configuration, so a URL has to be built after start has succeeded and again
 * after a restart.
 */
#include "nginx_peer.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "mosquitto_peer.h"

namespace vexo_test
{
namespace
{

constexpr const char *kNginx = "/usr/sbin/nginx";

// A file that cannot be opened reads as an empty string, so the logs can be asked for before nginx
// has written them.
std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

NginxPeer::NginxPeer(int keepalive_s, const std::string &extra) : keepalive_s_(keepalive_s), extra_(extra)
{
    mkdir(dir_.join("www").c_str(), 0755);
    mkdir(dir_.join("www/close").c_str(), 0755);
}

NginxPeer::~NginxPeer()
{
    stop();
}

std::string NginxPeer::url(const std::string &path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void NginxPeer::put_file(const std::string &name, const std::string &content) const
{
    // The name may begin with "close/", which puts the file under the location that answers
    // without a length. Other subdirectories are not created here.
    std::ofstream(dir_.join("www/" + name), std::ios::binary) << content;
}

std::string NginxPeer::access_log() const
{
    return read_file(dir_.join("access.log"));
}

std::string NginxPeer::error_log() const
{
    return read_file(dir_.join("error.log"));
}

bool NginxPeer::start()
{
    if (pid_ > 0) {
        return true;
    }
    if (access(kNginx, X_OK) != 0) {
        return false;
    }
    // The chosen port is free only at the moment of the probe, so choosing and writing the
    // configuration are one step that can be repeated with another port.
    return start_on_free_ports(
        [this] {
            port_ = free_loopback_port();
            write_config();
        },
        [this] { return launch(); });
}

void NginxPeer::write_config() const
{
    const std::string d = dir_.path();
    std::ofstream conf(dir_.join("nginx.conf"));
    // One process: stopping it by its id stops everything, and nothing
    // switches to a user that cannot read the generated files.
    conf << "daemon off;\nmaster_process off;\n"
         << "pid " << d << "/nginx.pid;\n"
         << "error_log " << d << "/error.log info;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n"
         << "  log_format conn '$connection $connection_requests $request_method $uri $status';\n"
         << "  access_log " << d << "/access.log conn;\n";
    // nginx would otherwise use the temporary paths built into it, outside the test's own
    // directory.
    for (const char *kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
        conf << "  " << kind << "_temp_path " << d << "/" << kind << ";\n";
    }
    conf << "  default_type application/octet-stream;\n"
         << "  keepalive_timeout " << keepalive_s_ << "s;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port_ << ";\n"
         << "    root " << d << "/www;\n"
         // A filtered body loses its length; without chunked coding
         // nginx ends it by closing the connection.
         << "    location /close/ { sub_filter_types *; sub_filter '@@' '@@'; sub_filter_once off;"
         << " chunked_transfer_encoding off; }\n"
         << "    location = /no-content { return 204; }\n"
         << extra_ << "\n"
         << "  }\n}\n";
}

Launch NginxPeer::launch()
{
    const std::string d = dir_.path();
    // nginx writes its pid file once its listener is open.
    const std::string pid_file = dir_.join("nginx.pid");
    // "-e" sends messages from before the configuration is read to the same error log, so a
    // rejected directive in extra_ shows up in error_log().
    return launch_server({kNginx, "-p", d, "-c", dir_.join("nginx.conf"), "-e", dir_.join("error.log")}, SIGKILL,
                         [&pid_file] { return access(pid_file.c_str(), F_OK) == 0; }, pid_);
}

void NginxPeer::stop()
{
    // SIGTERM is nginx's fast shutdown: it does not wait for open connections to finish.
    stop_server(pid_, SIGTERM);
}

}  // namespace vexo_test
