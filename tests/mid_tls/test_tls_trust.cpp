// Trust settings and the session cache: the CA list loader over a stand-in
// store, certificate parsing at the boundary, and the eight-host cache.
#include <mbedtls/pem.h>
#include <string.h>

#include "log_capture.h"
#include "tls_test_env.h"
#include "uni_log.h"

namespace vexo_test {
namespace {

using vexo::tls::s_global_mgr;

// The certificates the CA list ended up with, as DER, in list order.
std::vector<std::string> ca_list_certs()
{
    mbedtls_x509_crt chain;
    mbedtls_x509_crt_init(&chain);
    vexo::tls::ca_list_parse_into(&chain);
    std::vector<std::string> out;
    // An initialised chain with nothing parsed into it still has its head node, whose version is
    // 0. The version test turns that case into an empty list instead of a list with one empty
    // string.
    for (const mbedtls_x509_crt *c = &chain; c != nullptr && c->version != 0; c = c->next) {
        // The bytes are copied because raw.p belongs to the chain, which is freed before the list
        // is returned.
        out.emplace_back(reinterpret_cast<const char *>(c->raw.p), c->raw.len);
    }
    mbedtls_x509_crt_free(&chain);
    return out;
}

using CaListTest = TlsTest;

TEST_F(CaListTest, LoadsEveryStoredCertificateInOrder)
{
    const std::vector<std::string> certs = {der_of("ca.pem"), der_of("other_ca.pem"),
                                            der_of("client_ca.pem")};
    // Three different certificates, so a dropped or swapped entry shows when the parsed chain is
    // compared with the input.
    set_ca_list(certs);
    EXPECT_EQ(vexo::tls::ca_list_count(), 3u);
    EXPECT_EQ(ca_list_certs(), certs);
    // Zero means that each value the loader read from the store was also handed back to it.
    EXPECT_EQ(FakeCaStore::outstanding.load(), 0);
}

// Each store holds a good list of three first, so every case also shows that
// a failed load does not keep the previous list. Entries decoded before the
// failure are freed (LeakSanitizer fails the run otherwise).
struct BrokenStore {
    const char *name;
    // Edits the store's map in place, after a good list has been written and loaded. The lambdas
    // below capture nothing, so they convert to this plain function pointer.
    void (*damage)(std::map<std::string, std::string> *values);
};

// The store holds three entries when the damage is done. That makes 4294967299 a telling count: it
// is 2^32 + 3, so a 32-bit parse that wrapped would read 3 and load the list as if nothing were
// wrong. The explicit length of 5 keeps the NULs inside the count strings, which a plain C string
// conversion would cut off.
constexpr BrokenStore kBrokenStores[] = {
    {"no count key", [](auto *v) { v->erase("tls_ca_cnt"); }},
    {"count not a number", [](auto *v) { (*v)["tls_ca_cnt"] = std::string("x3\0\0", 5); }},
    {"middle entry missing", [](auto *v) { v->erase("tls_ca1"); }},
    {"last entry missing", [](auto *v) { v->erase("tls_ca2"); }},
    {"entry without its NUL", [](auto *v) { (*v)["tls_ca2"].pop_back(); }},
    {"count above 1000", [](auto *v) { (*v)["tls_ca_cnt"] = std::string("1001\0", 5); }},
    {"count that would wrap", [](auto *v) { (*v)["tls_ca_cnt"] = "4294967299"; }},
    {"count zero", [](auto *v) { (*v)["tls_ca_cnt"] = std::string("0\0\0\0\0", 5); }},
};

TEST_F(CaListTest, ListThatCannotBeReadWholeLeavesItEmpty)
{
    for (const BrokenStore &c : kBrokenStores) {
        SCOPED_TRACE(c.name);
        // Rewrites the whole store on each pass, so the damage of one case does not carry over
        // into the next.
        set_ca_list({der_of("ca.pem"), der_of("other_ca.pem"), der_of("client_ca.pem")});
        // The list must be seen full here, or the zero checked after the second load would prove
        // nothing.
        ASSERT_EQ(vexo::tls::ca_list_count(), 3u);
        c.damage(&FakeCaStore::values);
        // Loads straight from the damaged map. Going through set_ca_list would write a good list
        // again and undo the damage.
        vexo::tls::ca_list_load(FakeCaStore::store);
        EXPECT_EQ(vexo::tls::ca_list_count(), 0u);
        EXPECT_EQ(FakeCaStore::outstanding.load(), 0);
    }
}

TEST_F(CaListTest, CountTextReadOnItsLeadingDigits)
{
    set_ca_list({der_of("ca.pem"), der_of("other_ca.pem")});
    // The digits stop at the x, so the count is 1 and only the first of the two stored entries is
    // loaded.
    FakeCaStore::values["tls_ca_cnt"] = std::string("1x\0\0\0", 5);
    vexo::tls::ca_list_load(FakeCaStore::store);
    EXPECT_EQ(ca_list_certs(), std::vector<std::string>{der_of("ca.pem")});

    // The fake store hands out exactly the one byte '2' with a length of 1, so the loader has to
    // stop at the length and not look for a terminator.
    FakeCaStore::values["tls_ca_cnt"] = "2";  // no NUL at all
    vexo::tls::ca_list_load(FakeCaStore::store);
    EXPECT_EQ(vexo::tls::ca_list_count(), 2u);
}

TEST_F(CaListTest, EntryThatIsNoCertificateIsKeptAndSkippedAtParse)
{
    set_ca_list({"not a certificate", der_of("ca.pem")});
    // The count is of entries loaded, not of usable certificates: two entries here, of which one
    // reaches the chain.
    EXPECT_EQ(vexo::tls::ca_list_count(), 2u);
    EXPECT_EQ(ca_list_certs(), std::vector<std::string>{der_of("ca.pem")});
}

// The DER bytes of a PEM file that the TLS library may not be able to parse.
std::string der_of_pem_text(const char *pem_file)
{
    // Only the PEM wrapping is decoded here, without reading the certificate itself. der_of would
    // return an empty string for a certificate whose parse fails.
    const std::string pem = read_text(pki_path(pem_file));
    mbedtls_pem_context ctx;
    mbedtls_pem_init(&ctx);
    size_t used = 0;
    std::string der;
    if (mbedtls_pem_read_buffer(&ctx, "-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----",
                                reinterpret_cast<const unsigned char *>(pem.c_str()), nullptr, 0, &used) == 0) {
        der.assign(reinterpret_cast<const char *>(ctx.buf), ctx.buflen);
    }
    // Releases ctx.buf, so the bytes must have been copied into der before this.
    mbedtls_pem_free(&ctx);
    return der;
}

// A certificate signed with an algorithm the TLS library does not know is
// logged as harmless; any other failure as an error. Either way parsing goes
// on with the next entry, and the last failure is what comes back.
TEST_F(CaListTest, UnknownSignatureAlgorithmIsNotLoggedAsAFailure)
{
    CreateLogManageAndInit(LOG_LEVEL_DEBUG, 1024, discard_line);
    const std::string ed25519 = der_of_pem_text("ed25519_ca.pem");
    // An empty string means that the file could not be read or decoded, and the test would then
    // run on an empty entry.
    ASSERT_FALSE(ed25519.empty());
    LogCapture capture;

    set_ca_list({ed25519, der_of("ca.pem")});
    mbedtls_x509_crt chain;
    mbedtls_x509_crt_init(&chain);
    // -0x262E is -9774 in decimal, the value the log line below must carry. It comes back even
    // though entry 1 parses, so a later success does not hide an earlier failure.
    EXPECT_EQ(vexo::tls::ca_list_parse_into(&chain), -0x262E);
    EXPECT_EQ(capture.count("parse crt <0> len <" + std::to_string(ed25519.size()) + "> ret <-9774>"), 1);
    EXPECT_EQ(capture.count("cert <0> parse fail."), 0);
    // A line for entry 1 shows that the loop went on after entry 0 failed.
    EXPECT_EQ(capture.count("parse crt <1>"), 1);
    mbedtls_x509_crt_free(&chain);

    set_ca_list({"not a certificate", der_of("ca.pem")});
    mbedtls_x509_crt_init(&chain);
    // Drops the lines of the first half and of the reload, so the count below sees only what this
    // parse logs.
    capture.clear();
    EXPECT_NE(vexo::tls::ca_list_parse_into(&chain), 0);
    EXPECT_EQ(capture.count("cert <0> parse fail. ret: "), 1);
    mbedtls_x509_crt_free(&chain);
}

TEST_F(CaListTest, StoreThatIsNotOpenGivesAnEmptyList)
{
    // Starts from a list with one entry, so the zero below comes from the failed load and not from
    // a list that was empty anyway.
    set_ca_list({der_of("ca.pem")});
    vexo_tls_load_der_info();  // the real front, which has no store yet
    EXPECT_EQ(vexo::tls::ca_list_count(), 0u);
}

// A plain TEST without the fixture's SetUp: it borrows only the static der_of and passes its own
// chain to each call.
TEST(TlsParse, CertificateBytesCheckedAtTheBoundary)
{
    const std::string pem = read_text(pki_path("ca.pem"));
    const std::string der = TlsTest::der_of("ca.pem");
    mbedtls_x509_crt chain;
    mbedtls_x509_crt_init(&chain);
    const auto *pem_bytes = reinterpret_cast<const u8 *>(pem.c_str());
    EXPECT_EQ(vexo_tls_register_x509_crt_der(&chain, pem_bytes, 0), MBEDTLS_ERR_X509_BAD_INPUT_DATA);
    EXPECT_EQ(vexo_tls_register_x509_crt_der(&chain, pem_bytes, -1), MBEDTLS_ERR_X509_BAD_INPUT_DATA);
    EXPECT_EQ(vexo_tls_register_x509_crt_der(&chain, nullptr, 10), MBEDTLS_ERR_X509_BAD_INPUT_DATA);
    EXPECT_EQ(vexo_tls_register_x509_crt_der(nullptr, pem_bytes, 10), MBEDTLS_ERR_X509_BAD_INPUT_DATA);
    // For PEM input the length has to include the terminating NUL, which is how mbedtls tells PEM
    // from DER. c_str() guarantees that the extra byte is there.
    EXPECT_EQ(vexo_tls_register_x509_crt_der(&chain, pem_bytes, static_cast<i32>(pem.size() + 1)), 0);
    EXPECT_EQ(vexo_tls_register_x509_crt_der(&chain, reinterpret_cast<const u8 *>(der.data()),
                                             static_cast<i32>(der.size())),
              0);
    // Both accepted calls append to the same chain: the PEM copy is its head and the DER copy
    // comes next.
    ASSERT_NE(chain.next, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(chain.next->raw.p), chain.next->raw.len), der);
    mbedtls_x509_crt_free(&chain);
}

// ---- session cache ----------------------------------------------------------

class SessionCacheTest : public TlsTest
{
   protected:
    void SetUp() override
    {
        // The base goes first because it initialises the TLS layer and empties the session cache.
        // The peer and client are members, so they already exist by now and only need checking.
        TlsTest::SetUp();
        ASSERT_TRUE(peer.ok());
        ASSERT_TRUE(client.ok());
    }

