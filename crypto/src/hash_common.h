// Helpers shared by the hash functions: the 64-byte block buffering (the
// fixed-endian loads and stores are those of byte_order.h).
#pragma once

#include <mbedtls/platform_util.h>

#include <cstring>

#include "byte_order.h"
#include "vexo_types.h"

namespace vexo
{

// The buffering shared by the 64-byte-block hashes: completes the pending
// block, compresses every full block straight from the input and keeps the
// rest pending. Returns the new pending byte count.
template <typename Compress>
u32 absorb_blocks(u8 *block, u32 pending, const u8 *in, u32 len, Compress compress)
{
    if (pending != 0) {
        const u32 take = len < 64 - pending ? len : 64 - pending;
        std::memcpy(block + pending, in, take);
        in += take;
        len -= take;
        pending += take;
        if (pending < 64) {
            return pending;
        }
        compress(block);
    }
    for (; len >= 64; in += 64, len -= 64) {
        compress(in);
    }
    if (len != 0) {
        std::memcpy(block, in, len);
    }
    return len;
}

// The caller's chaining words lent to one of the TLS library's contexts
// for the life of this object, so that blocks are compressed with the
// library's block function (its unrolled compression) while the caller's
// context keeps its own layout.
template <typename LibCtx, size_t N>
class LentState
{
   public:
    using Process = int (*)(LibCtx *, const unsigned char *);

    LentState(u32 (&state)[N], Process process) : state_(state), process_(process)
    {
        static_assert(sizeof(lib_.state) == sizeof(state), "chaining words differ");
        std::memcpy(lib_.state, state_, sizeof(state));
    }
    ~LentState()
    {
        std::memcpy(state_, lib_.state, sizeof(state_));
        // The chaining words of a keyed hash are key material.
        mbedtls_platform_zeroize(lib_.state, sizeof(lib_.state));
    }
    LentState(const LentState &) = delete;
    LentState &operator=(const LentState &) = delete;

    void operator()(const u8 *block) { process_(&lib_, block); }

   private:
    u32 (&state_)[N];
    Process process_;
    LibCtx lib_;
};

// The last block(s) of a Merkle-Damgard hash: byte 0x80, zeros up to 56
// bytes modulo 64 (one more block when fewer than 8 bytes remain) and the
// 8-byte message length, written into the pending block in place.
template <typename Compress>
void finish_blocks(u8 *block, u32 pending, const u8 length[8], Compress compress)
{
    block[pending++] = 0x80;
    if (pending > 56) {
        std::memset(block + pending, 0, 64 - pending);
        compress(block);
        pending = 0;
    }
    std::memset(block + pending, 0, 56 - pending);
    std::memcpy(block + 56, length, 8);
    compress(block);
}

}  // namespace vexo
