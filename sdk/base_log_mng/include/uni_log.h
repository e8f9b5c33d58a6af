/* The log manager: one process-wide line formatter with module levels and
 * output terms. Components log through the PR_* shorthands, which pass the
 * source file, line and function. A line reads
 *   [MM-DD hh:mm:ss MODULE Level][file.c:123] message\r\n
 * (with ":ms" after the seconds when milliseconds are on) in local time,
 * clipped to the line buffer. */
#ifndef UNI_LOG_H
#define UNI_LOG_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

typedef enum {
    LOG_LEVEL_ERR = 0,
    LOG_LEVEL_WARN = 1,
    LOG_LEVEL_NOTICE = 2,
    LOG_LEVEL_INFO = 3,
    LOG_LEVEL_DEBUG = 4,
    LOG_LEVEL_TRACE = 5,
} log_level_e;

#define OPRT_LOG_MODULE_NOT_FOUND (-1024)
#define OPRT_LOG_FILTERED (-1025) /* above its threshold: dropped, not an error */
#define OPRT_LOG_EMPTY (-1026)    /* formatting produced no text */

/* Called for every finished line with the manager's lock held: it must not
 * log, and must not keep the pointer. */
typedef void (*log_output_cb)(const char *str);

/* Creates the manager with a global threshold, a line buffer of buf_len
 * bytes and the output term "def_output". When a manager exists only the
 * level is set. -2 for a level outside 0-5, a buffer below 3 bytes (no room
 * for the line end) or a NULL output; -3 no memory; or the mutex status. */
VEXO_API i32 CreateLogManageAndInit(i32 level, i32 buf_len, log_output_cb output);
/* Adds a term, or replaces the function of the term of that name. */
VEXO_API i32 AddOutputTerm(const char *name, log_output_cb term);
VEXO_API void DelOutputTerm(const char *name);
VEXO_API i32 SetLogManageAttr(i32 level);
VEXO_API i32 GetLogManageAttr(u32 *level);
/* Non-zero: stamp lines with milliseconds. */
VEXO_API i32 SetLogManagemtime(i32 flag);
/* A registered module's lines are filtered by its own level and carry its
 * name; lines of other modules show as "VEXO" under the global level. */
VEXO_API i32 AddModuleLevel(const char *name, i32 level);
VEXO_API i32 SetModuleLevel(const char *name, i32 level);
VEXO_API i32 GetModuleLevel(const char *name, i32 *level);
VEXO_API i32 DeleteModuleLevel(const char *name);

/* 0 sent to the output terms; -2 no manager or bad level; -1025 filtered;
 * -1026 formatting produced no text. The function name is not printed. A
 * line logged from inside an output term (on the thread that holds the
 * manager's lock) is dropped with -1. */
VEXO_API i32 PrintLog(const char *module, i32 level, const char *file, i32 line, const char *function,
                      const char *fmt, ...) VEXO_PRINTF(6, 7);
/* Non-zero when a line of this level may pass: a line without a module is
 * tested against the global level at once; a module's line is tested by
 * PrintLog. The PR_* shorthands ask first, so that a filtered line's
 * arguments are neither evaluated nor formatted. */
VEXO_API i32 vexo_log_level_on(const char *module, i32 level);
/* The formatted text alone: no prefix, no level test, no line end. */
VEXO_API i32 PrintLogRaw(const char *fmt, ...) VEXO_PRINTF(1, 2);
/* Frees the manager and its entries; logging then returns -2 until a new
 * manager is created. Not to be called while other threads log. */
VEXO_API void ReleaseLogManage(void);
/* Title and length, then the bytes in rows of width (at least 64). */
VEXO_API void vexo_debug_hex_dump(const char *title, u8 width, const u8 *data, u16 len);

VEXO_EXTERN_C_END

/* A component may define VEXO_LOG_MODULE before including this header to
 * tag its lines; the default is no module (printed as "VEXO"). */
#ifndef VEXO_LOG_MODULE
#define VEXO_LOG_MODULE NULL
#endif

#define VEXO_LOG_AT(level, ...)                                                            \
    do {                                                                                   \
        if (vexo_log_level_on(VEXO_LOG_MODULE, (level))) {                                 \
            PrintLog(VEXO_LOG_MODULE, (level), __FILE__, __LINE__, __func__, __VA_ARGS__); \
        }                                                                                  \
    } while (0)
#define PR_ERR(...) VEXO_LOG_AT(LOG_LEVEL_ERR, __VA_ARGS__)
#define PR_WARN(...) VEXO_LOG_AT(LOG_LEVEL_WARN, __VA_ARGS__)
#define PR_NOTICE(...) VEXO_LOG_AT(LOG_LEVEL_NOTICE, __VA_ARGS__)
#define PR_INFO(...) VEXO_LOG_AT(LOG_LEVEL_INFO, __VA_ARGS__)
#define PR_DEBUG(...) VEXO_LOG_AT(LOG_LEVEL_DEBUG, __VA_ARGS__)
#define PR_TRACE(...) VEXO_LOG_AT(LOG_LEVEL_TRACE, __VA_ARGS__)

#endif
