// The AES registry and the raw block functions. AES-128 runs on a software
// table the platform registered, slot by slot, and otherwise on mbedtls's AES
// block cipher; AES-192 and AES-256 always run on mbedtls.
//
// mbedtls's own AES entry points are left alone: the packaged mbedtls calls
// them itself, so TLS keeps mbedtls's AES and a registered table serves only
// these functions.
#include <mbedtls/aes.h>

#include <atomic>

#include <string.h>

#include "aes_ecb_key.h"
#include "vexo_aes.h"

#define VEXO_LOG_MODULE "aes"
#include "uni_log.h"

namespace {

// Each slot is an atomic pointer so that a call reads one whole slot even if
// a registration slips in beside it; the registry still expects to be set up
// before encryption starts.
template <typename Fn>
using Slot = std::atomic<Fn>;

// A null slot means that mbedtls does that operation, so a platform may supply ECB alone and leave
// CBC to the built-in code.
struct SwTable {
    Slot<decltype(aes_sw_method_intf_s::ecb_encrypt)> ecb_encrypt{nullptr};
    Slot<decltype(aes_sw_method_intf_s::ecb_decrypt)> ecb_decrypt{nullptr};
    Slot<decltype(aes_sw_method_intf_s::cbc_encrypt)> cbc_encrypt{nullptr};
    Slot<decltype(aes_sw_method_intf_s::cbc_decrypt)> cbc_decrypt{nullptr};
};

// These slots are only stored and copied out here; the raw functions below do not call them.
struct HwTable {
    Slot<decltype(aes_hw_method_intf_s::open)> open{nullptr};
    Slot<decltype(aes_hw_method_intf_s::close)> close{nullptr};
    Slot<decltype(aes_hw_method_intf_s::set_key)> set_key{nullptr};
    Slot<decltype(aes_hw_method_intf_s::reserved_4)> reserved_4{nullptr};
    Slot<decltype(aes_hw_method_intf_s::reserved_5)> reserved_5{nullptr};
    Slot<decltype(aes_hw_method_intf_s::cbc_encrypt)> cbc_encrypt{nullptr};
};

// Both tables are constant-initialized, so a registration made from another static constructor is
// not overwritten later.
SwTable s_aes_method;
HwTable s_aes_hw_method;

enum class Dir { encrypt, decrypt };

bool blocks_ok(u32 len)
{
    // Zero is a multiple of 16 too, so it needs its own test: 0 and 20 are refused, 16 and 48
    // pass.
    return len != 0 && len % AES_BLOCK_LEN == 0;
}
bool blocks_ok(i32 len)
{
    // The sign is tested before the cast, because -16 would turn into 4294967280, which is a
    // multiple of 16.
    return len > 0 && blocks_ok(static_cast<u32>(len));
}

// A platform slot reports failure with a negative result.
i32 slot_result(i32 ret)
{
    // Zero and positive results both count as success; the slot's own error code goes to the log
    // and callers get one common code.
    if (ret < 0) {
        PR_ERR("platform aes slot failed: %d", ret);
        return OPRT_COM_ERROR;
    }
    return OPRT_OK;
}

// Runs fn on an mbedtls context keyed for dir and wipes the context after.
template <typename Fn>
i32 with_builtin(const u8 *key, unsigned key_bits, Dir dir, Fn fn)
{
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    // AES uses different round keys for each direction, so the schedule must be made for the same
    // dir that picks the mode below.
    int ret = dir == Dir::encrypt ? mbedtls_aes_setkey_enc(&ctx, key, key_bits)
                                  : mbedtls_aes_setkey_dec(&ctx, key, key_bits);
    if (ret == 0) {
        ret = fn(&ctx, dir == Dir::encrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT);
    }
    mbedtls_aes_free(&ctx);
    if (ret != 0) {
        // mbedtls error codes are negative, so the value is negated to print as hex: -0x0020
        // appears as -0x0020 and not as FFFFFFE0.
        PR_ERR("built-in aes failed: -0x%04x", static_cast<unsigned>(-ret));
        return OPRT_COM_ERROR;
    }
    return OPRT_OK;
}

i32 builtin_ecb(const u8 *input, u32 len, u8 *output, const u8 *key, Dir dir)
{
    return with_builtin(key, 128, dir, [&](mbedtls_aes_context *ctx, int mode) {
        // Blocks are independent in ECB, so input and output may be the same buffer. If a block
        // fails, the ones before it have already been written.
        for (u32 off = 0; off < len; off += AES_BLOCK_LEN) {
            const int ret = mbedtls_aes_crypt_ecb(ctx, mode, input + off, output + off);
            if (ret != 0) {
                return ret;
            }
        }
        return 0;
    });
}

i32 builtin_cbc(const u8 *input, u32 len, const u8 *key, unsigned key_bits, u8 *iv, u8 *output, Dir dir)
{
    return with_builtin(key, key_bits, dir, [&](mbedtls_aes_context *ctx, int mode) {
        // mbedtls updates iv as it goes, leaving the last ciphertext block in it. A further call
        // with the same iv buffer continues the chain; a new message needs its iv set again.
        return mbedtls_aes_crypt_cbc(ctx, mode, len, iv, input, output);
    });
}

i32 ecb128(const u8 *input, u32 len, u8 *output, const u8 *key, Dir dir)
{
    if (input == nullptr || output == nullptr || key == nullptr || !blocks_ok(len)) {
        return OPRT_INVALID_PARM;
    }
    // The slot is loaded once into a local, so the pointer tested for null is the one called even
    // if the table is unregistered in between.
    const auto slot = (dir == Dir::encrypt ? s_aes_method.ecb_encrypt : s_aes_method.ecb_decrypt).load();
    if (slot != nullptr) {
        // The slot takes key before output, the reverse of this function's order. The allocating
        // functions pass one buffer as input and output, so a registered slot must work in place.
        return slot_result(slot(input, len, key, output));
    }
    return builtin_ecb(input, len, output, key, dir);
}

i32 cbc(const u8 *input, i32 len, const u8 *key, unsigned key_bits, u8 *iv, u8 *output, Dir dir)
{
    if (input == nullptr || output == nullptr || key == nullptr || iv == nullptr || !blocks_ok(len)) {
        return OPRT_INVALID_PARM;
    }
    const u32 n = static_cast<u32>(len);
    // The slot receives no key size, so only 128-bit keys may be sent to it.
    if (key_bits == 128) {
        const auto slot = (dir == Dir::encrypt ? s_aes_method.cbc_encrypt : s_aes_method.cbc_decrypt).load();
        if (slot != nullptr) {
            return slot_result(slot(input, n, key, iv, output));
        }
    }
    return builtin_cbc(input, n, key, key_bits, iv, output, dir);
}

// Runs len bytes of ECB on a prepared schedule.
i32 prepared_ecb(mbedtls_aes_context *ctx, int mode, const u8 *input, u32 len, u8 *output)
{
    // ctx must have been keyed for the direction that mode names; the callers pair enc with
    // encryption and dec with decryption.
    for (u32 off = 0; off < len; off += AES_BLOCK_LEN) {
        const int ret = mbedtls_aes_crypt_ecb(ctx, mode, input + off, output + off);
        if (ret != 0) {
            PR_ERR("built-in aes failed: -0x%04x", static_cast<unsigned>(-ret));
            return OPRT_COM_ERROR;
        }
    }
    return OPRT_OK;
}

void wipe_bytes(void *p, size_t n)
{
    // Writing through a volatile pointer keeps the compiler from dropping the stores when the
    // memory is not read again.
    volatile u8 *b = static_cast<volatile u8 *>(p);
    while (n-- != 0) {
        *b++ = 0;
    }
}

}  // namespace

