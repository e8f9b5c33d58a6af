// Both ends of TLS over mbedtls directly, without the adapter: an
// in-process server on loopback, for what a scripted openssl server cannot
// do (record the raw ClientHello, count resumed sessions, stay silent, stop
// reading), serving one connection at a time on its own thread; and a plain
// client configured as the adapter configures its connections. Header-only
// so the TLS benchmark can use them too.
#pragma once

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
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vexo_test {

// The directory of the test PKI, beside this header.
inline std::string pki_path(const char *name)
{
    // __FILE__ is the path the compiler was given, so a relative one makes the result depend on
    // the working directory. For "tests/mid_tls/mbedtls_peer.h" and "ca.pem" the result is
    // "tests/mid_tls/pki/ca.pem". With no slash at all, npos + 1 wraps to 0, the whole name is
    // erased and "pki/ca.pem" is left.
    std::string dir = __FILE__;
    dir.erase(dir.find_last_of('/') + 1);
    return dir + "pki/" + name;
}

// A whole file, such as a PEM text of the test PKI.
inline std::string read_text(const std::string &path)
{
    // A file that cannot be opened gives an empty string, not an error.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What a client offered in its first flight.
struct ClientHello {
    // Set only when the whole record parsed. After a failure the fields read up to that point keep
    // their values, so check this first.
    bool parsed = false;
    uint16_t record_version = 0;
    uint16_t client_version = 0;
    size_t session_id_len = 0;
    std::vector<uint16_t> suites;
    std::vector<uint16_t> groups;
    std::vector<uint16_t> extensions;
    bool has_sni = false;
    std::string sni;
};

namespace peer_detail {

// Handshake flights go out at once rather than wait for delayed ACKs.
inline void no_delay(int fd)
{
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

inline uint16_t be16(const unsigned char *p)
{
    // Network byte order: the bytes 0x02 0x00 give 512.
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Reads bounded fields of a ClientHello record; false for anything else.
class Reader
{
   public:
    Reader(const unsigned char *p, size_t n) : p_(p), n_(n) {}
    bool take(size_t k, const unsigned char **out)
    {
        // The check comes before any move, so a failed take leaves the position and *out as they
        // were. Taking 0 bytes succeeds even at the end, which lets empty fields through.
        if (k > n_) {
            return false;
        }
        *out = p_;
        p_ += k;
        n_ -= k;
        return true;
    }
    bool u8(size_t *v)
    {
        const unsigned char *q;
        // The comma expression makes the result true whatever the byte is; without it a field
        // holding 0 would count as a failed read.
        return take(1, &q) && (*v = q[0], true);
    }
    bool u16(size_t *v)
    {
        const unsigned char *q;
        return take(2, &q) && (*v = be16(q), true);
    }
    size_t left() const { return n_; }

   private:
    const unsigned char *p_;
    size_t n_;
};

inline void parse_u16_list(const unsigned char *p, size_t n, std::vector<uint16_t> *out)
{
    // Stops before a lone last byte: n = 5 yields two values and ignores the fifth byte.
    for (size_t i = 0; i + 1 < n; i += 2) {
        out->push_back(be16(p + i));
    }
}

inline void parse_extension(uint16_t type, const unsigned char *p, size_t n, ClientHello *hello)
{
    // The type is recorded before its body is looked at, so extensions keeps the client's order
    // and includes types that are not decoded here.
    hello->extensions.push_back(type);
    if (type == 10 && n >= 2) {  // supported_groups
        // The list starts with its own two-byte length. It is capped at the n - 2 bytes present,
        // so a length that claims too much cannot read past the extension.
        parse_u16_list(p + 2, std::min<size_t>(be16(p), n - 2), &hello->groups);
    } else if (type == 0 && n >= 5 && p[2] == 0) {  // server_name, host_name entry
        // Five bytes come before the name: list length (2), entry type (1) and name length (2).
        // The name is cut to what remains of the extension, and only the first entry is read.
        const size_t len = std::min<size_t>(be16(p + 3), n - 5);
        hello->has_sni = true;
        hello->sni.assign(reinterpret_cast<const char *>(p + 5), len);
    }
}

}  // namespace peer_detail

// Parses one TLS record holding a ClientHello (header included).
inline bool parse_client_hello(const unsigned char *rec, size_t n, ClientHello *hello)
{
    using peer_detail::Reader;
    Reader r(rec, n);
    const unsigned char *p;
    size_t type, len, hs_type, v;
    // The header is type (1, where 22 is handshake), version (2) and length (2). The length must
    // match the remaining bytes exactly, so a short record or one with trailing data is refused.
    if (!r.u8(&type) || type != 22 || !r.u16(&v) || !r.u16(&len) || len != r.left()) {
        return false;
    }
    hello->record_version = static_cast<uint16_t>(v);
    // Handshake type 1 is ClientHello. Its three-byte length is skipped, as the record length
    // already bounds the reads, then come the version and the 32 random bytes.
    if (!r.u8(&hs_type) || hs_type != 1 || !r.take(3, &p) || !r.u16(&v) || !r.take(32, &p)) {
        return false;
    }
    hello->client_version = static_cast<uint16_t>(v);
    if (!r.u8(&len) || !r.take(len, &p)) {
        return false;
    }
    hello->session_id_len = len;
    if (!r.u16(&len) || !r.take(len, &p)) {
        return false;
    }
    peer_detail::parse_u16_list(p, len, &hello->suites);
    // The compression methods are stepped over without being kept.
    if (!r.u8(&len) || !r.take(len, &p)) {
        return false;
    }
    size_t ext_total = 0;
    // A hello may end here with no extensions at all. If there are any, their total must cover
    // exactly the rest, so the loop below ends at the record's end or fails.
    if (r.left() > 0 && (!r.u16(&ext_total) || ext_total != r.left())) {
        return false;
    }
    while (r.left() > 0) {
        size_t ext_type, ext_len;
        if (!r.u16(&ext_type) || !r.u16(&ext_len) || !r.take(ext_len, &p)) {
            return false;
        }
        peer_detail::parse_extension(static_cast<uint16_t>(ext_type), p, ext_len, hello);
    }
    hello->parsed = true;
    return true;
}

// The serving thread runs accept, serve and close in turn, while the test thread sets the mode and
// reads the results. mu_ guards conn_fd_ and hellos_, and cv_ signals new hellos, the end of a
// stall and shutdown. A second client waits in the listen backlog until the current connection is
// over.
class MbedtlsPeer
{
   public:
    enum class Mode {
        Echo,             // handshake, then send back what arrives
        Silent,           // accept and never answer
        CloseAfterHello,  // read the ClientHello, then close the connection
        Stall,            // handshake, then read nothing until release_stall
    };

    explicit MbedtlsPeer(const std::string &cert = pki_path("server.pem"),
                         const std::string &key = pki_path("server.key"))
    {
        // Every context is initialised before anything that can fail, so the destructor can free
        // them all even when the chain below stops halfway. Callers learn of a failure through
        // ok().
        mbedtls_entropy_init(&entropy_);
        mbedtls_ctr_drbg_init(&drbg_);
        mbedtls_x509_crt_init(&cert_);
        mbedtls_pk_init(&key_);
        mbedtls_ssl_config_init(&conf_);
        mbedtls_ssl_cache_init(&cache_);
        ok_ = mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0) == 0 &&
              mbedtls_x509_crt_parse_file(&cert_, cert.c_str()) == 0 &&
              mbedtls_pk_parse_keyfile(&key_, key.c_str(), nullptr) == 0 &&
              mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                          MBEDTLS_SSL_PRESET_DEFAULT) == 0 &&
              mbedtls_ssl_conf_own_cert(&conf_, &cert_, &key_) == 0;
        mbedtls_ssl_conf_rng(&conf_, mbedtls_ctr_drbg_random, &drbg_);
        // The callbacks get this object rather than the cache, so that cache_get can count hits
        // before passing the result on.
        mbedtls_ssl_conf_session_cache(&conf_, this, cache_get, cache_set);
        ok_ = ok_ && listen_loopback();
        if (ok_) {
            // Started last, since the thread uses the configuration and the listening socket from
            // its first step.
            thread_ = std::thread([this] { run(); });
        }
    }

    ~MbedtlsPeer()
    {
        // Set before the wake-ups below, so that a thread they wake finds it true and leaves its
        // loop.
        stop_ = true;
        if (listen_fd_ >= 0) {
            shutdown(listen_fd_, SHUT_RDWR);  // wakes accept
        }
        {
            // Holding mu_ while notifying matters: a stalled serve checks its condition under the
            // same lock, so the wake-up cannot fall between that check and its wait.
            std::lock_guard<std::mutex> lock(mu_);
            if (conn_fd_ >= 0) {
                shutdown(conn_fd_, SHUT_RDWR);
            }
            cv_.notify_all();
        }
        if (thread_.joinable()) {
            thread_.join();
        }
        // Closed only after the join, so the number cannot pass to another socket while the thread
        // may still call accept on it. The contexts are freed after the join for the same reason:
        // serve uses them.
        if (listen_fd_ >= 0) {
            close(listen_fd_);
        }
        mbedtls_ssl_cache_free(&cache_);
        mbedtls_ssl_config_free(&conf_);
        mbedtls_pk_free(&key_);
        mbedtls_x509_crt_free(&cert_);
        mbedtls_ctr_drbg_free(&drbg_);
        mbedtls_entropy_free(&entropy_);
    }

    MbedtlsPeer(const MbedtlsPeer &) = delete;
    MbedtlsPeer &operator=(const MbedtlsPeer &) = delete;

    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }
    // serve reads the mode once as a connection begins, so a change applies to the next one. To
    // end a stall use release_stall, which also wakes the waiting thread.
    void set_mode(Mode mode) { mode_ = mode; }
    int resumed() const { return resumed_; }
    int handshakes() const { return handshakes_; }

    // The ClientHello of the n-th connection (0-based), once it has come.
    ClientHello hello(size_t n)
    {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(20), [&] { return hellos_.size() > n; });
        // If the wait times out the result is a default ClientHello with parsed false, the same as
        // for a hello that could not be parsed.
        return n < hellos_.size() ? hellos_[n] : ClientHello{};
    }
    size_t connections()
    {
        // Counts connections whose hello has been recorded, so one that is accepted but still
        // being peeked at is not in it yet.
        std::lock_guard<std::mutex> lock(mu_);
        return hellos_.size();
    }

   private:
    // A resumed handshake is one whose session the server found in its cache.
    static int cache_get(void *self, mbedtls_ssl_session *session)
    {
        auto *peer = static_cast<MbedtlsPeer *>(self);
        // 0 means the session was found. Other results are returned unchanged, and the server then
        // goes on to a full handshake.
        const int ret = mbedtls_ssl_cache_get(&peer->cache_, session);
        if (ret == 0) {
            ++peer->resumed_;
        }
        return ret;
    }
    static int cache_set(void *self, const mbedtls_ssl_session *session)
    {
        return mbedtls_ssl_cache_set(&static_cast<MbedtlsPeer *>(self)->cache_, session);
    }

    bool listen_loopback()
    {
        // sin_port stays 0, so the kernel picks a free port and getsockname reads it back; peers
        // running in parallel do not collide. On failure the descriptor is left for the destructor
        // to close.
        listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
            listen(listen_fd_, 64) != 0 ||
            getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            return false;
        }
        port_ = ntohs(addr.sin_port);
        return true;
    }

    // Waits (bounded) until the whole first record can be peeked.
    static bool peek_record(int fd, std::vector<unsigned char> *rec)
    {
        // Room for the 5-byte header and the largest plaintext record, 16384 bytes. A header that
        // claims more can never be satisfied and ends in false.
        rec->assign(5 + 16384, 0);
        size_t want = 5;
        // 200 rounds of at most 100 ms each, so a client that sends nothing holds the thread for
        // about 20 s.
        for (int rounds = 0; rounds < 200; ++rounds) {
            pollfd pfd{fd, POLLIN, 0};
            if (poll(&pfd, 1, 100) < 0) {
                return false;
            }
            // MSG_PEEK leaves the bytes in the socket, so the handshake later reads the same hello
            // from its start. After a poll timeout MSG_DONTWAIT makes this return -1 and the loop
            // goes on.
            const ssize_t n = recv(fd, rec->data(), rec->size(), MSG_PEEK | MSG_DONTWAIT);
            if (n == 0) {
                return false;
            }
            if (n >= 5) {
                // The length is in header bytes 3 and 4: 0x02 0x00 gives 5 + 512 = 517 bytes to
                // wait for. Anything peeked beyond that is cut off by the resize.
                want = 5 + peer_detail::be16(rec->data() + 3);
            }
            if (n > 0 && static_cast<size_t>(n) >= want && want > 5) {
                rec->resize(want);
                return true;
            }
            if (n > 0) {
                // Poll returns at once while unread bytes are waiting, so without this pause the
                // rounds would be used up in a spin.
                usleep(1000);  // part of the record is in; let the rest arrive
            }
        }
        return false;
    }

    void run()
    {
        while (!stop_) {
            const int fd = accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) {
                // An interrupted accept is tried again; any other error, or a stop, ends the
                // thread.
                if (stop_ || errno != EINTR) {
                    break;
                }
                continue;
            }
            peer_detail::no_delay(fd);
            {
                std::lock_guard<std::mutex> lock(mu_);
                conn_fd_ = fd;
            }
            serve(fd);
            {
                // Cleared before the close below, so the destructor never shuts down a number that
                // may already belong to another socket.
                std::lock_guard<std::mutex> lock(mu_);
                conn_fd_ = -1;
            }
            close(fd);
        }
    }

    void record_hello(int fd)
    {
        ClientHello hello;
        std::vector<unsigned char> rec;
        if (peek_record(fd, &rec)) {
            parse_client_hello(rec.data(), rec.size(), &hello);
        }
        std::lock_guard<std::mutex> lock(mu_);
        // Pushed even when nothing could be parsed, so that index n stays the n-th connection. All
        // modes pass through here before they differ.
        hellos_.push_back(hello);
        cv_.notify_all();
    }

    static void drain_until_closed(int fd)
    {
        unsigned char buf[4096];
        // Ends when the client closes, on an error, or when the destructor shuts the socket down.
        while (recv(fd, buf, sizeof(buf), 0) > 0) {
        }
    }

    void serve(int fd)
    {
        const Mode mode = mode_;
        record_hello(fd);
        if (mode == Mode::CloseAfterHello) {
            return;
        }
        if (mode == Mode::Silent) {
            drain_until_closed(fd);
            return;
        }
        // Only lends the descriptor to mbedtls; run closes it, so there is no mbedtls_net_free
        // here.
        mbedtls_net_context net{fd};
        mbedtls_ssl_context ssl;
        mbedtls_ssl_init(&ssl);
        int ret = mbedtls_ssl_setup(&ssl, &conf_);
        mbedtls_ssl_set_bio(&ssl, &net, mbedtls_net_send, mbedtls_net_recv, nullptr);
        // A failed setup skips the handshake. WANT_READ and WANT_WRITE mean "call again", so ret
        // goes back to 0 for another round, while other errors leave the loop with ret set and no
        // handshake is counted.
        while (ret == 0 && (ret = mbedtls_ssl_handshake(&ssl)) != 0) {
            if (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE) {
                break;
            }
            ret = 0;
        }
        if (ret == 0) {
            ++handshakes_;
            if (mode == Mode::Stall) {
                std::unique_lock<std::mutex> lock(mu_);
                // Nothing is read during this wait, so the client's data fills the socket buffers
                // until its writes block.
                cv_.wait(lock, [&] { return stop_.load() || mode_ != Mode::Stall; });
                lock.unlock();
                discard(&ssl);
            } else {
                echo(&ssl);
            }
        }
        mbedtls_ssl_free(&ssl);
    }

    static void discard(mbedtls_ssl_context *ssl)
    {
        unsigned char buf[16384];
        while (mbedtls_ssl_read(ssl, buf, sizeof(buf)) > 0) {
        }
    }

    static void echo(mbedtls_ssl_context *ssl)
    {
        unsigned char buf[4096];
        for (;;) {
            const int n = mbedtls_ssl_read(ssl, buf, sizeof(buf));
            // A result of 0 or less covers both the client's close and errors. A 10000-byte record
            // comes back as three: 4096, 4096 and 1808 bytes.
            if (n <= 0 || mbedtls_ssl_write(ssl, buf, static_cast<size_t>(n)) <= 0) {
                return;
            }
        }
    }

   public:
    // Lets a stalled connection go: the server then reads (and drops) what
    // comes.
    void release_stall()
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Changed under mu_ so the stalled thread cannot miss it. Later connections are served in
        // Echo mode too, until set_mode says otherwise.
        mode_ = Mode::Echo;
        cv_.notify_all();
    }

   private:
    mbedtls_entropy_context entropy_;
    mbedtls_ctr_drbg_context drbg_;
    mbedtls_x509_crt cert_;
    mbedtls_pk_context key_;
    mbedtls_ssl_config conf_;
    mbedtls_ssl_cache_context cache_;
    bool ok_ = false;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    // Declared before the atomics, mutex and condition variable it uses, which works because it is
    // started in the constructor's body, when all members exist.
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<Mode> mode_{Mode::Echo};
    std::atomic<int> resumed_{0};
    std::atomic<int> handshakes_{0};
    std::mutex mu_;
    std::condition_variable cv_;
    int conn_fd_ = -1;
    std::vector<ClientHello> hellos_;
};

