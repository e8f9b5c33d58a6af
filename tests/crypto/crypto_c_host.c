/* Includes the crypto headers from strict C99 and computes a known answer of
 * each family through the shared library. */
#include <stdio.h>
#include <string.h>

#include "vexo_aes.h"
#include "vexo_base64.h"
#include "vexo_crc.h"
#include "vexo_md5.h"
#include "vexo_sha1.h"

/* Computes CRC-32, MD5, SHA-1, Base64 and AES-128 ECB answers one after another and stops at the
   first wrong one, with its name on standard error and exit status 1. Digests and cipher blocks
   pass through hex_equals, which prints them as lower-case hex and compares the text, so the
   expected strings must be lower case too. */
static int hex_equals(const u8 *p, size_t n, const char *hex)
{
    /* Needs two characters for each byte and a final NUL: the 20 bytes of SHA-1 take 41 of the 80. */
    char buf[80];
    size_t i;
    for (i = 0; i < n; ++i) {
        sprintf(buf + 2 * i, "%02x", p[i]);
    }
    return strcmp(buf, hex) == 0;
}

int main(void)
{
    static const u8 fips_key[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    static const u8 fips_plain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                      0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    uni_md5_ctx_s md5;
    sha1_ctx_s sha1;
    u8 digest[20];
    u8 block[16];
    char text[16];

    if (hash_crc32i_total("123456789", 9) != 0xCBF43926u) {
        fprintf(stderr, "crc32\n");
        return 1;
    }
    uni_md5_update(uni_md5_init(&md5), "abc", 3);
    uni_md5_final(&md5, digest);
    if (!hex_equals(digest, 16, "900150983cd24fb0d6963f7d28e17f72")) {
        fprintf(stderr, "md5\n");
        return 1;
    }
    /* The init functions return the context, so the call can be nested; the two final functions
       take digest and context in opposite order. */
    apr_sha1_update(apr_sha1_init(&sha1), "abc", 3);
    apr_sha1_final(digest, &sha1);
    if (!hex_equals(digest, SHA1_DIGESTSIZE, "a9993e364706816aba3e25717850c26c9cd0d89d")) {
        fprintf(stderr, "sha1\n");
        return 1;
    }
    if (vexo_base64_encode((const u8 *)"foo", text, 3) != text || strcmp(text, "Zm9v") != 0) {
        fprintf(stderr, "base64\n");
        return 1;
    }
    if (aes128_ecb_encode_raw(fips_plain, 16, block, fips_key) != 0 ||
        !hex_equals(block, 16, "69c4e0d86a7b0430d8cdb78070b4c55a")) {
        fprintf(stderr, "aes\n");
        return 1;
    }
    printf("crypto c host ok\n");
    return 0;
}
