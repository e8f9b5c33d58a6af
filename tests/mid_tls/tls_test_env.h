// Shared pieces of the TLS suites: an openssl s_server child on a free
// loopback port, a TCP client with the caller's transport callbacks, and a
// fixture that resets the adapter's process-wide settings between tests.
#pragma once

#include <gtest/gtest.h>
#include <mbedtls/x509.h>
#include <sys/types.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "mbedtls_peer.h"
#include "tls_mgr.h"
#include "vexo_tls.h"

namespace vexo_test {

// What a connect returns when the peer's certificate does not verify.
inline constexpr i32 kVerifyFailed = MBEDTLS_ERR_X509_CERT_VERIFY_FAILED;  // -0x2700

// An output for the log manager that drops every line: the tests that set
// it read the lines through LogCapture.
inline void discard_line(const char *) {}

// openssl s_server -tls1_2 -rev (echoes each line reversed) with the given
// server certificate from the test PKI and extra arguments. Started on port
// 0; the port is read from its "ACCEPT" line, after which it accepts.
class OpensslServer
{
   public:
    explicit OpensslServer(const char *cert, std::vector<std::string> extra_args = {});
    ~OpensslServer();
    OpensslServer(const OpensslServer &) = delete;
    OpensslServer &operator=(const OpensslServer &) = delete;

    bool ok() const { return port_ != 0; }
    uint16_t port() const { return port_; }

   private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    uint16_t port_ = 0;
    std::thread drain_;
};

// A blocking TCP connection to 127.0.0.1:port (receive time-out 10 s, so a
// broken test fails instead of hanging), with the caller's transport that
// vexo_tls_connect hands the connection to after the handshake.
struct TcpClient {
    explicit TcpClient(uint16_t port);
    ~TcpClient();
    TcpClient(const TcpClient &) = delete;
    TcpClient &operator=(const TcpClient &) = delete;

    void set_nonblocking();

    static int send_cb(void *ctx, const unsigned char *buf, size_t len);
    static int recv_cb(void *ctx, unsigned char *buf, size_t len);

    int fd = -1;
    std::atomic<int> send_would_block{0};
};

// One adapter connection over its own TCP connection; disconnected (when a
// handle was set) and closed at the end of its scope.
struct TlsClient {
    explicit TlsClient(uint16_t port, const char *host = "localhost", i32 check_host = 1, i32 timeout_s = 10);
    ~TlsClient();
    TlsClient(const TlsClient &) = delete;
    TlsClient &operator=(const TlsClient &) = delete;

    // Writes text and reads until as many bytes came back.
    std::string round_trip(const std::string &text);

    TcpClient tcp;
    tls_conn_s *conn = nullptr;
    i32 ret = 0;
};

// A key-value store for the CA list loader: values handed out are copies
// from Malloc that the loader must give back through free_data.
struct FakeCaStore {
    // Stores the list as its writer does: "tls_ca_cnt" as "%u" in a 5-byte
    // NUL-filled field, "tls_ca%d" as Base64 text with its NUL.
    static void put_list(const std::vector<std::string> &der_certs);
    static std::string base64(const std::string &bytes);

    static std::map<std::string, std::string> values;
    static std::atomic<int> outstanding;  // values read and not yet freed
    static const vexo::tls::ca_store_s store;
};

// Events the adapter raised since the fixture's set-up.
extern std::atomic<int> g_tls_events;

class TlsTest : public ::testing::Test
{
   public:
    // Replaces the CA list with the given DER certificates, through the
    // loader, as if the store held them.
    static void set_ca_list(const std::vector<std::string> &der_certs);
    // The DER bytes of the first certificate of a PEM file of the test PKI.
    static std::string der_of(const char *pem_file);

   protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace vexo_test
