/* The cloud session's replay check and its time-check flag. While the time
 * check is on, every binary-header payload (2.2, 3.2, 3.3) must carry a
 * sequence number greater than the last one accepted from its source. The
 * table remembers the five sources seen most recently for the first time; a
 * sixth new source takes the place of the oldest. Source 0 is never checked.
 * The table has a lock of its own; any thread may call. */
#ifndef MQC_REPLAY_H
#define MQC_REPLAY_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

#define OPRT_MQC_PCMCD_REPLAYED (-5888) /* sequence not above the last one accepted */

#define MQC_PCMCD_SRC_LMT 5 /* sources remembered */

/* Checks and records: 0 accepted (the sequence is now the source's last
 * one), -5888 a replay (nothing recorded). */
VEXO_API i32 mqc_very_pcmcd_mcd(u32 source, u32 sequence);

/* The same verdict without recording anything, for a caller that still has
 * to check the payload before committing it with mqc_very_pcmcd_mcd. */
i32 mqc_pcmcd_check(u32 source, u32 sequence);

/* Empties the table and turns the time check off; makes the table's lock
 * when it does not exist yet. 0, or -1 when no lock can be made. */
i32 mqc_replay_init(void);

/* 1 turns the time-window and replay checks on, 0 off. */
void mqc_set_time_check(u32 on);
u32 mqc_get_time_check(void);

VEXO_EXTERN_C_END

#endif