    // A fresh full handshake, so that the client holds a new session.
    mbedtls_ssl_context *new_session()
    {
        EXPECT_EQ(client.connect(peer.port(), "localhost"), 0);
        return client.ssl();
    }

    // Gives one string per cache slot, in slot order, with an empty string for a free slot, so
    // tests can check positions as well as contents.
    static std::vector<std::string> hosts_by_entry()
    {
        std::vector<std::string> hosts;
        for (const auto &entry : s_global_mgr.sessions) {
            hosts.push_back(entry.valid != 0 ? entry.host : "");
        }
        return hosts;
    }

    MbedtlsPeer peer;
    MbedtlsPlainClient client;
};

TEST_F(SessionCacheTest, NewHostsFillFromTheTopAndNothingIsEvicted)
{
    mbedtls_ssl_context *ssl = new_session();
    // Nine saves for eight slots. The ninth also returns 0, yet host8 is missing from the expected
    // list: a full cache ignores a new host without reporting an error.
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(vexo_tls_save_session(ssl, ("host" + std::to_string(i)).c_str()), 0);
    }
    const std::vector<std::string> full = {"host7", "host6", "host5", "host4",
                                           "host3", "host2", "host1", "host0"};
    EXPECT_EQ(hosts_by_entry(), full);

    // Slot 2 holds host5, since host0 took slot 7 and each later host the slot below. The
    // reference lets the test look at the slot after it has been cleared.
    const mbedtls_ssl_session &cleared = s_global_mgr.sessions[2].session;
    ASSERT_NE(cleared.peer_cert, nullptr);
    EXPECT_EQ(vexo_tls_clear_session("host5"), 0);
    EXPECT_EQ(s_global_mgr.sessions[2].valid, 0);
    EXPECT_EQ(cleared.peer_cert, nullptr);  // what the session owned is released with it
    // Slot 2 is now the only free one, so the new host must land there.
    EXPECT_EQ(vexo_tls_save_session(ssl, "host9"), 0);
    EXPECT_EQ(hosts_by_entry()[2], "host9");
}

