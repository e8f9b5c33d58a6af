/* Sequenced diagnostic logs, as far as their writers need them today: the
 * recorder is not built yet, so an entry is only handed to an observer. */
#ifndef LOG_SEQ_H
#define LOG_SEQ_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* Value type 4: value is a NUL-terminated text. 0, -2 for a NULL name. */
VEXO_API i32 log_seq_insert_report_log(const char *name, u32 id, u8 type, const void *value);

typedef void (*log_seq_report_observer)(const char *name, u32 id, u8 type, const void *value);
VEXO_API void log_seq_set_report_observer(log_seq_report_observer obs);

/* Items of a named sequence: a text item and an integer error item. */
i32 log_seq_insert_log(const char *seq, u8 item, const char *text);
i32 log_seq_insert_error_log(const char *seq, u8 item, i32 value);

VEXO_EXTERN_C_END

#endif
