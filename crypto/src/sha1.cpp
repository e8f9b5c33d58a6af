// SHA-1 of FIPS 180-4 and HMAC-SHA1 of RFC 2104, offered to the host. The
// pending block is kept as bytes in the context and read as big-endian words
// when it is compressed, so the result does not depend on the host's byte
// order. Blocks are compressed with the TLS library's block function.
#include <mbedtls/platform_util.h>
#include <mbedtls/sha1.h>

#include "hash_common.h"
#include "vexo_sha1.h"

namespace
{

using vexo::absorb_blocks;
using vexo::finish_blocks;
using vexo::put_be32;

using LentSha1State = vexo::LentState<mbedtls_sha1_context, 5>;

constexpr u32 kBlock = 64;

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
    // The two halves form one 64-bit count of message bits, not bytes.
    ctx->count_lo = ctx->count_hi = 0;
    ctx->local = 0;
    return ctx;
}

VEXO_API void apr_sha1_update_binary(sha1_ctx_s *ctx, const void *data, u32 len)
{
    // An empty update leaves the context untouched, so HMAC_SHA1 can pass a NULL message of length
    // 0 straight through.
    if (ctx == nullptr || data == nullptr || len == 0) {
        return;
    }
    // Widening len before the multiplication keeps the carry: with count_lo 0xFFFFFFF8 and
    // count_hi 0, two more bytes give 0x100000008, stored as low 8 and high 1.
    const u64 bits = ((static_cast<u64>(ctx->count_hi) << 32) | ctx->count_lo) + static_cast<u64>(len) * 8U;
    ctx->count_lo = static_cast<u32>(bits);
    ctx->count_hi = static_cast<u32>(bits >> 32);
    // local holds the number of bytes waiting in the block buffer; the modulo keeps the write
    // position within 0 to 63.
    const u32 pending = static_cast<u32>(ctx->local) % kBlock;
    LentSha1State compress(ctx->digest, mbedtls_internal_sha1_process);
    ctx->local = static_cast<i32>(absorb_blocks(pending_bytes(ctx), pending, static_cast<const u8 *>(data),
                                                len, [&compress](const u8 *block) { compress(block); }));
}

VEXO_API void apr_sha1_update(sha1_ctx_s *ctx, const void *data, u32 len)
{
    apr_sha1_update_binary(ctx, data, len);
}

// Ends the message and writes 20 bytes. The bit count and chaining words are not reset here, so
// the context needs apr_sha1_init before it hashes another message.
VEXO_API void apr_sha1_final(u8 digest[SHA1_DIGESTSIZE], sha1_ctx_s *ctx)
{
    if (ctx == nullptr || digest == nullptr) {
        return;
    }
    // The length is taken from the counters before padding, because it must cover the message
    // bytes only.
    u8 length[8];
    put_be32(length, ctx->count_hi);
    put_be32(length + 4, ctx->count_lo);
    {
        LentSha1State compress(ctx->digest, mbedtls_internal_sha1_process);
        finish_blocks(pending_bytes(ctx), static_cast<u32>(ctx->local) % kBlock, length,
                      [&compress](const u8 *block) { compress(block); });
    }
    ctx->local = 0;
    for (int i = 0; i < 5; ++i) {
        // Each word goes out high byte first, so 0x67452301 would be written as 67 45 23 01.
        put_be32(digest + 4 * i, ctx->digest[i]);
    }
}

VEXO_API void HMAC_SHA1(u8 mac[SHA1_DIGESTSIZE], const u8 *key, i32 key_len, const u8 *msg, i32 msg_len)
{
    // A NULL key or message is accepted with length 0. On refusal mac is left unwritten, and the
    // void return gives the caller no sign of it.
    if (mac == nullptr || key_len < 0 || msg_len < 0 || (key == nullptr && key_len != 0) ||
        (msg == nullptr && msg_len != 0)) {
        return;
    }
    sha1_ctx_s ctx;
    u8 key_digest[SHA1_DIGESTSIZE];
    // Only keys above 64 bytes are hashed, to 20 bytes; a key of exactly 64 fills the block as it
    // is.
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
        // Short keys are padded with zeros: a key byte 0x0B gives 0x3D in ipad and 0x57 in opad,
        // and positions past the key hold plain 0x36 and 0x5C.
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
    // mac is first written here, after key and msg have been read for the last time, so it may
    // overlap either of them.
    apr_sha1_final(mac, &ctx);

    // The pads and the hashed key are key material.
    mbedtls_platform_zeroize(ipad, sizeof(ipad));
    mbedtls_platform_zeroize(opad, sizeof(opad));
    mbedtls_platform_zeroize(key_digest, sizeof(key_digest));
    mbedtls_platform_zeroize(&ctx, sizeof(ctx));
}

}  // extern "C"
