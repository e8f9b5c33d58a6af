// Functions that drive a platform's hardware AES engine through the table it
// registered. Only the host calls them; each context keeps the table as it
// was at init and is used by one thread at a time.
#include <cstring>

#include "aes_internal.h"

#define VEXO_LOG_MODULE "aes"
#include "uni_log.h"

namespace {

constexpr i32 kKeyBits = 128;

void close_handle(hw_aes_crypt_s *ctx)
{
    if (ctx->hooks.close != nullptr) {
        ctx->hooks.close(ctx->handle);
    }
    ctx->handle = nullptr;
    ctx->ready = 0;
}

}  // namespace

extern "C" {

VEXO_API i32 vexo_hw_aes_crypt_init(hw_aes_crypt_s *ctx, const u8 *key)
{
    if (ctx == nullptr || key == nullptr) {
        return OPRT_INVALID_PARM;
    }
    ctx->ready = 0;
    ctx->handle = nullptr;
    aes_method_get_callback_func(&ctx->hooks);
    // Both slots are checked before opening, so that a missing set-key slot
    // cannot leave an open handle behind.
    if (ctx->hooks.open == nullptr || ctx->hooks.set_key == nullptr) {
        PR_ERR("no hardware aes registered");
        return OPRT_COM_ERROR;
    }
    const hw_aes_cfg_s cfg = {0, 1};
    const i32 opened = ctx->hooks.open(&ctx->handle, &cfg);
    if (opened < 0) {
        PR_ERR("hardware aes open failed: %d", opened);
        ctx->handle = nullptr;
        return OPRT_COM_ERROR;
    }
    const i32 ret = ctx->hooks.set_key(ctx->handle, key, kKeyBits);
    if (ret < 0) {
        PR_ERR("hardware aes set key failed: %d", ret);
        close_handle(ctx);
        return ret;
    }
    ctx->ready = 1;
    return ret;
}

VEXO_API i32 vexo_hw_aes_crypt_uninit(hw_aes_crypt_s *ctx)
{
    if (ctx != nullptr && ctx->ready == 1) {
        close_handle(ctx);
    }
    return OPRT_OK;
}

VEXO_API i32 vexo_hw_aes_update_key(hw_aes_crypt_s *ctx, const u8 *key)
{
    if (ctx == nullptr || key == nullptr) {
        return OPRT_INVALID_PARM;
    }
    if (ctx->ready != 1 || ctx->hooks.set_key == nullptr) {
        return OPRT_COM_ERROR;
    }
    return ctx->hooks.set_key(ctx->handle, key, kKeyBits);
}

VEXO_API i32 vexo_hw_aes_encrypt_cbc(hw_aes_crypt_s *ctx, u8 *iv, i32 unused, const u8 *input, u32 len,
                                     u8 *output, u32 *out_len)
{
    (void)unused;
    if (ctx == nullptr || iv == nullptr || (input == nullptr && len != 0) || output == nullptr ||
        out_len == nullptr || len > UINT32_MAX - AES_BLOCK_LEN) {
        return OPRT_INVALID_PARM;
    }
    if (ctx->ready != 1 || ctx->hooks.cbc_encrypt == nullptr) {
        return OPRT_COM_ERROR;
    }
    const u32 padded = len - len % AES_BLOCK_LEN + AES_BLOCK_LEN;
    if (*out_len < padded) {
        PR_ERR("hardware aes output too short: %u < %u", *out_len, padded);
        return OPRT_COM_ERROR;
    }
    if (len != 0) {
        std::memmove(output, input, len);
    }
    vexo::aes_pkcs7_pad(output, len);
    const i32 ret = ctx->hooks.cbc_encrypt(ctx->handle, iv, kKeyBits, output, padded, output);
    if (ret == 0) {
        *out_len = padded;
    } else {
        PR_ERR("hardware aes encrypt failed: %d", ret);
    }
    return ret;
}

}  // extern "C"
