// Shared pieces of the TLS suites (see tls_test_env.h).
#include "tls_test_env.h"

#include <mbedtls/base64.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>

#include <chrono>

#include "mem_pool.h"
#include "platform_tables.h"
#include "posix_fcntl.h"
#include "vexo_settings.h"

// Passed to posix_spawnp so that the child gets this process's environment.
extern char **environ;

namespace vexo_test {

// Counts verify-failure events whose argument is 0, as filtered by on_tls_event. SetUp resets it
// for each test.
std::atomic<int> g_tls_events{0};

// ---- openssl s_server ----------------------------------------------------

namespace {

// Reads the child's output until its "ACCEPT host:port" line.
uint16_t read_accept_port(int fd)
{
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{fd, POLLIN, 0};
        // Waits in slices of 200 ms, so the 20-second deadline is checked again even while the
        // child stays silent.
        if (poll(&pfd, 1, 200) <= 0) {
            continue;
        }
        char buf[256];
        const ssize_t n = read(fd, buf, sizeof(buf));
        // End of output or a read error: no port line can follow, so 0 is returned at once instead
        // of at the deadline.
        if (n <= 0) {
            return 0;
        }
        out.append(buf, static_cast<size_t>(n));
        const size_t at = out.find("ACCEPT ");
        // The line can arrive in pieces, so it is used only once its newline is there. Otherwise a
        // first piece ending in ":43" would be taken as the port when the full line ends in
        // ":43210".
        const size_t eol = at == std::string::npos ? at : out.find('\n', at);
        if (eol != std::string::npos) {
            const std::string line = out.substr(at, eol - at);
            return static_cast<uint16_t>(atoi(line.substr(line.rfind(':') + 1).c_str()));
        }
    }
    return 0;
}

}  // namespace

OpensslServer::OpensslServer(const char *cert, std::vector<std::string> extra_args)
{
    // Port 0 lets the system pick a free port, which is why the real one has to be read from the
    // server's output.
    std::vector<std::string> args = {
        "openssl", "s_server", "-accept",      "127.0.0.1:0", "-tls1_2",
        "-rev",    "-cert",    pki_path(cert), "-key",        pki_path("server.key")};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char *> argv;
    // argv holds pointers into the strings of args, so args must be complete before this loop and
    // stay unchanged until the spawn.
    for (std::string &arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    int out[2];
    // With close-on-exec the child keeps only the copies made on descriptors 1 and 2, not the
    // pipe's original ends.
    if (pipe2(out, O_CLOEXEC) != 0) {
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    const int rc = posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must go, or reads would not see end of file when the child exits, and
    // joining the drain thread would hang.
    close(out[1]);
    out_fd_ = out[0];
    if (rc != 0) {
        // After a failed spawn the pid is not to be relied on; -1 keeps the destructor from
        // signalling or waiting for it.
        pid_ = -1;
        return;
    }
    // Must finish before the drain thread starts, since both read the same pipe and the thread
    // would swallow the port line.
    port_ = read_accept_port(out_fd_);
    // The server keeps writing a line or two per connection: keep its pipe
    // drained so that it never blocks on a full pipe.
    drain_ = std::thread([fd = out_fd_] {
        char buf[4096];
        while (read(fd, buf, sizeof(buf)) > 0) {
        }
    });
}

// The order matters. Ending the child closes the pipe's write side, which makes the drain thread's
// read return 0 so that the join completes. The descriptor is closed last, when no thread reads
// from it any more.
OpensslServer::~OpensslServer()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (drain_.joinable()) {
        drain_.join();
    }
    if (out_fd_ >= 0) {
        close(out_fd_);
    }
}

// ---- TCP client and the caller's transport --------------------------------

TcpClient::TcpClient(uint16_t port)
{
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A silent peer makes a blocking recv fail with EAGAIN after 10 seconds instead of hanging;
    // recv_cb reports that as WANT_READ.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(fd);
        // Marks the connection as failed and stops the destructor from closing the descriptor a
        // second time.
        fd = -1;
        return;
    }
    peer_detail::no_delay(fd);
}

