// The loopback HTTP/HTTPS test server (see http_test_server.h).
#include "http_test_server.h"

#include <arpa/inet.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_cache.h>
#include <mbedtls/x509_crt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "wait_until.h"

namespace vexo_test
{

namespace
{

// Upper bound in milliseconds on one wait for input or for a new connection. The waiting loops
// come back this often to look at stop_, so it sets how long a shutdown can lag.
constexpr int kPollMs = 20;
constexpr size_t kMaxHeader = 64 * 1024;

// A status without a case gets the placeholder "Status", so a reply can carry any number and still
// have a well-formed status line.
const char *reason_of(int status)
{
    switch (status) {
        case 100:
            return "Continue";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 304:
            return "Not Modified";
        case 206:
            return "Partial Content";
        case 404:
            return "Not Found";
        case 416:
            return "Range Not Satisfiable";
        default:
            return "Status";
    }
}

}  // namespace

// ---- requests and replies ---------------------------------------------------

std::string HttpTestRequest::header(const std::string &name) const
{
    // The scan runs in arrival order, so with a repeated header the first one wins.
    for (const auto &[key, value] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) {
            return value;
        }
    }
    return "";
}

// Tells an absent header from one with an empty value; header() returns "" for both.
bool HttpTestRequest::has_header(const std::string &name) const
{
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto &h) { return strcasecmp(h.first.c_str(), name.c_str()) == 0; });
}

// make(200, "ok") yields "HTTP/1.1 200 OK", "Content-Length: 2", a blank line and "ok".
// extra_headers goes in unchecked just before the blank line, so a line in it without its CR LF
// would run into what follows.
HttpTestReply HttpTestReply::make(int status, const std::string &body, const std::string &extra_headers,
                                  const std::string &version)
{
    HttpTestReply reply;
    reply.bytes = version + " " + std::to_string(status) + " " + reason_of(status) +
                  "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" +
                  body;
    return reply;
}

// The pieces must not be empty: an empty one is written as "0" CR LF CR LF, which a client takes
// for the end of the body.
HttpTestReply HttpTestReply::chunked(int status, const std::vector<std::string> &pieces,
                                     const std::string &extra_headers)
{
    HttpTestReply reply;
    reply.bytes = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) +
                  "\r\nTransfer-Encoding: chunked\r\n" + extra_headers + "\r\n";
    char size[16];
    for (const std::string &piece : pieces) {
        // The size goes out in hexadecimal without padding: a piece of 26 bytes is announced as
        // "1a".
        snprintf(size, sizeof(size), "%zx\r\n", piece.size());
        reply.bytes += size + piece + "\r\n";
    }
    reply.bytes += "0\r\n\r\n";
    return reply;
}

HttpTestReply HttpTestReply::until_close(int status, const std::string &body, const std::string &extra_headers,
                                         const std::string &version)
{
    HttpTestReply reply;
    reply.bytes = version + " " + std::to_string(status) + " " + reason_of(status) + "\r\n" + extra_headers +
                  "\r\n" + body;
    // The header announces no length, so the close is the client's sole sign that the body has
    // ended.
    reply.close = true;
    return reply;
}

HttpTestReply HttpTestReply::raw(const std::string &bytes, bool close)
{
    HttpTestReply reply;
    reply.bytes = bytes;
    reply.close = close;
    return reply;
}

// Prepends to the bytes already built, so with several calls the last one added is sent first.
// cut_after and stall_after are not moved; they count from the first byte of the interim answer.
HttpTestReply &HttpTestReply::after_interim(int status, const std::string &extra_headers)
{
    bytes = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) + "\r\n" + extra_headers + "\r\n" +
            bytes;
    return *this;
}

// For make(200, "ok") the first blank line is found at 34, so the result is 38, where "ok" starts.
// Bytes without a blank line give their full size.
size_t HttpTestReply::body_offset() const
{
    const size_t end = bytes.find("\r\n\r\n");
    return end == std::string::npos ? bytes.size() : end + 4;
}

