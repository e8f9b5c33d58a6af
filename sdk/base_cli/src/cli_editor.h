// The console's line editor, driven one received byte at a time: escape
// sequences, line editing, history, TAB completion and command execution.
// Everything it shows goes to its UART with vexo_uart_write. It runs on the
// console thread, but needs no thread itself: feeding bytes is enough.
#pragma once

#include "uni_thread.h"
#include "vexo_cli.h"
#include "vexo_os_intf.h"
#include "vexo_uart.h"

namespace vexo::cli
{

constexpr u16 kLineMax = 100;
constexpr u16 kHistoryLines = 8;
constexpr i32 kArgMax = 8;

struct cli_history_s {
    u16 write_slot;   // where the next saved line goes (8 wraps to 0 at the next save)
    u16 count;        // saved lines, 0 to 8
    u16 browse_slot;  // slot of the entry shown while browsing
    u16 browse_pos;   // 0 to count; count when nothing was recalled since the last save
    char lines[kHistoryLines][kLineMax + 1];
};

struct cli_handle_s {
    uart_dev_s *uart;
    THRD_HANDLE thread;
    const char *prompt;
    u8 echo;
    u16 length;  // characters in the line, 0 to 100
    u16 cursor;  // 0 to length
    cli_history_s history;
    i32 argc;
    char *argv[kArgMax];
    char line[kLineMax + 1];  // counted text while edited; terminated on Enter
    u8 key_state;             // escape-sequence decoder: 0 plain, 1 after ESC, 2 after ESC '['
};

// Sets the prompt, shows it and turns echo on.
void cli_editor_start(cli_handle_s *h);

// Handles one received byte.
void cli_editor_feed(cli_handle_s *h, u8 byte);

// Splits the line in place at blanks, compacting the words at its start, each
// followed by a NUL; at most kArgMax words are passed. argv is left alone
// when there is no word.
void cli_parse_buffer(char *line, i32 *argc, char *argv[]);

}  // namespace vexo::cli

namespace vexo::cli
{

// Writes "\r\n" and the text.
void cli_print_string(cli_handle_s *h, const char *text);

}  // namespace vexo::cli
