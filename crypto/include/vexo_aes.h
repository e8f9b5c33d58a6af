/* AES helpers: raw block functions over a caller's buffer, allocating
 * functions that add PKCS#7 padding, a registry through which the platform
 * may put its own AES-128 behind the raw AES-128 functions, and functions
 * that drive a platform hardware AES engine.
 *
 * Keys are raw bytes (16 for AES-128, 24 for AES-192, 32 for AES-256), IVs
 * 16 bytes. The built-in CBC updates the caller's IV in place: after a call
 * it holds the last cipher block, so a second call with the same IV buffer
 * continues the chain.
 *
 * Results: 0 ok, -2 missing argument or bad length, -3 no memory, -1 a
 * registered platform slot failed (or, for the hardware functions, is
 * missing or the context is not ready). */
#ifndef VEXO_AES_H
#define VEXO_AES_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

#define AES_BLOCK_LEN 16

/* ---- platform tables -------------------------------------------------- */

/* A platform's software AES-128. The length is always a non-zero multiple of
 * 16, input and output may be the same buffer; a negative result is a
 * failure. */
typedef struct {
    i32 (*ecb_encrypt)(const u8 *input, u32 len, const u8 *key, u8 *output);
    i32 (*ecb_decrypt)(const u8 *input, u32 len, const u8 *key, u8 *output);
    i32 (*cbc_encrypt)(const u8 *input, u32 len, const u8 *key, u8 *iv, u8 *output);
    i32 (*cbc_decrypt)(const u8 *input, u32 len, const u8 *key, u8 *iv, u8 *output);
} aes_sw_method_intf_s;

/* The record handed to the hardware open slot; its two words are the
 * platform's to interpret (the library passes 0, then 1). */
typedef struct {
    u32 word0;
    u32 word1;
} hw_aes_cfg_s;

/* A platform's hardware AES engine. The library never calls the two
 * reserved slots; they belong to the platform. */
typedef struct {
    i32 (*open)(void **handle, const hw_aes_cfg_s *cfg);       /* negative on failure */
    i32 (*close)(void *handle);                                /* result not examined */
    i32 (*set_key)(void *handle, const u8 *key, i32 key_bits); /* negative on failure */
    i32 (*reserved_4)(void *handle, void *arg);
    i32 (*reserved_5)(void *handle, void *arg);
    /* 0 on success */
    i32 (*cbc_encrypt)(void *handle, u8 *iv, i32 key_bits, const u8 *input, u32 len, u8 *output);
} aes_hw_method_intf_s;

/* A hardware-AES context, owned by the caller. */
typedef struct {
    u32 ready;                  /* 1 between a successful init and uninit */
    aes_hw_method_intf_s hooks; /* the hardware table as it was at init */
    void *handle;
} hw_aes_crypt_s;

/* ---- registry --------------------------------------------------------- */

/* Copies each table that is given (either may be NULL); a table not given
 * stays as it was. A slot left NULL in the software table falls back to the
 * built-in AES. Register before encrypting; returns 0. */
VEXO_API i32 aes_method_register(const aes_sw_method_intf_s *sw, const aes_hw_method_intf_s *hw);
/* Empties the software table; the hardware table stays. */
VEXO_API void aes_method_unregister(void);
VEXO_API void aes_method_get_callback_func(aes_hw_method_intf_s *out);

/* ---- raw functions: whole blocks, in place allowed -------------------- */
/* -2 for a missing pointer or a length that is 0, negative or not a multiple
 * of 16. Note the orders: ECB takes the output before the key, CBC the key
 * and IV before the output. AES-128 goes to a registered software slot when
 * there is one; AES-192 and AES-256 always run on the built-in AES. */

