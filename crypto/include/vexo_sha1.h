/* SHA-1 (FIPS 180-4) over a caller-allocated context, and HMAC-SHA1
 * (RFC 2104). Allocate nothing; one context per thread at a time.
 * SHA-256 and HMAC-SHA256 are taken from mbedtls directly. */
#ifndef VEXO_SHA1_H
#define VEXO_SHA1_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

#define SHA1_DIGESTSIZE 20

typedef struct {
    u32 digest[5]; /* chaining words H0 to H4 */
    u32 count_lo;  /* message bits so far, low word */
    u32 count_hi;  /* message bits so far, high word */
    u32 data[16];  /* pending block */
    i32 local;     /* pending bytes in data, 0 to 63 */
} sha1_ctx_s;

/* Returns ctx. */
VEXO_API sha1_ctx_s *apr_sha1_init(sha1_ctx_s *ctx);
VEXO_API void apr_sha1_update_binary(sha1_ctx_s *ctx, const void *data, u32 len);
/* The same as apr_sha1_update_binary. */
VEXO_API void apr_sha1_update(sha1_ctx_s *ctx, const void *data, u32 len);
/* Note the order: digest first, context second. */
VEXO_API void apr_sha1_final(u8 digest[SHA1_DIGESTSIZE], sha1_ctx_s *ctx);

/* MAC = HMAC-SHA1(key, msg). Either length may be 0 (its pointer may then
 * be NULL); a negative length or a missing pointer leaves mac untouched. */
VEXO_API void HMAC_SHA1(u8 mac[SHA1_DIGESTSIZE], const u8 *key, i32 key_len, const u8 *msg, i32 msg_len);

VEXO_EXTERN_C_END

#endif
