/* Crash dump (Linux): on a fatal signal (SIGSEGV, SIGFPE, SIGILL, SIGABRT,
 * SIGBUS) a small text file records the signal, a raw dump of the crashing
 * thread's stack and the executable mappings of the process; the process
 * then ends by the same signal. Host API. */
#ifndef CRASH_DUMP_H
#define CRASH_DUMP_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

#define CRASH_DUMP_KEEP_FILES 16

/* Runs in the crashing thread, before the file is written. */
typedef void (*crash_dump_cb)(int signal);

/* Crash files go to "<dir>/crash/" ("/vexo/crash/" for NULL); the directory
 * is created (one level) or trimmed to its 16 newest files; the handler is
 * installed for the five signals. */
VEXO_API void crash_dump_init(const char *dir);
/* NULL removes the callback. */
VEXO_API void register_crash_dump_cb(crash_dump_cb cb);

VEXO_EXTERN_C_END

#endif
