// MD5, SHA-1 and HMAC-SHA1 against the RFC 1321, RFC 3174 and RFC 2202
// vectors, and against mbedtls over every padding boundary and many splits.
#include <gtest/gtest.h>
#include <mbedtls/md.h>
#include <mbedtls/md5.h>
#include <mbedtls/sha1.h>

#include <cstring>

#include "crypto_test_util.h"
#include "vexo_md5.h"
#include "vexo_sha1.h"

namespace {

using crypto_test::bytes_of;
using crypto_test::from_hex;
using crypto_test::pattern;
using crypto_test::to_hex;

// Puts the library's streaming digests and the mbedtls one-shot digests behind two adapters that
// return a byte vector, so a test picks the algorithm by value and compares hex text. Fixed
// vectors pin the results to published digests, and generated messages then extend the comparison
// to many more lengths. The streaming side follows init, updates, final on a context local to the
// call, so no hash state passes between tests. The HMAC tests work the same way through one
// adapter of their own.
enum class Algo { md5, sha1 };

// The library's digest of msg, fed in chunks of at most `chunk` bytes.
std::vector<u8> lib_digest(Algo algo, const std::vector<u8> &msg, size_t chunk)
{
    // A chunk of 0 stands for the whole message in one update. Left at 0, the loops below would
    // never advance over a non-empty message; size plus one also keeps the step above zero when
    // the message is empty.
    if (chunk == 0) {
        chunk = msg.size() + 1;
    }
    std::vector<u8> out;
    if (algo == Algo::md5) {
        uni_md5_ctx_s ctx;
        uni_md5_init(&ctx);
        for (size_t off = 0; off < msg.size(); off += chunk) {
            // The minimum trims the last piece: 100 bytes in chunks of 64 go in as 64 and then 36.
            // An empty message makes no update, so its digest comes from init and final alone.
            uni_md5_update(&ctx, msg.data() + off, static_cast<u32>(std::min(chunk, msg.size() - off)));
        }
        // The vector needs its full size first, because final writes through the raw pointer and
        // cannot grow it.
        out.resize(16);
        uni_md5_final(&ctx, out.data());
    } else {
        sha1_ctx_s ctx;
        apr_sha1_init(&ctx);
        for (size_t off = 0; off < msg.size(); off += chunk) {
            apr_sha1_update_binary(&ctx, msg.data() + off,
                                   static_cast<u32>(std::min(chunk, msg.size() - off)));
        }
        out.resize(SHA1_DIGESTSIZE);
        // The digest comes first and the context second here, the reverse of uni_md5_final.
        apr_sha1_final(out.data(), &ctx);
    }
    return out;
}

std::vector<u8> mbedtls_digest(Algo algo, const std::vector<u8> &msg)
{
    // The mbedtls calls take no output size and write 16 or 20 bytes, so the buffer has to match
    // the algorithm.
    std::vector<u8> out(algo == Algo::md5 ? 16 : 20);
    const int ret = algo == Algo::md5 ? mbedtls_md5_ret(msg.data(), msg.size(), out.data())
                                      : mbedtls_sha1_ret(msg.data(), msg.size(), out.data());
    // EXPECT rather than ASSERT, since a fatal assertion returns without a value and cannot be
    // used in a function that returns a vector.
    EXPECT_EQ(ret, 0);
    return out;
}

struct DigestCase {
    const char *name;
    Algo algo;
    std::string msg;
    const char *hex;
};

// Repeating "01234567" 80 times gives 640 bytes, exactly ten 64-byte blocks, so the SHA-1 padding
// falls in a block of its own. Zero repetitions give an empty string.
std::string repeat(const std::string &s, size_t times)
{
    std::string out;
    for (size_t i = 0; i < times; ++i) {
        out += s;
    }
    return out;
}

const DigestCase kDigestCases[] = {
    // RFC 1321, appendix A.5
    {"md5_empty", Algo::md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"md5_a", Algo::md5, "a", "0cc175b9c0f1b6a831c399e269772661"},
    {"md5_abc", Algo::md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"md5_message_digest", Algo::md5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"md5_alphabet", Algo::md5, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"md5_alnum", Algo::md5, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"md5_digits", Algo::md5, repeat("1234567890", 8), "57edf4a22be3c955ac49da2e2107b67a"},
    // RFC 3174, section 7.3, and the empty message of FIPS 180
    {"sha1_empty", Algo::sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"sha1_abc", Algo::sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"sha1_two_blocks", Algo::sha1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"sha1_million_a", Algo::sha1, std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"sha1_repeated", Algo::sha1, repeat("01234567", 80), "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
};

class DigestKnownAnswer : public ::testing::TestWithParam<DigestCase>
{
};

TEST_P(DigestKnownAnswer, AnySplitOverUpdates)
{
    const DigestCase &c = GetParam();
    const std::vector<u8> msg = bytes_of(c.msg);
    // After the whole message (0), 1 and 3 fill a block piece by piece, 55 and 56 lie on either
    // side of the padding limit, and 63 to 65 surround the block size. 4096 hands over many blocks
    // in one update, which only the million-byte message is long enough to repeat.
    for (size_t chunk : {0, 1, 3, 55, 56, 63, 64, 65, 4096}) {
        EXPECT_EQ(to_hex(lib_digest(c.algo, msg, chunk)), c.hex) << "chunk " << chunk;
    }
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Vectors, DigestKnownAnswer, ::testing::ValuesIn(kDigestCases),
                         [](const auto &info) { return std::string(info.param.name); });

class DigestAgainstMbedtls : public ::testing::TestWithParam<Algo>
{
};

// Lengths 0 to 200 cross every padding boundary: 55 bytes pad into one
// block, 56 into two, 64 and 119/120 likewise one block later.
TEST_P(DigestAgainstMbedtls, EveryLengthAroundTheBlockBoundaries)
{
    for (size_t len = 0; len <= 200; ++len) {
        const std::vector<u8> msg = pattern(len, static_cast<u8>(len));
        const std::string want = to_hex(mbedtls_digest(GetParam(), msg));
        // 7 does not divide 64, so blocks fill in the middle of an update: the tenth update gives
        // one byte to the first block and leaves six for the next.
        for (size_t chunk : {0, 7, 64}) {
            ASSERT_EQ(to_hex(lib_digest(GetParam(), msg, chunk)), want)
                << "length " << len << " chunk " << chunk;
        }
    }
}

// The empty updates arrive while 30 bytes wait in a part-filled block, once with a valid pointer
// and once with null. The digest must still be that of the plain 100 bytes.
TEST_P(DigestAgainstMbedtls, EmptyUpdatesChangeNothing)
{
    const std::vector<u8> msg = pattern(100);
    // Sized for SHA-1; the MD5 branch shrinks it to 16, or the hex text would be longer than the
    // expected one.
    std::vector<u8> got(20);
    if (GetParam() == Algo::md5) {
        uni_md5_ctx_s ctx;
        uni_md5_init(&ctx);
        uni_md5_update(&ctx, msg.data(), 30);
        uni_md5_update(&ctx, msg.data() + 30, 0);
        uni_md5_update(&ctx, nullptr, 0);
        uni_md5_update(&ctx, msg.data() + 30, 70);
        got.resize(16);
        uni_md5_final(&ctx, got.data());
    } else {
        sha1_ctx_s ctx;
        apr_sha1_init(&ctx);
        apr_sha1_update(&ctx, msg.data(), 30);
        apr_sha1_update(&ctx, msg.data() + 30, 0);
        // Both SHA-1 update functions feed the same context here, so they must be interchangeable
        // in the middle of a message.
        apr_sha1_update_binary(&ctx, nullptr, 0);
        apr_sha1_update(&ctx, msg.data() + 30, 70);
        apr_sha1_final(got.data(), &ctx);
    }
    EXPECT_EQ(to_hex(got), to_hex(mbedtls_digest(GetParam(), msg)));
}

INSTANTIATE_TEST_SUITE_P(Algos, DigestAgainstMbedtls, ::testing::Values(Algo::md5, Algo::sha1),
                         [](const auto &info) {
                             return std::string(info.param == Algo::md5 ? "md5" : "sha1");
                         });

// ---- HMAC-SHA1 -------------------------------------------------------------

struct HmacCase {
    const char *name;
    std::vector<u8> key;
    std::string msg;
    const char *hex;
};

// RFC 2202, section 3.
const HmacCase kHmacCases[] = {
    {"case1", std::vector<u8>(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
    {"case2", bytes_of("Jefe"), "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {"case3", std::vector<u8>(20, 0xaa), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
    {"case4", from_hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
     "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
    {"case5", std::vector<u8>(20, 0x0c), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
    {"case6", std::vector<u8>(80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
     "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    {"case7", std::vector<u8>(80, 0xaa),
     "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
     "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
};

// The output goes first, then key and message, each with an i32 length, so both sizes must fit
// that type. An empty vector may hand over a null pointer, which is accepted together with length
// 0.
std::string lib_hmac(const std::vector<u8> &key, const std::vector<u8> &msg)
{
    u8 mac[SHA1_DIGESTSIZE];
    HMAC_SHA1(mac, key.data(), static_cast<i32>(key.size()), msg.data(), static_cast<i32>(msg.size()));
    return to_hex(mac, sizeof(mac));
}

class HmacKnownAnswer : public ::testing::TestWithParam<HmacCase>
{
};

// Each expected value is the full 20-byte MAC, including case5, whose message speaks of
// truncation.
TEST_P(HmacKnownAnswer, Rfc2202)
{
    EXPECT_EQ(lib_hmac(GetParam().key, bytes_of(GetParam().msg)), GetParam().hex);
}

INSTANTIATE_TEST_SUITE_P(Vectors, HmacKnownAnswer, ::testing::ValuesIn(kHmacCases),
                         [](const auto &info) { return std::string(info.param.name); });

// HMAC pads keys of up to 64 bytes with zeros and hashes longer ones first, so lengths 64 and 65
// take different paths; 130 goes past a second block.
TEST(HmacSha1, MatchesMbedtlsForKeysAroundTheBlockSize)
{
    // A null result, for an mbedtls built without SHA-1, surfaces as an error code from
    // mbedtls_md_hmac in the assertion below.
    const mbedtls_md_info_t *sha1 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA1);
    const std::vector<u8> msg = pattern(150, 7);
    for (size_t key_len = 0; key_len <= 130; ++key_len) {
        const std::vector<u8> key = pattern(key_len, 3);
        for (size_t msg_len : {0, 1, 55, 64, 150}) {
            const std::vector<u8> m(msg.begin(), msg.begin() + static_cast<long>(msg_len));
            u8 want[20];
            ASSERT_EQ(mbedtls_md_hmac(sha1, key.data(), key.size(), m.data(), m.size(), want), 0);
            ASSERT_EQ(lib_hmac(key, m), to_hex(want, 20)) << "key " << key_len << " msg " << msg_len;
        }
    }
}

TEST(HmacSha1, LongKeyEqualsItsDigest)
{
    const std::vector<u8> key = pattern(80, 9);
    const std::vector<u8> msg = bytes_of("message");
    std::vector<u8> digest(SHA1_DIGESTSIZE);
    ASSERT_EQ(mbedtls_sha1_ret(key.data(), key.size(), digest.data()), 0);
    // An 80-byte key exceeds the block and is replaced by its SHA-1, so passing that digest as the
    // key must give the same MAC. The digest comes from mbedtls, which exposes an error in the
    // library's own key hashing.
    EXPECT_EQ(lib_hmac(key, msg), lib_hmac(digest, msg));
}

TEST(HmacSha1, RefusedArgumentsLeaveTheMacAlone)
{
    const u8 key[4] = {1, 2, 3, 4};
    const u8 msg[4] = {5, 6, 7, 8};
    struct Bad {
        const u8 *key;
        i32 key_len;
        const u8 *msg;
        i32 msg_len;
    };
    // Every row spoils one argument only. INT32_MIN is there because negating it overflows.
    const Bad bad[] = {
        {key, -1, msg, 4},    {key, 4, msg, -1},        {nullptr, 4, msg, 4},
        {key, 4, nullptr, 4}, {key, INT32_MIN, msg, 4},
    };
    for (const Bad &b : bad) {
        u8 mac[SHA1_DIGESTSIZE];
        // The 0xEE fill prints as 40 times the letter e, so a single byte written by a refused
        // call shows up.
        std::memset(mac, 0xEE, sizeof(mac));
        HMAC_SHA1(mac, b.key, b.key_len, b.msg, b.msg_len);
        EXPECT_EQ(to_hex(mac, sizeof(mac)), std::string(40, 'e'));
    }
    // Empty key and message are valid and may come without a pointer.
    u8 mac[SHA1_DIGESTSIZE];
    HMAC_SHA1(mac, nullptr, 0, nullptr, 0);
    EXPECT_EQ(to_hex(mac, sizeof(mac)), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
    HMAC_SHA1(nullptr, key, 4, msg, 4);  // no output: nothing happens
}

}  // namespace
