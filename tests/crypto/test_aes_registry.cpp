// The platform AES registry: a registered software table takes AES-128 over
// slot by slot and the built-in AES serves again after unregistering; the
// hardware-AES functions over a registered hardware table.
#include <mbedtls/aes.h>

#include <climits>
#include <cstring>

#include "aes_fixture.h"
#include "crypto_test_util.h"

namespace {

using crypto_test::AesTest;
using crypto_test::FakeAesSlot;
using crypto_test::pattern;
using crypto_test::to_hex;
using vexo_test::fake_aes_calls;

// Takes the IV by value, because mbedtls advances the buffer it is given and the callers use
// theirs again. The input must be whole blocks; callers with other lengths pad first.
std::vector<u8> mbedtls_cbc128_encrypt(const std::vector<u8> &key, std::vector<u8> iv,
                                       const std::vector<u8> &in)
{
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    EXPECT_EQ(mbedtls_aes_setkey_enc(&ctx, key.data(), 128), 0);
    std::vector<u8> out(in.size());
    EXPECT_EQ(mbedtls_aes_crypt_cbc(&ctx, MBEDTLS_AES_ENCRYPT, in.size(), iv.data(), in.data(), out.data()),
              0);
    mbedtls_aes_free(&ctx);
    return out;
}

// One call of each AES-128 raw function, checked for the right result; the
// expected cipher text comes from mbedtls directly.
struct Aes128Round {
    // Fixed seeds give each round the same key and text, so rounds on different engines must
    // produce the same cipher text.
    std::vector<u8> key = pattern(16, 1);
    std::vector<u8> plain = pattern(64, 2);

