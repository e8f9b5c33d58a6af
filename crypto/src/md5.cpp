// MD5 of RFC 1321, compressing in the caller's context. Cloud request and
// payload signatures depend on it, so it follows the RFC to the letter.
#include "hash_common.h"
#include "vexo_md5.h"

namespace {

using vexo::absorb_blocks;
using vexo::get_le32;
using vexo::rotl32;
using vexo::put_le32;

// floor(abs(sin(i + 1)) * 2^32), as listed in the RFC.
constexpr u32 kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Left rotations per round, four per round repeated over its sixteen steps.
constexpr unsigned kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

void md5_compress(u32 state[4], const u8 block[64])
{
    u32 x[16];
    for (int i = 0; i < 16; ++i) {
        x[i] = get_le32(block + 4 * i);
    }
    u32 a = state[0], b = state[1], c = state[2], d = state[3];
    for (int step = 0; step < 64; ++step) {
        const int round = step / 16;
        u32 f;
        int word;
        switch (round) {
            case 0:
                f = (b & c) | (~b & d);
                word = step;
                break;
            case 1:
                f = (b & d) | (c & ~d);
                word = (5 * step + 1) % 16;
                break;
            case 2:
                f = b ^ c ^ d;
                word = (3 * step + 5) % 16;
                break;
            default:
                f = c ^ (b | ~d);
                word = (7 * step) % 16;
                break;
        }
        const u32 rotated = rotl32(a + f + kSine[step] + x[word], kShift[round][step % 4]);
        a = d;
        d = c;
        c = b;
        b = b + rotated;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

extern "C" {

VEXO_API uni_md5_ctx_s *uni_md5_init(uni_md5_ctx_s *ctx)
{
    if (ctx == nullptr) {
        return nullptr;
    }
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
    const u32 pending = (ctx->count[0] >> 3) & 0x3F;
    const u64 bits = ((static_cast<u64>(ctx->count[1]) << 32) | ctx->count[0]) + static_cast<u64>(len) * 8U;
    ctx->count[0] = static_cast<u32>(bits);
    ctx->count[1] = static_cast<u32>(bits >> 32);

    absorb_blocks(ctx->buffer, pending, in, len, [ctx](const u8 *block) { md5_compress(ctx->state, block); });
}

VEXO_API void uni_md5_final(uni_md5_ctx_s *ctx, u8 digest[16])
{
    if (ctx == nullptr || digest == nullptr) {
        return;
    }
    u8 length[8];
    put_le32(length, ctx->count[0]);
    put_le32(length + 4, ctx->count[1]);

    static constexpr u8 kPadding[64] = {0x80};
    const u32 pending = (ctx->count[0] >> 3) & 0x3F;
    uni_md5_update(ctx, kPadding, pending < 56 ? 56 - pending : 120 - pending);
    uni_md5_update(ctx, length, 8);
    for (int i = 0; i < 4; ++i) {
        put_le32(digest + 4 * i, ctx->state[i]);
    }
}

}  // extern "C"
