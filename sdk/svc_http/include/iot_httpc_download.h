/* Downloads over the one-call HTTP interface. httpc_get_file_v10 fetches a
 * file of known length in byte ranges, resumes a broken transfer where it
 * stopped, streams it through a work buffer of the caller's size into a
 * data callback and computes a check value over what the callback
 * consumed: HMAC-SHA256, under the caller's key, of the upper-case hex
 * SHA-256 of those bytes. httpc_get_pic fetches a small file (at most
 * 102400 bytes) in one GET and hands it whole to a callback. Both block
 * their caller for the whole download, pauses between tries included (the
 * setting "http.download_retry_ms"). */
#ifndef IOT_HTTPC_DOWNLOAD_H
#define IOT_HTTPC_DOWNLOAD_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

#define HTTPC_READ_FAILED (-15)
#define HTTPC_CONTENT_NOT_ENOUGH (-4363)
#define HTTPC_PIC_MAX 102400

/* Gets the buffered bytes, which start at byte offset of the file, consumes
 * from the start and sets *remain to the bytes at the end it did not take
 * (they come again, followed by new ones). Non-zero stops the download. */
typedef i32 (*httpc_getfile_data_cb)(void *ctx, u32 total_len, u32 offset, u8 *buf, u32 len, u32 *remain);

/* Receives the whole picture once. */
typedef i32 (*httpc_getpic_data_cb)(void *ctx, u8 *data, u32 len);

/* 0 with check[32] written; -2 missing argument; -3 no memory; -1 a
 * chunked answer; -15 a read failed; -4363 an answer shorter than its
 * length; -2050 to -2063 from the one-call layer (-2063 also when the
 * server stops serving ranges after bytes were delivered); or the data
 * callback's result; -100 to -999 the server answered with that HTTP status
 * other than 2xx (-403, -404, ...), whose body never reaches the callback.
 * Up to 8 tries; a 4xx answer ends them. */
VEXO_API i32 httpc_get_file_v10(const char *url, u32 buf_size, httpc_getfile_data_cb cb, void *ctx,
                                u32 total_len, const u8 *hmac_key, u32 key_len, u8 check[32]);

/* 0; -2 no URL; -3 no memory; the callback's result; -4363 when the
 * picture did not arrive whole (also when it is larger than 102400 bytes);
 * the negated HTTP status of an answer other than 2xx, as above. Up to 2
 * tries; a 4xx answer ends them. */
VEXO_API i32 httpc_get_pic(const char *url, httpc_getpic_data_cb cb, void *ctx);

VEXO_EXTERN_C_END

#endif
