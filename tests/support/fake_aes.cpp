// Platform AES tables backed by mbedtls directly (not by the library's own
// AES), recording each call. The hardware handle is a heap mbedtls context.
#include "fake_aes.h"

#include <mbedtls/aes.h>

#include <array>
#include <atomic>
#include <cstring>

namespace vexo_test {
namespace {

// The count enumerator sizes both per-slot arrays, so it has to stay last in FakeAesSlot; a slot
// added before it gets its own counter and injected result without further changes.
constexpr size_t kSlots = static_cast<size_t>(FakeAesSlot::count);
std::array<std::atomic<int>, kSlots> g_calls{};
std::array<std::atomic<int>, kSlots> g_fail{};
std::atomic<int> g_open_handles{0};
std::atomic<int> g_last_key_bits{0};
std::atomic<u32> g_cfg_word0{0};
std::atomic<u32> g_cfg_word1{0};

// Counts the call and returns the injected result (0 when none).
int enter(FakeAesSlot slot)
{
    const auto i = static_cast<size_t>(slot);
    // Counted before the injected result is looked at, so a refused call still shows up in
    // fake_aes_calls.
    g_calls[i].fetch_add(1);
    return g_fail[i].load();
}

// Runs the whole buffer through a context that lives only for this call. Each step handles one
// 16-byte block, so len must be a multiple of 16: 32 gives offsets 0 and 16, and 0 only sets the
// key. The first mbedtls error ends the loop and is returned.
i32 ecb(const u8 *in, u32 len, const u8 *key, u8 *out, int mode)
{
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    // Decryption needs its own key schedule in ECB, so the mode chooses the setkey call as well as
    // the direction.
    int ret = mode == MBEDTLS_AES_ENCRYPT ? mbedtls_aes_setkey_enc(&ctx, key, 128)
                                          : mbedtls_aes_setkey_dec(&ctx, key, 128);
    for (u32 off = 0; ret == 0 && off < len; off += 16) {
        ret = mbedtls_aes_crypt_ecb(&ctx, mode, in + off, out + off);
    }
    mbedtls_aes_free(&ctx);
    return ret;
}

i32 cbc(const u8 *in, u32 len, const u8 *key, u8 *iv, u8 *out, int mode)
{
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    int ret = mode == MBEDTLS_AES_ENCRYPT ? mbedtls_aes_setkey_enc(&ctx, key, 128)
                                          : mbedtls_aes_setkey_dec(&ctx, key, 128);
    if (ret == 0) {
        // mbedtls writes the chaining value back into iv, so a caller can continue a stream by
        // passing the same iv to the next call. A length that is not a multiple of 16 is reported
        // as an error.
        ret = mbedtls_aes_crypt_cbc(&ctx, mode, len, iv, in, out);
    }
    mbedtls_aes_free(&ctx);
    return ret;
}

i32 sw_ecb_encrypt(const u8 *in, u32 len, const u8 *key, u8 *out)
{
    const int fail = enter(FakeAesSlot::sw_ecb_encrypt);
    return fail != 0 ? fail : ecb(in, len, key, out, MBEDTLS_AES_ENCRYPT);
}

i32 sw_ecb_decrypt(const u8 *in, u32 len, const u8 *key, u8 *out)
{
    const int fail = enter(FakeAesSlot::sw_ecb_decrypt);
    return fail != 0 ? fail : ecb(in, len, key, out, MBEDTLS_AES_DECRYPT);
}

i32 sw_cbc_encrypt(const u8 *in, u32 len, const u8 *key, u8 *iv, u8 *out)
{
    const int fail = enter(FakeAesSlot::sw_cbc_encrypt);
    return fail != 0 ? fail : cbc(in, len, key, iv, out, MBEDTLS_AES_ENCRYPT);
}

i32 sw_cbc_decrypt(const u8 *in, u32 len, const u8 *key, u8 *iv, u8 *out)
{
    const int fail = enter(FakeAesSlot::sw_cbc_decrypt);
    return fail != 0 ? fail : cbc(in, len, key, iv, out, MBEDTLS_AES_DECRYPT);
}

i32 hw_open(void **handle, const hw_aes_cfg_s *cfg)
{
    const int fail = enter(FakeAesSlot::hw_open);
    // A refused open leaves the handle output and the recorded configuration words as they were.
    if (fail != 0) {
        return fail;
    }
    g_cfg_word0.store(cfg->word0);
    g_cfg_word1.store(cfg->word1);
    // The handle owns this heap context until hw_close frees it; each successful open needs
    // exactly one close.
    auto *ctx = new mbedtls_aes_context;
    mbedtls_aes_init(ctx);
    *handle = ctx;
    g_open_handles.fetch_add(1);
    return 0;
}

i32 hw_close(void *handle)
{
    enter(FakeAesSlot::hw_close);
    auto *ctx = static_cast<mbedtls_aes_context *>(handle);
    mbedtls_aes_free(ctx);
    delete ctx;
    g_open_handles.fetch_sub(1);
    return 0;
}

i32 hw_set_key(void *handle, const u8 *key, i32 key_bits)
{
    const int fail = enter(FakeAesSlot::hw_set_key);
    // Stored before the failure check, so a test can see the requested key size even when the call
    // was refused.
    g_last_key_bits.store(key_bits);
    if (fail != 0) {
        return fail;
    }
    // Only an encryption schedule is set up, which is what hw_cbc_encrypt needs from the same
    // handle.
    return mbedtls_aes_setkey_enc(static_cast<mbedtls_aes_context *>(handle), key,
                                  static_cast<unsigned>(key_bits));
}

i32 hw_cbc_encrypt(void *handle, u8 *iv, i32 key_bits, const u8 *in, u32 len, u8 *out)
{
    // Needs a prior successful hw_set_key on this handle. The key_bits argument is recorded but
    // does not select the cipher strength; the schedule already in the context does.
    const int fail = enter(FakeAesSlot::hw_cbc_encrypt);
    g_last_key_bits.store(key_bits);
    if (fail != 0) {
        return fail;
    }
    return mbedtls_aes_crypt_cbc(static_cast<mbedtls_aes_context *>(handle), MBEDTLS_AES_ENCRYPT, len, iv, in,
                                 out);
}

const aes_sw_method_intf_s kSwTable = {sw_ecb_encrypt, sw_ecb_decrypt, sw_cbc_encrypt, sw_cbc_decrypt};
// Entries are matched to the struct's fields by position, so the two null slots must keep their
// places before hw_cbc_encrypt.
const aes_hw_method_intf_s kHwTable = {hw_open, hw_close, hw_set_key, nullptr, nullptr, hw_cbc_encrypt};

}  // namespace

const aes_sw_method_intf_s &fake_aes_sw_table()
{
    return kSwTable;
}
const aes_hw_method_intf_s &fake_aes_hw_table()
{
    return kHwTable;
}

int fake_aes_calls(FakeAesSlot slot)
{
    return g_calls[static_cast<size_t>(slot)].load();
}

void fake_aes_fail(FakeAesSlot slot, int result)
{
    g_fail[static_cast<size_t>(slot)].store(result);
}

int fake_aes_open_handles()
{
    return g_open_handles.load();
}

int fake_aes_last_key_bits()
{
    return g_last_key_bits.load();
}

hw_aes_cfg_s fake_aes_last_cfg()
{
    return {g_cfg_word0.load(), g_cfg_word1.load()};
}

void fake_aes_reset()
{
    for (size_t i = 0; i < kSlots; ++i) {
        g_calls[i].store(0);
        g_fail[i].store(0);
    }
    // Only the number is cleared; no context is freed. Close handles before resetting, since
    // closing one afterwards would take the count from 0 to -1.
    g_open_handles.store(0);
    g_last_key_bits.store(0);
    g_cfg_word0.store(0);
    g_cfg_word1.store(0);
}

}  // namespace vexo_test
