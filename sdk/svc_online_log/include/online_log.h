/* The online log service's start, as far as the library start-up needs it
 * today: the service is not built yet, so the call only keeps what it was
 * given (for the service that replaces it) and tells an observer. */
#ifndef ONLINE_LOG_H
#define ONLINE_LOG_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* sys_env may be NULL (the service's default environment text is then
 * reported); log_seq_path is the directory of the sequenced logs. A second
 * call returns 0 at once. */
VEXO_API i32 online_log_init(const char *sys_env, const char *log_seq_path);

typedef void (*online_log_init_observer)(const char *sys_env, const char *log_seq_path);
VEXO_API void online_log_set_init_observer(online_log_init_observer obs);

/* After activation: the log topics for the gateway id and the cloud message
 * handler. Not built yet: counts the calls and returns 0. */
VEXO_API i32 online_log_active(void);
/* Test seam: calls so far. */
VEXO_API u32 online_log_active_count(void);

/* A run-statistics text for the runstat topic "log/runstat/<gateway id>".
 * -2 NULL or empty text; -1 while the topic is not built (the publishing
 * service is not built yet, so always for a valid text). */
VEXO_API i32 online_log_upload_runstat(const char *text);

VEXO_EXTERN_C_END

#endif
