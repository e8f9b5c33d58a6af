// A loopback HTTP/HTTPS server on a thread, for the HTTP client and the
// cloud suites: scripted answers per request, with the means to misbehave
// (one byte per write, a stall until released, a cut after N bytes), Range
// serving, connection counting and every request's bytes as they arrived.
// HTTPS runs on mbedtls with the TLS suite's test PKI ("localhost").
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vexo_test
{

struct HttpTestRequest {
    std::string method;
    std::string target;
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // chunked bodies decoded
    bool chunked = false;
    std::string raw;  // every byte of the request as received

    // The first header of that name (case-insensitive), "" when absent.
    std::string header(const std::string &name) const;
    bool has_header(const std::string &name) const;
};

struct HttpTestReply {
    static constexpr size_t kNever = static_cast<size_t>(-1);

    std::string bytes;            // the whole answer, sent as it stands
    size_t cut_after = kNever;    // close the connection after this many bytes
    size_t stall_after = kNever;  // send this many bytes, then wait for release_stalls
    bool one_byte_writes = false;
    bool close = false;  // close the connection after the answer

    // Status line, Content-Length, the extra header lines (each ending in
    // CR LF) and the body.
    static HttpTestReply make(int status, const std::string &body, const std::string &extra_headers = "",
                              const std::string &version = "HTTP/1.1");
    // Chunked coding of the pieces and the last chunk.
    static HttpTestReply chunked(int status, const std::vector<std::string> &pieces,
                                 const std::string &extra_headers = "");
    // A body without length or chunked coding, ended by closing the
    // connection.
    static HttpTestReply until_close(int status, const std::string &body, const std::string &extra_headers = "",
                                     const std::string &version = "HTTP/1.1");
    // Bytes sent exactly as given (close: the connection ends after them).
    static HttpTestReply raw(const std::string &bytes, bool close = false);
    // Puts an interim answer (100 Continue, 103 Early Hints ...) before this one.
    HttpTestReply &after_interim(int status, const std::string &extra_headers = "");
    // The offset of the first body byte.
    size_t body_offset() const;
};

// Serves file for the request: 206 with Content-Range for a "Range:
// bytes=a-b" (or "a-"), 200 with the whole file otherwise, 416 past the end.
HttpTestReply serve_range(const std::string &file, const HttpTestRequest &req,
                          const std::string &extra_headers = "Accept-Ranges: bytes\r\n");

class HttpTestServer
{
   public:
    using Handler = std::function<HttpTestReply(const HttpTestRequest &)>;

    // TLS serves the certificate file of the test PKI (with server.key).
    // Port 0 takes a free one.
    explicit HttpTestServer(bool tls = false, const std::string &cert_file = "server.pem", uint16_t port = 0);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer &) = delete;
    HttpTestServer &operator=(const HttpTestServer &) = delete;

    bool ok() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port><path>" or "https://localhost:<port><path>".
    std::string url(const std::string &path = "/") const;

    // Answers every later request; the default answers 200 "ok".
    void set_handler(Handler handler);
    // Lets every stalled answer go on.
    void release_stalls();

    int connections() const { return accepted_; }
    int open_connections() const { return open_; }
    // Waits until no accepted connection is open any more.
    bool wait_all_closed(int timeout_ms = 10000) const;
    std::vector<HttpTestRequest> requests() const;
    size_t request_count() const;
    int tls_handshakes() const { return handshakes_; }
    int tls_resumed() const { return resumed_; }

    // A file of the test PKI.
    static std::string pki_path(const std::string &name);
    // Where pki_path looks from now on ("" for the source tree's), for a
    // program that runs away from its source tree.
    static void set_pki_dir(const std::string &dir);

   private:
    struct Tls;
    class Conn;
    void accept_loop();
    void serve(int fd);
    // gen: the release count when the request was taken.
    bool answer(Conn &conn, const HttpTestReply &reply, unsigned gen);

    int listen_fd_ = -1;
    uint16_t port_ = 0;
    bool tls_enabled_;
    std::unique_ptr<Tls> tls_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> open_{0};
    std::atomic<int> handshakes_{0};
    std::atomic<int> resumed_{0};
    mutable std::mutex mu_;
    std::condition_variable cv_;
    unsigned release_gen_ = 0;
    Handler handler_;
    std::vector<HttpTestRequest> requests_;
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Worker> workers_;
    std::thread acceptor_;
};

}  // namespace vexo_test
