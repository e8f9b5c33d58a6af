/* IR code codec: a compact text form of remote-control pulse trains.
 *
 * A head text carries the encode mode, the carrier frequency / 10 and a small
 * table of distinct durations (time codes); a key text spells one command
 * with that table: a send count, then time symbols and bit runs. Host API
 * except for the decoder, which the IR control service uses.
 *
 * Durations carry no unit here; the IR control service interprets them. */
#ifndef VEXO_IR_CODEC_H
#define VEXO_IR_CODEC_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* Number of time codes a key can name (the symbol alphabet's length). */
#define VEXO_IR_TIMECODE_MAX 33

/* Decodes key with head into out (room for n durations; at most n - 1 are
 * written). Stores the send count and the head's frequency / 10. Returns the
 * number of durations written; 0 for a NULL text, an empty key, a key that
 * needs n or more durations, or a key that ends inside its send count, a
 * bit count or a byte. A head shorter than its fields reads them as 0. */
VEXO_API u16 vexo_ir_decode(const char *head, const char *key, u16 *out, u16 n,
                            u8 *send_count, u16 *freq_div10);

/* Encodes count durations into a NUL-terminated key text in out (size bytes)
 * using head's mode and time codes. 1 on success; 0 when an argument is 0 or
 * NULL, or when the key (with its NUL) does not fit in size: then out holds
 * an empty text and nothing is written past size. */
VEXO_API u8 vexo_ir_encode(u8 send_count, const u16 *durations, u16 count, const char *head,
                           u16 head_len, char *out, u16 out_size);

/* One entry of the time-code table: the duration and its occurrence count,
 * both high byte first. A free entry has every byte 0xFF. */
typedef struct {
    u8 time[2];
    u8 count[4];
} ir_timecode_s;

/* Entries in use come first, ordered by count (highest first), equal counts
 * by duration (smallest first). Durations beyond the 33rd distinct one are not
 * recorded. Not locked: one host thread collects at a time. */
VEXO_API extern ir_timecode_s ir_timecode[VEXO_IR_TIMECODE_MAX];
VEXO_API extern u8 ir_time_count;

/* Adds the durations to the table and orders it; 1, or 0 for NULL/count 0. */
VEXO_API u8 vexo_ir_get_irtime(const u16 *durations, u16 count);
/* Frees every entry. */
VEXO_API void vexo_ir_clear_irtime(void);

VEXO_EXTERN_C_END

#endif
