/* Small functions that many components share: strings and hex, version and
 * MAC texts, a byte sort, random numbers and hex strings, and
 * reference-counted buffers; and the start-up of the base utilities. */
#ifndef UNI_BASE_H
#define UNI_BASE_H

#include "uni_dns_cache.h"
#include "vexo_os_intf.h"
#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* Brings up the log manager (level 4, 1024-byte lines to the platform
 * output), the DNS cache with the two hooks (either may be NULL), the memory
 * pools and the clock, in this order. 0 when done, also on every later call;
 * otherwise the failing step's status. A start-up that failed may be run
 * again: the steps that succeeded are not repeated. */
VEXO_API i32 vexo_base_utilities_init(dns_query_cb query, dns_save_cb save);

/* Compares at least one and at most n characters with A-Z folded to a-z; 0
 * when equal (also when both texts end together before n). */
VEXO_API i32 vexo_strncasecmp(const char *a, const char *b, u32 n);
/* -1, 0 or 1 by the first differing byte, compared as unsigned. */
VEXO_API i32 uni_strcmp(const char *a, const char *b);
/* The value of a hex digit; 0 for any other character. */
VEXO_API u8 asc2hex(char c);
/* length / 2 bytes from pairs of hex digits, high digit first; 0. */
VEXO_API i32 ascs2hex(u8 *out, const char *hex, i32 length);
/* 2 x length upper-case hex digits and a NUL. */
VEXO_API void hex2str(char *out, const u8 *bytes, i32 length);
/* Index of the last c at or before index strlen - skip - 1; -1 for a NULL
 * text or a skip outside 0 to strlen - 1, -2 when there is none. */
VEXO_API i32 str_revr_find_ch(const char *text, i32 skip, char c);
/* Sorts n bytes in place: descending for order 0, ascending otherwise; 0. */
VEXO_API i32 byte_sort(u8 order, u8 *buffer, i32 n);
/* A Malloc copy of text; NULL for NULL or no memory. */
VEXO_API char *mm_strdup(const char *text);
/* 1 for 1 to 10 characters of 1 to 3 groups of 1 to 8 digits joined by
 * single dots (1.0.0, 40.00, 12345678), else 0. */
VEXO_API i32 is_valid_version(const char *text);
/* 12 hex digits, or 6 pairs with any separator between them; 0, or -1 for
 * another length. Non-digits count as 0. */
VEXO_API i32 string2mac(const char *text, u8 mac[6]);

/* Four random bytes from the platform's random source. */
VEXO_API u32 uni_random(void);
/* length random characters of 0-9a-f; no NUL is added. 0, -2 for NULL. */
VEXO_API i32 uni_random_string(char *buffer, i32 length);

/* A reference-counted buffer. With copy 1 the data lies behind the header in
 * the same block; with copy 0 data is the caller's block, which the buffer
 * frees at the end. */
typedef struct {
    mutex_handle mutex;
    u32 copy;
    u32 ref_cnt;
    u32 len;
    void *data;
} rfc_data_s;

/* count is the number of holders that will each call put_rfc_data. NULL for
 * NULL data, length 0, no memory or no lock. */
VEXO_API rfc_data_s *cr_rfc_data(void *data, u32 length, i32 copy, u32 count);
VEXO_API void get_rfc_data(rfc_data_s *rfc);
/* Drops one reference; the last one frees the buffer. */
VEXO_API void put_rfc_data(rfc_data_s *rfc);
/* Frees the buffer whatever its count. */
VEXO_API void del_rfc_data(rfc_data_s *rfc);

VEXO_EXTERN_C_END

#endif
