// SHA-1 of FIPS 180-4 and HMAC-SHA1 of RFC 2104, offered to the host. The
// pending block is kept as bytes in the context and read as big-endian words
// when it is compressed, so the result does not depend on the host's byte
// order.
#include <mbedtls/platform_util.h>

#include "hash_common.h"
#include "vexo_sha1.h"

namespace {

using vexo::absorb_blocks;
using vexo::get_be32;
using vexo::rotl32;
using vexo::put_be32;

constexpr u32 kBlock = 64;

void sha1_compress(u32 h[5], const u8 block[64])
{
    u32 w[80];
    for (int t = 0; t < 16; ++t) {
        w[t] = get_be32(block + 4 * t);
    }
    for (int t = 16; t < 80; ++t) {
        w[t] = rotl32(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    }
    u32 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int t = 0; t < 80; ++t) {
        u32 f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const u32 temp = rotl32(a, 5) + f + e + k + w[t];
        e = d;
        d = c;
        c = rotl32(b, 30);
        b = a;
        a = temp;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

u8 *pending_bytes(sha1_ctx_s *ctx)
{
    return reinterpret_cast<u8 *>(ctx->data);
}

}  // namespace

extern "C" {

VEXO_API sha1_ctx_s *apr_sha1_init(sha1_ctx_s *ctx)
{
    if (ctx == nullptr) {
        return nullptr;
    }
    ctx->digest[0] = 0x67452301;
    ctx->digest[1] = 0xEFCDAB89;
    ctx->digest[2] = 0x98BADCFE;
    ctx->digest[3] = 0x10325476;
    ctx->digest[4] = 0xC3D2E1F0;
    ctx->count_lo = ctx->count_hi = 0;
    ctx->local = 0;
    return ctx;
}

VEXO_API void apr_sha1_update_binary(sha1_ctx_s *ctx, const void *data, u32 len)
{
    if (ctx == nullptr || data == nullptr || len == 0) {
        return;
    }
    const u64 bits = ((static_cast<u64>(ctx->count_hi) << 32) | ctx->count_lo) + static_cast<u64>(len) * 8U;
    ctx->count_lo = static_cast<u32>(bits);
    ctx->count_hi = static_cast<u32>(bits >> 32);
    const u32 pending = static_cast<u32>(ctx->local) % kBlock;
    ctx->local =
        static_cast<i32>(absorb_blocks(pending_bytes(ctx), pending, static_cast<const u8 *>(data), len,
                                       [ctx](const u8 *block) { sha1_compress(ctx->digest, block); }));
}

VEXO_API void apr_sha1_update(sha1_ctx_s *ctx, const void *data, u32 len)
{
    apr_sha1_update_binary(ctx, data, len);
}

VEXO_API void apr_sha1_final(u8 digest[SHA1_DIGESTSIZE], sha1_ctx_s *ctx)
{
    if (ctx == nullptr || digest == nullptr) {
        return;
    }
    u8 length[8];
    put_be32(length, ctx->count_hi);
    put_be32(length + 4, ctx->count_lo);

    static constexpr u8 kPadding[kBlock] = {0x80};
    const u32 pending = static_cast<u32>(ctx->local) % kBlock;
    apr_sha1_update_binary(ctx, kPadding, pending < 56 ? 56 - pending : 120 - pending);
    apr_sha1_update_binary(ctx, length, sizeof(length));
    for (int i = 0; i < 5; ++i) {
        put_be32(digest + 4 * i, ctx->digest[i]);
    }
}

VEXO_API void HMAC_SHA1(u8 mac[SHA1_DIGESTSIZE], const u8 *key, i32 key_len, const u8 *msg, i32 msg_len)
{
    if (mac == nullptr || key_len < 0 || msg_len < 0 || (key == nullptr && key_len != 0) ||
        (msg == nullptr && msg_len != 0)) {
        return;
    }
    sha1_ctx_s ctx;
    u8 key_digest[SHA1_DIGESTSIZE];
    if (static_cast<u32>(key_len) > kBlock) {
        apr_sha1_init(&ctx);
        apr_sha1_update_binary(&ctx, key, static_cast<u32>(key_len));
        apr_sha1_final(key_digest, &ctx);
        key = key_digest;
        key_len = SHA1_DIGESTSIZE;
    }

    u8 ipad[kBlock];
    u8 opad[kBlock];
    for (u32 i = 0; i < kBlock; ++i) {
        const u8 k = i < static_cast<u32>(key_len) ? key[i] : 0;
        ipad[i] = static_cast<u8>(k ^ 0x36);
        opad[i] = static_cast<u8>(k ^ 0x5C);
    }

    u8 inner[SHA1_DIGESTSIZE];
    apr_sha1_init(&ctx);
    apr_sha1_update_binary(&ctx, ipad, kBlock);
    apr_sha1_update_binary(&ctx, msg, static_cast<u32>(msg_len));
    apr_sha1_final(inner, &ctx);

    apr_sha1_init(&ctx);
    apr_sha1_update_binary(&ctx, opad, kBlock);
    apr_sha1_update_binary(&ctx, inner, sizeof(inner));
    apr_sha1_final(mac, &ctx);

    // The pads and the hashed key are key material.
    mbedtls_platform_zeroize(ipad, sizeof(ipad));
    mbedtls_platform_zeroize(opad, sizeof(opad));
    mbedtls_platform_zeroize(key_digest, sizeof(key_digest));
    mbedtls_platform_zeroize(&ctx, sizeof(ctx));
}

}  // extern "C"
