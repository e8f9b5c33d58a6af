// The trusted-CA chain parsed once and shared by later connects: reused
// while the trust settings stay, never used once the CA list, the custom CA
// or the built-in CA setting changed, and safe to replace while connects on
// other threads still use the previous chain.
#include <thread>

#include "tls_test_env.h"
#include "vexo_settings.h"

namespace vexo_test
{
namespace
{

class CaCacheTest : public TlsTest
{
   protected:
    void TearDown() override
    {
        vexo_settings_set("tls.builtin_ca", read_text(pki_path("ca.pem")).c_str());
        TlsTest::TearDown();
    }

    // A full handshake, so that the server's certificate is verified.
    i32 connect_full()
    {
        vexo_tls_clear_session("localhost");
        TlsClient client(peer.port());
        return client.ret;
    }

    MbedtlsPeer peer;
};

TEST_F(CaCacheTest, ChainIsReusedUntilTheTrustChanges)
{
    ASSERT_EQ(connect_full(), 0);
    const vexo::tls::ca_chain_s *first = vexo::tls::s_global_mgr.chain;
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(connect_full(), 0);
    EXPECT_EQ(vexo::tls::s_global_mgr.chain, first);
    set_ca_list({der_of("client_ca.pem")});
    ASSERT_EQ(connect_full(), 0);
    EXPECT_NE(vexo::tls::s_global_mgr.chain, first);
}

// Each case connects once under the first trust, changes it, and connects
// again: the second result differs from the first, so a stale chain shows.
struct TrustChange {
    const char *name;
    void (*before)(std::string *custom);
    void (*change)(std::string *custom);
    i32 first;
    i32 second;
};

void set_custom(std::string *custom, const char *file)
{
    *custom = read_text(pki_path(file));
    vexo_tls_set_coustom_cert(reinterpret_cast<const u8 *>(custom->c_str()),
                              static_cast<i32>(custom->size() + 1));
}

const TrustChange kChanges[] = {
    {"ca_list_loses_the_ca",
     [](std::string *) {
         vexo_settings_set("tls.builtin_ca", "");
         TlsTest::set_ca_list({TlsTest::der_of("ca.pem")});
     },
     [](std::string *) { TlsTest::set_ca_list({TlsTest::der_of("other_ca.pem")}); }, 0, kVerifyFailed},
    {"ca_list_gains_the_ca",
     [](std::string *) { vexo_settings_set("tls.builtin_ca", read_text(pki_path("other_ca.pem")).c_str()); },
     [](std::string *) { TlsTest::set_ca_list({TlsTest::der_of("ca.pem")}); }, kVerifyFailed, 0},
    {"builtin_setting_changes", [](std::string *) {},
     [](std::string *) { vexo_settings_set("tls.builtin_ca", read_text(pki_path("other_ca.pem")).c_str()); },
     0, kVerifyFailed},
    {"custom_ca_set", [](std::string *) {}, [](std::string *c) { set_custom(c, "other_ca.pem"); }, 0,
     kVerifyFailed},
    {"custom_ca_removed", [](std::string *c) { set_custom(c, "other_ca.pem"); },
     [](std::string *) { vexo_tls_set_coustom_cert(nullptr, 0); }, kVerifyFailed, 0},
    // The same pointer given again after its bytes were rewritten.
    {"custom_ca_rewritten_in_place",
     [](std::string *c) {
         const std::string ca = read_text(pki_path("ca.pem"));
         const std::string other = read_text(pki_path("other_ca.pem"));
         c->assign(std::max(ca.size(), other.size()) + 1, '\0');
         c->replace(0, ca.size(), ca);
         vexo_tls_set_coustom_cert(reinterpret_cast<const u8 *>(c->data()), static_cast<i32>(c->size()));
     },
     [](std::string *c) {
         const std::string other = read_text(pki_path("other_ca.pem"));
         std::fill(c->begin(), c->end(), '\0');
         c->replace(0, other.size(), other);
         vexo_tls_set_coustom_cert(reinterpret_cast<const u8 *>(c->data()), static_cast<i32>(c->size()));
     },
     0, kVerifyFailed},
};

class CaCacheChangeTest : public CaCacheTest, public ::testing::WithParamInterface<TrustChange>
{
};

TEST_P(CaCacheChangeTest, NextConnectUsesTheChangedTrust)
{
    const TrustChange &c = GetParam();
    std::string custom;
    c.before(&custom);
    EXPECT_EQ(connect_full(), c.first);
    c.change(&custom);
    EXPECT_EQ(connect_full(), c.second);
    vexo_tls_set_coustom_cert(nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(Changes, CaCacheChangeTest, ::testing::ValuesIn(kChanges),
                         [](const auto &info) { return std::string(info.param.name); });

// Connects on several threads while the CA list keeps being replaced: each
// connect holds the chain it started with (AddressSanitizer catches one
// freed under it), and every list trusts the server's CA.
TEST_F(CaCacheTest, ConnectsOnSeveralThreadsWhileTheListChanges)
{
    constexpr int kThreads = 4;
    constexpr int kConnects = 8;
    std::atomic<int> ok{0};
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string host = "host" + std::to_string(t) + ".example";
            for (int i = 0; i < kConnects; ++i) {
                vexo_tls_clear_session(host.c_str());
                TlsClient client(peer.port(), host.c_str(), 0);
                if (client.ret == 0 && client.round_trip("abc") == "abc") {
                    ++ok;
                }
            }
            --running;
        });
    }
    const std::vector<std::string> lists[] = {{der_of("ca.pem")},
                                              {der_of("client_ca.pem"), der_of("ca.pem")}};
    for (int round = 0; running.load() > 0; ++round) {
        set_ca_list(lists[round % 2]);
        std::this_thread::yield();
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(ok.load(), kThreads * kConnects);
}

}  // namespace
}  // namespace vexo_test
