/* MD5 (RFC 1321) over a caller-allocated context: init, any number of
 * updates, final. Allocates nothing; one context per thread at a time. */
#ifndef VEXO_MD5_H
#define VEXO_MD5_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

typedef struct {
    u32 count[2];  /* message bits so far, low word first */
    u32 state[4];  /* chaining words A, B, C, D */
    u8 buffer[64]; /* pending partial block */
} uni_md5_ctx_s;

/* Returns ctx. */
VEXO_API uni_md5_ctx_s *uni_md5_init(uni_md5_ctx_s *ctx);
VEXO_API void uni_md5_update(uni_md5_ctx_s *ctx, const void *data, u32 len);
/* Writes the 16-byte digest. The context is left as it is: call
 * uni_md5_init before using it again. */
VEXO_API void uni_md5_final(uni_md5_ctx_s *ctx, u8 digest[16]);

VEXO_EXTERN_C_END

#endif