// A client that does what the adapter does (TLS 1.2, the two ECDHE-RSA
// suites, secp256r1, verification against the test CA, the server name)
// with one configuration for all its connections.
class MbedtlsPlainClient
{
   public:
    MbedtlsPlainClient()
    {
        // Both lists are static because mbedtls keeps the pointers and not copies, so they must
        // outlive conf_. The 0 and MBEDTLS_ECP_DP_NONE mark their ends.
        static const int kSuites[] = {0xC013, 0xC027, 0};
        static const mbedtls_ecp_group_id kCurves[] = {MBEDTLS_ECP_DP_SECP256R1, MBEDTLS_ECP_DP_NONE};
        mbedtls_entropy_init(&entropy_);
        mbedtls_ctr_drbg_init(&drbg_);
        mbedtls_x509_crt_init(&ca_);
        mbedtls_ssl_config_init(&conf_);
        // Initialised here because the first connect begins with close, which frees this context.
        mbedtls_ssl_init(&ssl_);
        ok_ = mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0) == 0 &&
              mbedtls_x509_crt_parse_file(&ca_, pki_path("ca.pem").c_str()) == 0 &&
              mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                          MBEDTLS_SSL_PRESET_DEFAULT) == 0;
        mbedtls_ssl_conf_rng(&conf_, mbedtls_ctr_drbg_random, &drbg_);
        // Major 3, minor 3 is TLS 1.2 on the wire; the same value as minimum and maximum allows no
        // other version.
        mbedtls_ssl_conf_min_version(&conf_, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
        mbedtls_ssl_conf_max_version(&conf_, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
        mbedtls_ssl_conf_ciphersuites(&conf_, kSuites);
        mbedtls_ssl_conf_curves(&conf_, kCurves);
        mbedtls_ssl_conf_authmode(&conf_, MBEDTLS_SSL_VERIFY_REQUIRED);
        mbedtls_ssl_conf_ca_chain(&conf_, &ca_, nullptr);
    }

    ~MbedtlsPlainClient()
    {
        // Goes first, as the connection's context refers to conf_, which in turn refers to ca_ and
        // drbg_.
        close();
        mbedtls_ssl_config_free(&conf_);
        mbedtls_x509_crt_free(&ca_);
        mbedtls_ctr_drbg_free(&drbg_);
        mbedtls_entropy_free(&entropy_);
    }

    MbedtlsPlainClient(const MbedtlsPlainClient &) = delete;
    MbedtlsPlainClient &operator=(const MbedtlsPlainClient &) = delete;

    bool ok() const { return ok_; }

    // A handshake, after prepare (which may offer a session) has seen the
    // context: 0 or the mbedtls error.
    int connect(uint16_t port, const char *host,
                const std::function<void(mbedtls_ssl_context *)> &prepare = nullptr)
    {
        // Drops the previous connection, so one client can connect again and again. A session to
        // be resumed has to be saved from ssl() before this call.
        close();
        net_.fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (net_.fd < 0 || ::connect(net_.fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
            return MBEDTLS_ERR_NET_CONNECT_FAILED;
        }
        peer_detail::no_delay(net_.fd);
        int ret = mbedtls_ssl_setup(&ssl_, &conf_);
        if (ret == 0) {
            // Sets both the name sent in the server_name extension and the name the certificate is
            // checked against, so a host the certificate does not cover fails the handshake.
            ret = mbedtls_ssl_set_hostname(&ssl_, host);
        }
        if (ret == 0 && prepare) {
            // Runs after setup, because a session can only be offered on a context that has been
            // set up, and before the handshake, which sends the offer.
            prepare(&ssl_);
        }
        mbedtls_ssl_set_bio(&ssl_, &net_, mbedtls_net_send, mbedtls_net_recv, nullptr);
        while (ret == 0 && (ret = mbedtls_ssl_handshake(&ssl_)) != 0) {
            if (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE) {
                break;
            }
            ret = 0;
        }
        return ret;
    }

    void close()
    {
        mbedtls_ssl_free(&ssl_);
        // Freeing leaves the context unusable for a new setup, so it is initialised again at once.
        // mbedtls_net_free sets the descriptor to -1 and ignores one that is already -1, so
        // repeated calls do no harm.
        mbedtls_ssl_init(&ssl_);
        mbedtls_net_free(&net_);
    }

    // The pointer stays the same for the client's lifetime, but connect and close replace the
    // state behind it.
    mbedtls_ssl_context *ssl() { return &ssl_; }

   private:
    mbedtls_entropy_context entropy_;
    mbedtls_ctr_drbg_context drbg_;
    mbedtls_x509_crt ca_;
    mbedtls_ssl_config conf_;
    mbedtls_ssl_context ssl_;
    // -1 marks "no socket", so a close before the first connect has nothing to shut.
    mbedtls_net_context net_{-1};
    bool ok_ = false;
};

}  // namespace vexo_test