TcpClient::~TcpClient()
{
    if (fd >= 0) {
        close(fd);
    }
}

void TcpClient::set_nonblocking()
{
    vexo_hal_net_set_block(fd, false);
}

// Maps socket results to what mbedtls expects from a transport: bytes sent, WANT_WRITE for a call
// to be repeated, or a hard error. The context is the TcpClient itself. An interrupted send is
// counted in send_would_block too.
int TcpClient::send_cb(void *ctx, const unsigned char *buf, size_t len)
{
    auto *self = static_cast<TcpClient *>(ctx);
    const ssize_t n = send(self->fd, buf, len, MSG_NOSIGNAL);
    if (n >= 0) {
        return static_cast<int>(n);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        ++self->send_would_block;
        return MBEDTLS_ERR_SSL_WANT_WRITE;
    }
    return MBEDTLS_ERR_NET_SEND_FAILED;
}

int TcpClient::recv_cb(void *ctx, unsigned char *buf, size_t len)
{
    const ssize_t n = recv(static_cast<TcpClient *>(ctx)->fd, buf, len, 0);
    // A result of 0, the peer's orderly close, is passed on as 0 and not turned into an error.
    if (n >= 0) {
        return static_cast<int>(n);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return MBEDTLS_ERR_SSL_WANT_READ;
    }
    return MBEDTLS_ERR_NET_RECV_FAILED;
}

TlsClient::TlsClient(uint16_t port, const char *host, i32 check_host, i32 timeout_s) : tcp(port)
{
    ret = vexo_tls_connect(&conn, host, port, check_host, &tcp, TcpClient::send_cb, TcpClient::recv_cb,
                           tcp.fd, timeout_s);
}

TlsClient::~TlsClient()
{
    // A null conn means there is nothing to disconnect. This body runs before the tcp member is
    // destroyed, so the socket is still open for the disconnect.
    if (conn != nullptr) {
        EXPECT_EQ(vexo_tls_disconnect(conn), 0);
    }
}

std::string TlsClient::round_trip(const std::string &text)
{
    if (vexo_tls_write(conn, reinterpret_cast<const u8 *>(text.data()), static_cast<u32>(text.size())) !=
        static_cast<i32>(text.size())) {
        return "<write failed>";
    }
    std::string back;
    u8 buf[512];
    // One read may return only part of the answer, so reading goes on until as many bytes are back
    // as were sent. The peer therefore has to answer with at least that many.
    while (back.size() < text.size()) {
        const i32 n = vexo_tls_read(conn, buf, sizeof(buf));
        if (n <= 0) {
            // Keeps what had arrived and appends the code, for example "abc<read 0>", so a failed
            // comparison shows how far it got.
            return back + "<read " + std::to_string(n) + ">";
        }
        back.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
    }
    return back;
}

// ---- CA list store --------------------------------------------------------

std::map<std::string, std::string> FakeCaStore::values;
std::atomic<int> FakeCaStore::outstanding{0};

namespace {

// Gives the caller its own pool copy of the value, with exactly the stored bytes and no NUL added.
// The caller must return it through fake_free, which brings the outstanding count back down. A
// missing key allocates and counts nothing.
i32 fake_read(const char *key, u8 **value, u32 *len)
{
    const auto it = FakeCaStore::values.find(key);
    if (it == FakeCaStore::values.end()) {
        return -6;
    }
    *value = static_cast<u8 *>(Malloc(static_cast<u32>(it->second.size())));
    memcpy(*value, it->second.data(), it->second.size());
    *len = static_cast<u32>(it->second.size());
    ++FakeCaStore::outstanding;
    return 0;
}

i32 fake_free(u8 *value)
{
    --FakeCaStore::outstanding;
    Free(value);
    return 0;
}

}  // namespace

const vexo::tls::ca_store_s FakeCaStore::store = {fake_read, fake_free};

