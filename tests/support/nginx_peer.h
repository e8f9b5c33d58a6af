// Debian's nginx as a real HTTP server for tests: one process (no master)
// on a free loopback port with a generated configuration, document root,
// logs and temporary paths in a temporary directory. It serves static
// files (with ranges, keep-alive, 304 on a matching If-Modified-Since),
// "/close/..." with neither length nor chunked coding (the body ends when
// nginx closes), and "/no-content" as 204. The access log names the
// connection of each request, so a test sees which requests shared one.
// Stopped by its process id; it also dies with the test process.
#pragma once

#include <sys/types.h>

#include <string>

#include "server_process.h"
#include "temp_dir.h"
#include "vexo_types.h"

namespace vexo_test
{

class NginxPeer
{
   public:
    // keepalive_s: nginx's keep-alive time-out; extra: more directives of
    // the server block.
    explicit NginxPeer(int keepalive_s = 30, const std::string &extra = "");
    ~NginxPeer();
    NginxPeer(const NginxPeer &) = delete;
    NginxPeer &operator=(const NginxPeer &) = delete;

    // Starts nginx and waits until it accepts; false when nginx is missing
    // or did not come up (its error log says why).
    bool start();
    void stop();

    u16 port() const { return port_; }
    // "http://127.0.0.1:<port><path>"
    std::string url(const std::string &path) const;
    // Writes a file of the document root (name relative to it).
    void put_file(const std::string &name, const std::string &content) const;
    // Lines "<connection> <request number on it> <method> <uri> <status>".
    std::string access_log() const;
    std::string error_log() const;

   private:
    void write_config() const;
    Launch launch();

    TempDir dir_;
    int keepalive_s_;
    std::string extra_;
    u16 port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace vexo_test
