// MD5 of RFC 1321 over the caller's context, compressing with the TLS
// library's block function. Cloud request and payload signatures depend on
// it, so it follows the RFC to the letter.
#include <mbedtls/md5.h>

#include "hash_common.h"
#include "vexo_md5.h"

namespace
{

using vexo::absorb_blocks;
using vexo::finish_blocks;
using vexo::put_le32;

using LentMd5State = vexo::LentState<mbedtls_md5_context, 4>;

}  // namespace

extern "C" {

VEXO_API uni_md5_ctx_s *uni_md5_init(uni_md5_ctx_s *ctx)
{
    if (ctx == nullptr) {
        return nullptr;
    }
    // The buffer needs no clearing: a zero count means no pending bytes, and bytes are written
    // there before they are read.
    ctx->count[0] = ctx->count[1] = 0;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xEFCDAB89;
    ctx->state[2] = 0x98BADCFE;
    ctx->state[3] = 0x10325476;
    return ctx;
}

VEXO_API void uni_md5_update(uni_md5_ctx_s *ctx, const void *data, u32 len)
{
    if (ctx == nullptr || data == nullptr || len == 0) {
        return;
    }
    const u8 *in = static_cast<const u8 *>(data);
    // This is taken before the count moves on. The count is in bits, so after 100 bytes it is 800,
    // and 800 / 8 modulo 64 gives 36 pending bytes.
    const u32 pending = (ctx->count[0] >> 3) & 0x3F;
    // The 64-bit sum carries into the high word: 0xFFFFFFF8 bits plus 2 bytes gives low word 8 and
    // high word 1.
    const u64 bits = ((static_cast<u64>(ctx->count[1]) << 32) | ctx->count[0]) + static_cast<u64>(len) * 8U;
    ctx->count[0] = static_cast<u32>(bits);
    ctx->count[1] = static_cast<u32>(bits >> 32);

    LentMd5State compress(ctx->state, mbedtls_internal_md5_process);
    absorb_blocks(ctx->buffer, pending, in, len, [&compress](const u8 *block) { compress(block); });
}

VEXO_API void uni_md5_final(uni_md5_ctx_s *ctx, u8 digest[16])
{
    if (ctx == nullptr || digest == nullptr) {
        return;
    }
    u8 length[8];
    // The length is taken from the count before padding, which finish_blocks does not add to it.
    put_le32(length, ctx->count[0]);
    put_le32(length + 4, ctx->count[1]);
    {
        // The inner scope matters: the destructor copies the chaining words back to ctx->state,
        // which the digest loop then reads.
        LentMd5State compress(ctx->state, mbedtls_internal_md5_process);
        finish_blocks(ctx->buffer, (ctx->count[0] >> 3) & 0x3F, length,
                      [&compress](const u8 *block) { compress(block); });
    }
    for (int i = 0; i < 4; ++i) {
        put_le32(digest + 4 * i, ctx->state[i]);
    }
}

}  // extern "C"