namespace vexo {

i32 AesEcbKey::prepare(const u8 *key16)
{
    // The old key goes first, so a failed prepare holds nothing. wipe() reads ready, so the struct
    // must be zeroed or prepared beforehand, and key16 must not point at this struct's own key
    // field, which is cleared before it is read.
    wipe();
    if (key16 == nullptr) {
        return OPRT_COM_ERROR;
    }
    mbedtls_aes_init(&enc);
    mbedtls_aes_init(&dec);
    if (mbedtls_aes_setkey_enc(&enc, key16, 128) != 0 || mbedtls_aes_setkey_dec(&dec, key16, 128) != 0) {
        // ready is still false, so this skips mbedtls_aes_free and clears the half-made schedules
        // by zeroing the whole struct.
        wipe();
        return OPRT_COM_ERROR;
    }
    // The raw bytes are kept beside the schedules because a platform slot takes the key itself and
    // holds() compares against it.
    memcpy(key, key16, sizeof(key));
    ready = true;
    return OPRT_OK;
}

// ready is tested first because the key bytes mean nothing until prepare has succeeded.
bool AesEcbKey::holds(const u8 *key16) const { return ready && key16 != nullptr && memcmp(key, key16, sizeof(key)) == 0; }

i32 AesEcbKey::encrypt(const u8 *input, u32 len, u8 *output) { return run(input, len, output, true); }

i32 AesEcbKey::decrypt(const u8 *input, u32 len, u8 *output) { return run(input, len, output, false); }

i32 AesEcbKey::run(const u8 *input, u32 len, u8 *output, bool encrypting)
{
    if (!ready) {
        return OPRT_COM_ERROR;
    }
    if (input == nullptr || output == nullptr || !blocks_ok(len)) {
        return OPRT_INVALID_PARM;
    }
    // The table is consulted at every call, so a slot registered after prepare takes over from the
    // next call on, and mbedtls resumes once it is unregistered.
    const auto slot = (encrypting ? s_aes_method.ecb_encrypt : s_aes_method.ecb_decrypt).load();
    if (slot != nullptr) {
        return slot_result(slot(input, len, key, output));
    }
    return encrypting ? prepared_ecb(&enc, MBEDTLS_AES_ENCRYPT, input, len, output)
                      : prepared_ecb(&dec, MBEDTLS_AES_DECRYPT, input, len, output);
}

void AesEcbKey::wipe()
{
    // mbedtls_aes_free zeroes a schedule; a zeroed one is also safe to free.
    if (ready) {
        mbedtls_aes_free(&enc);
        mbedtls_aes_free(&dec);
    }
    // This clears ready along with the key, so a second wipe is harmless and encrypt or decrypt
    // fail until the next prepare.
    wipe_bytes(this, sizeof(*this));
}

}  // namespace vexo