// With a file of 10 bytes, "bytes=2-4" gives first 2 and last 4: three bytes and "Content-Range:
// bytes 2-4/10". For "bytes=2-" last stays at 9.
HttpTestReply serve_range(const std::string &file, const HttpTestRequest &req,
                          const std::string &extra_headers)
{
    const std::string range = req.header("Range");
    if (range.rfind("bytes=", 0) != 0) {
        return HttpTestReply::make(200, file, extra_headers);
    }
    const size_t dash = range.find('-');
    const size_t first = strtoul(range.substr(6, dash - 6).c_str(), nullptr, 10);
    // An empty file must not compute size() - 1, which would wrap round to the largest size_t.
    size_t last = file.empty() ? 0 : file.size() - 1;
    if (dash + 1 < range.size()) {
        // An end past the file is cut back to its last byte: "bytes=2-99" on 10 bytes serves 2 to
        // 9.
        last = std::min(last, static_cast<size_t>(strtoul(range.substr(dash + 1).c_str(), nullptr, 10)));
    }
    // first counts from 0, so first 10 in a file of 10 bytes is already past the end. With an
    // empty file every request for a range lands here.
    if (first >= file.size() || last < first) {
        return HttpTestReply::make(416, "", extra_headers);
    }
    const std::string content_range = "Content-Range: bytes " + std::to_string(first) + "-" +
                                      std::to_string(last) + "/" + std::to_string(file.size()) + "\r\n";
    return HttpTestReply::make(206, file.substr(first, last - first + 1), content_range + extra_headers);
}

// ---- TLS --------------------------------------------------------------------

struct HttpTestServer::Tls {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_x509_crt cert;
    mbedtls_pk_context key;
    mbedtls_ssl_config conf;
    mbedtls_ssl_cache_context cache;
    std::mutex mu;  // the generator and the cache serve every connection thread
    // Not owned: the server holds this object and lends it the resumed_ counter.
    HttpTestServer *owner = nullptr;
    bool ok = false;

    Tls(HttpTestServer *server, const std::string &cert_file) : owner(server)
    {
        // Every context is initialised before the first step that can fail, so the destructor can
        // free them all however far the setup came.
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_x509_crt_init(&cert);
        mbedtls_pk_init(&key);
        mbedtls_ssl_config_init(&conf);
        mbedtls_ssl_cache_init(&cache);
        // The chain stops at the first failure and leaves ok false, on which the server's
        // constructor gives up before it opens a socket.
        ok = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) == 0 &&
             mbedtls_x509_crt_parse_file(&cert, pki_path(cert_file).c_str()) == 0 &&
             mbedtls_pk_parse_keyfile(&key, pki_path("server.key").c_str(), nullptr) == 0 &&
             mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                         MBEDTLS_SSL_PRESET_DEFAULT) == 0 &&
             mbedtls_ssl_conf_own_cert(&conf, &cert, &key) == 0;
        mbedtls_ssl_conf_rng(&conf, rng, this);
        mbedtls_ssl_conf_session_cache(&conf, this, cache_get, cache_set);
        // Makes a silent client show up as MBEDTLS_ERR_SSL_TIMEOUT, so that handshake() and
        // read_some() can check stop_ between waits.
        mbedtls_ssl_conf_read_timeout(&conf, kPollMs);
    }
    ~Tls()
    {
        mbedtls_ssl_cache_free(&cache);
        mbedtls_ssl_config_free(&conf);
        mbedtls_pk_free(&key);
        mbedtls_x509_crt_free(&cert);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
    static int rng(void *self, unsigned char *out, size_t len)
    {
        auto *tls = static_cast<Tls *>(self);
        std::lock_guard<std::mutex> lock(tls->mu);
        return mbedtls_ctr_drbg_random(&tls->drbg, out, len);
    }
    // mbedtls calls this when a client offers a session ID. A result of 0 means the session was
    // found and is taken up again, which is what resumed_ counts.
    static int cache_get(void *self, mbedtls_ssl_session *session)
    {
        auto *tls = static_cast<Tls *>(self);
        std::lock_guard<std::mutex> lock(tls->mu);
        const int ret = mbedtls_ssl_cache_get(&tls->cache, session);
        if (ret == 0) {
            ++tls->owner->resumed_;
        }
        return ret;
    }
    static int cache_set(void *self, const mbedtls_ssl_session *session)
    {
        auto *tls = static_cast<Tls *>(self);
        std::lock_guard<std::mutex> lock(tls->mu);
        return mbedtls_ssl_cache_set(&tls->cache, session);
    }
};

