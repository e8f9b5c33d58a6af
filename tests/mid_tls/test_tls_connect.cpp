// The client adapter against real TLS servers on loopback: openssl s_server
// for echo, verification failures and client certificates; the in-process
// mbedtls server for what the client offers, resumption and silence.
#include <algorithm>
#include <thread>

#include "fd_flags.h"
#include "log_capture.h"
#include "loopback.h"
#include "platform_tables.h"
#include "vexo_os_adapt_linux.h"
#include "tls_test_env.h"
#include "uni_log.h"
#include "vexo_settings.h"

namespace vexo_test {
namespace {

// The suites offered, without the signalling value for renegotiation that
// mbedtls adds to every first ClientHello.
std::vector<uint16_t> real_suites(const ClientHello &hello)
{
    std::vector<uint16_t> suites = hello.suites;
    suites.erase(std::remove(suites.begin(), suites.end(), 0x00FF), suites.end());
    return suites;
}

using TlsConnectTest = TlsTest;

TEST_F(TlsConnectTest, EchoesThroughOpensslServer)
{
    OpensslServer server("server.pem");
    ASSERT_TRUE(server.ok());
    TlsClient client(server.port());
    ASSERT_EQ(client.ret, 0);
    EXPECT_EQ(client.round_trip("hello vexo\n"), "oxev olleh\n");
    EXPECT_EQ(client.round_trip("second line\n"), "enil dnoces\n");
    EXPECT_EQ(g_tls_events.load(), 0);
}

TEST_F(TlsConnectTest, ClientHelloOffersTls12TheTwoSuitesTheCurveAndTheName)
{
    MbedtlsPeer peer;
    ASSERT_TRUE(peer.ok());
    TlsClient client(peer.port());
    ASSERT_EQ(client.ret, 0);
    EXPECT_EQ(client.round_trip("ping"), "ping");

    const ClientHello hello = peer.hello(0);
    ASSERT_TRUE(hello.parsed);
    EXPECT_EQ(hello.record_version, 0x0303);
    EXPECT_EQ(hello.client_version, 0x0303);
    EXPECT_EQ(real_suites(hello), (std::vector<uint16_t>{0xC013, 0xC027}));
    EXPECT_EQ(hello.groups, std::vector<uint16_t>{23});  // secp256r1
    EXPECT_TRUE(hello.has_sni);
    EXPECT_EQ(hello.sni, "localhost");
}

TEST_F(TlsConnectTest, WithoutHostCheckNoNameIsSentOrCompared)
{
    MbedtlsPeer peer;
    TlsClient client(peer.port(), "localhost", 0);
    ASSERT_EQ(client.ret, 0);
    EXPECT_FALSE(peer.hello(0).has_sni);

    OpensslServer server("wrongname.pem");
    TlsClient wrong_name(server.port(), "localhost", 0);
    EXPECT_EQ(wrong_name.ret, 0);
    EXPECT_EQ(g_tls_events.load(), 0);
}

TEST_F(TlsConnectTest, SecondConnectToTheSameHostResumes)
{
    MbedtlsPeer peer;
    {
        TlsClient first(peer.port());
        ASSERT_EQ(first.ret, 0);
    }
    {
        TlsClient second(peer.port());
        ASSERT_EQ(second.ret, 0);
        EXPECT_EQ(second.round_trip("x"), "x");
    }
    EXPECT_EQ(peer.hello(0).session_id_len, 0u);
    EXPECT_GT(peer.hello(1).session_id_len, 0u);
    EXPECT_EQ(peer.resumed(), 1);
    EXPECT_EQ(peer.handshakes(), 2);
}

TEST_F(TlsConnectTest, FailedHandshakeDropsTheCachedSession)
{
    MbedtlsPeer peer;
    {
        TlsClient ok(peer.port());
        ASSERT_EQ(ok.ret, 0);
    }
    peer.set_mode(MbedtlsPeer::Mode::CloseAfterHello);
    {
        TlsClient failed(peer.port());
        EXPECT_LT(failed.ret, 0);
        EXPECT_NE(failed.conn, nullptr);  // the caller still disconnects it
    }
    EXPECT_GT(peer.hello(1).session_id_len, 0u);
    peer.set_mode(MbedtlsPeer::Mode::Echo);
    {
        TlsClient full(peer.port());
        ASSERT_EQ(full.ret, 0);
    }
    EXPECT_EQ(peer.hello(2).session_id_len, 0u);
    EXPECT_EQ(peer.resumed(), 0);
    EXPECT_EQ(g_tls_events.load(), 0);
}

// Each refused certificate fails the handshake with the verification code
// and raises the event once; the date checks of the TLS library stay on.
class TlsVerifyFailureTest : public TlsTest, public ::testing::WithParamInterface<const char *>
{
};

TEST_P(TlsVerifyFailureTest, FailsWithTheVerificationCodeAndOneEvent)
{
    OpensslServer server(GetParam());
    ASSERT_TRUE(server.ok());
    {
        TlsClient client(server.port());
        EXPECT_EQ(client.ret, kVerifyFailed);
        EXPECT_NE(client.conn, nullptr);
    }
    EXPECT_EQ(g_tls_events.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(RefusedCertificates, TlsVerifyFailureTest,
                         ::testing::Values("untrusted.pem", "wrongname.pem", "expired.pem", "future.pem"),
                         [](const auto &info) {
                             std::string name = info.param;
                             return name.substr(0, name.find('.'));
                         });

// The lines that operators and log scrapers look for, exactly as written.
TEST_F(TlsConnectTest, ConnectVerifyFailureAndDisconnectLogTheirLines)
{
    CreateLogManageAndInit(LOG_LEVEL_DEBUG, 1024, discard_line);
    LogCapture capture;
    {
        MbedtlsPeer peer;
        ASSERT_TRUE(peer.ok());
        {
            TlsClient client(peer.port());
            ASSERT_EQ(client.ret, 0);
        }
        const std::string at = "localhost:" + std::to_string(peer.port());
        const std::string lines[] = {
            "----enable_cert:1,DEFAULT_LOAD_CERT:1",
            "VEXO_TLS Begin Connect " + at + "  CustomNet:TRUE Enable_Cert:TRUE Default:TRUE \r\n",
            "load vexo cert.",
            "socket fd is set. set to inner send/recv to handshake",
            "handshake finish for localhost. set send/recv to user set",
            "VEXO_TLS Success Connect " + at + "  CustomNet:TRUE Suit:TLS-ECDHE-RSA-WITH-AES-128-CBC-SHA",
            "VEXO_TLS Disconnect ENTER",
            "VEXO_TLS Disconnect Success",
        };
        for (const std::string &line : lines) {
            EXPECT_EQ(capture.count(line), 1) << line;
        }
    }

    capture.clear();
    OpensslServer server("untrusted.pem");
    ASSERT_TRUE(server.ok());
    {
        TlsClient client(server.port());
        ASSERT_EQ(client.ret, kVerifyFailed);
    }
    const std::string failure_lines[] = {
        "tls handshake ret:0x2700, flags:",
        "tls handshake fail:-9984 .require new certs.",
        "clear host session begin:localhost",
        "mbedtls_ssl_handshake returned 2700 -9984",
    };
    for (const std::string &line : failure_lines) {
        EXPECT_EQ(capture.count(line), 1) << line;
    }
    EXPECT_EQ(g_tls_events.load(), 1);
}

TEST_F(TlsConnectTest, VerifyModesBelowRequiredAcceptAnUnknownCa)
{
    OpensslServer server("untrusted.pem");
    for (const i32 mode : {0, 1}) {
        vexo_tls_set_ssl_verify(mode);
        TlsClient client(server.port());
        EXPECT_EQ(client.ret, 0) << "verify mode " << mode;
    }
    EXPECT_EQ(g_tls_events.load(), 0);
}

TEST_F(TlsConnectTest, SilentServerTimesOut)
{
    MbedtlsPeer peer;
    peer.set_mode(MbedtlsPeer::Mode::Silent);
    TlsClient client(peer.port(), "localhost", 1, 1);
    EXPECT_EQ(client.ret, VEXO_TLS_HANDSHAKE_TIMEOUT);
    EXPECT_NE(client.conn, nullptr);
    EXPECT_EQ(g_tls_events.load(), 0);
}

// Receives run on a non-blocking socket and sends on a blocking one; the
// caller's transport finds the socket blocking, whatever the outcome.
TEST_F(TlsConnectTest, SocketIsLeftBlockingAfterTheHandshake)
{
    MbedtlsPeer peer;
    {
        TlsClient client(peer.port());
        ASSERT_EQ(client.ret, 0);
        EXPECT_FALSE(fd_is_nonblocking(client.tcp.fd));
        EXPECT_EQ(client.round_trip("mode"), "mode");
    }
    MbedtlsPeer silent;
    silent.set_mode(MbedtlsPeer::Mode::Silent);
    TlsClient client(silent.port(), "localhost", 1, 1);
    EXPECT_EQ(client.ret, VEXO_TLS_HANDSHAKE_TIMEOUT);
    EXPECT_FALSE(fd_is_nonblocking(client.tcp.fd));
}

// A server that answers with the start of a record and then stops: the
// wait for the rest runs on the socket made non-blocking mid-handshake, is
// bounded by the time-out, and the socket is blocking again afterwards.
TEST_F(TlsConnectTest, ServerStoppingInsideARecordTimesOutAndLeavesTheSocketBlocking)
{
    u16 port = 0;
    Socket listener = tcp_listener(&port);
    ASSERT_GE(listener.fd(), 0);
    std::thread server([&] {
        const int fd = accept(listener.fd(), nullptr, nullptr);
        if (fd < 0) {
            return;
        }
        timeval tv{10, 0};  // a broken client cannot hold the test
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        unsigned char buf[4096];
        if (recv(fd, buf, sizeof(buf), 0) > 0) {
            // A ServerHello record of 64 bytes, of which only 4 come.
            const unsigned char part[] = {0x16, 0x03, 0x03, 0x00, 0x40, 0x02, 0x00, 0x00, 0x3c};
            send(fd, part, sizeof(part), MSG_NOSIGNAL);
            while (recv(fd, buf, sizeof(buf), 0) > 0) {
            }
        }
        close(fd);
    });
    {
        TlsClient client(port, "localhost", 1, 1);
        EXPECT_EQ(client.ret, VEXO_TLS_HANDSHAKE_TIMEOUT);
        EXPECT_FALSE(fd_is_nonblocking(client.tcp.fd));
    }
    server.join();
}

// The platform's network table with or without its non-waiting receive,
// counting how often the socket's mode is switched.
std::atomic<int> g_mode_switches{0};

i32 counting_set_block(i32 fd, bool block)
{
    ++g_mode_switches;
    return vexo_os_adapt_net_set_block(fd, block);
}

class NetTableVariant : public TlsConnectTest, public ::testing::WithParamInterface<bool>
{
   protected:
    void SetUp() override
    {
        TlsConnectTest::SetUp();
        table_ = *static_cast<const os_network_intf_s *>(vexo_os_adapter_get_intf(INTF_NETWORK));
        table_.set_block = counting_set_block;
        if (!GetParam()) {
            table_.recv_nowait = nullptr;
        }
        install_table(INTF_NETWORK, &table_);
        g_mode_switches = 0;
    }
    void TearDown() override
    {
        restore_table(INTF_NETWORK);
        TlsConnectTest::TearDown();
    }
    os_network_intf_s table_{};
};

// With a non-waiting receive the handshake never touches the socket's mode;
// without one it switches the mode and switches it back. Either way the
// handshake, resumption and the time-out inside a flight behave the same.
TEST_P(NetTableVariant, HandshakeResumesAndTimesOutWithEitherReceive)
{
    const bool nowait = GetParam();
    MbedtlsPeer peer;
    for (int round = 0; round < 2; ++round) {
        TlsClient client(peer.port());
        ASSERT_EQ(client.ret, 0);
        EXPECT_EQ(client.round_trip("table"), "table");
        EXPECT_FALSE(fd_is_nonblocking(client.tcp.fd));
    }
    if (nowait) {
        EXPECT_EQ(g_mode_switches.load(), 0);
    } else {
        EXPECT_GE(g_mode_switches.load(), 4);
    }
    MbedtlsPeer silent;
    silent.set_mode(MbedtlsPeer::Mode::Silent);
    TlsClient client(silent.port(), "localhost", 1, 1);
    EXPECT_EQ(client.ret, VEXO_TLS_HANDSHAKE_TIMEOUT);
    EXPECT_FALSE(fd_is_nonblocking(client.tcp.fd));
}

INSTANTIATE_TEST_SUITE_P(Receive, NetTableVariant, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "NonWaiting" : "ModeSwitching");
                         });

TEST_F(TlsConnectTest, ClientCertificateIsPresentedWhenSet)
{
    const std::string client_ca = pki_path("client_ca.pem");
    OpensslServer server("server.pem", {"-Verify", "1", "-CAfile", client_ca, "-verify_return_error"});
    ASSERT_TRUE(server.ok());
    {
        TlsClient without(server.port());
        EXPECT_LT(without.ret, 0);
        EXPECT_NE(without.ret, kVerifyFailed);
    }
    const std::string cert = read_text(pki_path("client.pem"));
    const std::string key = read_text(pki_path("client.key"));
    vexo_tls_set_client_cert_pkey(
        reinterpret_cast<const u8 *>(cert.c_str()), static_cast<i32>(cert.size() + 1),
        reinterpret_cast<const u8 *>(key.c_str()), static_cast<i32>(key.size() + 1));
    {
        TlsClient with(server.port());
        ASSERT_EQ(with.ret, 0);
        EXPECT_EQ(with.round_trip("client\n"), "tneilc\n");
    }
    EXPECT_EQ(g_tls_events.load(), 0);
}

TEST_F(TlsConnectTest, ClientKeyThatDoesNotParseEndsTheConnect)
{
    MbedtlsPeer peer;
    const std::string cert = read_text(pki_path("client.pem"));
    const u8 junk[] = "not a key";
    vexo_tls_set_client_cert_pkey(reinterpret_cast<const u8 *>(cert.c_str()),
                                  static_cast<i32>(cert.size() + 1), junk, sizeof(junk));
    TlsClient client(peer.port());
    EXPECT_LT(client.ret, 0);
    EXPECT_EQ(peer.connections(), 0u);  // nothing was sent
}

TEST_F(TlsConnectTest, CustomCaReplacesTheBuiltInCaAndTheList)
{
    MbedtlsPeer peer;
    set_ca_list({der_of("ca.pem")});
    const std::string other = read_text(pki_path("other_ca.pem"));
    vexo_tls_set_coustom_cert(reinterpret_cast<const u8 *>(other.c_str()),
                              static_cast<i32>(other.size() + 1));
    {
        TlsClient client(peer.port());
        EXPECT_EQ(client.ret, kVerifyFailed);
    }
    const std::string der = der_of("ca.pem");
    vexo_tls_set_coustom_cert(reinterpret_cast<const u8 *>(der.data()), static_cast<i32>(der.size()));
    {
        TlsClient client(peer.port());
        EXPECT_EQ(client.ret, 0);
    }
    EXPECT_EQ(g_tls_events.load(), 1);
}

// What the connection trusts when no custom CA is set: the built-in CA and
// every CA list entry that parses. Only an empty chain ends the connect.
struct TrustCase {
    const char *name;
    const char *builtin_file;        // PEM file, "" for an empty setting, "junk" for text that is no PEM
    std::vector<const char *> list;  // PEM files of the CA list, "junk" for bytes that are no DER
    i32 expected;                    // 0, kVerifyFailed, or 1 for "a parse error, no handshake"
};

const TrustCase kTrustCases[] = {
    {"builtin_alone", "ca.pem", {}, 0},
    {"nothing_at_all", "", {}, 1},
    {"list_alone", "", {"ca.pem"}, 0},
    {"builtin_junk_list_good", "junk", {"ca.pem"}, 0},
    {"bad_entry_before_good", "", {"junk", "ca.pem"}, 0},
    {"bad_entry_after_good", "", {"ca.pem", "junk"}, 0},
    {"only_bad_entries", "junk", {"junk", "junk"}, 1},
    {"trusted_but_other_ca", "other_ca.pem", {"client_ca.pem"}, kVerifyFailed},
};

class TlsTrustTest : public TlsTest, public ::testing::WithParamInterface<TrustCase>
{
   protected:
    void TearDown() override
    {
        vexo_settings_set("tls.builtin_ca", read_text(pki_path("ca.pem")).c_str());
        TlsTest::TearDown();
    }
};

TEST_P(TlsTrustTest, TrustsWhatParses)
{
    const TrustCase &c = GetParam();
    const std::string builtin = std::string(c.builtin_file) == "junk" ? "-----BEGIN CERTIFICATE-----\nAAAA\n"
                                : *c.builtin_file == '\0'             ? ""
                                                                      : read_text(pki_path(c.builtin_file));
    vexo_settings_set("tls.builtin_ca", builtin.c_str());
    std::vector<std::string> list;
    for (const char *file : c.list) {
        list.push_back(std::string(file) == "junk" ? std::string("\x30\x03\x02\x01\x01", 5) : der_of(file));
    }
    set_ca_list(list);

    MbedtlsPeer peer;
    TlsClient client(peer.port());
    if (c.expected == 1) {
        EXPECT_LT(client.ret, 0);
        EXPECT_NE(client.ret, kVerifyFailed);
        EXPECT_EQ(peer.connections(), 0u);
    } else {
        EXPECT_EQ(client.ret, c.expected);
    }
    EXPECT_EQ(g_tls_events.load(), c.expected == kVerifyFailed ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Sources, TlsTrustTest, ::testing::ValuesIn(kTrustCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(TlsConnectTest, CertificateModeZeroAppliesToTheNextConnectOnly)
{
    MbedtlsPeer peer;
    vexo_tls_set_load_cert(0);
    {
        TlsClient psk(peer.port());
        EXPECT_LT(psk.ret, 0);  // no pre-shared key is configured for that suite
    }
    {
        TlsClient cert(peer.port());
        EXPECT_EQ(cert.ret, 0);
    }
    ASSERT_EQ(peer.connections(), 2u);
    // Mode 0 offers the pre-shared-key suite alone, which the TLS library
    // leaves out of the ClientHello while no key is configured: no
    // certificate suite either way.
    const std::vector<uint16_t> psk_offer = real_suites(peer.hello(0));
    EXPECT_TRUE(psk_offer.empty() || psk_offer == std::vector<uint16_t>{0x00AE});
    EXPECT_EQ(real_suites(peer.hello(1)), (std::vector<uint16_t>{0xC013, 0xC027}));
}

TEST_F(TlsConnectTest, HandshakeRunsOverTheCallersTransportWithoutADescriptor)
{
    MbedtlsPeer peer;
    TcpClient tcp(peer.port());
    tls_conn_s *conn = nullptr;
    ASSERT_EQ(vexo_tls_connect(&conn, "localhost", peer.port(), 1, &tcp, TcpClient::send_cb,
                               TcpClient::recv_cb, -1, 10),
              0);
    const u8 ping[] = {'p', 'i', 'n', 'g'};
    EXPECT_EQ(vexo_tls_write(conn, ping, sizeof(ping)), 4);
    u8 back[8] = {};
    EXPECT_EQ(vexo_tls_read(conn, back, sizeof(back)), 4);
    EXPECT_EQ(vexo_tls_disconnect(conn), 0);
}

TEST_F(TlsConnectTest, ArgumentsCheckedAtTheBoundary)
{
    int net = 0;  // refused before any use of the network context
    const auto send = TcpClient::send_cb;
    const auto recv = TcpClient::recv_cb;
    tls_conn_s *conn = nullptr;
    EXPECT_EQ(vexo_tls_connect(nullptr, "localhost", 1, 1, &net, send, recv, -1, 1), OPRT_INVALID_PARM);
    EXPECT_EQ(vexo_tls_connect(&conn, nullptr, 1, 1, &net, send, recv, -1, 1), OPRT_INVALID_PARM);
    EXPECT_EQ(vexo_tls_connect(&conn, "localhost", 1, 1, nullptr, send, recv, -1, 1), OPRT_COM_ERROR);
    EXPECT_EQ(vexo_tls_connect(&conn, "localhost", 1, 1, &net, nullptr, recv, -1, 1), OPRT_COM_ERROR);
    EXPECT_EQ(conn, nullptr);
    EXPECT_EQ(vexo_tls_disconnect(nullptr), OPRT_INVALID_PARM);

    MbedtlsPeer peer;
    TlsClient client(peer.port());
    ASSERT_EQ(client.ret, 0);
    u8 buf[4] = {};
    EXPECT_EQ(vexo_tls_write(client.conn, buf, 0), OPRT_INVALID_PARM);
    EXPECT_EQ(vexo_tls_write(client.conn, nullptr, 4), OPRT_INVALID_PARM);
    EXPECT_EQ(vexo_tls_write(client.conn, buf, 0x80000000u), OPRT_INVALID_PARM);
    EXPECT_EQ(vexo_tls_read(client.conn, buf, 0), OPRT_INVALID_PARM);
    EXPECT_EQ(vexo_tls_read(client.conn, buf, -1), OPRT_INVALID_PARM);
    EXPECT_EQ(vexo_tls_read(nullptr, buf, 4), OPRT_INVALID_PARM);
    EXPECT_EQ(client.round_trip("still fine"), "still fine");
}

}  // namespace
}  // namespace vexo_test
