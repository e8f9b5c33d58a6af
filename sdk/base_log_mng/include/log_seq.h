/* Sequenced diagnostic logs: short named histories of the library's own
 * services. Ordinary items collect context; an error or report item closes
 * the sequence into one text line that is uploaded through the callback
 * given to log_seq_init, or kept in small files until the cloud is reached.
 * Sequences whose name contains "netcfg" go to the file "netcfg_log" in the
 * working directory instead. */
#ifndef LOG_SEQ_H
#define LOG_SEQ_H

#include <stdint.h>

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

#define OPRT_LOG_SEQ_OPEN_FILE_FAIL (-1027)
#define OPRT_LOG_SEQ_WRITE_FILE_FAIL (-1028)
#define OPRT_LOG_SEQ_FILE_FULL (-1029)
#define OPRT_LOG_SEQ_FILE_NOT_EXIST (-1030)
#define OPRT_LOG_SEQ_NAME_INVALID (-1031)
#define OPRT_LOG_SEQ_CREATE_FAIL (-1032)

#define LOG_SEQ_NAME_LEN 15  /* characters of a sequence name */
#define LOG_SEQ_MIN_DEPTH 10 /* normal items a sequence keeps at least */

/* The value type of an item. */
typedef u8 log_seq_type_e;
#define LOG_SEQ_TYPE_NONE 0 /* "id" */
#define LOG_SEQ_TYPE_INT 1  /* "id:value", signed */
#define LOG_SEQ_TYPE_HEX 2  /* "id:0xvalue" */
#define LOG_SEQ_TYPE_TIME 3 /* "id:MM-DD hh:mm:ss" of POSIX seconds, UTC */
#define LOG_SEQ_TYPE_STR 4  /* "id:text"; the value is a const char * (copied) */

/* An item's value: the 32-bit integer of types 1-3 in its low bits, or the
 * text pointer of type 4, so it is as wide as a pointer. */
typedef uintptr_t log_seq_value_t;

static inline log_seq_value_t log_seq_text(const char *text)
{
    return (log_seq_value_t)text;
}
static inline log_seq_value_t log_seq_int(i32 value)
{
    return (log_seq_value_t)(u32)value;
}

/* 0 meaning delivered. */
typedef i32 (*log_seq_upload_cb)(const char *text);

/* path: prefix of the sequence and statistics files, used as given (a
 * directory must end with "/"); NULL or "" for the working directory.
 * 0, -2 for a NULL callback, or the registration error on "cmmod". */
VEXO_API i32 log_seq_init(const char *path, log_seq_upload_cb upload_cb);
VEXO_API i32 log_seq_set_enable(i32 enable);
/* Depths below 10 mean 10; set after log_seq_init. */
VEXO_API i32 log_seq_set_depth(u32 depth);
VEXO_API i32 log_seq_clean(void);
/* Runs the upload of stored lines 500 ms from now. */
VEXO_API i32 log_seq_force_sync(void);

/* state 1 normal item, 2 error or report item (closes the sequence).
 * 0; -2 NULL name; -1031 name longer than 15; -1032 no sequence; -3. */
VEXO_API i32 log_seq_insert(const char *name, u8 id, log_seq_type_e type, log_seq_value_t value, u8 state);
VEXO_API i32 log_seq_insert_log(const char *name, u8 id, log_seq_type_e type, log_seq_value_t value);
VEXO_API i32 log_seq_insert_error_log(const char *name, u8 id, log_seq_type_e type, log_seq_value_t value);
VEXO_API i32 log_seq_insert_report_log(const char *name, u8 id, log_seq_type_e type, log_seq_value_t value);
/* A host text uploaded or stored like a closed sequence. */
VEXO_API i32 log_seq_upload_custom_log(const char *text);
/* The whole "netcfg_log" as a NUL-terminated text the caller frees with
 * Free; *len is the file size (text length + 1). The file stays. */
VEXO_API i32 log_seq_get_netcfg_log(char **buf, u32 *len);

VEXO_API i32 __log_seq_is_netcfg(const char *name);
VEXO_API i32 __log_seq_is_mqtt(const char *name);
VEXO_API i32 __log_seq_is_http(const char *name);
VEXO_API i32 __log_seq_is_name_valid(const char *name);
VEXO_API i32 __log_seq_get_netcfg_file_data(char **buf, u32 *len);

VEXO_EXTERN_C_END

#endif
