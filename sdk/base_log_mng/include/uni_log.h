/* The log manager: one process-wide line formatter with module levels and
 * output terms. Components log through the PR_* shorthands, which pass the
 * source file, line and function. */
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

/* Called for every finished line with the manager's lock held: it must not
 * log, and must not keep the pointer. */
typedef void (*log_output_cb)(const char *str);

/* 0 sent to the output terms; -2 no manager or bad level; -1025 filtered;
 * -1026 formatting produced no text. */
VEXO_API i32 PrintLog(const char *module, i32 level, const char *file, i32 line,
                      const char *function, const char *fmt, ...) VEXO_PRINTF(6, 7);
VEXO_API i32 PrintLogRaw(const char *fmt, ...) VEXO_PRINTF(1, 2);

VEXO_EXTERN_C_END

/* A component may define VEXO_LOG_MODULE before including this header to
 * tag its lines; the default is no module (printed as "VEXO"). */
#ifndef VEXO_LOG_MODULE
#define VEXO_LOG_MODULE NULL
#endif

#define VEXO_LOG_AT(level, ...) \
    PrintLog(VEXO_LOG_MODULE, (level), __FILE__, __LINE__, __func__, __VA_ARGS__)
#define PR_ERR(...) VEXO_LOG_AT(LOG_LEVEL_ERR, __VA_ARGS__)
#define PR_WARN(...) VEXO_LOG_AT(LOG_LEVEL_WARN, __VA_ARGS__)
#define PR_NOTICE(...) VEXO_LOG_AT(LOG_LEVEL_NOTICE, __VA_ARGS__)
#define PR_INFO(...) VEXO_LOG_AT(LOG_LEVEL_INFO, __VA_ARGS__)
#define PR_DEBUG(...) VEXO_LOG_AT(LOG_LEVEL_DEBUG, __VA_ARGS__)
#define PR_TRACE(...) VEXO_LOG_AT(LOG_LEVEL_TRACE, __VA_ARGS__)

#endif