TEST_F(SessionCacheTest, SavingAgainReplacesTheHostsSession)
{
    mbedtls_ssl_context *first = new_session();
    ASSERT_EQ(vexo_tls_save_session(first, "dup"), 0);
    // The id is copied out before the next handshake, because both sessions come from the same
    // client.
    const std::string first_id(reinterpret_cast<const char *>(first->session->id), first->session->id_len);

    mbedtls_ssl_context *second = new_session();
    const std::string second_id(reinterpret_cast<const char *>(second->session->id), second->session->id_len);
    // With equal ids, the check below could not tell which of the two sessions was kept.
    ASSERT_NE(first_id, second_id);
    ASSERT_EQ(vexo_tls_save_session(second, "dup"), 0);

    int entries = 0;
    // Goes through all slots instead of stopping at the first match, so an old entry left beside
    // the new one would be counted.
    for (const auto &entry : s_global_mgr.sessions) {
        if (entry.valid != 0 && strcmp(entry.host, "dup") == 0) {
            ++entries;
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(entry.session.id), entry.session.id_len),
                      second_id);
        }
    }
    EXPECT_EQ(entries, 1);
}

TEST_F(SessionCacheTest, SetOffersOnlyTheHostsOwnSession)
{
    ASSERT_EQ(vexo_tls_save_session(new_session(), "a.example"), 0);
    const int resumed_before = peer.resumed();
    // Builds a callback for connect that offers whatever is cached for the given host. The cache
    // goes by this string alone; the name passed to connect stays "localhost" throughout.
    auto offer = [](const char *host) {
        return [host](mbedtls_ssl_context *ssl) { EXPECT_EQ(vexo_tls_set_session(ssl, host), 0); };
    };

    // Nothing is saved for b.example. Setting still returns 0, and the handshake is a full one, so
    // the resumed count stays put.
    ASSERT_EQ(client.connect(peer.port(), "localhost", offer("b.example")), 0);
    EXPECT_EQ(peer.resumed(), resumed_before);
    ASSERT_EQ(client.connect(peer.port(), "localhost", offer("a.example")), 0);
    EXPECT_EQ(peer.resumed(), resumed_before + 1);

    EXPECT_EQ(vexo_tls_clear_session("a.example"), 0);
    ASSERT_EQ(client.connect(peer.port(), "localhost", offer("a.example")), 0);
    // Still one more than at the start: after the clear there is nothing left to offer, and the
    // connection falls back to a full handshake.
    EXPECT_EQ(peer.resumed(), resumed_before + 1);
}

