// The CA list as cloud endpoint discovery leaves it in the real key-value
// store: trusted once loaded, with nothing else to trust; a list that cannot
// be read whole trusts nothing.
#include "kvs.h"
#include "platform_tables.h"
#include "temp_dir.h"
#include "tls_test_env.h"
#include "vexo_settings.h"

namespace vexo_test {
namespace {

constexpr u8 kStoreKey[16] = {'t', 'l', 's', '-', 's', 't', 'o', 'r', 'e', '-', 'k', 'e', 'y', '-', '1', '6'};

class StoredCaListTest : public TlsTest
{
   protected:
    void SetUp() override
    {
        TlsTest::SetUp();
        ASSERT_EQ(kvs_init((dir_.path() + "/").c_str(), kStoreKey, sizeof(kStoreKey)), 0);
        // Only the stored list may make the server trusted.
        ASSERT_EQ(vexo_settings_set("tls.builtin_ca", ""), 0);
    }
    void TearDown() override
    {
        vexo_settings_set("tls.builtin_ca", read_text(pki_path("ca.pem")).c_str());
        kvs_uninit();
        TlsTest::TearDown();
    }

    static void store(const std::string &key, const std::string &value)
    {
        ASSERT_EQ(kvs_write(key.c_str(), reinterpret_cast<const u8 *>(value.data()),
                            static_cast<u32>(value.size())),
                  0);
    }

    TempDir dir_;
};

TEST_F(StoredCaListTest, StoredListIsTrustedOnceLoaded)
{
    MbedtlsPeer peer;
    ASSERT_TRUE(peer.ok());
    {
        TlsClient client(peer.port());
        EXPECT_NE(client.ret, 0) << "nothing trusted yet";
    }
    // As the writer stores it: the count as "%u" in a 5-byte NUL-filled
    // field, each entry as Base64 text with its NUL.
    store("tls_ca_cnt", std::string("2\0\0\0\0", 5));
    store("tls_ca0", FakeCaStore::base64(der_of("other_ca.pem")) + '\0');
    store("tls_ca1", FakeCaStore::base64(der_of("ca.pem")) + '\0');
    vexo_tls_load_der_info();
    TlsClient client(peer.port());
    EXPECT_EQ(client.ret, 0);
}

TEST_F(StoredCaListTest, ListMissingAnEntryTrustsNothing)
{
    MbedtlsPeer peer;
    ASSERT_TRUE(peer.ok());
    store("tls_ca_cnt", std::string("2\0\0\0\0", 5));
    store("tls_ca0", FakeCaStore::base64(der_of("ca.pem")) + '\0');
    vexo_tls_load_der_info();
    TlsClient client(peer.port());
    EXPECT_NE(client.ret, 0);
}

}  // namespace
}  // namespace vexo_test