extern "C" {

// A null table leaves that half of the registry as it was, while a null slot inside a given table
// clears the slot. Slots are stored one by one, so a call running meanwhile may see new and old
// entries mixed.
VEXO_API i32 aes_method_register(const aes_sw_method_intf_s *sw, const aes_hw_method_intf_s *hw)
{
    if (sw != nullptr) {
        s_aes_method.ecb_encrypt.store(sw->ecb_encrypt);
        s_aes_method.ecb_decrypt.store(sw->ecb_decrypt);
        s_aes_method.cbc_encrypt.store(sw->cbc_encrypt);
        s_aes_method.cbc_decrypt.store(sw->cbc_decrypt);
    }
    if (hw != nullptr) {
        s_aes_hw_method.open.store(hw->open);
        s_aes_hw_method.close.store(hw->close);
        s_aes_hw_method.set_key.store(hw->set_key);
        s_aes_hw_method.reserved_4.store(hw->reserved_4);
        s_aes_hw_method.reserved_5.store(hw->reserved_5);
        s_aes_hw_method.cbc_encrypt.store(hw->cbc_encrypt);
    }
    return OPRT_OK;
}

VEXO_API void aes_method_unregister(void)
{
    static constexpr aes_sw_method_intf_s kEmpty{};
    // Storing the empty table sends AES-128 back to mbedtls; the null second argument leaves the
    // hardware table registered.
    aes_method_register(&kEmpty, nullptr);
}

VEXO_API void aes_method_get_callback_func(aes_hw_method_intf_s *out)
{
    if (out == nullptr) {
        return;
    }
    // The caller gets a copy, so a later registration does not change hooks already fetched.
    out->open = s_aes_hw_method.open.load();
    out->close = s_aes_hw_method.close.load();
    out->set_key = s_aes_hw_method.set_key.load();
    out->reserved_4 = s_aes_hw_method.reserved_4.load();
    out->reserved_5 = s_aes_hw_method.reserved_5.load();
    out->cbc_encrypt = s_aes_hw_method.cbc_encrypt.load();
}

VEXO_API i32 aes128_ecb_encode_raw(const u8 *input, u32 len, u8 *output, const u8 *key)
{
    return ecb128(input, len, output, key, Dir::encrypt);
}

VEXO_API i32 aes128_ecb_decode_raw(const u8 *input, u32 len, u8 *output, const u8 *key)
{
    return ecb128(input, len, output, key, Dir::decrypt);
}

VEXO_API i32 aes128_cbc_encode_raw(const u8 *input, i32 len, const u8 *key, u8 *iv, u8 *output)
{
    return cbc(input, len, key, 128, iv, output, Dir::encrypt);
}

VEXO_API i32 aes128_cbc_decode_raw(const u8 *input, i32 len, const u8 *key, u8 *iv, u8 *output)
{
    return cbc(input, len, key, 128, iv, output, Dir::decrypt);
}

// The key must supply 24 bytes; its length cannot be checked here.
VEXO_API i32 aes192_cbc_encode_raw(const u8 *input, i32 len, const u8 *key, u8 *iv, u8 *output)
{
    return cbc(input, len, key, 192, iv, output, Dir::encrypt);
}

VEXO_API i32 aes192_cbc_decode_raw(const u8 *input, i32 len, const u8 *key, u8 *iv, u8 *output)
{
    return cbc(input, len, key, 192, iv, output, Dir::decrypt);
}

// The key must supply 32 bytes. As in the other raw functions no padding is added, so len must
// already be a positive multiple of 16.
VEXO_API i32 aes256_cbc_encode_raw(const u8 *input, i32 len, const u8 *key, u8 *iv, u8 *output)
{
    return cbc(input, len, key, 256, iv, output, Dir::encrypt);
}

}  // extern "C"
