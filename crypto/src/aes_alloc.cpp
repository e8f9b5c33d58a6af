// The allocating AES functions, which pad (encryption) or keep the padding
// (decryption) and hand out one Malloc'd buffer, and the padding helpers.
#include <climits>
#include <cstring>

#include "aes_internal.h"
#include "mem_pool.h"

#define VEXO_LOG_MODULE "aes"
#include "uni_log.h"

namespace {

// Longest input whose padded form still fits an i32 length.
constexpr i32 kMaxPlainLen = INT32_MAX - AES_BLOCK_LEN;

// crypt(buffer, length) encrypts or decrypts the buffer in place.
template <typename Crypt>
i32 encrypt_padded(const u8 *input, i32 len, u8 **out, u32 *out_len, Crypt crypt)
{
    // Both out pointers are checked before anything is written, and *out is cleared next, so a
    // call refused or failing after that leaves the caller with a null pointer.
    if (out == nullptr || out_len == nullptr) {
        return OPRT_INVALID_PARM;
    }
    *out = nullptr;
    // An empty input is refused here, although the padding helper itself could turn it into one
    // full block.
    if (input == nullptr || len <= 0 || len > kMaxPlainLen) {
        return OPRT_INVALID_PARM;
    }
    // The padding adds 1 to 16 bytes, so one spare block is always enough: 20 bytes become 32,
    // while 32 bytes, already a whole number of blocks, become 48.
    u8 *buf = static_cast<u8 *>(Malloc(static_cast<u32>(len) + AES_BLOCK_LEN));
    if (buf == nullptr) {
        PR_ERR("no memory for %d bytes", len + AES_BLOCK_LEN);
        return OPRT_MALLOC_FAILED;
    }
    std::memcpy(buf, input, static_cast<u32>(len));
    const u32 padded = vexo::aes_pkcs7_pad(buf, static_cast<u32>(len));
    const i32 ret = crypt(buf, static_cast<i32>(padded));
    if (ret != OPRT_OK) {
        Free(buf);
        return ret;
    }
    *out_len = padded;
    *out = buf;
    return OPRT_OK;
}

// The padding stays in the result and is counted in *out_len; the caller finds the plaintext
// length with aes_get_actual_length.
template <typename Crypt>
i32 decrypt_copy(const u8 *input, i32 len, u8 **out, u32 *out_len, Crypt crypt)
{
    if (out == nullptr || out_len == nullptr) {
        return OPRT_INVALID_PARM;
    }
    *out = nullptr;
    if (input == nullptr || len <= 0) {
        return OPRT_INVALID_PARM;
    }
    *out_len = static_cast<u32>(len);
    // *out_len already holds len at this point, so a failure from here on shows in the return
    // value and in the null *out, not in the length.
    if (len % AES_BLOCK_LEN != 0) {
        return OPRT_INVALID_PARM;
    }
    // The extra byte holds a NUL that *out_len does not count. It sits after the padding, not
    // directly after the plaintext.
    u8 *buf = static_cast<u8 *>(Malloc(static_cast<u32>(len) + 1));
    if (buf == nullptr) {
        PR_ERR("no memory for %d bytes", len + 1);
        return OPRT_MALLOC_FAILED;
    }
    std::memcpy(buf, input, static_cast<u32>(len));
    buf[len] = '\0';
    const i32 ret = crypt(buf, len);
    if (ret != OPRT_OK) {
        Free(buf);
        return ret;
    }
    *out = buf;
    return OPRT_OK;
}

using CbcRaw = i32 (*)(const u8 *input, i32 len, const u8 *key, u8 *iv, u8 *output);

// The in-place step of the allocating CBC functions.
auto cbc_in_place(CbcRaw raw, const u8 *key, u8 *iv)
{
    // The lambda keeps the key and iv pointers, not copies, so both must outlive the crypt step.
    // The caller's own iv is what the raw function works on.
    return [raw, key, iv](u8 *buf, i32 n) { return raw(buf, n, key, iv, buf); };
}

}  // namespace

extern "C" {

VEXO_API i32 aes128_ecb_encode(const u8 *input, i32 len, u8 **out, u32 *out_len, const u8 *key)
{
    // A null key is caught only by the raw function, after the allocation; encrypt_padded then
    // frees the buffer and passes the error on.
    return encrypt_padded(input, len, out, out_len, [key](u8 *buf, i32 n) {
        return aes128_ecb_encode_raw(buf, static_cast<u32>(n), buf, key);
    });
}

VEXO_API i32 aes128_ecb_decode(const u8 *input, i32 len, u8 **out, u32 *out_len, const u8 *key)
{
    return decrypt_copy(input, len, out, out_len, [key](u8 *buf, i32 n) {
        return aes128_ecb_decode_raw(buf, static_cast<u32>(n), buf, key);
    });
}

VEXO_API i32 aes128_cbc_encode(const u8 *input, i32 len, const u8 *key, u8 *iv, u8 **out, u32 *out_len)
{
    return encrypt_padded(input, len, out, out_len, cbc_in_place(aes128_cbc_encode_raw, key, iv));
}

VEXO_API i32 aes128_cbc_decode(const u8 *input, i32 len, const u8 *key, u8 *iv, u8 **out, u32 *out_len)
{
    return decrypt_copy(input, len, out, out_len, cbc_in_place(aes128_cbc_decode_raw, key, iv));
}

VEXO_API i32 aes192_cbc_encode(const u8 *input, i32 len, const u8 *key, u8 *iv, u8 **out, u32 *out_len)
{
    return encrypt_padded(input, len, out, out_len, cbc_in_place(aes192_cbc_encode_raw, key, iv));
}

VEXO_API i32 aes192_cbc_decode(const u8 *input, i32 len, const u8 *key, u8 *iv, u8 **out, u32 *out_len)
{
    return decrypt_copy(input, len, out, out_len, cbc_in_place(aes192_cbc_decode_raw, key, iv));
}

VEXO_API i32 aes_pkcs7padding_buffer(u8 *buf, i32 len)
{
    // Unlike the allocating functions this accepts len 0, which writes 16 bytes of value 16. The
    // caller's buffer needs room for up to len + 16 bytes.
    if (buf == nullptr || len < 0 || len > kMaxPlainLen) {
        return OPRT_INVALID_PARM;
    }
    return static_cast<i32>(vexo::aes_pkcs7_pad(buf, static_cast<u32>(len)));
}

VEXO_API i32 aes_get_actual_length(const u8 *buf, i32 len)
{
    if (buf == nullptr) {
        return OPRT_COM_ERROR;
    }
    if (len <= 0) {
        return OPRT_INVALID_PARM;
    }
    const u8 pad = buf[len - 1];
    // The test against len keeps the start index below from going negative, as with len 5 and a
    // last byte of 9.
    if (pad == 0 || pad > AES_BLOCK_LEN || pad > len) {
        return OPRT_INVALID_PARM;
    }
    // Differences are gathered over the whole padding before the verdict. A 16-byte buffer ending
    // in 3, 3, 3 gives 13; one ending in 2, 3, 3 leaves diff at 1 and is refused. A block made
    // only of 16s gives length 0.
    u8 diff = 0;
    for (i32 i = len - pad; i < len; ++i) {
        diff |= static_cast<u8>(buf[i] ^ pad);
    }
    return diff == 0 ? len - pad : OPRT_INVALID_PARM;
}

VEXO_API i32 aes_free_data(u8 *buf)
{
    if (buf == nullptr) {
        return OPRT_INVALID_PARM;
    }
    Free(buf);
    return OPRT_OK;
}

}  // extern "C"