// One accepted connection, plain or TLS, with a read-ahead buffer.
class HttpTestServer::Conn
{
   public:
    // Takes over fd and closes it in the destructor. A null tls means plain HTTP, and ssl_ is then
    // neither initialised nor freed.
    Conn(int fd, Tls *tls, const std::atomic<bool> &stop) : stop_(stop)
    {
        net_.fd = fd;
        if (tls != nullptr) {
            mbedtls_ssl_init(&ssl_);
            use_tls_ = true;
            mbedtls_ssl_setup(&ssl_, &tls->conf);
            // The timeout variant of the receive call is the one that honours the configured read
            // timeout, so the plain receive slot stays null. mbedtls keeps the address of net_, so
            // a Conn must stay where it was built.
            mbedtls_ssl_set_bio(&ssl_, &net_, mbedtls_net_send, nullptr, mbedtls_net_recv_timeout);
        }
    }
    ~Conn()
    {
        if (use_tls_) {
            mbedtls_ssl_free(&ssl_);
        }
        close(net_.fd);
    }

    // For TLS connections, once, before any read or write. A timeout is retried until stop_ is
    // set; any other error ends the connection.
    bool handshake()
    {
        int ret = 0;
        while ((ret = mbedtls_ssl_handshake(&ssl_)) != 0) {
            if ((ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE &&
                 ret != MBEDTLS_ERR_SSL_TIMEOUT) ||
                stop_) {
                return false;
            }
        }
        return true;
    }

    // Up to n bytes: >0, 0 at end of stream or on stop, <0 on error.
    int read_some(char *buf, size_t n)
    {
        for (;;) {
            // A stop looks like the end of the stream, so the callers need just one way out.
            if (stop_) {
                return 0;
            }
            if (use_tls_) {
                const int ret = mbedtls_ssl_read(&ssl_, reinterpret_cast<unsigned char *>(buf), n);
                if (ret == MBEDTLS_ERR_SSL_TIMEOUT || ret == MBEDTLS_ERR_SSL_WANT_READ) {
                    continue;
                }
                return ret == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY ? 0 : ret;
            }
            // recv would block without limit on an idle connection; polling first lets the loop
            // see stop_.
            pollfd pfd{net_.fd, POLLIN, 0};
            if (poll(&pfd, 1, kPollMs) == 0) {
                continue;
            }
            const ssize_t got = recv(net_.fd, buf, n, 0);
            return static_cast<int>(got);
        }
    }