std::string FakeCaStore::base64(const std::string &bytes)
{
    // Base64 needs 4 characters per started group of 3 bytes, and the encoder also writes a NUL.
    // For 4 bytes this gives 4 * (1 + 1) + 1 = 9, exactly the 8 characters and the NUL.
    std::string out(4 * (bytes.size() / 3 + 1) + 1, '\0');
    size_t n = 0;
    mbedtls_base64_encode(reinterpret_cast<unsigned char *>(out.data()), out.size(), &n,
                          reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    // n does not include the NUL, so the result ends at the last Base64 character and put_list
    // adds the NUL itself.
    out.resize(n);
    return out;
}

void FakeCaStore::put_list(const std::vector<std::string> &der_certs)
{
    // Without this, entries of a longer earlier list would stay behind the new ones.
    values.clear();
    char count[5] = {};
    snprintf(count, sizeof(count), "%u", static_cast<unsigned>(der_certs.size()));
    // The length is given so that the padding is stored too: three certificates become '3'
    // followed by four NULs.
    values["tls_ca_cnt"] = std::string(count, sizeof(count));
    for (size_t i = 0; i < der_certs.size(); ++i) {
        values["tls_ca" + std::to_string(i)] = base64(der_certs[i]) + std::string(1, '\0');
    }
}

// ---- fixture ----------------------------------------------------------------

namespace {

void on_tls_event(i32 event, i32 arg)
{
    if (event == VEXO_TLS_EVENT_CERT_VERIFY_FAIL && arg == 0) {
        ++g_tls_events;
    }
}

void clear_session_cache()
{
    for (const auto &entry : vexo::tls::s_global_mgr.sessions) {
        if (entry.valid != 0) {
            // Copied first, because entry.host lies inside the very entry that the call clears.
            const std::string host = entry.host;
            vexo_tls_clear_session(host.c_str());
        }
    }
}

}  // namespace

void TlsTest::SetUp()
{
    // Runs once per process, and its result is asserted in every SetUp. As the setting is not
    // written again, a test that changes tls.builtin_ca has to restore it.
    static const bool once = [] {
        signal(SIGPIPE, SIG_IGN);  // a peer that hangs up must fail a send, not end the run
        return vexo_settings_set("tls.builtin_ca", read_text(pki_path("ca.pem")).c_str()) == 0;
    }();
    ASSERT_TRUE(once);
    ensure_platform();
    ASSERT_EQ(vexo_tls_init(on_tls_event), 0);
    // These settings are global to the TLS layer and outlast a test, so each test puts them back
    // to the same starting values.
    vexo_tls_set_coustom_cert(nullptr, 0);
    vexo_tls_set_client_cert_pkey(nullptr, 0, nullptr, 0);
    vexo_tls_set_ssl_verify(2);
    vexo_tls_set_load_cert(1);
    clear_session_cache();
    set_ca_list({});
    g_tls_events = 0;
}

void TlsTest::TearDown()
{
    clear_session_cache();
    set_ca_list({});
    // Checked after the final load above, so values taken by that load are covered as well.
    EXPECT_EQ(FakeCaStore::outstanding.load(), 0) << "the loader kept a store value";
}

void TlsTest::set_ca_list(const std::vector<std::string> &der_certs)
{
    FakeCaStore::put_list(der_certs);
    vexo::tls::ca_list_load(FakeCaStore::store);
}

std::string TlsTest::der_of(const char *pem_file)
{
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    std::string der;
    // Any result but 0 leaves der empty, including the positive count mbedtls returns when only
    // some certificates of a file parse. From a file with several, only the first is returned.
    if (mbedtls_x509_crt_parse_file(&crt, pki_path(pem_file).c_str()) == 0) {
        der.assign(reinterpret_cast<const char *>(crt.raw.p), crt.raw.len);
    }
    mbedtls_x509_crt_free(&crt);
    return der;
}

}  // namespace vexo_test