TEST_F(SessionCacheTest, HostsAreComparedWhole)
{
    mbedtls_ssl_context *ssl = new_session();
    const std::string longest(255, 'h');
    const std::string too_long(256, 'h');
    EXPECT_EQ(vexo_tls_save_session(ssl, longest.c_str()), 0);
    // One character over the longest host that is stored: the call returns 0 but takes no slot.
    EXPECT_EQ(vexo_tls_save_session(ssl, too_long.c_str()), 0);
    // "h" is a prefix of the 255-character host. A prefix comparison would replace that entry,
    // while a whole comparison gives "h" slot 6, below slot 7.
    EXPECT_EQ(vexo_tls_save_session(ssl, "h"), 0);
    const std::vector<std::string> expected = {"", "", "", "", "", "", "h", longest};
    EXPECT_EQ(hosts_by_entry(), expected);
}

TEST_F(SessionCacheTest, ArgumentsCheckedAtTheBoundary)
{
    EXPECT_EQ(vexo_tls_save_session(nullptr, "h"), OPRT_INVALID_PARM);
    EXPECT_EQ(vexo_tls_save_session(new_session(), nullptr), OPRT_INVALID_PARM);
    EXPECT_EQ(vexo_tls_set_session(nullptr, "h"), OPRT_INVALID_PARM);
    EXPECT_EQ(vexo_tls_clear_session(nullptr), OPRT_INVALID_PARM);
    // Clearing a host that was never saved counts as success.
    EXPECT_EQ(vexo_tls_clear_session("never.saved"), 0);
}

}  // namespace
}  // namespace vexo_test