    // Calls each of the four functions once, so a round with a full software table adds exactly 4
    // to sw_calls(). The tests below count on that.
    void run() const
    {
        const std::vector<u8> zero_iv(16, 0);
        std::vector<u8> buf(64), iv = zero_iv;
        // ECB of one block equals CBC with a zero IV.
        ASSERT_EQ(aes128_ecb_encode_raw(plain.data(), 16, buf.data(), key.data()), 0);
        EXPECT_EQ(
            to_hex(buf.data(), 16),
            to_hex(mbedtls_cbc128_encrypt(key, zero_iv, std::vector<u8>(plain.begin(), plain.begin() + 16))));
        // Input and output are the same buffer, here and in the CBC decryption below, so a
        // registered slot has to work in place too.
        ASSERT_EQ(aes128_ecb_decode_raw(buf.data(), 16, buf.data(), key.data()), 0);
        EXPECT_EQ(to_hex(buf.data(), 16), to_hex(plain.data(), 16));

        ASSERT_EQ(aes128_cbc_encode_raw(plain.data(), 64, key.data(), iv.data(), buf.data()), 0);
        EXPECT_EQ(to_hex(buf), to_hex(mbedtls_cbc128_encrypt(key, zero_iv, plain)));
        // Encryption may have changed the IV, and decryption needs the one the text started with.
        iv = zero_iv;
        ASSERT_EQ(aes128_cbc_decode_raw(buf.data(), 64, key.data(), iv.data(), buf.data()), 0);
        EXPECT_EQ(to_hex(buf), to_hex(plain));
    }
};

int calls(FakeAesSlot slot)
{
    return fake_aes_calls(slot);
}

class AesRegistry : public AesTest
{
};

// The counters add up over the whole test: 0 after the built-in round, 4 after the first round on
// the table, 8 after the second, and still 8 once the table is gone.
TEST_F(AesRegistry, PlatformTableTakesOverAndBuiltinServesAfterUnregister)
{
    const Aes128Round round;
    round.run();
    EXPECT_EQ(sw_calls(), 0);

    ASSERT_EQ(aes_method_register(&vexo_test::fake_aes_sw_table(), nullptr), 0);
    round.run();
    for (auto slot : {FakeAesSlot::sw_ecb_encrypt, FakeAesSlot::sw_ecb_decrypt, FakeAesSlot::sw_cbc_encrypt,
                      FakeAesSlot::sw_cbc_decrypt}) {
        // Each slot is checked by itself, as a total of 4 could also come from one slot being
        // called in place of another.
        EXPECT_EQ(calls(slot), 1);
    }

    // AES-192 and AES-256 never go to the table.
    const std::vector<u8> key(32, 3), in(32, 4);
    std::vector<u8> iv(16, 5), out(32);
    ASSERT_EQ(aes192_cbc_encode_raw(in.data(), 32, key.data(), iv.data(), out.data()), 0);
    // The IV is not reset here, because only the return codes and the call counts matter, not the
    // text.
    ASSERT_EQ(aes192_cbc_decode_raw(out.data(), 32, key.data(), iv.data(), out.data()), 0);
    ASSERT_EQ(aes256_cbc_encode_raw(in.data(), 32, key.data(), iv.data(), out.data()), 0);
    EXPECT_EQ(sw_calls(), 4);

    // Registering only a hardware table leaves the software table in place.
    aes_method_register(nullptr, &vexo_test::fake_aes_hw_table());
    round.run();
    // Four more calls show that the null software argument above meant "leave unchanged" and not
    // "remove".
    EXPECT_EQ(sw_calls(), 8);

    aes_method_unregister();
    round.run();
    EXPECT_EQ(sw_calls(), 8);
}

TEST_F(AesRegistry, EmptySlotsFallBackOneByOne)
{
    // A copy, so clearing two slots does not change the fake table that other tests use.
    aes_sw_method_intf_s partial = vexo_test::fake_aes_sw_table();
    partial.ecb_decrypt = nullptr;
    partial.cbc_encrypt = nullptr;
    aes_method_register(&partial, nullptr);
    // The round also checks the results, so what one engine encrypts the other must decrypt: here
    // ECB goes from the table to the built-in code and CBC the other way.
    Aes128Round().run();
    EXPECT_EQ(calls(FakeAesSlot::sw_ecb_encrypt), 1);
    EXPECT_EQ(calls(FakeAesSlot::sw_ecb_decrypt), 0);
    EXPECT_EQ(calls(FakeAesSlot::sw_cbc_encrypt), 0);
    EXPECT_EQ(calls(FakeAesSlot::sw_cbc_decrypt), 1);
}

// A platform slot that fails must not pass for success: the caller would
// otherwise send whatever the buffer holds as cipher text.
TEST_F(AesRegistry, FailingPlatformSlotIsReported)
{
    aes_method_register(&vexo_test::fake_aes_sw_table(), nullptr);
    const std::vector<u8> key(16, 1), in(32, 2);
    std::vector<u8> iv(16, 3), out(32);
    struct Case {
        FakeAesSlot slot;
        // One common shape for the four calls; the ECB cases simply ignore the IV.
        i32 (*call)(const std::vector<u8> &key, const std::vector<u8> &in, std::vector<u8> &iv,
                    std::vector<u8> &out);
    };
    const Case cases[] = {
        {FakeAesSlot::sw_ecb_encrypt,
         [](const auto &k, const auto &i, auto &, auto &o) {
             return aes128_ecb_encode_raw(i.data(), 32, o.data(), k.data());
         }},
        {FakeAesSlot::sw_ecb_decrypt,
         [](const auto &k, const auto &i, auto &, auto &o) {
             return aes128_ecb_decode_raw(i.data(), 32, o.data(), k.data());
         }},
        {FakeAesSlot::sw_cbc_encrypt,
         [](const auto &k, const auto &i, auto &v, auto &o) {
             return aes128_cbc_encode_raw(i.data(), 32, k.data(), v.data(), o.data());
         }},
        {FakeAesSlot::sw_cbc_decrypt,
         [](const auto &k, const auto &i, auto &v, auto &o) {
             return aes128_cbc_decode_raw(i.data(), 32, k.data(), v.data(), o.data());
         }},
    };
    for (const Case &c : cases) {
        vexo_test::fake_aes_fail(c.slot, -5);
        // The slot's own code, -5, does not reach the caller: the raw functions report a failed
        // slot as -1.
        EXPECT_EQ(c.call(key, in, iv, out), -1);
        vexo_test::fake_aes_fail(c.slot, 0);
        // With the failure switched off the same call works again, so one failed call does not put
        // the slot out of use.
        EXPECT_EQ(c.call(key, in, iv, out), 0);
    }

    // The allocating form frees its buffer and hands none out.
    vexo_test::fake_aes_fail(FakeAesSlot::sw_ecb_encrypt, -5);
    // Starts as a non-null marker, so the check below can tell a cleared pointer from an untouched
    // one.
    u8 *buf = out.data();
    u32 buf_len = 0;
    EXPECT_EQ(aes128_ecb_encode(in.data(), 20, &buf, &buf_len, key.data()), -1);
    EXPECT_EQ(buf, nullptr);
}

TEST_F(AesRegistry, HardwareTableIsCopiedOut)
{
    // Registering no table at all is accepted and changes nothing.
    EXPECT_EQ(aes_method_register(nullptr, nullptr), 0);
    aes_hw_method_intf_s got;
    // Filled with 0xFF first, so the null slots found below must have been written by the call.
    // They come from the empty table that the fixture registers.
    std::memset(&got, 0xFF, sizeof(got));
    aes_method_get_callback_func(&got);
    EXPECT_EQ(got.open, nullptr);
    EXPECT_EQ(got.cbc_encrypt, nullptr);

    aes_method_register(nullptr, &vexo_test::fake_aes_hw_table());
    aes_method_get_callback_func(&got);
    // The whole struct is compared byte by byte, not only the slots named above.
    EXPECT_EQ(std::memcmp(&got, &vexo_test::fake_aes_hw_table(), sizeof(got)), 0);
    // Has no result to check; the call only has to return when there is nowhere to copy to.
    aes_method_get_callback_func(nullptr);
}

// ---- hardware AES ---------------------------------------------------------

class HwAes : public AesTest
{
   protected:
    void SetUp() override
    {
        // The base class must run first: its reset registers an empty hardware table, which would
        // otherwise replace the fake one.
        AesTest::SetUp();
        aes_method_register(nullptr, &vexo_test::fake_aes_hw_table());
    }

