/* The serial console: a line editor with history and TAB completion on a
 * UART (115200 baud, prompt "vexo>"), running the commands of registered
 * tables on its own thread. It starts only when the host asks for it. */
#ifndef VEXO_CLI_H
#define VEXO_CLI_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* A command gets the words of the line (at most 8; argv[0] is its name). Its
 * result is not looked at. */
typedef i32 (*cli_cmd_cb)(i32 argc, char *argv[]);

/* One command row. Names are matched exactly and case-sensitively. */
typedef struct {
    const char *name;
    const char *help;
    cli_cmd_cb func;
} cli_cmd_s;

/* vexo_cli_init_with_uart(0). */
VEXO_API i32 vexo_cli_init(void);

/* Starts the console once on the class-2 UART object of that port: 0, also
 * when it was already started (whatever the port); -3 no memory; -1 when the
 * UART object is missing, its initialisation fails or the thread cannot be
 * created (nothing stays allocated, and the start may be tried again). */
VEXO_API i32 vexo_cli_init_with_uart(u8 port);

/* Registers an array of count rows; the array is not copied and must stay
 * valid for the life of the process. -2 for NULL or count 0; -3 no memory.
 * Tables may be registered at any time, from any thread. */
VEXO_API i32 vexo_cli_cmd_register(const cli_cmd_s *cmds, u8 count);

VEXO_EXTERN_C_END

#endif