VEXO_API i32 aes128_ecb_encode_raw(const u8 *input, u32 len, u8 *output, const u8 *key);
VEXO_API i32 aes128_ecb_decode_raw(const u8 *input, u32 len, u8 *output, const u8 *key);
VEXO_API i32 aes128_cbc_encode_raw(const u8 *input, i32 len, const u8 *key, u8 *iv, u8 *output);
VEXO_API i32 aes128_cbc_decode_raw(const u8 *input, i32 len, const u8 *key, u8 *iv, u8 *output);
VEXO_API i32 aes192_cbc_encode_raw(const u8 *input, i32 len, const u8 *key, u8 *iv, u8 *output);
VEXO_API i32 aes192_cbc_decode_raw(const u8 *input, i32 len, const u8 *key, u8 *iv, u8 *output);
VEXO_API i32 aes256_cbc_encode_raw(const u8 *input, i32 len, const u8 *key, u8 *iv, u8 *output);

/* ---- allocating functions --------------------------------------------- */
/* Encryption returns a new buffer of len + 16 bytes holding the PKCS#7
 * padded cipher text and its length. Decryption returns a new buffer of
 * len + 1 bytes: the plain text with its padding still in place, then a
 * NUL, and sets *out_len to len (also when the decryption then fails).
 * Results 0, -2 (missing pointer, len 0 or negative, too long, or a
 * decryption length that is not a multiple of 16), -3, or the raw failure;
 * *out is NULL on every failure. Release the buffer with aes_free_data. */

VEXO_API i32 aes128_ecb_encode(const u8 *input, i32 len, u8 **out, u32 *out_len, const u8 *key);
VEXO_API i32 aes128_ecb_decode(const u8 *input, i32 len, u8 **out, u32 *out_len, const u8 *key);
VEXO_API i32 aes128_cbc_encode(const u8 *input, i32 len, const u8 *key, u8 *iv, u8 **out, u32 *out_len);
VEXO_API i32 aes128_cbc_decode(const u8 *input, i32 len, const u8 *key, u8 *iv, u8 **out, u32 *out_len);
VEXO_API i32 aes192_cbc_encode(const u8 *input, i32 len, const u8 *key, u8 *iv, u8 **out, u32 *out_len);
VEXO_API i32 aes192_cbc_decode(const u8 *input, i32 len, const u8 *key, u8 *iv, u8 **out, u32 *out_len);

/* ---- padding and buffers ---------------------------------------------- */

/* Appends 16 - len % 16 bytes of that value (a whole block when len is a
 * multiple of 16) and returns the padded length; buf must hold it. -2 for a
 * missing buffer or a negative or too large len. */
VEXO_API i32 aes_pkcs7padding_buffer(u8 *buf, i32 len);
/* The length of a decrypted text without its PKCS#7 padding. -1 for a
 * missing buffer; -2 for a len of 0 or less or padding that is not valid
 * PKCS#7 (last byte 0 or above 16 or len, or pad bytes that differ). */
VEXO_API i32 aes_get_actual_length(const u8 *buf, i32 len);
/* 0, or -2 for a missing buffer. */
VEXO_API i32 aes_free_data(u8 *buf);

/* ---- hardware AES (AES-128) ------------------------------------------- */

/* Copies the registered hardware table into ctx, opens a handle and sets the
 * 128-bit key. Returns the set-key result (ctx ready when it is not
 * negative); -1 when the open or set-key slot is missing or open fails; -2
 * for a missing pointer. A failed set-key closes the handle again. */
VEXO_API i32 vexo_hw_aes_crypt_init(hw_aes_crypt_s *ctx, const u8 *key);
/* Closes the handle of a ready context and marks it not ready; returns 0. */
VEXO_API i32 vexo_hw_aes_crypt_uninit(hw_aes_crypt_s *ctx);
/* The set-key result; -1 when the slot is missing or ctx is not ready. */
VEXO_API i32 vexo_hw_aes_update_key(hw_aes_crypt_s *ctx, const u8 *key);
/* PKCS#7-pads input into output and CBC-encrypts it there. *out_len holds the
 * capacity of output on entry, the padded length (len - len % 16 + 16) after
 * success. Returns 0, the slot's failure, -1 (slot missing, context not
 * ready, output too short) or -2 (missing pointer, len too large). The
 * unused argument is kept for the callers' sake. */
VEXO_API i32 vexo_hw_aes_encrypt_cbc(hw_aes_crypt_s *ctx, u8 *iv, i32 unused, const u8 *input, u32 len,
                                     u8 *output, u32 *out_len);

VEXO_EXTERN_C_END

#endif