    // Encrypts len bytes with an output of `capacity` bytes; returns the
    // result and leaves the output and its length in out/out_len.
    i32 encrypt(hw_aes_crypt_s *ctx, u32 len, u32 capacity)
    {
        plain = pattern(len, 4);
        // One byte more than the stated capacity, filled with 0xEE, so that a write past the end
        // can be noticed.
        out.assign(capacity + 1, 0xEE);
        // Goes in as the capacity and, after a successful call, comes back as the padded length.
        out_len = capacity;
        iv = iv0;
        return vexo_hw_aes_encrypt_cbc(ctx, iv.data(), 0, plain.data(), len, out.data(), &out_len);
    }

    // Pads the text of the latest encrypt() call and encrypts it with mbedtls, so it must be
    // called after encrypt(). For 20 bytes it adds 12 and returns 64 hex digits.
    std::string expected(const std::vector<u8> &k) const
    {
        std::vector<u8> padded = plain;
        const size_t pad = 16 - padded.size() % 16;
        padded.insert(padded.end(), pad, static_cast<u8>(pad));
        return to_hex(mbedtls_cbc128_encrypt(k, iv0, padded));
    }

    // Kept constant, while iv is loaded from iv0 for each call; expected() can then start from the
    // original IV.
    const std::vector<u8> key = pattern(16, 1);
    const std::vector<u8> iv0 = pattern(16, 2);
    std::vector<u8> plain, out, iv;
    u32 out_len = 0;
};

TEST_F(HwAes, InitEncryptUninit)
{
    // The context has no initial value, so what the checks below read from it was set by the init
    // call.
    hw_aes_crypt_s ctx;
    ASSERT_EQ(vexo_hw_aes_crypt_init(&ctx, key.data()), 0);
    EXPECT_EQ(ctx.ready, 1u);
    EXPECT_EQ(vexo_test::fake_aes_open_handles(), 1);
    EXPECT_EQ(vexo_test::fake_aes_last_cfg().word0, 0u);
    EXPECT_EQ(vexo_test::fake_aes_last_cfg().word1, 1u);
    EXPECT_EQ(vexo_test::fake_aes_last_key_bits(), 128);

    ASSERT_EQ(encrypt(&ctx, 20, 32), 0);
    // 20 bytes are padded to 32, which fills the capacity exactly; out[32] is the extra 0xEE byte.
    EXPECT_EQ(out_len, 32u);
    EXPECT_EQ(to_hex(out.data(), 32), expected(key));
    EXPECT_EQ(out[32], 0xEE) << "nothing written past the padded length";

    EXPECT_EQ(vexo_hw_aes_crypt_uninit(&ctx), 0);
    EXPECT_EQ(ctx.ready, 0u);
    EXPECT_EQ(vexo_test::fake_aes_open_handles(), 0);
    // A second uninit closes nothing, and a closed context encrypts nothing.
    EXPECT_EQ(vexo_hw_aes_crypt_uninit(&ctx), 0);
    // Still 1 after two uninit calls, so the handle is not closed twice.
    EXPECT_EQ(calls(FakeAesSlot::hw_close), 1);
    EXPECT_EQ(encrypt(&ctx, 16, 32), -1);
    EXPECT_EQ(vexo_hw_aes_update_key(&ctx, key.data()), -1);
    // Only the first encryption reached the table; the one on the closed context was refused
    // before the slot was called.
    EXPECT_EQ(calls(FakeAesSlot::hw_cbc_encrypt), 1);
}

// capacity is the output size passed in. padded is the expected output length, left at 0 for
// refused cases because it is not looked at there.
struct CapacityCase {
    u32 len;
    u32 capacity;
    i32 want;
    u32 padded;
};

// The output must hold the padded length, not just the text. 16 bytes need 32, so a capacity of 31
// is refused and 32 is enough; 33 bytes need 48, so 47 is refused. An empty text still yields one
// block of padding.
const CapacityCase kCapacityCases[] = {
    {0, 16, 0, 16},  {1, 16, 0, 16},  {15, 16, 0, 16}, {16, 31, -1, 0},
    {16, 32, 0, 32}, {17, 32, 0, 32}, {33, 47, -1, 0}, {100, 200, 0, 112},
};

class HwAesCapacity : public HwAes, public ::testing::WithParamInterface<CapacityCase>
{
};

TEST_P(HwAesCapacity, PadsIntoTheOutputOrRefuses)
{
    const CapacityCase &c = GetParam();
    hw_aes_crypt_s ctx;
    ASSERT_EQ(vexo_hw_aes_crypt_init(&ctx, key.data()), 0);
    EXPECT_EQ(encrypt(&ctx, c.len, c.capacity), c.want);
    if (c.want == 0) {
        EXPECT_EQ(out_len, c.padded);
        EXPECT_EQ(to_hex(out.data(), c.padded), expected(key));
    } else {
        EXPECT_EQ(out_len, c.capacity) << "length untouched";
        // The capacity is checked before the table is called, so a refused case never reaches the
        // encrypt slot.
        EXPECT_EQ(calls(FakeAesSlot::hw_cbc_encrypt), 0);
    }
    vexo_hw_aes_crypt_uninit(&ctx);
}

INSTANTIATE_TEST_SUITE_P(Lengths, HwAesCapacity, ::testing::ValuesIn(kCapacityCases));

TEST_F(HwAes, EncryptsInPlace)
{
    hw_aes_crypt_s ctx;
    ASSERT_EQ(vexo_hw_aes_crypt_init(&ctx, key.data()), 0);
    plain = pattern(24, 4);
    std::vector<u8> buf = plain;
    // The buffer must have room for the 8 padding bytes behind the 24 of text. plain keeps the
    // unpadded text, because expected() builds on it.
    buf.resize(32);
    u32 len = 32;
    iv = iv0;
    ASSERT_EQ(vexo_hw_aes_encrypt_cbc(&ctx, iv.data(), 0, buf.data(), 24, buf.data(), &len), 0);
    EXPECT_EQ(to_hex(buf), expected(key));
    vexo_hw_aes_crypt_uninit(&ctx);
}

TEST_F(HwAes, UpdateKeyAndHooksKeptFromInit)
{
    hw_aes_crypt_s ctx;
    ASSERT_EQ(vexo_hw_aes_crypt_init(&ctx, key.data()), 0);
    const std::vector<u8> key2 = pattern(16, 9);
    ASSERT_EQ(vexo_hw_aes_update_key(&ctx, key2.data()), 0);

    // The context keeps the table it copied at init.
    static constexpr aes_hw_method_intf_s kNoHw{};
    // Takes the hardware table out of the registry while the context is still open.
    aes_method_register(nullptr, &kNoHw);
    ASSERT_EQ(encrypt(&ctx, 40, 48), 0);
    EXPECT_EQ(to_hex(out.data(), 48), expected(key2));
    vexo_hw_aes_crypt_uninit(&ctx);
    // Closing worked as well, so the close slot also came from the context's own copy.
    EXPECT_EQ(vexo_test::fake_aes_open_handles(), 0);
}

TEST_F(HwAes, FailuresLeaveTheContextNotReady)
{
    // Without an initial value, so ready being 0 after a failed init means that init itself wrote
    // it.
    hw_aes_crypt_s ctx;
    // Set-key failure: its result, and the handle closed again.
    vexo_test::fake_aes_fail(FakeAesSlot::hw_set_key, -7);
    // The result of set-key is passed on unchanged, whereas a failed open below always becomes -1
    // whatever the slot returned.
    EXPECT_EQ(vexo_hw_aes_crypt_init(&ctx, key.data()), -7);
    EXPECT_EQ(ctx.ready, 0u);
    EXPECT_EQ(vexo_test::fake_aes_open_handles(), 0);
    EXPECT_EQ(encrypt(&ctx, 16, 32), -1);
    // Clears the planned failure and the counters, so the zero counts checked below refer to the
    // next step alone.
    vexo_test::fake_aes_reset();

    // Open failure: -1 and no key set.
    vexo_test::fake_aes_fail(FakeAesSlot::hw_open, -9);
    EXPECT_EQ(vexo_hw_aes_crypt_init(&ctx, key.data()), -1);
    EXPECT_EQ(ctx.ready, 0u);
    EXPECT_EQ(calls(FakeAesSlot::hw_set_key), 0);
    vexo_test::fake_aes_reset();

    // A table without a set-key slot is refused before anything is opened.
    aes_hw_method_intf_s no_set_key = vexo_test::fake_aes_hw_table();
    no_set_key.set_key = nullptr;
    aes_method_register(nullptr, &no_set_key);
    EXPECT_EQ(vexo_hw_aes_crypt_init(&ctx, key.data()), -1);
    // The set-key slot is checked before opening, so no handle is left to close.
    EXPECT_EQ(calls(FakeAesSlot::hw_open), 0);

    // No table at all.
    static constexpr aes_hw_method_intf_s kNoHw{};
    aes_method_register(nullptr, &kNoHw);
    EXPECT_EQ(vexo_hw_aes_crypt_init(&ctx, key.data()), -1);
    EXPECT_EQ(ctx.ready, 0u);
}

TEST_F(HwAes, EncryptSlotFailureIsPassedOn)
{
    hw_aes_crypt_s ctx;
    ASSERT_EQ(vexo_hw_aes_crypt_init(&ctx, key.data()), 0);
    vexo_test::fake_aes_fail(FakeAesSlot::hw_cbc_encrypt, -11);
    EXPECT_EQ(encrypt(&ctx, 16, 64), -11);
    // Still the capacity that was passed in: a failed encryption does not report a length.
    EXPECT_EQ(out_len, 64u);

    // A context whose table has no encrypt slot.
    hw_aes_crypt_s bare = ctx;
    bare.hooks.cbc_encrypt = nullptr;
    EXPECT_EQ(encrypt(&bare, 16, 64), -1);
    vexo_hw_aes_crypt_uninit(&ctx);
}

TEST_F(HwAes, MissingArguments)
{
    hw_aes_crypt_s ctx;
    ASSERT_EQ(vexo_hw_aes_crypt_init(&ctx, key.data()), 0);
    u8 buf[64] = {0};
    u8 v[16] = {0};
    u32 len = sizeof(buf);
    // A missing argument gives -2, which sets it apart from the -1 of a context that is not ready.
    EXPECT_EQ(vexo_hw_aes_crypt_init(nullptr, key.data()), -2);
    EXPECT_EQ(vexo_hw_aes_update_key(&ctx, nullptr), -2);
    EXPECT_EQ(vexo_hw_aes_encrypt_cbc(nullptr, v, 0, buf, 16, buf, &len), -2);
    EXPECT_EQ(vexo_hw_aes_encrypt_cbc(&ctx, nullptr, 0, buf, 16, buf, &len), -2);
    EXPECT_EQ(vexo_hw_aes_encrypt_cbc(&ctx, v, 0, nullptr, 16, buf, &len), -2);
    EXPECT_EQ(vexo_hw_aes_encrypt_cbc(&ctx, v, 0, buf, 16, nullptr, &len), -2);
    EXPECT_EQ(vexo_hw_aes_encrypt_cbc(&ctx, v, 0, buf, 16, buf, nullptr), -2);
    // A length whose padded form would wrap around must not shrink the check.
    EXPECT_EQ(vexo_hw_aes_encrypt_cbc(&ctx, v, 0, buf, UINT32_MAX - 5, buf, &len), -2);
    // UINT32_MAX - 5 needs 6 bytes of padding, and the sum is exactly 2 to the power 32, which
    // wraps to 0 in a u32. A test against the capacity of 64 would then pass, so the length has to
    // be refused first, with len left as it was.
    EXPECT_EQ(len, sizeof(buf));
    EXPECT_EQ(calls(FakeAesSlot::hw_cbc_encrypt), 0);
    // Unlike init, uninit accepts a null context and reports success.
    EXPECT_EQ(vexo_hw_aes_crypt_uninit(nullptr), 0);
    vexo_hw_aes_crypt_uninit(&ctx);
}

}  // namespace
