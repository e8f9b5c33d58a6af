/* Base64 of RFC 4648 (standard alphabet, "=" padding). */
#ifndef VEXO_BASE64_H
#define VEXO_BASE64_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* "A".."Z", "a".."z", "0".."9", "+", "/". */
VEXO_API extern const char *const base64char;

/* Writes the text and a NUL to out, which must hold 4 * ceil(len / 3) + 1
 * bytes, and returns out. A negative len or a missing pointer (src may be
 * NULL when len is 0) writes nothing but an empty text and returns NULL.
 * It may encode in place: src may lie anywhere in out at or after
 * out + 4 * ceil(len / 3) - len (each group is read before its characters
 * are written). */
VEXO_API char *vexo_base64_encode(const u8 *src, char *out, i32 len);

/* Decodes a NUL-terminated text into out, which must hold 3 bytes for each
 * started group of four characters, and returns the number of bytes
 * written. Characters outside the alphabet count as 63 (the value of "/");
 * "=" in the third or fourth place ends the text. A last group cut short
 * by the NUL is decoded as if padded with "=" (one character alone yields
 * nothing). Returns 0 for a missing pointer. */
VEXO_API i32 vexo_base64_decode(const char *text, u8 *out);

VEXO_EXTERN_C_END

#endif