    // Fills the read-ahead until it holds `want` bytes.
    bool fill(size_t want)
    {
        char buf[16384];
        while (pending_.size() < want) {
            const int n = read_some(buf, sizeof(buf));
            // End of stream, stop and error all count as failure here, because fewer than want
            // bytes arrived.
            if (n <= 0) {
                return false;
            }
            pending_.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

    // Takes bytes up to and including the delimiter; false at end of stream.
    bool take_until(const std::string &delim, size_t limit, std::string *out)
    {
        char buf[16384];
        size_t at;
        while ((at = pending_.find(delim)) == std::string::npos) {
            // The limit is checked only while the delimiter is missing, and before each read, so
            // pending_ can pass it by up to one buffer.
            if (pending_.size() > limit) {
                return false;
            }
            const int n = read_some(buf, sizeof(buf));
            if (n <= 0) {
                return false;
            }
            pending_.append(buf, static_cast<size_t>(n));
        }
        *out = pending_.substr(0, at + delim.size());
        // What came after the delimiter stays in pending_: the start of a body, or the next
        // request of a client that sends ahead.
        pending_.erase(0, at + delim.size());
        return true;
    }

    // Takes exactly n bytes or leaves pending_ uncut and returns false. n = 0 succeeds at once
    // with an empty string.
    bool take(size_t n, std::string *out)
    {
        if (!fill(n)) {
            return false;
        }
        *out = pending_.substr(0, n);
        pending_.erase(0, n);
        return true;
    }

    // Loops because both kinds of send may accept fewer than n bytes; false means the client can
    // no longer be reached.
    bool write(const char *data, size_t n)
    {
        while (n > 0) {
            const int ret = use_tls_
                                ? mbedtls_ssl_write(&ssl_, reinterpret_cast<const unsigned char *>(data), n)
                                : static_cast<int>(send(net_.fd, data, n, MSG_NOSIGNAL));
            if (ret == MBEDTLS_ERR_SSL_WANT_WRITE) {
                // mbedtls wants an unfinished write repeated with the same arguments, so data and
                // n are left alone here.
                continue;
            }
            if (ret <= 0) {
                return false;
            }
            data += ret;
            n -= static_cast<size_t>(ret);
        }
        return true;
    }

    // Tells a TLS client that the stream ended on purpose, which it can then tell from a cut. The
    // socket itself is closed by the destructor.
    void close_notify()
    {
        if (use_tls_) {
            mbedtls_ssl_close_notify(&ssl_);
        }
    }

   private:
    const std::atomic<bool> &stop_;
    mbedtls_net_context net_{-1};
    mbedtls_ssl_context ssl_;
    bool use_tls_ = false;
    // Bytes received but not yet taken; they carry over from one request to the next on the same
    // connection.
    std::string pending_;
};

// ---- the server ---------------------------------------------------------------

namespace
{
// Guards pki_dir_override, which all servers of the process share.
std::mutex pki_dir_mu;
std::string pki_dir_override;
}  // namespace

void HttpTestServer::set_pki_dir(const std::string &dir)
{
    std::lock_guard<std::mutex> lock(pki_dir_mu);
    pki_dir_override = dir;
}

std::string HttpTestServer::pki_path(const std::string &name)
{
    {
        std::lock_guard<std::mutex> lock(pki_dir_mu);
        if (!pki_dir_override.empty()) {
            return pki_dir_override + "/" + name;
        }
    }
    // By default the directory follows from this source file's own path: "/src/tests/support/"
    // leads to "/src/tests/support/../mid_tls/pki/".
    std::string dir = __FILE__;
    dir.erase(dir.find_last_of('/') + 1);
    if (!dir.empty() && dir[0] != '/') {
        // A relative name is relative to the build tree the compiler ran in,
        // not to where the program runs (CTest starts it in its own
        // directory): the test and benchmark programs lie one directory
        // below that tree.
        char exe[4096];
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
        if (n > 0) {
            std::string tree(exe, static_cast<size_t>(n));
            // For the program "/b/tests/prog" the first cut leaves "/b/tests" and the second
            // "/b/", to which the relative source directory is appended.
            tree.erase(tree.find_last_of('/'));
            tree.erase(tree.find_last_of('/') + 1);
            dir = tree + dir;
        }
    }
    return dir + "../mid_tls/pki/" + name;
}

// On any failure port_ stays 0, no thread is started and ok() reports false; the destructor copes
// with that half-built state.
HttpTestServer::HttpTestServer(bool tls, const std::string &cert_file, uint16_t port) : tls_enabled_(tls)
{
    signal(SIGPIPE, SIG_IGN);  // a client that hangs up must fail a send, not end the run
    // Set before the acceptor starts, so the first request already finds a handler.
    handler_ = [](const HttpTestRequest &) { return HttpTestReply::make(200, "ok"); };
    if (tls) {
        tls_ = std::make_unique<Tls>(this, cert_file);
        if (!tls_->ok) {
            return;
        }
    }
    // A fixed port is bound as asked (and must come back at once after a
    // restart); a free one avoids 40000-40999, which belong to the MQTT
    // client's local binds, so a listener that lands there is made again.
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
        if (listen_fd_ >= 0) {
            close(listen_fd_);
        }
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        socklen_t len = sizeof(addr);
        if (listen_fd_ >= 0 && port != 0) {
            const int on = 1;
            // Without it, connections of the previous server still in TIME_WAIT would make the
            // bind to the same port fail.
            setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        }
        if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
            getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            return;
        }
        // For port 0 getsockname has replaced the request in addr with the port the kernel chose.
        const uint16_t bound = ntohs(addr.sin_port);
        if ((port != 0 || bound < 40000 || bound > 40999) && listen(listen_fd_, 128) == 0) {
            port_ = bound;
        } else if (port != 0) {
            return;
        }
    }
    if (port_ == 0) {
        return;
    }
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpTestServer::~HttpTestServer()
{
    // The order matters: raise stop_, wake the stalled answers, join the acceptor, then the
    // workers. Once the acceptor is gone nothing else changes workers_, so they are joined without
    // mu_, which a worker may still need to finish.
    stop_ = true;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Changed under mu_ so that an answer just about to wait cannot miss the wake-up.
        ++release_gen_;
        cv_.notify_all();
    }
    if (acceptor_.joinable()) {
        acceptor_.join();
    }
    for (Worker &worker : workers_) {
        worker.thread.join();
    }
    if (listen_fd_ >= 0) {
        close(listen_fd_);
    }
}

