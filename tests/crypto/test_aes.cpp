// The raw and allocating AES functions against FIPS-197 and NIST SP 800-38A
// vectors and against mbedtls called directly, on the built-in engine and on
// a registered platform table; PKCS#7 padding and the error codes.
#include <gtest/gtest.h>
#include <mbedtls/aes.h>

#include <climits>
#include <cstring>

#include "aes_fixture.h"
#include "crypto_test_util.h"
#include "vexo_aes.h"
#include "vexo_os_adapt_linux.h"

namespace {

using crypto_test::AesTest;
using crypto_test::from_hex;
using crypto_test::pattern;
using crypto_test::to_hex;

// ---- the functions under test, behind one shape ---------------------------

using RawFn = i32 (*)(const u8 *in, i32 len, const u8 *key, u8 *iv, u8 *out);
using AllocFn = i32 (*)(const u8 *in, i32 len, const u8 *key, u8 *iv, u8 **out, u32 *out_len);

// One row for each cipher, so that a single test body can run over all of them. A null function
// pointer means there is nothing to call for that operation.
struct Cipher {
    const char *name;
    unsigned key_bits;
    bool cbc;
    RawFn encrypt;
    RawFn decrypt;  // none for AES-256
    AllocFn alloc_encrypt;
    AllocFn alloc_decrypt;
};

// The ECB functions take no IV and a different argument order. These lambdas drop the IV and
// reorder the rest; as they capture nothing, they convert to plain function pointers.
const Cipher kEcb128 = {
    "ecb128",
    128,
    false,
    [](const u8 *in, i32 len, const u8 *key, u8 *, u8 *out) {
        // The cast turns a negative length into a large one: -16 becomes 4294967280, which is
        // still a multiple of 16. The refusal test therefore tries negative lengths on the raw CBC
        // functions only.
        return aes128_ecb_encode_raw(in, static_cast<u32>(len), out, key);
    },
    [](const u8 *in, i32 len, const u8 *key, u8 *, u8 *out) {
        return aes128_ecb_decode_raw(in, static_cast<u32>(len), out, key);
    },
    [](const u8 *in, i32 len, const u8 *key, u8 *, u8 **out, u32 *out_len) {
        return aes128_ecb_encode(in, len, out, out_len, key);
    },
    [](const u8 *in, i32 len, const u8 *key, u8 *, u8 **out, u32 *out_len) {
        return aes128_ecb_decode(in, len, out, out_len, key);
    },
};
// The CBC functions already have the shape of RawFn and AllocFn and need no wrapper.
const Cipher kCbc128 = {
    "cbc128", 128, true, aes128_cbc_encode_raw, aes128_cbc_decode_raw, aes128_cbc_encode, aes128_cbc_decode};
const Cipher kCbc192 = {
    "cbc192", 192, true, aes192_cbc_encode_raw, aes192_cbc_decode_raw, aes192_cbc_encode, aes192_cbc_decode};
// Has a raw encrypt function only, so it is left out of kAllocCiphers, and tests that decrypt must
// check for null first.
const Cipher kCbc256 = {"cbc256", 256, true, aes256_cbc_encode_raw, nullptr, nullptr, nullptr};

const Cipher *const kCiphers[] = {&kEcb128, &kCbc128, &kCbc192, &kCbc256};
const Cipher *const kCbcCiphers[] = {&kCbc128, &kCbc192, &kCbc256};
// Tests over this list call both allocating functions without a null check, so each row in it must
// have both.
const Cipher *const kAllocCiphers[] = {&kEcb128, &kCbc128, &kCbc192};

std::string cipher_name(const ::testing::TestParamInfo<const Cipher *> &info)
{
    return info.param->name;
}

// The same operation computed by mbedtls directly.
std::vector<u8> mbedtls_crypt(const Cipher &c, int mode, const std::vector<u8> &key, std::vector<u8> iv,
                              const std::vector<u8> &in)
{
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    // The direction chooses the key schedule: AES decryption, in CBC as well, needs the one made
    // by setkey_dec.
    EXPECT_EQ(mode == MBEDTLS_AES_ENCRYPT ? mbedtls_aes_setkey_enc(&ctx, key.data(), c.key_bits)
                                          : mbedtls_aes_setkey_dec(&ctx, key.data(), c.key_bits),
              0);
    std::vector<u8> out(in.size());
    if (c.cbc) {
        // mbedtls writes the next IV into the buffer it is given. The iv parameter is a copy, so
        // the caller's vector stays as it was.
        EXPECT_EQ(mbedtls_aes_crypt_cbc(&ctx, mode, in.size(), iv.data(), in.data(), out.data()), 0);
    } else {
        // The mbedtls ECB call handles exactly one block, so longer input is walked in steps of
        // 16. The input must consist of whole blocks.
        for (size_t off = 0; off < in.size(); off += 16) {
            EXPECT_EQ(mbedtls_aes_crypt_ecb(&ctx, mode, in.data() + off, out.data() + off), 0);
        }
    }
    mbedtls_aes_free(&ctx);
    return out;
}

// Computes the padding apart from the library, as a reference. 20 bytes get 12 bytes of value 12
// and become 32; 16 bytes get a full block of 16 and become 32 as well.
std::vector<u8> pkcs7(std::vector<u8> v)
{
    const size_t pad = 16 - v.size() % 16;
    v.insert(v.end(), pad, static_cast<u8>(pad));
    return v;
}

// ---- known answers --------------------------------------------------------

struct AesVector {
    // Becomes part of the test name, so it may hold only letters, digits and underscores and must
    // be unique among the rows.
    const char *name;
    const Cipher *cipher;
    const char *key;
    // Filled in for the ECB rows too, although the ECB wrappers ignore it; the test body can then
    // treat all rows alike.
    const char *iv;
    const char *plain;
    const char *cipher_text;
};

// Four blocks, 64 bytes, so chaining between blocks is exercised as well as the first block.
constexpr const char *kSp800Plain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
constexpr const char *kSp800Iv = "000102030405060708090a0b0c0d0e0f";
constexpr const char *kZeroIv = "00000000000000000000000000000000";
constexpr const char *kFipsPlain = "00112233445566778899aabbccddeeff";

const AesVector kVectors[] = {
    // FIPS-197 appendix C (one block: CBC with a zero IV is the block cipher)
    {"fips197_c1", &kEcb128, "000102030405060708090a0b0c0d0e0f", kZeroIv, kFipsPlain,
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"fips197_c1_cbc", &kCbc128, "000102030405060708090a0b0c0d0e0f", kZeroIv, kFipsPlain,
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"fips197_c2", &kCbc192, "000102030405060708090a0b0c0d0e0f1011121314151617", kZeroIv, kFipsPlain,
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"fips197_c3", &kCbc256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", kZeroIv,
     kFipsPlain, "8ea2b7ca516745bfeafc49904b496089"},
    // NIST SP 800-38A F.1.1, F.2.1, F.2.3, F.2.5
    {"sp800_ecb128", &kEcb128, "2b7e151628aed2a6abf7158809cf4f3c", kZeroIv, kSp800Plain,
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
    {"sp800_cbc128", &kCbc128, "2b7e151628aed2a6abf7158809cf4f3c", kSp800Iv, kSp800Plain,
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"sp800_cbc192", &kCbc192, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", kSp800Iv, kSp800Plain,
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
    {"sp800_cbc256", &kCbc256, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", kSp800Iv,
     kSp800Plain,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

// Platform means that the fake software table is registered before the vector is run.
enum class Engine { builtin, platform };

// Each vector runs once on each engine: 8 vectors and 2 engines give 16 tests.
class AesKnownAnswer : public AesTest, public ::testing::WithParamInterface<std::tuple<AesVector, Engine>>
{
};

TEST_P(AesKnownAnswer, EncryptsDecryptsAndWorksInPlace)
{
    const AesVector &v = std::get<0>(GetParam());
    const Cipher &c = *v.cipher;
    const bool platform = std::get<1>(GetParam()) == Engine::platform;
    if (platform) {
        // SetUp has just cleared the registry, and TearDown clears it again, so this table does
        // not reach the next test.
        aes_method_register(&vexo_test::fake_aes_sw_table(), nullptr);
    }
    const std::vector<u8> key = from_hex(v.key);
    const std::vector<u8> plain = from_hex(v.plain);
    const auto len = static_cast<i32>(plain.size());

    std::vector<u8> iv = from_hex(v.iv);
    std::vector<u8> out(plain.size());
    ASSERT_EQ(c.encrypt(plain.data(), len, key.data(), iv.data(), out.data()), 0);
    EXPECT_EQ(to_hex(out), v.cipher_text);
    // The IV buffer is checked in the built-in runs only; a platform run makes no statement about
    // what is left in it.
    if (c.cbc && !platform) {
        // The built-in CBC leaves the last cipher block in the IV buffer.
        EXPECT_EQ(to_hex(iv), to_hex(std::vector<u8>(out.end() - 16, out.end())));
    }

    // Second pass with one buffer as input and output: each block must be read before its cipher
    // text is written over it.
    std::vector<u8> buf = plain;
    // The first call may have changed the IV buffer, so it is loaded again before each further
    // call.
    iv = from_hex(v.iv);
    ASSERT_EQ(c.encrypt(buf.data(), len, key.data(), iv.data(), buf.data()), 0);
    EXPECT_EQ(to_hex(buf), v.cipher_text);
    if (c.decrypt != nullptr) {
        iv = from_hex(v.iv);
        ASSERT_EQ(c.decrypt(buf.data(), len, key.data(), iv.data(), buf.data()), 0);
        EXPECT_EQ(to_hex(buf), v.plain);
        if (c.cbc && !platform) {
            // Decryption in place has overwritten the cipher text in buf, so the expected IV comes
            // from the vector: its last 32 hex digits are the last 16-byte block.
            EXPECT_EQ(to_hex(iv), std::string(v.cipher_text).substr(std::strlen(v.cipher_text) - 32));
        }
    }
    // Only AES-128 goes to the platform table.
    EXPECT_EQ(sw_calls() > 0, platform && c.key_bits == 128);
}

// Joins the vector and engine names, for example fips197_c1_platform, so a failure shows which
// engine was in use.
INSTANTIATE_TEST_SUITE_P(Vectors, AesKnownAnswer,
                         ::testing::Combine(::testing::ValuesIn(kVectors),
                                            ::testing::Values(Engine::builtin, Engine::platform)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Engine::platform ? "_platform" : "_builtin");
                         });

// ---- raw functions --------------------------------------------------------

class AesCipher : public AesTest, public ::testing::WithParamInterface<const Cipher *>
{
};
// A class of its own, because googletest ties a list of parameters to the suite name. This suite
// gets only the ciphers that have an IV.
class AesCbc : public AesCipher
{
};
class AesAlloc : public AesCipher
{
};

// Encrypts 96 bytes in one call and then as 48 + 48. The second half is chained correctly only if
// the first call left its last cipher block in iv; with the old IV, the output would differ from
// byte 48 on.
TEST_P(AesCbc, CallsChainThroughTheIvBuffer)
{
    const Cipher &c = *GetParam();
    const std::vector<u8> key = pattern(c.key_bits / 8, 1);
    const std::vector<u8> plain = pattern(96, 2);
    std::vector<u8> iv = pattern(16, 3);
    std::vector<u8> whole(96), halves(96);
    ASSERT_EQ(c.encrypt(plain.data(), 96, key.data(), iv.data(), whole.data()), 0);
    // Back to the starting IV, as the call for the whole text has moved it on.
    iv = pattern(16, 3);
    ASSERT_EQ(c.encrypt(plain.data(), 48, key.data(), iv.data(), halves.data()), 0);
    ASSERT_EQ(c.encrypt(plain.data() + 48, 48, key.data(), iv.data(), halves.data() + 48), 0);
    EXPECT_EQ(to_hex(halves), to_hex(whole));
    // Checks the single call against mbedtls as well, so that two equal but wrong results do not
    // pass.
    EXPECT_EQ(to_hex(whole), to_hex(mbedtls_crypt(c, MBEDTLS_AES_ENCRYPT, key, pattern(16, 3), plain)));
}

TEST_P(AesCipher, RawFunctionsRefuseBadArguments)
{
    const Cipher &c = *GetParam();
    // 32 key bytes are enough for each key size. The output is filled with 4 so that the last
    // check can show the refused calls wrote nothing.
    std::vector<u8> key(32, 1), iv(16, 2), in(64, 3), out(64, 4);
    struct Bad {
        const char *what;
        bool cbc_only;  // ECB takes no IV and an unsigned length
        const u8 *in;
        i32 len;
        const u8 *key;
        u8 *iv;
        u8 *out;
    };
    const Bad bad[] = {
        {"no input", false, nullptr, 16, key.data(), iv.data(), out.data()},
        {"no key", false, in.data(), 16, nullptr, iv.data(), out.data()},
        {"no iv", true, in.data(), 16, key.data(), nullptr, out.data()},
        {"no output", false, in.data(), 16, key.data(), iv.data(), nullptr},
        {"length 0", false, in.data(), 0, key.data(), iv.data(), out.data()},
        {"length 15", false, in.data(), 15, key.data(), iv.data(), out.data()},
        {"length 17", false, in.data(), 17, key.data(), iv.data(), out.data()},
        {"length -16", true, in.data(), -16, key.data(), iv.data(), out.data()},
    };
    // Both directions must refuse the same arguments; the row for AES-256 has no decrypt function
    // and is skipped there.
    for (RawFn fn : {c.encrypt, c.decrypt}) {
        if (fn == nullptr) {
            continue;
        }
        for (const Bad &b : bad) {
            if (b.cbc_only && !c.cbc) {
                continue;
            }
            EXPECT_EQ(fn(b.in, b.len, b.key, b.iv, b.out), -2) << b.what;
        }
    }
    EXPECT_EQ(out, std::vector<u8>(64, 4));
}

// ---- allocating functions -------------------------------------------------

TEST_P(AesAlloc, PadsAndKeepsThePadding)
{
    const Cipher &c = *GetParam();
    const std::vector<u8> key = pattern(c.key_bits / 8, 5);
    // The lengths lie on both sides of the block limits, where the amount of padding jumps: 15
    // gets 1 byte, 16 gets 16 and 17 gets 15.
    for (i32 len : {1, 15, 16, 17, 31, 32, 33, 100}) {
        SCOPED_TRACE(len);
        const std::vector<u8> plain = pattern(static_cast<size_t>(len), 6);
        const std::vector<u8> padded = pkcs7(plain);

        std::vector<u8> iv = pattern(16, 7);
        u8 *enc = nullptr;
        u32 enc_len = 0;
        ASSERT_EQ(c.alloc_encrypt(plain.data(), len, key.data(), iv.data(), &enc, &enc_len), 0);
        ASSERT_NE(enc, nullptr);
        ASSERT_EQ(enc_len, padded.size());
        const std::vector<u8> cipher(enc, enc + enc_len);
        EXPECT_EQ(to_hex(cipher), to_hex(mbedtls_crypt(c, MBEDTLS_AES_ENCRYPT, key, pattern(16, 7), padded)));

        // Decryption must start from the same IV as encryption, or the first block would come out
        // wrong.
        iv = pattern(16, 7);
        u8 *dec = nullptr;
        u32 dec_len = 0;
        ASSERT_EQ(c.alloc_decrypt(enc, static_cast<i32>(enc_len), key.data(), iv.data(), &dec, &dec_len), 0);
        ASSERT_NE(dec, nullptr);
        // Decryption does not strip the padding. For len 17 both lengths are 32, and the last 15
        // bytes hold the value 15.
        EXPECT_EQ(dec_len, enc_len);
        // This byte lies just past the reported length, so the buffer must be at least one byte
        // larger than dec_len.
        EXPECT_EQ(dec[dec_len], 0) << "NUL after the plain text";
        EXPECT_EQ(to_hex(dec, dec_len), to_hex(padded));
        // The caller gets the text length in a step of its own, from the value of the last byte:
        // 32 - 15 = 17.
        EXPECT_EQ(aes_get_actual_length(dec, static_cast<i32>(dec_len)), len);
        // Both buffers belong to the caller and are given back through aes_free_data, which
        // returns 0 for a buffer it has freed.
        EXPECT_EQ(aes_free_data(enc), 0);
        EXPECT_EQ(aes_free_data(dec), 0);
    }
}

TEST_P(AesAlloc, RefusesBadArguments)
{
    const Cipher &c = *GetParam();
    std::vector<u8> key(32, 1), iv(16, 2), in(64, 3);
    // Any non-null address will do as a marker: it shows whether a refused call sets the output
    // pointer to null. It is not a result buffer and must not be freed.
    u8 *const kUntouched = in.data();
    for (AllocFn fn : {c.alloc_encrypt, c.alloc_decrypt}) {
        for (i32 len : {0, -1, -16, INT32_MIN}) {
            u8 *out = kUntouched;
            u32 out_len = 77;
            EXPECT_EQ(fn(in.data(), len, key.data(), iv.data(), &out, &out_len), -2) << len;
            EXPECT_EQ(out, nullptr);
            // A refused length leaves the output length alone, while the output pointer is
            // cleared.
            EXPECT_EQ(out_len, 77u);
        }
        u8 *out = kUntouched;
        u32 out_len = 0;
        EXPECT_EQ(fn(nullptr, 16, key.data(), iv.data(), &out, &out_len), -2);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(fn(in.data(), 16, key.data(), iv.data(), nullptr, &out_len), -2);
        EXPECT_EQ(fn(in.data(), 16, key.data(), iv.data(), &out, nullptr), -2);
        out = kUntouched;
        EXPECT_EQ(fn(in.data(), 16, nullptr, iv.data(), &out, &out_len), -2) << "missing key";
        EXPECT_EQ(out, nullptr);
    }
    // Too long to pad within an i32 length.
    u8 *out = kUntouched;
    u32 out_len = 0;
    // INT32_MAX - 15 is 2147483632, a multiple of 16, so a whole block would be added and the sum
    // would be 2147483648, one more than an i32 holds. The input has just 64 bytes, so the call
    // must be refused before any of it is read.
    EXPECT_EQ(c.alloc_encrypt(in.data(), INT32_MAX - 15, key.data(), iv.data(), &out, &out_len), -2);
    EXPECT_EQ(out, nullptr);

    // A decryption input that is not whole blocks: no buffer, but the output
    // length is already set.
    out = kUntouched;
    out_len = 0;
    EXPECT_EQ(c.alloc_decrypt(in.data(), 20, key.data(), iv.data(), &out, &out_len), -2);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(out_len, 20u);
}

INSTANTIATE_TEST_SUITE_P(Ciphers, AesCipher, ::testing::ValuesIn(kCiphers), cipher_name);
INSTANTIATE_TEST_SUITE_P(Ciphers, AesCbc, ::testing::ValuesIn(kCbcCiphers), cipher_name);
INSTANTIATE_TEST_SUITE_P(Ciphers, AesAlloc, ::testing::ValuesIn(kAllocCiphers), cipher_name);

// Whole blocks get 16 further bytes, since otherwise the last text byte could be mistaken for
// padding: 16 bytes become 32, while 15 bytes become 16.
TEST_F(AesTest, EcbOfOneBlockAddsAWholePaddingBlock)
{
    const std::vector<u8> key = pattern(16, 1);
    const std::vector<u8> plain = pattern(16, 2);
    u8 *out = nullptr;
    u32 out_len = 0;
    ASSERT_EQ(aes128_ecb_encode(plain.data(), 16, &out, &out_len, key.data()), 0);
    ASSERT_EQ(out_len, 32u);
    // ECB does not chain, so the second block is simply the encryption of sixteen 0x10 bytes,
    // whatever the text was. The empty IV is not used for this cipher.
    const std::vector<u8> pad_block =
        mbedtls_crypt(kEcb128, MBEDTLS_AES_ENCRYPT, key, {}, std::vector<u8>(16, 0x10));
    EXPECT_EQ(to_hex(out + 16, 16), to_hex(pad_block));
    aes_free_data(out);

    ASSERT_EQ(aes128_ecb_encode(plain.data(), 15, &out, &out_len, key.data()), 0);
    EXPECT_EQ(out_len, 16u);
    aes_free_data(out);
}

// A memory table whose heap is exhausted.
void *no_heap(u32)
{
    return nullptr;
}
// Only allocation fails; the second slot is still the system's free.
const os_memory_intf_s kNoHeap = {no_heap, vexo_os_adapt_system_free};

TEST_F(AesTest, NoMemoryIsReportedAndLeavesNoBuffer)
{
    const std::vector<u8> key = pattern(32, 1), plain = pattern(1024, 2);
    std::vector<u8> iv(16, 0);
    // Registering is followed by vexo_os_memory_intf_init(), and the same pair of steps at the end
    // brings the normal heap back.
    vexo_os_adapt_reg_intf(INTF_MEMORY, const_cast<os_memory_intf_s *>(&kNoHeap));
    vexo_os_memory_intf_init();
    for (const Cipher *c : kAllocCiphers) {
        for (AllocFn fn : {c->alloc_encrypt, c->alloc_decrypt}) {
            u8 *out = iv.data();
            u32 out_len = 0;
            // The checks in this loop are EXPECT and not ASSERT: a failed ASSERT would return
            // before the heap is restored and leave later tests without memory.
            EXPECT_EQ(fn(plain.data(), 1024, key.data(), iv.data(), &out, &out_len), -3) << c->name;
            EXPECT_EQ(out, nullptr);
        }
    }
    vexo_os_adapt_reg_memory_intf();
    vexo_os_memory_intf_init();
}

// ---- padding --------------------------------------------------------------

TEST(AesPadding, AppendsOneToSixteenBytes)
{
    for (i32 len = 0; len <= 48; ++len) {
        // The padding is written in place behind the text, so the buffer needs up to 16 spare
        // bytes.
        std::vector<u8> buf(static_cast<size_t>(len) + 16, 0xAB);
        const i32 pad = 16 - len % 16;
        ASSERT_EQ(aes_pkcs7padding_buffer(buf.data(), len), len + pad);
        for (i32 i = len; i < len + pad; ++i) {
            ASSERT_EQ(buf[static_cast<size_t>(i)], pad) << "len " << len;
        }
        // The two functions must undo each other: for len 5 the last byte is 11, and 16 - 11 gives
        // 5 again.
        ASSERT_EQ(aes_get_actual_length(buf.data(), len + pad), len);
    }
    u8 buf[32];
    EXPECT_EQ(aes_pkcs7padding_buffer(nullptr, 4), -2);
    EXPECT_EQ(aes_pkcs7padding_buffer(buf, -1), -2);
    // The padded length would be 2147483648, which does not fit an i32. The buffer has 32 bytes,
    // so nothing may be written before the refusal.
    EXPECT_EQ(aes_pkcs7padding_buffer(buf, INT32_MAX - 15), -2);
}

// want is the text length without padding, or the error code -2.
struct UnpadCase {
    const char *name;
    std::vector<u8> buf;
    i32 want;
};

// Fills the front with 0x41, which is above 16 and so cannot be read as padding. The tail must not
// be longer than len, as the size is computed by an unsigned subtraction.
std::vector<u8> block_ending(std::vector<u8> tail, size_t len = 16)
{
    std::vector<u8> v(len - tail.size(), 0x41);
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
}

// The last byte gives the padding length, and the bytes it covers must agree. The tail 3, 4, 3
// claims three bytes but has a 4 among them; four bytes of value 5 claim more than is there. The
// input need not be whole blocks: 9, 2, 2 leaves 3 - 2 = 1.
const UnpadCase kUnpadCases[] = {
    {"pad_1", block_ending({1}), 15},
    {"pad_16", std::vector<u8>(16, 16), 0},
    {"pad_16_of_32", block_ending(std::vector<u8>(16, 16), 32), 16},
    {"pad_0", block_ending({0}), -2},
    {"pad_17", block_ending({17, 17}, 32), -2},
    {"pad_longer_than_text", {5, 5, 5, 5}, -2},
    {"pad_bytes_differ", block_ending({3, 4, 3}), -2},
    {"short_text_ok", {9, 2, 2}, 1},
};

class AesUnpad : public ::testing::TestWithParam<UnpadCase>
{
};

TEST_P(AesUnpad, ActualLength)
{
    EXPECT_EQ(aes_get_actual_length(GetParam().buf.data(), static_cast<i32>(GetParam().buf.size())),
              GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Cases, AesUnpad, ::testing::ValuesIn(kUnpadCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A missing buffer has a code of its own, -1, while a length of zero or less gives -2.
// aes_free_data also answers null with -2.
TEST(AesUnpadArgs, MissingBufferAndEmptyLength)
{
    const u8 one[1] = {1};
    EXPECT_EQ(aes_get_actual_length(nullptr, 16), -1);
    EXPECT_EQ(aes_get_actual_length(one, 0), -2);
    EXPECT_EQ(aes_get_actual_length(one, -4), -2);
    EXPECT_EQ(aes_free_data(nullptr), -2);
}

}  // namespace