std::string HttpTestServer::url(const std::string &path) const
{
    // The host differs because the TLS certificate is issued for "localhost".
    return (tls_enabled_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

// Affects requests taken from now on; one already being answered keeps the handler it copied.
void HttpTestServer::set_handler(Handler handler)
{
    std::lock_guard<std::mutex> lock(mu_);
    handler_ = std::move(handler);
}

void HttpTestServer::release_stalls()
{
    std::lock_guard<std::mutex> lock(mu_);
    // One step frees every answer whose request was taken before it; a request taken later stalls
    // until the next release.
    ++release_gen_;
    cv_.notify_all();
}

bool HttpTestServer::wait_all_closed(int timeout_ms) const
{
    // open_ falls after the socket is closed, so 0 means closed and not merely answered. It is
    // also 0 before the first connection is accepted.
    return wait_until([this] { return open_ == 0; }, timeout_ms);
}

// Returns a copy, so the caller can read it while connections keep adding requests.
std::vector<HttpTestRequest> HttpTestServer::requests() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

size_t HttpTestServer::request_count() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return requests_.size();
}

void HttpTestServer::accept_loop()
{
    while (!stop_) {
        pollfd pfd{listen_fd_, POLLIN, 0};
        if (poll(&pfd, 1, kPollMs) <= 0) {
            continue;
        }
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        const int on = 1;
        // Sends small writes at once, so the bytes of one_byte_writes are not held back and merged
        // by Nagle's algorithm.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        ++accepted_;
        // Counted here and not in the worker, so there is no gap in which an accepted connection
        // is missing from open_.
        ++open_;
        std::lock_guard<std::mutex> lock(mu_);
        // Finished workers are joined as new ones come, so a long run does
        // not pile up threads.
        for (auto it = workers_.begin(); it != workers_.end();) {
            // done is the last thing a worker sets, when it no longer needs mu_, so joining it
            // with mu_ held cannot deadlock.
            if (*it->done) {
                it->thread.join();
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
        // Shared between the thread and its Worker entry, because the entry moves when the vector
        // grows or erases.
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers_.push_back({std::thread([this, fd, done] {
                                serve(fd);
                                --open_;
                                *done = true;
                            }),
                            done});
    }
}

namespace
{

// Request line and header lines of a complete header text.
bool parse_head(const std::string &head, HttpTestRequest *req)
{
    // head still has its closing blank line, as take_until delivers it. In "GET /a HTTP/1.1" the
    // spaces are at 3 and 6, giving "GET", "/a" and "HTTP/1.1".
    size_t eol = head.find("\r\n");
    const std::string line = head.substr(0, eol);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) {
        return false;
    }
    req->method = line.substr(0, sp1);
    req->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    req->version = line.substr(sp2 + 1);
    size_t pos = eol + 2;
    // The blank line makes eol equal to pos, which ends the loop.
    while ((eol = head.find("\r\n", pos)) != std::string::npos && eol > pos) {
        const std::string field = head.substr(pos, eol - pos);
        const size_t colon = field.find(':');
        if (colon == std::string::npos) {
            return false;
        }
        size_t v = colon + 1;
        while (v < field.size() && field[v] == ' ') {
            ++v;
        }
        req->headers.emplace_back(field.substr(0, colon), field.substr(v));
        pos = eol + 2;
    }
    return true;
}

}  // namespace

// Runs on the connection's own thread and handles its requests one after the other until the
// client leaves, a request cannot be parsed, an answer ends the connection or the server stops.
void HttpTestServer::serve(int fd)
{
    Conn conn(fd, tls_.get(), stop_);
    if (tls_ != nullptr) {
        if (!conn.handshake()) {
            return;
        }
        ++handshakes_;
    }
    for (;;) {
        HttpTestRequest req;
        std::string head;
        if (!conn.take_until("\r\n\r\n", kMaxHeader, &head) || !parse_head(head, &req)) {
            return;
        }
        req.raw = head;
        std::string piece;
        if (strcasecmp(req.header("Transfer-Encoding").c_str(), "chunked") == 0) {
            req.chunked = true;
            for (;;) {
                std::string size_line;
                if (!conn.take_until("\r\n", 64, &size_line)) {
                    return;
                }
                req.raw += size_line;
                // strtoul stops at the first character that is no hex digit, so the CR LF need not
                // be stripped: "1a" CR LF gives 26.
                const size_t size = strtoul(size_line.c_str(), nullptr, 16);
                // The two extra bytes are the CR LF behind the chunk data. They go into raw but
                // not into body; for the last chunk they are all that is read.
                if (!conn.take(size + 2, &piece)) {
                    return;
                }
                req.raw += piece;
                if (size == 0) {
                    break;
                }
                req.body += piece.substr(0, size);
            }
        } else if (req.has_header("Content-Length")) {
            if (!conn.take(strtoul(req.header("Content-Length").c_str(), nullptr, 10), &piece)) {
                return;
            }
            req.raw += piece;
            req.body = piece;
        }
        Handler handler;
        // A release that comes once the handler has seen the request (and
        // a test may have seen the handler's record) must free this answer.
        unsigned gen = 0;
        {
            std::lock_guard<std::mutex> lock(mu_);
            requests_.push_back(req);
            // Copied under mu_ and called without it, so a handler may block or call the server's
            // own methods such as requests() without a deadlock. Handlers of different connections
            // can run at the same time.
            handler = handler_;
            gen = release_gen_;
        }
        const HttpTestReply reply = handler(req);
        if (!answer(conn, reply, gen) || reply.close ||
            strcasecmp(req.header("Connection").c_str(), "close") == 0) {
            return;
        }
    }
}

bool HttpTestServer::answer(Conn &conn, const HttpTestReply &reply, unsigned gen)
{
    // kNever is the largest size_t, so without a cut the limit is the full size.
    const size_t limit = std::min(reply.bytes.size(), reply.cut_after);
    size_t pos = 0;
    while (pos < limit) {
        if (pos == reply.stall_after) {
            std::unique_lock<std::mutex> lock(mu_);
            // If the request was taken at gen 0 and a release has already made it 1, the wait
            // returns at once.
            cv_.wait(lock, [&] { return release_gen_ != gen || stop_; });
            if (stop_) {
                return false;
            }
        }
        size_t n = limit - pos;
        if (reply.stall_after > pos && reply.stall_after != HttpTestReply::kNever) {
            // Ends the write exactly at the stall point: with stall_after 10 and 50 bytes the
            // writes cover 10, then, once released, the other 40.
            n = std::min(n, reply.stall_after - pos);
        }
        if (reply.one_byte_writes) {
            n = 1;
        }
        if (!conn.write(reply.bytes.data() + pos, n)) {
            return false;
        }
        pos += n;
    }
    if (limit < reply.bytes.size()) {
        return false;  // cut: the connection closes without a word
    }
    if (reply.close) {
        // Sent only after a complete answer; the false returned for a cut makes serve() drop the
        // connection without it.
        conn.close_notify();
    }
    return true;
}

}  // namespace vexo_test
